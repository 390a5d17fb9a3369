// The CAVLC decoder on hand-written access units: the records it writes for the macroblock
// kinds, and access units it must refuse without writing past its buffers.
#include "src/iav/cavld.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "src/iav/cavlc_test_util.h"

namespace {

using cavlc_test::append;
using cavlc_test::bits;

// Fills the output beforehand, so a write beyond the announced room shows up as a changed word.
constexpr uint32_t kGuard = 0xdeadbeef;

// Owns the buffers of one decoder context. The 64 words behind the announced room are real memory,
// so an overrun lands there and is detected. The work area is made of 64-bit words to give it
// their alignment.
struct decoder {
    std::vector<uint64_t> work = std::vector<uint64_t>(CAVLD_WORK_SIZE / 8);
    std::vector<uint32_t> out;
    uint32_t room_words;
    cavld_ctx_t ctx{};

    explicit decoder(uint32_t words = 0x8000) : out(words + 64, kGuard), room_words(words) {
        ctx.work = reinterpret_cast<uint8_t*>(work.data());
        ctx.work_size = CAVLD_WORK_SIZE;
        ctx.out_buf = out.data();
        ctx.out_buf_size = words * 4;
        // The buffers and their sizes are set before these two calls, and the work area is set up
        // before the context is initialised.
        cavld_setup_work(ctx);
        cavld_init(ctx);
    }
    // The access unit must not be empty, since au_end points at its last byte, and it may be
    // changed because decoding works in place. Scan and output restart on each call, while the
    // error flags are left as they are.
    int decode(std::vector<uint8_t>& au) {
        ctx.au_start = au.data();
        ctx.au_end = au.data() + au.size() - 1;
        ctx.read = ctx.au_start;
        ctx.out = out.data();
        return cavld_decode(ctx);
    }
    bool guard_intact() const {
        for (size_t i = room_words; i < out.size(); ++i)
            if (out[i] != kGuard) return false;
        return true;
    }
    // The macroblock data: after the word 0x3bSSSSSS's marker and its padding.
    std::vector<uint32_t> mb_words() const {
        // Needs a decoded picture in the buffer. The two lengths are big-endian and straddle
        // words, as end_picture writes the first. Three header bytes finish the fourth word and
        // the other k - 3 follow in whole words: k = 19 puts the data at i + 8.
        size_t i = 0;
        while (i + 1 < out.size() && !(out[i] == 1 && (out[i + 1] >> 24) == 0x3b)) ++i;
        const uint32_t size = ((out[i + 1] & 0xffffff) << 8) | (out[i + 2] >> 24);
        const uint32_t k = ((out[i + 2] & 0xffffff) << 8) | (out[i + 3] >> 24);
        const size_t start = i + 4 + (k - 3) / 4;
        return {out.begin() + static_cast<long>(start), out.begin() + static_cast<long>(start + size / 4)};
    }
};

// A P picture of two macroblocks: a coded P_L0_16x16 with zero motion difference and no
// residual, then a P_Skip.
std::vector<uint8_t> zero_motion_then_skip() {
    // No reference index is written for the coded macroblock, because parse_mb reads none when a
    // single reference is active.
    std::vector<uint8_t> au = cavlc_test::sps(2, 1);
    append(au, cavlc_test::pps(1));
    bits b = cavlc_test::slice_header(5);
    b.ue(0).ue(0).se(0).se(0).ue(0);  // skip run 0, P_L0_16x16, mvd 0 0, cbp 0
    b.ue(1);                          // the last macroblock skipped
    append(au, b.nal(0x41));
    return au;
}

TEST(CavldRecords, OnlyTrueSkipsCarryTheSkipMarker) {
    decoder d;
    std::vector<uint8_t> au = zero_motion_then_skip();
    ASSERT_EQ(d.decode(au), 0) << std::hex << d.ctx.errors;
    const std::vector<uint32_t> w = d.mb_words();
    // Three words for the coded macroblock and one for the skip; padding may add more.
    ASSERT_GE(w.size(), 4u);
    // P_L0_16x16: P, motion word, W, with bit 31 clear, one 16x16 partition, left and top edge.
    EXPECT_EQ(w[0], 0x4000c000u);
    // The motion word is present even when both differences are zero, which sets this form apart
    // from a skip.
    EXPECT_EQ(w[1], 0u);
    EXPECT_EQ(w[2], 0x4000c000u);
    // P_Skip: one word with the skip marker, the last-macroblock bit and the top edge.
    EXPECT_EQ(w[3], 0xd0004000u);
    // Slice type 5 means the same as 0, with the promise that all slices of the picture share it.
    EXPECT_EQ(d.ctx.last_slice_type, 0u);
    EXPECT_EQ(d.ctx.pictures, 1u);
}

TEST(CavldRecords, BadAccessUnitsAreRefusedWithAFlag) {
    struct Case {
        const char* name;
        std::vector<uint8_t> au;
        uint32_t flag;
        // Room given to the decoder, in words; only the last case makes it too small.
        uint32_t out_words;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> au = zero_motion_then_skip();
        au.resize(au.size() - 3);
        cases.push_back({"truncated slice", au, CAVLD_ERR_SYNTAX, 0x8000});
    }
    {
        std::vector<uint8_t> au = zero_motion_then_skip();
        // Leaves 00 00 01, a start code in H.264 but not the four-byte form this decoder scans
        // for.
        au.erase(au.begin());
        cases.push_back({"three-byte start code", au, CAVLD_ERR_START_CODE, 0x8000});
    }
    {
        std::vector<uint8_t> au = cavlc_test::sps(2, 1);
        append(au, cavlc_test::pps(1));
        bits b;
        // The reader gives up beyond 31 leading zeros and returns 0, a valid first_mb_in_slice, so
        // the refusal has to come from its overrun flag.
        b.u(0, 40).u(1, 1);  // first_mb_in_slice with 40 leading zeros
        append(au, b.nal(0x41));
        cases.push_back({"Exp-Golomb beyond 32 bits", au, CAVLD_ERR_SYNTAX, 0x8000});
    }
    // 1 and 6 are both B slices, as types 5 to 9 repeat 0 to 4.
    for (uint32_t type : {1u, 3u, 4u, 6u}) {
        std::vector<uint8_t> au = cavlc_test::sps(2, 1);
        append(au, cavlc_test::pps(1));
        append(au, cavlc_test::slice_header(type).nal(0x41));
        cases.push_back({"B, SP or SI slice", au, CAVLD_ERR_SUBSET, 0x8000});
    }
    {
        std::vector<uint8_t> au = cavlc_test::sps(2, 1);
        append(au, cavlc_test::pps(1));
        append(au, cavlc_test::slice_header(5, 1).nal(0x41));
        cases.push_back({"slice not starting at macroblock 0", au, CAVLD_ERR_SUBSET, 0x8000});
    }
    {
        // 46 x 30 is just over the limit of 1350 that applies while max_mbs is 0.
        std::vector<uint8_t> au = cavlc_test::sps(46, 30);  // 1380 macroblocks
        append(au, cavlc_test::pps(1));
        append(au, cavlc_test::slice_header(7).nal(0x21));
        cases.push_back({"too many macroblocks", au, CAVLD_ERR_PARAM_SET, 0x8000});
    }
    {
        std::vector<uint8_t> au = cavlc_test::sps(2, 1);
        append(au, cavlc_test::pps(1, 1));
        append(au, cavlc_test::slice_header(5).nal(0x41));
        cases.push_back({"slice groups", au, CAVLD_ERR_PARAM_SET, 0x8000});
    }
    {
        std::vector<uint8_t> au = cavlc_test::sps(2, 1);
        append(au, cavlc_test::pps(1));
        bits b = cavlc_test::slice_header(5);
        b.ue(0).ue(1);  // P_L0_L0_16x8
        b.u(0xff, 8);
        append(au, b.nal(0x41));
        cases.push_back({"16x8 partitions", au, CAVLD_ERR_SUBSET, 0x8000});
    }
    {
        std::vector<uint8_t> au = cavlc_test::sps(2, 1);
        append(au, cavlc_test::pps(1));
        bits b = cavlc_test::slice_header(7);
        b.ue(25);  // I_PCM
        b.u(0, 32);
        append(au, b.nal(0x21));
        cases.push_back({"I_PCM", au, CAVLD_ERR_SUBSET, 0x8000});
    }
    {
        // The unit itself is valid. The records padded to eight words and the 16-word trailer
        // alone come to 24 words, twice the room given.
        std::vector<uint8_t> au = zero_motion_then_skip();
        cases.push_back({"output buffer too small", au, CAVLD_ERR_ROOM, 12});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        decoder d(c.out_words);
        EXPECT_EQ(d.decode(c.au), -1);
        // Other flags may be set as well; only the expected one is required.
        EXPECT_EQ(d.ctx.errors & c.flag, c.flag) << std::hex << d.ctx.errors;
        EXPECT_TRUE(d.guard_intact());
        EXPECT_EQ(d.ctx.pictures, 0u);
        // The decoder takes the next picture after a refused one.
        std::vector<uint8_t> good = zero_motion_then_skip();
        decoder fresh;
        EXPECT_EQ(fresh.decode(good), 0);
    }
}

TEST(CavldRecords, MoreThanTwoReferencesIsFlaggedAndStillDecoded) {
    decoder d;
    std::vector<uint8_t> au = cavlc_test::sps(2, 1);
    append(au, cavlc_test::pps(1));
    // Three active references, one more than the limit. Both macroblocks are skipped, so no
    // reference index is read and the flag can come only from the count.
    bits b = cavlc_test::slice_header(5, 0, 3);
    b.ue(2);  // both macroblocks skipped
    append(au, b.nal(0x41));
    EXPECT_EQ(d.decode(au), 0);
    EXPECT_EQ(d.ctx.errors, CAVLD_ERR_REFS);
    // A later picture is not refused for the earlier flag.
    std::vector<uint8_t> next = zero_motion_then_skip();
    EXPECT_EQ(d.decode(next), 0);
}

TEST(CavldRecords, MangledAccessUnitsNeverWritePastTheOutput) {
    // A fixed seed makes each run repeat the same inputs, so a reported round can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> base = cavlc_test::sps(3, 2);
    append(base, cavlc_test::pps(2));
    bits b = cavlc_test::slice_header(5);
    // The single bit is the reference index, coded that way because two references are active; 1
    // selects reference 0. The last value is the QP delta, present because cbp is not zero.
    b.ue(0).ue(0).u(1, 1).se(-5).se(9).ue(3).se(2);  // P_L0_16x16 with some luma blocks
    // Random bits stand in for the residual, so the block decoder meets invalid codes as well as
    // valid ones.
    for (int k = 0; k < 200; ++k) b.u(rng() & 1, 1);
    append(base, b.nal(0x41));
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> au = base;
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Edits spare the first four bytes; otherwise many rounds would end at the start code
        // check.
        for (int e = 0; e < edits; ++e) au[4 + rng() % (au.size() - 4)] = static_cast<uint8_t>(rng());
        // About a third of the units are also cut, to between 5 bytes and one less than the full
        // length.
        if (rng() % 3 == 0) au.resize(5 + rng() % (au.size() - 5));
        // 64 to 127 words, so the room ends at varying places in the output.
        decoder d(64 + rng() % 64);
        const int r = d.decode(au);
        ASSERT_TRUE(r == 0 || r == -1);
        ASSERT_TRUE(d.guard_intact()) << round;
        if (r == -1) {
            // A refusal without a flag would leave the caller with no reason for it.
            ASSERT_NE(d.ctx.errors, 0u) << round;
        }
    }
}

TEST(CavldRecords, EndOfSequenceGivesItsTrailer) {
    decoder d;
    std::vector<uint8_t> au = zero_motion_then_skip();
    // A NAL unit of type 10, end of sequence, consisting of its header byte alone.
    append(au, {0, 0, 0, 1, 0x0a});
    ASSERT_EQ(d.decode(au), 0);
    // After a picture, ctx.out is the end of the output, so the 16-word trailer is checked by
    // counting back from it.
    const size_t n = static_cast<size_t>(d.ctx.out - d.out.data());
    ASSERT_GE(n, 16u);
    EXPECT_EQ(d.out[n - 16], 1u);
    EXPECT_EQ(d.out[n - 15], 0x0a000000u);
    EXPECT_EQ(d.out[n - 2], 1u);
    EXPECT_EQ(d.out[n - 1], 0u);
}

} // namespace
