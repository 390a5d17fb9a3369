// Test patterns and buffers shared by the NAND and translation-layer commands.
#include <cstdlib>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_cmd_nand.h"

// Turns a pattern word into an enum value, fills a buffer with that pattern, and checks or dumps a
// buffer afterwards. Fill and check both work out an inc or dec byte from its index alone, so no
// reference copy is kept. A small owner class holds an aligned pool buffer and gives it back when
// destroyed.
tavsh_pattern tavsh_pattern_of(const char* w)
{
    if (!w)
        return tavsh_pattern::bad;
    if (!std::strcmp(w, "rand"))
        return tavsh_pattern::rand;
    if (!std::strcmp(w, "inc"))
        return tavsh_pattern::inc;
    if (!std::strcmp(w, "dec"))
        return tavsh_pattern::dec;
    if (!std::strcmp(w, "zero"))
        return tavsh_pattern::zero;
    if (!std::strcmp(w, "dump"))
        return tavsh_pattern::dump;
    return tavsh_pattern::bad;
}

void tavsh_pattern_fill(tavsh_pattern p, uint8_t* buf, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) {
        switch (p) {
        case tavsh_pattern::rand: buf[i] = uint8_t(std::rand()); break;
        case tavsh_pattern::inc: buf[i] = uint8_t(i % 256); break;
        // Counts down and wraps after 256 bytes: byte 0 is 255, byte 255 is 0, byte 256 is 255
        // again.
        case tavsh_pattern::dec: buf[i] = uint8_t(255 - i % 256); break;
        default: buf[i] = 0; break;
        }
    }
}

bool tavsh_pattern_check(tavsh_ctx_t* ctx, tavsh_pattern p, const uint8_t* buf, uint32_t len, uint32_t unit,
                         const char* unit_name)
{
    if (p == tavsh_pattern::dump) {
        tavsh_printf(ctx, "==================");
        for (uint32_t i = 0; i < len; ++i) {
            if (i % 16 == 0)
                tavsh_printf(ctx, "\n");
            tavsh_printf(ctx, "%2x ", buf[i]);
        }
        tavsh_printf(ctx, "\n==================\n");
        return true;
    }
    // Other patterns are not compared, so true means a match only for inc and dec.
    if (p != tavsh_pattern::inc && p != tavsh_pattern::dec)
        return true;
    for (uint32_t i = 0; i < len; ++i) {
        // The count restarts in each unit, while the fill runs on across the buffer; they agree
        // when unit is a multiple of 256. With unit 512, byte 513 is at 1 and inc gives 1 both
        // ways. Unit 0 means one undivided run.
        const uint32_t at = unit ? i % unit : i;
        const uint8_t want = p == tavsh_pattern::inc ? uint8_t(at % 256) : uint8_t(255 - at % 256);
        if (buf[i] != want) {
            tavsh_printf(ctx, "%s %d byte %d is 0x%x but should be 0x%x\n", unit_name, int(unit ? i / unit : 0),
                         int(at), buf[i], want);
            return false;
        }
    }
    return true;
}

tavsh_pool_buf::tavsh_pool_buf(uint32_t size)
{
    void* a = nullptr;
    if (size && get_align_buf(&a, &raw, size, 32, 1) == 0)
        p = static_cast<uint8_t*>(a);
}

tavsh_pool_buf::~tavsh_pool_buf()
{
    // The block goes back by raw, not by the aligned address in p.
    if (raw)
        rel_align_buf(raw, 1);
}
