// The "sm" command (raw partitions of the flash sector media) and "nanddb" (the NAND device table).
#include <cstdlib>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/comsvc/shell/tavsh_cmd_storage.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/nand/nand_dev.h"
#include "src/fio/prf/sector_media.h"

namespace {

// Gives the console raw access to flash partitions by name, and lists the NAND chip table.
// tavsh_storage_dispatch finds a sub-command in a table and calls its handler with the arguments
// moved on by one, so a handler sees its own name in argv[0]. part_of turns a partition word into
// an index, which is both the place in PART_NAMES and the number given to the sm_ calls. Reads and
// writes share sm_rw, which checks the range against the partition before it takes one pool buffer
// for the whole transfer.
constexpr const char* PART_NAMES[SM_PARTS] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd",
                                              "rom", "dsp", "raw", "stg", "prf", "cal", "stg2"};
constexpr const char* NAME_LIST = "bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal";
// One past the index of "stg2" (13), so it cannot be mistaken for a named partition.
constexpr int PART_ALL = 14;

// The partition a word names for the sub-commands (bst to cal; "all" when allowed), or -1.
int part_of(const char* word, bool all_allowed, bool rom_allowed)
{
    // The search ends at index 12, "cal", so "stg2" is not accepted as a word. Index 7 is "rom",
    // which gives -1 unless the caller allows it.
    for (int i = 0; i <= 12; ++i)
        if (std::strcmp(word, PART_NAMES[i]) == 0)
            return i == 7 && !rom_allowed ? -1 : i;
    return all_allowed && std::strcmp(word, "all") == 0 ? PART_ALL : -1;
}

int usage_names(tavsh_ctx_t* ctx, const char* cmd)
{
    tavsh_printf(ctx, "Usage: %s [%s|all]\n", cmd, NAME_LIST);
    return -1;
}

void print_part(tavsh_ctx_t* ctx, int i)
{
    tavsh_printf(ctx, "--- SM %s partition ---\n", PART_NAMES[i]);
    tavsh_printf(ctx, "ssec:\t\t%d\n", int(sm_get_part_start(i)));
    tavsh_printf(ctx, "nsec:\t\t%d\n", int(sm_get_part_size(i)));
    tavsh_printf(ctx, "\n");
}

int sm_status(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // A wrong argument count is folded into -1, so a single test below handles it together with an
    // unknown name.
    const int part = argc == 2 ? part_of(argv[1], true, true) : -1;
    if (part < 0)
        return usage_names(ctx, argv[0]);
    const sm_dev_t* dev = sm_get_dev();
    // This is a notice only; the partition figures are still printed after it.
    if (dev->total == 0)
        tavsh_printf(ctx, "sm device is not initialized\n");
    if (part != PART_ALL) {
        print_part(ctx, part);
        return 0;
    }
    for (int i = 0; i < SM_PARTS; ++i)
        print_part(ctx, i);
    tavsh_printf(ctx, "---- SM %s devie ----\n", dev->slot >= 0 && dev->total ? "SD" : "none");
    tavsh_printf(ctx, "totoal_sectors:\t%d\n", int(dev->total));
    return 0;
}

// A buffer from memory pool 1, given back at the end of the holder.
class pool_buf {
public:
    // A size of zero takes nothing from the pool and leaves get() null, which a caller sees as a
    // failed allocation.
    explicit pool_buf(uint32_t size)
    {
        VP p = nullptr;
        if (size && pget_mpl(MPL_CACHED, size, &p) == E_OK)
            p_ = static_cast<uint8_t*>(p);
    }
    ~pool_buf()
    {
        if (p_)
            rel_mpl(MPL_CACHED, p_);
    }
    pool_buf(const pool_buf&) = delete;
    pool_buf& operator=(const pool_buf&) = delete;
    uint8_t* get() const { return p_; }

private:
    uint8_t* p_ = nullptr;
};

enum class pat { rand, inc, dec, dump, zero, none };

// The direction decides two of the words: "dump" is known only when reading and "zero" only when
// writing. Other words give pat::none, which sm_rw answers with its usage text.
pat pattern_of(const char* w, bool reading)
{
    if (std::strcmp(w, "rand") == 0)
        return pat::rand;
    if (std::strcmp(w, "inc") == 0)
        return pat::inc;
    if (std::strcmp(w, "dec") == 0)
        return pat::dec;
    if (reading && std::strcmp(w, "dump") == 0)
        return pat::dump;
    if (!reading && std::strcmp(w, "zero") == 0)
        return pat::zero;
    return pat::none;
}

// The byte that belongs at offset i, used both to fill a write and to check a read. At i = 258,
// inc gives 2 and dec gives 255 - 2 = 253. Other patterns give 0, which is how "zero" is filled.
uint8_t expected(pat p, uint32_t i) { return p == pat::inc ? uint8_t(i) : p == pat::dec ? uint8_t(255 - i % 256) : 0; }

// Prints 32 lines of 16 bytes, so s must point to at least 512 readable bytes.
void dump_sector(tavsh_ctx_t* ctx, const uint8_t* s, uint32_t sector)
{
    tavsh_printf(ctx, "\n\tsector %d (0x%x)\n", int(sector), sector);
    tavsh_printf(ctx, "\t");
    for (int c = 0; c < 16; ++c)
        tavsh_printf(ctx, "%02X ", c);
    tavsh_printf(ctx, "\n\t");
    for (int c = 0; c < 16; ++c)
        tavsh_printf(ctx, "---");
    tavsh_printf(ctx, "\n");
    for (int line = 0; line < 32; ++line) {
        tavsh_printf(ctx, "%4X\t", line * 16);
        for (int c = 0; c < 16; ++c)
            tavsh_printf(ctx, "%02X ", s[line * 16 + c]);
        tavsh_printf(ctx, "\n");
    }
}

// rs and ws: pattern sector count name.
int sm_rw(tavsh_ctx_t* ctx, int argc, char** argv, bool reading)
{
    const char* usage = "Usage: %s [rand|inc|dec|dump] [sector] [sectors] [%s]\n";
        uint32_t sector = 0, count = 0;
    // With any other argument count p becomes none, and the next condition stops there before it
    // reads argv[2] or argv[3].
    const pat p = argc == 5 ? pattern_of(argv[1], reading) : pat::none;
    if (p == pat::none || tavsh_parse_u32(argv[2], &sector) < 0 || tavsh_parse_u32(argv[3], &count) < 0) {
        tavsh_printf(ctx, usage, argv[0], NAME_LIST);
        return -1;
    }
    const int part = part_of(argv[4], false, false);
    if (part < 0)
        return usage_names(ctx, argv[0]);
    if (count == 0) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    // The partition bounds the transfer before a buffer is sized from the count.
    const uint32_t size = sm_get_part_size(part);
    // Compared by subtraction because sector + count could wrap. In a partition of 100 sectors,
    // sector 90 leaves room for 10, so a count of 11 is refused. The first half keeps size -
    // sector from going below zero and also refuses an empty partition.
    if (sector >= size || count > size - sector) {
        tavsh_printf(ctx, "invalid argument!\n");
        return -1;
    }
    // The fallback keeps ssz from being zero, as it is used as a divisor below.
    const uint32_t ssz = sm_get_dev()->sector_size ? sm_get_dev()->sector_size : 512;
    // The product is taken in 64 bits so that it cannot wrap before the test. The cap is 64 MiB,
    // or 131072 sectors of 512 bytes, and below it the 32-bit products that follow are exact.
    if (uint64_t(count) * ssz > 0x4000000u) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    pool_buf buf(count * ssz);
    if (!buf.get()) {
        tavsh_printf(ctx, "out of memory!\n");
        return -2;
    }
    const uint32_t n = count * ssz;
    if (reading) {
        tavsh_printf(ctx, "read sector %d with %d sectors... \n", int(sector), int(count));
        if (sm_read_part(part, buf.get(), sector, count) < 0) {
            tavsh_printf(ctx, "read error!\n");
            return -3;
        }
        // Just inc and dec can be compared, as their bytes follow from the offset. A "rand" read
        // succeeds once the sectors have been read.
        if (p == pat::inc || p == pat::dec) {
            for (uint32_t i = 0; i < n; ++i) {
                if (buf.get()[i] != expected(p, i)) {
                    // Turns the buffer offset back into a place on the partition: with 512-byte
                    // sectors and a start at sector 10, offset 1030 is sector 12, byte 6. The
                    // first mismatch ends the command.
                    tavsh_printf(ctx, "sector %d byte %d is 0x%x but should be 0x%x\n", int(sector + i / ssz),
                                 int(i % ssz), buf.get()[i], expected(p, i));
                    tavsh_printf(ctx, "failed!\n");
                    return -1;
                }
            }
        } else if (p == pat::dump) {
            for (uint32_t k = 0; k < count; ++k)
                dump_sector(ctx, buf.get() + size_t(k) * ssz, sector + k);
        }
    } else {
        // The pattern runs on across sector borders, because i counts from the start of the
        // transfer and not of the sector.
        for (uint32_t i = 0; i < n; ++i)
            buf.get()[i] = p == pat::rand ? uint8_t(std::rand()) : expected(p, i);
        tavsh_printf(ctx, "write sector %d with %d sectors... \n", int(sector), int(count));
        if (sm_write_part(part, buf.get(), sector, count) < 0) {
            tavsh_printf(ctx, "write error!\n");
            return -3;
        }
    }
    tavsh_printf(ctx, "success\n");
    return 0;
}

int sm_rs(tavsh_ctx_t* ctx, int argc, char** argv) { return sm_rw(ctx, argc, argv, true); }
int sm_ws(tavsh_ctx_t* ctx, int argc, char** argv) { return sm_rw(ctx, argc, argv, false); }

int sm_erase(tavsh_ctx_t* ctx, int argc, char** argv)
{
    if (argc != 2) {
        tavsh_printf(ctx, "Usage: %s [%s]\n", argv[0], NAME_LIST);
        return -1;
    }
    const int part = part_of(argv[1], true, false);
    if (part < 0)
        return usage_names(ctx, argv[0]);
    // "all" erases the partitions of the table one by one: nothing outside them is touched.
    const int first = part == PART_ALL ? 0 : part, last = part == PART_ALL ? SM_PARTS - 1 : part;
    for (int i = first; i <= last; ++i) {
        // The first failure ends the loop, and partitions before it in the table have already been
        // erased.
        if (sm_erase_part(i) < 0) {
            tavsh_printf(ctx, "erase partition failed\n");
            return -1;
        }
    }
    return 0;
}

// Ended by a null entry, since the dispatcher walks the table without a count.
constexpr tavsh_subcmd_t SM_SUBCMDS[] = {
    {"status", sm_status},
    {"rs", sm_rs},
    {"ws", sm_ws},
    {"erase", sm_erase},
    {nullptr, nullptr},
};

} // namespace

// For "sm rs inc 0 8 pri" argc is 6 here and 5 in the handler, whose argv[0] is "rs". A missing
// sub-command gives -1 and an unknown one -2, both after the list of names; otherwise the
// handler's result is returned.
int tavsh_storage_dispatch(tavsh_ctx_t* ctx, int argc, char** argv, const tavsh_subcmd_t* table, const char* heading)
{
    auto list = [&] {
        tavsh_printf(ctx, "%s", heading);
        for (const tavsh_subcmd_t* s = table; s->name && s->handler; ++s)
            tavsh_printf(ctx, "\t%s\n", s->name);
    };
    if (argc < 2) {
        list();
        return -1;
    }
    for (const tavsh_subcmd_t* s = table; s->name && s->handler; ++s)
        if (std::strcmp(argv[1], s->name) == 0)
            return s->handler(ctx, argc - 1, argv + 1);
    list();
    return -2;
}

int tavsh_cmd_sm(tavsh_ctx_t* ctx, int argc, char** argv)
{
    return tavsh_storage_dispatch(ctx, argc, argv, SM_SUBCMDS, "valid command for sm are:\n");
}

int tavsh_cmd_nanddb(tavsh_ctx_t* ctx, int, char**)
{
    // The table holds pointers and ends with a null one, which stops the loop.
    for (const nand_chip_t* const* c = nand_chip_table; *c; ++c)
        tavsh_printf(ctx, "%s (%d, %d)\n", (*c)->name, int((*c)->unit_count), int((*c)->banks));
    return 0;
}
