// The byte layer: ring wrap, stream copies with short reads and writes, integers in both orders,
// bounded writers cutting at high, the memory source with and without its file window, index
// file patching by sectors and the MPEG-2 CRC.
#include "src/mw/fmt/fmt_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_test_util.h"

namespace {

using fmtst::vec_stream;
using fmtst::vec_stream_ops;

// A ring in DRAM the tests own: [BASE, LIMIT).
constexpr uint32_t BASE = 0xc7f00000u;
// The ring is 64 bytes long, so the checks can find the byte a wrapped position means as (pos -
// BASE + i) % 64. LIMIT lies just past the ring and is itself not a valid position.
constexpr uint32_t LIMIT = BASE + 64;

// The ring functions take physical addresses, while memcpy, memset and the comparisons need a
// pointer. Every direct access to the ring's bytes goes through this conversion.
uint8_t* at(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

// Runs the body inside a simulated task once comsvc_init has run. Tests that look for printed
// messages, touch the ring or check the memory pool use it; the integer and CRC tests call their
// functions directly.
void in_task(const std::function<void()>& body)
{
    sim::run_in_task([&] {
        comsvc_init();
        body();
    });
}

// Starting at 1 keeps bytes distinct and nonzero for the 64-byte ring, so a byte left over from a
// cleared ring is noticed. Longer runs wrap past 255 to 0.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(fmt_ring, positions_advance_and_wrap)
{
    // With 5 bytes at LIMIT - 4, four fill the ring up to the limit and the fifth lands on BASE,
    // so the next position is BASE + 1.
    struct Case {
        uint32_t n, pos, expect;
    } cases[] = {
        {0, BASE, BASE},
        {10, BASE, BASE + 10},
        {63, BASE, BASE + 63},
        {64, BASE, BASE},           // exactly the limit gives base
        {4, LIMIT - 4, BASE},
        {5, LIMIT - 4, BASE + 1},
        {64, LIMIT - 1, BASE + 63}, // continues at base + n - (limit - pos)
        {1, LIMIT, FMT_RING_BAD},   // the limit itself is not a position
        {1, BASE - 1, FMT_RING_BAD},
    };
    in_task([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(fmt_ring_ptr_advance(c.n, c.pos, BASE, LIMIT), c.expect) << c.n << " at " << c.pos - BASE;
        }
        // BASE - 1 is c7efffff, so this text comes from the last case. The message for a position
        // equal to the limit is looked for in the short write test.
        EXPECT_TRUE(mw_printed("FMT: ptr c7efffff out of (c7f00000, c7f00040)", 1));
    });
}

// Takes each span out of the ring to a stream, back from a stream into the ring, and in again from
// plain memory, and expects the same bytes and the same split each time.
TEST(fmt_ring, copies_in_one_or_two_pieces)
{
    struct Case {
        const char* name;
        uint32_t size, pos;
        // A span that wraps needs two calls and one that doesn't needs one. At LIMIT - 1 a size of
        // 20 gives 1 byte up to the limit, then 19 from BASE. Ending exactly at the limit must not
        // add a second, empty call.
        std::vector<int32_t> calls; // write sizes the stream sees
    } cases[] = {
        {"inside", 10, BASE + 5, {10}},
        {"ends exactly at the limit", 16, LIMIT - 16, {16}},
        {"one byte before the limit", 20, LIMIT - 1, {1, 19}},
        {"whole ring from the middle", 64, BASE + 32, {32, 32}},
    };
    in_task([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto ring = iota_bytes(64);
            std::memcpy(at(BASE), ring.data(), 64);
            vec_stream out;
            ASSERT_EQ(fmt_write_stream(&vec_stream_ops, &out.ctx, c.size, c.pos, BASE, LIMIT), 0);
            EXPECT_EQ(out.write_calls, c.calls);
            // This has to stop the test on a mismatch, because the loop below indexes out.data up
            // to c.size.
            ASSERT_EQ(out.data.size(), c.size);
            for (uint32_t i = 0; i < c.size; ++i)
                ASSERT_EQ(out.data[i], ring[(c.pos - BASE + i) % 64]) << i;

            // Read the same bytes back into a cleared ring at the same place.
            std::memset(at(BASE), 0, 64);
            vec_stream in;
            in.data = out.data;
            const uint32_t next = fmt_read_stream(&vec_stream_ops, &in.ctx, c.size, c.pos, BASE, LIMIT);
            // The position after a full read must agree with plain pointer arithmetic, so 16 bytes
            // at LIMIT - 16 give BASE and not LIMIT.
            EXPECT_EQ(next, fmt_ring_ptr_advance(c.size, c.pos, BASE, LIMIT));
            EXPECT_EQ(in.read_calls, c.calls);
            for (uint32_t i = 0; i < c.size; ++i)
                ASSERT_EQ(at(BASE)[(c.pos - BASE + i) % 64], ring[(c.pos - BASE + i) % 64]) << i;

            // And through fmt_ring_write from a plain buffer.
            std::memset(at(BASE), 0, 64);
            // The position from the stream read serves as the expected value here, which ties both
            // ways of filling the ring to one result.
            EXPECT_EQ(fmt_ring_write(out.data.data(), c.size, c.pos, BASE, LIMIT), next);
            for (uint32_t i = 0; i < c.size; ++i)
                ASSERT_EQ(at(BASE)[(c.pos - BASE + i) % 64], ring[(c.pos - BASE + i) % 64]) << i;
        }
    });
}

TEST(fmt_ring, short_writes_and_reads_are_reported)
{
    in_task([] {
        vec_stream out;
        // Ten bytes at BASE need no wrap, so the stream sees one request and takes 6 of it. The
        // message prints its numbers in hex, hence "size a".
        out.cap = 6;
        EXPECT_EQ(fmt_write_stream(&vec_stream_ops, &out.ctx, 10, BASE, BASE, LIMIT), -1);
        EXPECT_TRUE(mw_printed("fmt_write_stream(): detect writing error, size a, r 6", 1));
        vec_stream out2;
        // The first piece of 4 bytes fits under the cap of 8. The second asks for 16, printed as
        // hex 10, and 8 are taken, which leaves 4 + 8 = 12 bytes in the stream.
        out2.cap = 8;
        EXPECT_EQ(fmt_write_stream(&vec_stream_ops, &out2.ctx, 20, LIMIT - 4, BASE, LIMIT), -1);
        EXPECT_TRUE(mw_printed("fmt_write_stream(): Detect writing error, size 10, r 8", 1));
        EXPECT_EQ(out2.data.size(), 12u); // what was written stays written
        EXPECT_EQ(fmt_write_stream(&vec_stream_ops, &out.ctx, 4, LIMIT, BASE, LIMIT), -1);
        EXPECT_TRUE(mw_printed("FMT: ptr c7f00040 out of (c7f00000, c7f00040)", 1));

        vec_stream in;
        in.data = iota_bytes(5);
        // A short read answers 0, while the bad position below answers FMT_RING_BAD, so a caller
        // can tell the two failures apart.
        EXPECT_EQ(fmt_read_stream(&vec_stream_ops, &in.ctx, 8, BASE, BASE, LIMIT), 0u);
        EXPECT_TRUE(mw_printed("fmt_read_stream(): Detect reading error, size 8, r 5", 1));
        EXPECT_EQ(fmt_read_stream(&vec_stream_ops, &in.ctx, 8, LIMIT + 4, BASE, LIMIT), FMT_RING_BAD);
    });
}

TEST(fmt_stream_ints, widths_and_orders)
{
    using put_fn = int32_t (*)(const mw_stream_ops_t*, mw_stream_t*, uint32_t);
    using get_fn = uint32_t (*)(const mw_stream_ops_t*, mw_stream_t*);
    // The calls column fixes how an integer reaches the stream: up to 32 bits in a single call, 64
    // bits as two 4-byte calls in the order of the bytes.
    struct Case {
        const char* name;
        put_fn put;
        get_fn get;
        uint32_t value;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> calls;
    } cases[] = {
        {"byte", fmt_put_byte, fmt_get_byte, 0xa5, {0xa5}, {1}},
        {"le16", fmt_put_le16, fmt_get_le16, 0x1234, {0x34, 0x12}, {2}},
        {"be16", fmt_put_be16, fmt_get_be16, 0x1234, {0x12, 0x34}, {2}},
        {"le32", fmt_put_le32, fmt_get_le32, 0x12345678, {0x78, 0x56, 0x34, 0x12}, {4}},
        {"be32", fmt_put_be32, fmt_get_be32, 0x12345678, {0x12, 0x34, 0x56, 0x78}, {4}},
        {"le64", fmt_put_le64, fmt_get_le64, 0x12345678, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, {4, 4}},
        {"be64", fmt_put_be64, fmt_get_be64, 0x12345678, {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}, {4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vec_stream s;
        EXPECT_EQ(c.put(&vec_stream_ops, &s.ctx, c.value), int32_t(c.bytes.size()));
        EXPECT_EQ(s.data, c.bytes);
        EXPECT_EQ(s.write_calls, c.calls);
        // Writing moved the stream's position past the value, so it is rewound before the same
        // bytes are read back.
        s.pos = 0;
        EXPECT_EQ(c.get(&vec_stream_ops, &s.ctx), c.value);
        EXPECT_EQ(s.read_calls, c.calls);
    }
    // The 64-bit readers keep the low word of a value wider than 32 bits.
    vec_stream s;
    s.data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // The low word is in the first four bytes for little-endian and in the last four for
    // big-endian. Both readers must still consume all eight bytes.
    EXPECT_EQ(fmt_get_le64(&vec_stream_ops, &s.ctx), 0x04030201u);
    s.pos = 0;
    EXPECT_EQ(fmt_get_be64(&vec_stream_ops, &s.ctx), 0x05060708u);
    EXPECT_EQ(fmt_bswap32(0x11223344u), 0x44332211u);

    vec_stream z;
    z.cap = 100; // writes that fall short still count n
    // The zeros go out in blocks of at most 512: 512 + 512 + 276 = 1300. The recorded sizes are
    // those asked for, before the cap of 100 applies.
    EXPECT_EQ(fmt_put_zeros(&vec_stream_ops, &z.ctx, 1300), 1300);
    EXPECT_EQ(z.write_calls, (std::vector<int32_t>{512, 512, 276}));
}

TEST(fmt_memput, writers_cut_at_high_and_refuse_outside)
{
    using fn = int32_t (*)(uint8_t**, const uint8_t*, const uint8_t*, uint32_t);
    // Every writer gets 0x12345678. The 16-bit ones keep its low half, 0x5678, and the byte writer
    // keeps 0x78. Where room is short, the leading bytes of the encoding are stored, so be32 with
    // two bytes of room leaves 0x12, 0x34.
    struct Case {
        const char* name;
        fn put;
        uint32_t room;
        int32_t ret;
        std::vector<uint8_t> stored;
    } cases[] = {
        {"byte", memput_byte, 4, 1, {0x78}},
        {"le16", memput_le16, 4, 2, {0x78, 0x56}},
        {"le16 one byte of room", memput_le16, 1, 1, {0x78}},
        {"be16", memput_be16, 4, 2, {0x56, 0x78}},
        {"le32", memput_le32, 8, 4, {0x78, 0x56, 0x34, 0x12}},
        {"le32 three bytes of room", memput_le32, 3, 3, {0x78, 0x56, 0x34}},
        {"be32", memput_be32, 8, 4, {0x12, 0x34, 0x56, 0x78}},
        {"be32 two bytes of room", memput_be32, 2, 2, {0x12, 0x34}},
        {"le64", memput_le64, 8, 8, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}},
        {"le64 six bytes of room", memput_le64, 6, 6, {0x78, 0x56, 0x34, 0x12, 0, 0}},
        {"be64", memput_be64, 8, 8, {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}},
        {"be64 five bytes of room", memput_be64, 5, 5, {0, 0, 0, 0, 0x12}},
        {"be64 three bytes of room", memput_be64, 3, 2, {0, 0, 0}}, // second half finds no room: -1
    };
    in_task([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Four spare bytes of 0xee follow the room given to the writer, so a write past high
            // changes a known value and stays inside the vector.
            std::vector<uint8_t> buf(c.room + 4, 0xee);
            uint8_t* cur = buf.data();
            EXPECT_EQ(c.put(&cur, buf.data(), buf.data() + c.room, 0x12345678), c.ret);
            // The cursor is compared with the number of bytes stored and not with the return
            // value, since these differ in the last case: 3 bytes stored, 2 returned.
            EXPECT_EQ(cur - buf.data(), std::ptrdiff_t(c.stored.size()));
            EXPECT_TRUE(std::equal(c.stored.begin(), c.stored.end(), buf.begin()));
            EXPECT_EQ(buf[c.room], 0xee); // nothing past high
        }
        uint8_t buf[8] = {};
        // A cursor equal to high has no room left and counts as outside. The refusal must leave
        // the cursor where it was.
        uint8_t* cur = buf + 8;
        EXPECT_EQ(memput_byte(&cur, buf, buf + 8, 1), -1);
        EXPECT_TRUE(mw_printed("memput_byte: ptr", 1));
        EXPECT_EQ(cur, buf + 8);
        cur = buf; // below low
        EXPECT_EQ(memput_le16(&cur, buf + 1, buf + 8, 1), -1);
        EXPECT_TRUE(mw_printed("memput_le16: ptr", 1));

        std::memset(buf, 0xee, sizeof buf);
        cur = buf + 2;
        // Ten zeros are asked for at offset 2 with high at offset 6, so 4 are stored and the byte
        // at high keeps its 0xee.
        EXPECT_EQ(memput_padding(&cur, buf, buf + 6, 10), 4);
        EXPECT_EQ(buf[5], 0);
        EXPECT_EQ(buf[6], 0xee);
        const uint8_t src[] = {1, 2, 3, 4, 5};
        cur = buf + 4;
        EXPECT_EQ(memput_bytes(&cur, buf, buf + 6, 5, src), 2);
        EXPECT_EQ(buf[4], 1);
        EXPECT_EQ(buf[5], 2);
        cur = buf + 6;
        EXPECT_EQ(memput_bytes(&cur, buf, buf + 6, 5, src), -1);
        EXPECT_TRUE(mw_printed("memput_be32: ptr", 1));
    });
}

TEST(fmt_memstream, memory_source_seeks_reads_and_writes_within_bounds)
{
    in_task([] {
        uint8_t data[16];
        for (int i = 0; i < 16; ++i)
            data[i] = uint8_t(0x10 + i);
        // The cursor lives outside the memstream_t, which holds a pointer to it. It has to outlive
        // the source, and each read, write or seek moves this variable.
        uintptr_t cur = reinterpret_cast<uintptr_t>(data);
        memstream_t m{&cur, cur, cur + 16, nullptr, 0, 0, nullptr, nullptr};
        EXPECT_EQ(memstream_ops.length(&m), 16);
        EXPECT_EQ(memstream_get_be16(&m), 0x1011u);
        EXPECT_EQ(memstream_get_le16(&m), 0x1312u);
        EXPECT_EQ(memstream_get_be32(&m), 0x14151617u);
        // The three reads before this consumed 2 + 2 + 4 bytes. The 64-bit read after it takes the
        // remaining 8 and leaves the cursor at high.
        EXPECT_EQ(memstream_ops.tell(&m), 8);
        EXPECT_EQ(memstream_get_le64(&m), 0x1b1a1918u);
        uint8_t sink[4];
        // Reading at high answers 0, as at the end of a file, while writing there answers -1
        // further down.
        EXPECT_EQ(memstream_ops.read(&m, 4, sink), 0); // at high

        // The rows run in order on one cursor, so relative seeks build on the row before: 3, then
        // 3 + 4 = 7, then 7 - 20 clamped to 0. From the end, 2 gives 16 - 2 = 14 and 40 clamps to
        // 0. An unknown whence puts the cursor at low and still answers 0.
        struct Seek {
            int64_t offset;
            int32_t whence;
            int64_t tell;
        } seeks[] = {
            {3, 0, 3}, {4, 1, 7}, {-20, 1, 0}, {2, 2, 14}, {40, 2, 0}, {40, 0, 16}, {1, 7, 0},
        };
        for (const Seek& s : seeks) {
            EXPECT_EQ(memstream_ops.seek(&m, s.offset, s.whence), 0);
            EXPECT_EQ(memstream_ops.tell(&m), s.tell) << s.offset << " whence " << s.whence;
        }
        memstream_ops.seek(&m, 14, 0);
        EXPECT_EQ(memstream_ops.read(&m, 8, sink), 2);
        EXPECT_EQ(sink[1], 0x1f);

        memstream_ops.seek(&m, 13, 0);
        const uint8_t w[] = {0xa1, 0xa2, 0xa3, 0xa4};
        // From offset 13 three of the four bytes fit below 16. The next write starts at high and
        // is refused.
        EXPECT_EQ(memstream_ops.write(&m, 4, w), 3);
        EXPECT_EQ(data[15], 0xa3);
        EXPECT_EQ(memstream_ops.write(&m, 4, w), -1);

        uint8_t* p = data;
        EXPECT_EQ(memput_seek(&p, data, data + 16, 100, 2), 0);
        EXPECT_EQ(p, data);
        memput_seek(&p, data, data + 16, 5, 1);
        EXPECT_EQ(p, data + 5);
    });
}

TEST(fmt_memstream, file_window_loads_aligned_blocks_and_restores_the_stream)
{
    in_task([] {
        vec_stream f;
        f.data.resize(1000);
        // Values are distinct within a 256-byte block but repeat from one block to the next, so
        // win_start and the recorded reads below are what show which block was loaded.
        for (size_t i = 0; i < f.data.size(); ++i)
            f.data[i] = uint8_t(i * 7 + 3);
        f.pos = 123; // where its owner left it
        uint8_t window[MEMSTREAM_WINDOW];
        uintptr_t cur = 0;
        // A win_start of 1000 above a win_end of 0 describes an empty window, so no position can
        // fall inside it and the first read has to load a block. The range ends at 999, one byte
        // short of the file.
        memstream_t m{&cur, 0, 999, window, 1000, 0, &vec_stream_ops, &f.ctx};

        memstream_ops.seek(&m, 250, 0);
        uint8_t got[20];
        // Six bytes, 250 to 255, come from the first block and fourteen, 256 to 269, from the
        // second, so one call loads the window twice.
        EXPECT_EQ(memstream_ops.read(&m, 20, got), 20); // 250..269 spans blocks 0 and 256
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(got[i], f.data[size_t(250 + i)]) << i;
        EXPECT_EQ(m.win_start, 256);
        // win_end is the last position in the window, not the one after it: 256 + 255 = 511.
        EXPECT_EQ(m.win_end, 511);
        // The loads seek the shared stream, so its position must be put back or its owner would
        // carry on from the wrong place.
        EXPECT_EQ(f.pos, 123);
        EXPECT_EQ(f.read_calls, (std::vector<int32_t>{256, 256}));
        EXPECT_EQ(memstream_get_be16(&m), uint32_t(f.data[270] << 8 | f.data[271]));
        EXPECT_EQ(f.read_calls.size(), 2u); // same block: no load
        // Up to high only: position 999 is high.
        memstream_ops.seek(&m, 990, 0);
        // The block at 768 has just 232 bytes left in the file, and that short load is still
        // accepted. The read gives 999 - 990 = 9 bytes.
        EXPECT_EQ(memstream_ops.read(&m, 20, got), 9);

        // A block that cannot be read ends the call with the stream's answer.
        vec_stream empty;
        uintptr_t c2 = 0;
        // The window still holds bytes of the other file. The empty range makes them unusable, so
        // the read has to ask the empty stream, which answers 0.
        memstream_t e{&c2, 0, 100, window, 1000, 0, &vec_stream_ops, &empty.ctx};
        EXPECT_EQ(memstream_ops.read(&e, 4, got), 0);
    });
}

// An index temporary file: reads and writes at byte offsets, with failures on request.
struct idx_file {
    // Four sectors of a known filler, so a byte changed outside the requested range stands out.
    // The callbacks don't check bounds, so tests must stay within 2048 bytes.
    std::vector<uint8_t> data = std::vector<uint8_t>(2048, 0x55);
    // Reads are recorded even when they fail, writes only when they succeed.
    std::vector<std::pair<uint32_t, uint32_t>> reads, writes; // {offset, size}
    bool fail_read = false;
    int fail_write_at = -1; // the nth write fails

    static idx_file& of(void* c) { return *static_cast<idx_file*>(c); }
    static int32_t read(void* c, uint32_t off, uint32_t n, void* dst)
    {
        idx_file& f = of(c);
        f.reads.emplace_back(off, n);
        if (f.fail_read)
            return -5;
        std::memcpy(dst, f.data.data() + off, n);
        return int32_t(n);
    }
    static int32_t write(void* c, uint32_t off, uint32_t n, const void* src)
    {
        idx_file& f = of(c);
        // The count of successful writes serves as the index, starting at 0. It doesn't grow on
        // failure, so later writes would fail too. The default of -1 matches no count.
        if (int(f.writes.size()) == f.fail_write_at)
            return -7;
        f.writes.emplace_back(off, n);
        std::memcpy(f.data.data() + off, src, n);
        return int32_t(n);
    }
};
constexpr fmt_idx_ops_t IDX_OPS = {idx_file::read, idx_file::write};

TEST(fmt_idxfile, unaligned_writes_patch_whole_sectors)
{
    using span = std::pair<uint32_t, uint32_t>;
    // Offset 700 is 188 bytes into the sector at 512, which has room for 324 more. A size of 400
    // therefore leaves 76 bytes for a second write at 1024. An aligned start needs no read, and a
    // partial tail is written at its own length without patching.
    struct Case {
        uint32_t offset, size;
        std::vector<span> reads, writes;
        int32_t ret;
    } cases[] = {
        {1024, 100, {}, {{1024, 100}}, 100},
        {700, 100, {{512, 512}}, {{512, 512}}, 512},
        {700, 400, {{512, 512}}, {{512, 512}, {1024, 76}}, 76},
        {1000, 24, {{512, 512}}, {{512, 512}}, 512}, // ends exactly at the sector's end
    };
    in_task([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.offset);
            idx_file f;
            const auto src = iota_bytes(c.size, 9);
            EXPECT_EQ(fmt_idxfile_write(c.offset, c.size, src.data(), &f, &IDX_OPS), c.ret);
            EXPECT_EQ(f.reads, c.reads);
            EXPECT_EQ(f.writes, c.writes);
            // The whole file is checked, because patching rewrites bytes around the range and
            // those must come back unchanged.
            for (uint32_t i = 0; i < f.data.size(); ++i) {
                const bool inside = i >= c.offset && i < c.offset + c.size;
                ASSERT_EQ(f.data[i], inside ? src[i - c.offset] : 0x55) << i;
            }
        }
        idx_file f;
        f.fail_read = true;
        const uint8_t b[4] = {};
        EXPECT_EQ(fmt_idxfile_write(700, 4, b, &f, &IDX_OPS), -5);
        EXPECT_TRUE(mw_printed("fmt_idxfile_write(): Detect index read error", 1));
        EXPECT_TRUE(f.writes.empty());
        // With 600 bytes at 700, failure 0 hits the patched sector and failure 1 the 276 bytes
        // that follow it at 1024.
        for (int n : {0, 1}) {
            idx_file g;
            g.fail_write_at = n;
            std::vector<uint8_t> big(600);
            EXPECT_EQ(fmt_idxfile_write(700, 600, big.data(), &g, &IDX_OPS), -7) << n;
            EXPECT_TRUE(mw_printed("fmt_idxfile_write(): Detect index write error", 1));
            EXPECT_EQ(g.writes.size(), size_t(n)); // stops at the failure
        }
        // The sector block goes back to the pool every time.
        const int free_before = mw_mpl_chk(1);
        // f still fails its reads, so these calls all leave through the read error path, where a
        // block not given back would lower the count.
        for (int i = 0; i < 50; ++i)
            fmt_idxfile_write(700, 4, b, &f, &IDX_OPS);
        EXPECT_EQ(mw_mpl_chk(1), free_before);
    });
}

TEST(fmt_crc, mpeg2_check_values)
{
    // A null pointer is fine here because a length of 0 or less leaves nothing to read, and the
    // answer is the CRC's starting value.
    EXPECT_EQ(fmt_crc32_mpeg2(nullptr, 0), 0xffffffffu);
    EXPECT_EQ(fmt_crc32_mpeg2(nullptr, -3), 0xffffffffu);
    const std::string check = "123456789";
    EXPECT_EQ(fmt_crc32_mpeg2(reinterpret_cast<const uint8_t*>(check.data()), 9), 0x0376e6e7u);
    // A program association section followed by its own CRC (big-endian) checks to 0.
    std::vector<uint8_t> pat = {0x00, 0xb0, 0x0d, 0x00, 0x01, 0xc1, 0x00, 0x00, 0x00, 0x01, 0xf0, 0x00};
    const uint32_t crc = fmt_crc32_mpeg2(pat.data(), int32_t(pat.size()));
    EXPECT_EQ(crc, 0x2ab104b2u); // the PAT every single-program stream carries
    // The CRC is appended high byte first, as 2a b1 04 b2, the order in which the calculation
    // takes in bits. With no final inversion, running over data and CRC together then leaves 0, so
    // a section can be checked without extracting its CRC.
    for (int s = 24; s >= 0; s -= 8)
        pat.push_back(uint8_t(crc >> s));
    EXPECT_EQ(fmt_crc32_mpeg2(pat.data(), int32_t(pat.size())), 0u);
}

} // namespace
