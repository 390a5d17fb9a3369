// Player-side CAVLC decoding: access units that wrap in the source ring, the byte-swapped
// output copy across the destination ring's end, play-mode pacing and the thumbnail copy-back.
#include "src/iav/cavlc_dec.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/iav/cavlc_test_util.h"

namespace {

using cavlc_test::append;
using cavlc_test::bits;

// Checks the player-side glue on small hand-built data. The decoding tests share one tiny stream
// of parameter sets and a single slice, and run it through a fixture that owns every buffer its
// context points to. The ring test compares a straight decode with a wrapped one, while the copy
// and pacing tests set their inputs directly and need no stream.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> au = cavlc_test::sps(2, 1);
    append(au, cavlc_test::pps(1));
    bits b = cavlc_test::slice_header(5);
    b.ue(0).ue(0).se(3).se(-2).ue(0).ue(1);
    append(au, b.nal(0x41));
    return au;
}

// The context points into this object's own vectors, so a copied glue would still refer to the
// buffers of the original.
struct glue {
    std::vector<uint64_t> work = std::vector<uint64_t>(CAVLD_WORK_SIZE / 8);
    std::vector<uint32_t> out = std::vector<uint32_t>(0x1000);
    std::vector<uint8_t> linear = std::vector<uint8_t>(256);
    std::vector<uint8_t> src = std::vector<uint8_t>(96);
    cavld_ctx_t ctx{};
    glue() {
        ctx.work = reinterpret_cast<uint8_t*>(work.data());
        ctx.work_size = CAVLD_WORK_SIZE;
        ctx.out_buf = out.data();
        ctx.out_buf_size = static_cast<uint32_t>(out.size() * 4);
        ctx.linear_buf = linear.data();
        ctx.linear_size = static_cast<uint32_t>(linear.size());
        ctx.src_start = src.data();
        ctx.src_limit = src.data() + src.size() - 1;
        cavld_setup_work(ctx);
        cavld_init(ctx);
    }
    std::vector<uint32_t> output() const { return {ctx.out_buf, ctx.out}; }
};

TEST(CavlcDec, AccessUnitWrappingInTheSourceRingDecodesTheSame) {
    const std::vector<uint8_t> au = picture();
    glue a, b;
    std::copy(au.begin(), au.end(), a.src.begin());
    ASSERT_EQ(cavlc_dec_make_contiguous(a.ctx, a.src.data(), a.src.data() + au.size() - 1), 0);
    ASSERT_EQ(cavld_decode(a.ctx), 0);
    // Ten bytes sit at the end of the 96-byte ring, from offset 86, and the rest continue from
    // offset 0.
    const size_t at = b.src.size() - 10;
    for (size_t i = 0; i < au.size(); ++i) b.src[(at + i) % b.src.size()] = au[i];
    uint8_t* last = b.src.data() + (at + au.size() - 1) % b.src.size();
    ASSERT_EQ(cavlc_dec_make_contiguous(b.ctx, b.src.data() + at, last), 0);
    // Shows that the wrapped path was really taken, since a contiguous unit would be decoded where
    // it lies.
    EXPECT_EQ(b.ctx.au_start, b.linear.data());
    ASSERT_EQ(cavld_decode(b.ctx), 0);
    EXPECT_EQ(a.output(), b.output());
    EXPECT_EQ(cavlc_dec_source_size(b.ctx, b.src.data() + at, last), au.size());
    // A wrapped unit that would not fit the linear buffer is refused before any copy.
    b.ctx.linear_size = static_cast<uint32_t>(au.size() - 1);
    EXPECT_EQ(cavlc_dec_make_contiguous(b.ctx, b.src.data() + at, last), -1);
}

TEST(CavlcDec, OutputCopyWrapsWithTheByteSwapIntact) {
    glue g;
    std::vector<uint8_t> dst(32, 0);
    g.out[0] = 0x00000001;
    g.out[1] = 0x11223344;
    g.out[2] = 0xa1b2c3d4;
    g.ctx.out = g.out.data() + 3;
    g.ctx.dst_start = dst.data();
    g.ctx.dst_limit = dst.data() + dst.size() - 1;
    // Only 6 of the 32 bytes remain before the limit, so the first word fits and the second is cut
    // in half.
    g.ctx.copy_dst = dst.data() + 26;
    cavlc_dec_copy_out(g.ctx);
    EXPECT_EQ(g.ctx.out_size, 12u);
    const std::vector<uint8_t> tail(dst.begin() + 26, dst.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 0x01, 0x11, 0x22}));
    const std::vector<uint8_t> head(dst.begin(), dst.begin() + 7);
    EXPECT_EQ(head, (std::vector<uint8_t>{0x33, 0x44, 0xa1, 0xb2, 0xc3, 0xd4, 0}));
    // Twelve bytes less the 6 at the end leave offsets 0 to 5, and copy_end names the last byte
    // written, not the one after it.
    EXPECT_EQ(g.ctx.copy_end, dst.data() + 5);
}

TEST(CavlcDec, PlayModesPaceTheDecodeTicks) {
    struct Case {
        uint32_t mode;
        const char* decodes;  // 16 ticks, 'x' where the tick decodes
    } cases[] = {
        {2, "x.......x......."}, {4, "x...x...x...x..."}, {8, "x.x.x.x.x.x.x.x."}, {1, "xxxxxxxxxxxxxxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        cavlc_dec_pace_t pace{};
        // Starting from a paced mode proves that mode 1 switches pacing off and that the others
        // restart the tick.
        cavlc_dec_set_play_mode(pace, 2);
        cavlc_dec_set_play_mode(pace, c.mode);
        std::string got;
        for (int t = 0; t < 16; ++t) got += cavlc_dec_pace_tick(pace) ? 'x' : '.';
        EXPECT_EQ(got, c.decodes);
    }
}

TEST(CavlcDec, ThumbnailCopyBackStaysInsideItsRoom) {
    glue g;
    // The filler value shows which bytes were never written.
    std::vector<uint8_t> ring(1024, 0x5a);
    const std::vector<uint8_t> au = picture();
    std::copy(au.begin(), au.end(), ring.begin());
    // Too little room: nothing is written over what follows the access unit.
    EXPECT_EQ(cavlc_dec_decode(g.ctx, ring.data(), static_cast<uint32_t>(au.size()), static_cast<uint32_t>(au.size())), 0u);
    // Only the bytes behind the unit are compared, as decoding works in place and may change the
    // unit itself; it is copied in afresh below for the same reason.
    for (size_t i = au.size(); i < ring.size(); ++i) ASSERT_EQ(ring[i], 0x5a) << i;
    std::copy(au.begin(), au.end(), ring.begin());
    const uint32_t n = cavlc_dec_decode(g.ctx, ring.data(), static_cast<uint32_t>(au.size()), 512);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 512u);
    EXPECT_EQ((std::vector<uint8_t>(ring.begin(), ring.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
    // The first byte past the reported size still holds filler, so the copy wrote no more than it
    // returned.
    EXPECT_EQ(ring[n], 0x5a);
}

} // namespace
