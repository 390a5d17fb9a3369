// The byte layer's ring operations: positions in the DSP's circular bitstream buffers, copies into
// a ring and reads from a stream into a ring, each in at most two pieces around the ring's end.
#include "src/mw/fmt/fmt_stream.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"

namespace {

bool in_ring(uint32_t pos, uint32_t base, uint32_t limit)
{
    if (pos >= base && pos < limit)
        return true;
    printk("FMT: ptr %x out of (%x, %x)", unsigned(pos), unsigned(base), unsigned(limit));
    return false;
}

uint8_t* at(uint32_t addr) { return static_cast<uint8_t*>(dram_virt(addr)); }

} // namespace

uint32_t fmt_ring_ptr_advance(uint32_t n, uint32_t pos, uint32_t base, uint32_t limit)
{
    if (!in_ring(pos, base, limit))
        return 0xffffffffu;
    const uint64_t next = uint64_t(pos) + n;
    if (next < limit)
        return uint32_t(next);
    return uint32_t(base + (next - limit));
}

uint32_t fmt_ring_write(const void* src, uint32_t n, uint32_t pos, uint32_t base, uint32_t limit)
{
    if (!in_ring(pos, base, limit))
        return 0xffffffffu;
    const auto* s = static_cast<const uint8_t*>(src);
    const uint32_t first = n < limit - pos ? n : limit - pos;
    std::memcpy(at(pos), s, first);
    if (n > first)
        std::memcpy(at(base), s + first, n - first);
    return fmt_ring_ptr_advance(n, pos, base, limit);
}

uint32_t fmt_read_stream(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t pos, uint32_t base,
                         uint32_t limit)
{
    if (!in_ring(pos, base, limit))
        return 0xffffffffu;
    // A block larger than the ring would overwrite itself; callers bound their sizes, this is
    // the last guard.
    if (size > limit - base || !ops || !ops->read) {
        printk("fmt_read_stream(): Detect reading error, size %x, r %x", unsigned(size), 0u);
        return 0;
    }
    const uint32_t first = size < limit - pos ? size : limit - pos;
    int32_t r = first ? ops->read(ctx, int32_t(first), at(pos)) : 0;
    if (r != int32_t(first)) {
        printk("fmt_read_stream(): Detect reading error, size %x, r %x", unsigned(first), unsigned(r));
        return 0;
    }
    if (size > first) {
        r = ops->read(ctx, int32_t(size - first), at(base));
        if (r != int32_t(size - first)) {
            printk("fmt_read_stream(): Detect reading error, size %x, r %x", unsigned(size - first), unsigned(r));
            return 0;
        }
    }
    const uint64_t next = uint64_t(pos) + size;
    return next < limit ? uint32_t(next) : uint32_t(base + (next - limit));
}
