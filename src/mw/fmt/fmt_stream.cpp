/*
 * Moves bytes and integers between file streams, ring buffers in DRAM and bounded memory buffers.
 * The ring functions check the position, wrap at the limit at most once and, except for
 * fmt_write_stream, return the next position. Integers pass through byte arrays in an explicit
 * order, and the 64-bit forms carry only the low 32 bits. The bounded writers meet in memput_raw,
 * which cuts at the end of the buffer and moves the caller's cursor. A memory source reads
 * directly or through a window over a stream. Index writes and the CRC stand apart.
 */
#include "src/mw/fmt/fmt_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"

namespace {

// Host addresses printed as the 32-bit words the messages carry.
uint32_t word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// The limit is exclusive: a position equal to it is refused, which is why fmt_ring_ptr_advance
// turns it into the base.
bool ring_pos_ok(uint32_t pos, uint32_t base, uint32_t limit)
{
    if (pos >= base && pos < limit)
        return true;
    printk("FMT: ptr %x out of (%x, %x)", pos, base, limit);
    return false;
}

// n bytes of v in the given order (most significant first for big-endian).
template <int N>
std::array<uint8_t, N> bytes_of(uint32_t v, bool big)
{
    std::array<uint8_t, N> b{};
    for (int i = 0; i < N; ++i)
        b[size_t(big ? N - 1 - i : i)] = uint8_t(v >> (8 * i));
    return b;
}

template <int N>
uint32_t value_of(const uint8_t* b, bool big)
{
    uint32_t v = 0;
    for (int i = 0; i < N; ++i)
        v |= uint32_t(b[big ? N - 1 - i : i]) << (8 * i);
    return v;
}

template <int N>
uint32_t stream_get(const mw_stream_ops_t* ops, mw_stream_t* ctx, bool big)
{
    // Bytes that a short read leaves untouched count as 0, because the buffer starts zeroed; the
    // read's result is not passed on.
    uint8_t b[N] = {};
    ops->read(ctx, N, b);
    return value_of<N>(b, big);
}

template <int N>
int32_t stream_put(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v, bool big)
{
    const auto b = bytes_of<N>(v, big);
    return ops->write(ctx, N, b.data());
}

// The low 32 bits of a 64-bit value read as two 32-bit halves.
uint32_t stream_get64(const mw_stream_ops_t* ops, mw_stream_t* ctx, bool big)
{
    // The halves are read in separate statements because their order in the stream matters. Both
    // are consumed, 8 bytes in all, and the high one is dropped: big-endian it comes first,
    // little-endian second.
    const uint32_t first = stream_get<4>(ops, ctx, big);
    const uint32_t second = stream_get<4>(ops, ctx, big);
    return big ? second : first;
}

int32_t stream_put64(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v, bool big)
{
    const int32_t a = stream_put<4>(ops, ctx, big ? 0 : v, big);
    const int32_t b = stream_put<4>(ops, ctx, big ? v : 0, big);
    return a + b;
}

bool memput_in(const char* name, uint8_t* const* cur, const uint8_t* low, const uint8_t* high)
{
    // A cursor at high is refused, so a full buffer gives the message and a failure even for a
    // write of 0 bytes.
    if (*cur >= low && *cur < high)
        return true;
    printk("%s: ptr %x out of (%x, %x)", name, word(*cur), word(low), word(high));
    return false;
}

// Stores the first bytes of an encoding that fit below high.
int32_t memput_raw(const char* name, uint8_t** cur, const uint8_t* low, const uint8_t* high, const uint8_t* b,
                   uint32_t n)
{
    if (!memput_in(name, cur, low, high))
        return -1;
    // The check above leaves at least one byte of room. With 2 bytes left, a 4-byte integer stores
    // its first two encoded bytes and returns 2; the next write finds the cursor at high and
    // returns -1.
    const uint32_t room = uint32_t(high - *cur);
    const uint32_t k = std::min(n, room);
    if (b)
        std::memcpy(*cur, b, k);
    else
        std::memset(*cur, 0, k);
    *cur += k;
    return int32_t(k);
}

template <int N>
int32_t memput_int(const char* name, uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v, bool big)
{
    const auto b = bytes_of<N>(v, big);
    return memput_raw(name, cur, low, high, b.data(), N);
}

// The 8-byte forms report each half under the 32-bit writer's name and sum the counts.
int32_t memput_64(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v, bool big)
{
    const char* name = big ? "memput_be32" : "memput_le32";
    const int32_t a = memput_int<4>(name, cur, low, high, big ? 0 : v, big);
    const int32_t b = memput_int<4>(name, cur, low, high, big ? v : 0, big);
    return a + b;
}

} // namespace

// ---- rings ----

uint32_t fmt_ring_ptr_advance(uint32_t n, uint32_t pos, uint32_t base, uint32_t limit)
{
    if (!ring_pos_ok(pos, base, limit))
        return FMT_RING_BAD;
    // The sum is made in 64 bits so that a position near the top of the address range cannot wrap
    // to a small number. A block ending exactly at the limit falls through and yields the base.
    if (uint64_t(pos) + n < limit)
        return pos + n;
    // With base 0x100, limit 0x200, pos 0x1f0 and n 0x20, 0x10 bytes fit before the limit and the
    // result is 0x110. An n up to the ring size keeps the result inside the ring.
    return base + (n - (limit - pos));
}

uint32_t fmt_ring_write(const void* src, uint32_t n, uint32_t pos, uint32_t base, uint32_t limit)
{
    if (!ring_pos_ok(pos, base, limit))
        return FMT_RING_BAD;
    const auto* s = static_cast<const uint8_t*>(src);
    // The caller must keep n within the ring size, as the second copy starts at base and goes on
    // for whatever the first piece left over.
    const uint32_t first = std::min(n, limit - pos);
    std::memcpy(dram_virt(pos), s, first);
    if (n > first)
        std::memcpy(dram_virt(base), s + first, n - first);
    return fmt_ring_ptr_advance(n, pos, base, limit);
}

uint32_t fmt_ring_read(void* dst, uint32_t n, uint32_t pos, uint32_t base, uint32_t limit)
{
    if (!ring_pos_ok(pos, base, limit))
        return FMT_RING_BAD;
    auto* d = static_cast<uint8_t*>(dst);
    const uint32_t first = std::min(n, limit - pos);
    std::memcpy(d, dram_virt(pos), first);
    if (n > first)
        std::memcpy(d + first, dram_virt(base), n - first);
    return fmt_ring_ptr_advance(n, pos, base, limit);
}

int fmt_write_stream(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t pos, uint32_t base,
                     uint32_t limit)
{
    // The answer is 0 or -1, not a position, so the caller has to move its own ring position
    // afterwards.
    if (!ring_pos_ok(pos, base, limit))
        return -1;
    // Equality counts as fitting: a block that ends at the limit needs no second write, and the
    // split below then has at least one byte for its second part.
    if (uint64_t(pos) + size <= limit) {
        const int32_t r = ops->write(ctx, int32_t(size), dram_virt(pos));
        if (r != int32_t(size)) {
            printk("fmt_write_stream(): detect writing error, size %x, r %x", size, uint32_t(r));
            return -1;
        }
        return 0;
    }
    const uint32_t first = limit - pos;
    int32_t r = ops->write(ctx, int32_t(first), dram_virt(pos));
    if (r != int32_t(first)) {
        printk("fmt_write_stream(): Detect writing error, size %x, r %x", first, uint32_t(r));
        return -1;
    }
    const uint32_t rest = size - first;
    r = ops->write(ctx, int32_t(rest), dram_virt(base));
    if (r != int32_t(rest)) {
        printk("fmt_write_stream(): Detect writing error, size %x, r %x", rest, uint32_t(r));
        return -1;
    }
    return 0;
}

uint32_t fmt_read_stream(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t pos, uint32_t base,
                         uint32_t limit)
{
    // There are two failure values: FMT_RING_BAD for a position outside the ring, and 0 for a
    // block that is too large or a read that came up short. A caller has to test for both.
    if (!ring_pos_ok(pos, base, limit))
        return FMT_RING_BAD;
    // A block larger than the ring would overwrite itself; callers bound their sizes, this is the
    // last guard.
    if (size > limit - base) {
        printk("fmt_read_stream(): Detect reading error, size %x, r %x", size, 0u);
        return 0;
    }
    const uint32_t first = std::min(size, limit - pos);
    int32_t r = ops->read(ctx, int32_t(first), dram_virt(pos));
    if (r != int32_t(first)) {
        printk("fmt_read_stream(): Detect reading error, size %x, r %x", first, uint32_t(r));
        return 0;
    }
    if (size > first) {
        const uint32_t rest = size - first;
        r = ops->read(ctx, int32_t(rest), dram_virt(base));
        if (r != int32_t(rest)) {
            printk("fmt_read_stream(): Detect reading error, size %x, r %x", rest, uint32_t(r));
            return 0;
        }
    }
    return fmt_ring_ptr_advance(size, pos, base, limit);
}

// ---- integers through a stream ----

uint32_t fmt_get_byte(const mw_stream_ops_t* ops, mw_stream_t* ctx) { return stream_get<1>(ops, ctx, false); }
uint32_t fmt_get_le16(const mw_stream_ops_t* ops, mw_stream_t* ctx) { return stream_get<2>(ops, ctx, false); }
uint32_t fmt_get_le32(const mw_stream_ops_t* ops, mw_stream_t* ctx) { return stream_get<4>(ops, ctx, false); }
uint32_t fmt_get_le64(const mw_stream_ops_t* ops, mw_stream_t* ctx) { return stream_get64(ops, ctx, false); }
uint32_t fmt_get_be16(const mw_stream_ops_t* ops, mw_stream_t* ctx) { return stream_get<2>(ops, ctx, true); }
uint32_t fmt_get_be32(const mw_stream_ops_t* ops, mw_stream_t* ctx) { return stream_get<4>(ops, ctx, true); }
uint32_t fmt_get_be64(const mw_stream_ops_t* ops, mw_stream_t* ctx) { return stream_get64(ops, ctx, true); }

int32_t fmt_put_byte(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v) { return stream_put<1>(ops, ctx, v, false); }
int32_t fmt_put_le16(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v) { return stream_put<2>(ops, ctx, v, false); }
int32_t fmt_put_le32(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v) { return stream_put<4>(ops, ctx, v, false); }
int32_t fmt_put_le64(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v) { return stream_put64(ops, ctx, v, false); }
int32_t fmt_put_be16(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v) { return stream_put<2>(ops, ctx, v, true); }
int32_t fmt_put_be32(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v) { return stream_put<4>(ops, ctx, v, true); }
int32_t fmt_put_be64(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v) { return stream_put64(ops, ctx, v, true); }

int32_t fmt_put_zeros(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t n)
{
    // The zeros go out in pieces of up to 512 bytes: n = 1300 makes 512, 512 and 276. The return
    // value is the n asked for, not a sum of what the writes returned.
    static constexpr uint8_t zeros[512] = {};
    for (uint32_t left = n; left > 0;) {
        const uint32_t k = std::min<uint32_t>(left, sizeof zeros);
        ops->write(ctx, int32_t(k), zeros);
        left -= k;
    }
    return int32_t(n);
}

// ---- bounded-buffer writers ----

int32_t memput_byte(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v)
{
    return memput_int<1>("memput_byte", cur, low, high, v, false);
}
int32_t memput_le16(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v)
{
    return memput_int<2>("memput_le16", cur, low, high, v, false);
}
int32_t memput_le32(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v)
{
    return memput_int<4>("memput_le32", cur, low, high, v, false);
}
int32_t memput_le64(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v)
{
    return memput_64(cur, low, high, v, false);
}
int32_t memput_be16(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v)
{
    return memput_int<2>("memput_be16", cur, low, high, v, true);
}
int32_t memput_be32(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v)
{
    return memput_int<4>("memput_be32", cur, low, high, v, true);
}
int32_t memput_be64(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v)
{
    return memput_64(cur, low, high, v, true);
}
int32_t memput_padding(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t n)
{
    return memput_raw("memput_padding", cur, low, high, nullptr, n);
}
int32_t memput_bytes(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t n, const void* src)
{
    return memput_raw("memput_be32", cur, low, high, static_cast<const uint8_t*>(src), n);
}

namespace {

// Whence 0 counts from low and 1 from the current place. 2 counts back from high: with low 1000
// and high 1100, an offset of 30 gives 1070. The result is held within low to high, both included,
// and an unknown whence ends at low, because -1 lies below it.
uintptr_t seek_target(uintptr_t cur, uintptr_t low, uintptr_t high, int64_t offset, int32_t whence)
{
    int64_t target;
    switch (whence) {
    case 0: target = int64_t(low) + offset; break;
    case 1: target = int64_t(cur) + offset; break;
    case 2: target = int64_t(high) - offset; break;
    default: target = -1; break;
    }
    if (target > int64_t(high))
        return high;
    if (target < int64_t(low))
        return low;
    return uintptr_t(target);
}

} // namespace

int memput_seek(uint8_t** cur, const uint8_t* low, const uint8_t* high, int64_t offset, int32_t whence)
{
    const auto l = reinterpret_cast<uintptr_t>(low);
    const auto h = reinterpret_cast<uintptr_t>(high);
    *cur += seek_target(reinterpret_cast<uintptr_t>(*cur), l, h, offset, whence) - reinterpret_cast<uintptr_t>(*cur);
    return 0;
}

// ---- memory source ----

int32_t memstream_read(memstream_t* src, int32_t n, void* dst)
{
    auto* d = static_cast<uint8_t*>(dst);
    // Without a window, cursor and high are host addresses and the bytes are copied straight from
    // memory; with one they are positions in the stream behind ctx.
    if (!src->window) {
        const uintptr_t cur = *src->cursor;
        const uintptr_t room = cur < src->high ? src->high - cur : 0;
        const uint32_t k = n > 0 ? uint32_t(std::min<uintptr_t>(uint32_t(n), room)) : 0;
        std::memcpy(d, reinterpret_cast<const void*>(cur), k);
        *src->cursor += k;
        return int32_t(k);
    }
    int32_t copied = 0;
    while (n > 0 && *src->cursor < src->high) {
        const int64_t pos = int64_t(*src->cursor);
        // Rounding down with a mask needs MEMSTREAM_WINDOW to be a power of two.
        const int64_t block = pos & ~int64_t(MEMSTREAM_WINDOW - 1);
        // win_start alone decides whether the window is current, so it must not lie in a block
        // that has not been loaded, or the loop would hand out stale bytes.
        if (block != (src->win_start & ~int64_t(MEMSTREAM_WINDOW - 1))) {
            // The position is saved and put back after the load, so the detour does not disturb
            // whoever else reads from the same stream.
            const int64_t saved = src->ops->get_pos(src->ctx);
            src->ops->seek(src->ctx, block, 0);
            const int32_t r = src->ops->read(src->ctx, int32_t(MEMSTREAM_WINDOW), src->window);
            if (r <= 0)
                return r;
            src->win_start = block;
            src->win_end = block + MEMSTREAM_WINDOW - 1;
            src->ops->seek(src->ctx, saved, 0);
        }
        *d++ = src->window[pos - block];
        ++*src->cursor;
        ++copied;
        --n;
    }
    return copied;
}

int32_t memput_bytes_cursor(memstream_t* src, int32_t n, const void* data)
{
    // The cursor is used as a host address here, so writing suits only a source without a window.
    // A negative n is taken as 0.
    auto* cur = reinterpret_cast<uint8_t**>(src->cursor);
    return memput_raw("memput_be32", cur, reinterpret_cast<const uint8_t*>(src->low),
                      reinterpret_cast<const uint8_t*>(src->high), static_cast<const uint8_t*>(data),
                      n > 0 ? uint32_t(n) : 0);
}

// Moves the cursor only. The window keeps its block, and the next read replaces it if the new
// place lies in another one.
int memstream_seek(memstream_t* src, int64_t offset, int32_t whence)
{
    *src->cursor = seek_target(*src->cursor, src->low, src->high, offset, whence);
    return 0;
}

int64_t memstream_tell(memstream_t* src) { return int64_t(*src->cursor) - int64_t(src->low); }
int64_t memstream_length(memstream_t* src) { return int64_t(src->high - src->low); }

const memstream_ops_t memstream_ops = {
    .read = memstream_read,
    .write = memput_bytes_cursor,
    .seek = memstream_seek,
    .tell = memstream_tell,
    .length = memstream_length,
};

namespace {

template <int N>
uint32_t mem_get(memstream_t* src, bool big)
{
    // Near the end, missing bytes count as 0: with only 0x12 left, a big-endian 16-bit read gives
    // 0x1200 and a little-endian one 0x12.
    uint8_t b[N] = {};
    memstream_ops.read(src, N, b);
    return value_of<N>(b, big);
}

uint32_t mem_get64(memstream_t* src, bool big)
{
    const uint32_t first = mem_get<4>(src, big);
    const uint32_t second = mem_get<4>(src, big);
    return big ? second : first;
}

} // namespace

uint32_t memstream_get_byte(memstream_t* src) { return mem_get<1>(src, false); }
uint32_t memstream_get_le16(memstream_t* src) { return mem_get<2>(src, false); }
uint32_t memstream_get_le32(memstream_t* src) { return mem_get<4>(src, false); }
uint32_t memstream_get_le64(memstream_t* src) { return mem_get64(src, false); }
uint32_t memstream_get_be16(memstream_t* src) { return mem_get<2>(src, true); }
uint32_t memstream_get_be32(memstream_t* src) { return mem_get<4>(src, true); }
uint32_t memstream_get_be64(memstream_t* src) { return mem_get64(src, true); }

// ---- index temporary files ----

int32_t fmt_idxfile_write(uint32_t offset, uint32_t size, const void* src, void* ctx, const fmt_idx_ops_t* ops)
{
    const auto* s = static_cast<const uint8_t*>(src);
    const uint32_t in_sector = offset % FMT_IDX_SECTOR;
    if (in_sector == 0) {
        const int32_t r = ops->write(ctx, offset, size, s);
        if (r < 0)
            printk("fmt_idxfile_write(): Detect index write error");
        return r;
    }
    void* block = nullptr;
    if (mw_mpl_get(1, &block, nullptr, FMT_IDX_SECTOR) != 0) {
        printk("Fail to get mpl, size %x", FMT_IDX_SECTOR);
        return -1;
    }
    auto* sector = static_cast<uint8_t*>(block);
    // Taking a sector of 512 bytes as an example, offset 700 and size 1000 give in_sector 188 and
    // sector_pos 512; head is 324, and the remaining 676 bytes go to 1024.
    const uint32_t sector_pos = offset - in_sector;
    // The whole sector is read first so that the bytes around the new data survive the write back.
    // If the read fails, nothing has been written yet.
    int32_t r = ops->read(ctx, sector_pos, FMT_IDX_SECTOR, sector);
    if (r < 0) {
        printk("fmt_idxfile_write(): Detect index read error");
        mw_mpl_rel(1, block);
        return r;
    }
    const uint32_t head = std::min(size, FMT_IDX_SECTOR - in_sector);
    std::memcpy(sector + in_sector, s, head);
    r = ops->write(ctx, sector_pos, FMT_IDX_SECTOR, sector);
    mw_mpl_rel(1, block);
    if (r < 0) {
        printk("fmt_idxfile_write(): Detect index write error");
        return r;
    }
    if (size > head) {
        r = ops->write(ctx, sector_pos + FMT_IDX_SECTOR, size - head, s + head);
        if (r < 0)
            printk("fmt_idxfile_write(): Detect index write error");
    }
    // After a split write this is the result of the second write alone, so it is a success or
    // failure sign and not a count for the whole block.
    return r;
}

// ---- CRC ----

namespace {

constexpr std::array<uint32_t, 256> crc_mpeg2_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
        t[i] = c;
    }
    return t;
}
constexpr auto CRC_MPEG2 = crc_mpeg2_table();
// The 1 starts at bit 24; seven shifts bring it to bit 31 and the eighth pushes it out, leaving
// just the polynomial.
static_assert(CRC_MPEG2[1] == 0x04c11db7u);

} // namespace

// Works from the most significant bit down, without a final inversion. No data, or a negative len,
// returns the start value 0xffffffff. Running it over data followed by its own CRC in big-endian
// order gives 0.
uint32_t fmt_crc32_mpeg2(const uint8_t* data, int32_t len)
{
    uint32_t crc = 0xffffffffu;
    for (int32_t i = 0; i < len; ++i)
        crc = (crc << 8) ^ CRC_MPEG2[((crc >> 24) ^ data[i]) & 0xff];
    return crc;
}
