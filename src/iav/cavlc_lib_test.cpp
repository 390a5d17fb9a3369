// The CAVLC coder on hand-made DSP records. Its output goes back through the CAVLC decoder and
// the DSP model's conversion, which must give the same records again; the format faults the
// coder refuses are checked one by one.
#include "src/iav/cavlc_lib.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/cavlc_records.h"
#include "src/iav/cavlc_tables.h"
#include "src/iav/cavlc_test_util.h"
#include "src/iav/cavld.h"

namespace cavlc_lib_test {

using cavlc_test::append;
using cavlc_test::bits;

// Encode-side records: big-endian words with the coefficient bits after the header words.
class records {
public:
    // Pads any coefficient bits still pending to a 32-bit boundary first, so header words always
    // start on a whole word.
    records& word(uint32_t w) {
        flush();
        for (int s = 24; s >= 0; s -= 8) bytes_.push_back(static_cast<uint8_t>(w >> s));
        return *this;
    }
    records& code(int table, int sym) {
        return put(cavlc::jpeg_ac[table].code[sym], cavlc::jpeg_ac[table].len[sym]);
    }
    // Run and level in JPEG style. Up to size 10, one symbol holds run and size, and the level's
    // low bits follow; a negative level is sent minus one, so with size 2, 3 gives 11 and -3 gives
    // 00 (-4 & 3). Larger sizes take the escape code, a 4-bit run and the level as 16-bit two's
    // complement.
    records& level(int table, int run, int level) {
        const int size = cavlc::level_size(level);
        if (size > 10) return code(table, cavlc::JPEG_ESC).put(static_cast<uint32_t>(run), 4).put(static_cast<uint32_t>(level) & 0xffff, 16);
        code(table, (run << 4) | size);
        return put(static_cast<uint32_t>(level > 0 ? level : level - 1) & ((1u << size) - 1), size);
    }
    records& put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
        return *this;
    }
    std::vector<uint8_t> done() {
        flush();
        return bytes_;
    }

private:
    // Zero-fills to a multiple of 32 bits and packs them first bit highest. With nothing pending
    // it adds nothing, so repeated calls are harmless.
    void flush() {
        while (bits_.size() % 32) bits_.push_back(0);
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t x = 0;
            for (int k = 0; k < 8; ++k) x = static_cast<uint8_t>((x << 1) | bits_[i + k]);
            bytes_.push_back(x);
        }
        bits_.clear();
    }
    std::vector<uint8_t> bytes_;
    // One element per bit, in coding order, until flush packs them.
    std::vector<uint8_t> bits_;
};

// x goes into 15 bits from bit 16 and y into the low 12, both two's complement: motion(5, -1) is
// 0x00050fff.
constexpr uint32_t motion(int x, int y) {
    return ((static_cast<uint32_t>(x) & 0x7fff) << 16) | (static_cast<uint32_t>(y) & 0xfff);
}

struct coder {
    std::vector<uint8_t> header;
    std::vector<uint8_t> mb;
    // The ring is the first 4096 bytes; the last 64 lie beyond out_end and show any write past it
    // by losing the fill value.
    std::vector<uint8_t> out = std::vector<uint8_t>(4096 + 64, 0xa5);
    cavlc_lib_io io{};

    void code(uint32_t room = 4096) {
        // Adds 64 zero bytes after the records. This may move the storage, so it has to come
        // before the pointers below are taken.
        mb.resize(mb.size() + 64);
        io.hdr_base = header.data();
        io.hdr_limit = header.data() + header.size() - 1;
        io.mb_base = mb.data();
        io.mb_limit = mb.data() + mb.size() - 1;
        io.out_start = out.data();
        io.out_end = out.data() + 4095;
        cavlc_lib_setup(io);
        io.frame_hdr = io.hdr_base;
        io.out_wp = io.out_start;
        io.out_room = room;
        cavlc_lib_code_frame(io, static_cast<uint32_t>(header.size() * 8));
    }
    // Checks from the given index to the end of the buffer, the 64 bytes after the ring included.
    bool guard_intact(size_t from) const {
        for (size_t i = from; i < out.size(); ++i)
            if (out[i] != 0xa5) return false;
        return true;
    }
};

// The coded picture decoded again and converted by the model: its records.
std::vector<uint8_t> records_again(const coder& c, std::string& error) {
    std::vector<uint8_t> au(c.out.begin(), c.out.begin() + c.io.out_size);
    cavlc_test::cavld_rig d(0x4000);
    if (!d.decode(au)) {
        error = "decoder refused the picture, flags " + std::to_string(d.c.errors);
        return {};
    }
    dsp::cavlc_picture_records r;
    if (!dsp::cavlc_records_from_decode(d.records(), r, error))
        return {};
    return r.records;
}

// Builds parameter sets and then the slice header. The slice bits are also handed out on request,
// because their exact count locates the first macroblock bit.
std::vector<uint8_t> p_header(uint32_t w, uint32_t h, uint32_t refs, bits* slice = nullptr) {
    std::vector<uint8_t> hdr = cavlc_test::sps(w, h);
    append(hdr, cavlc_test::pps(refs));
    const bits b = cavlc_test::slice_header(5);
    if (slice) *slice = b;
    append(hdr, b.nal(0x41, false));
    return hdr;
}

TEST(CavlcLib, RecordsComeBackThroughTheDecoderAndTheModel) {
    coder c;
    bits slice;
    c.header = p_header(3, 2, 2, &slice);
    records r;
    // P_8x8 with every reference 0 (P_8x8ref0), category 3 as the model gives inter 8x8.
    r.word(3u << 8).word(0).word(motion(1, 2)).word(motion(-3, 0)).word(0).word(motion(5, -1));
    // P_8x8 with sub-macroblock 2 on reference 1.
    r.word(3u << 8).word(1u << 20).word(0).word(0).word(motion(-40, 7)).word(0);
    // P_L0_16x16 on reference 1 with a residual: an escape level, a block filling all its
    // positions without end-of-block, empty blocks, and chroma DC and AC.
    r.word(0x40000000u | ((0x20u | 1u) << 22) | (0x3eu << 16) | (2u << 8) | (1u << 4)).word(motion(-1, 1));
    r.level(0, 0, 2000).level(0, 2, -1).code(0, cavlc::JPEG_EOB);
    // Sixteen levels with run 0 fill all 16 positions, so no end-of-block follows.
    for (int k = 0; k < 16; ++k) r.level(0, 0, k % 3 ? 1 : -3);
    r.code(0, cavlc::JPEG_EOB).code(0, cavlc::JPEG_EOB);
    r.level(1, 0, 5).level(1, 1, -1).code(1, cavlc::JPEG_EOB);  // Cb DC
    // Run 3 skips three of the four DC positions and the level takes the fourth, so this block
    // needs no end-of-block.
    r.level(1, 3, 1);                                           // Cr DC: lowest position last
    for (int k = 0; k < 8; ++k) {
        // Run 14 puts the level on the 15th and last AC position, again without end-of-block.
        if (k == 5) r.level(1, 14, 2);                           // runs to the last position
        else r.code(1, cavlc::JPEG_EOB);
    }
    // A skip, then Intra 16x16 and Intra 4x4 macroblocks (their category as the model gives).
    r.word(0xc0000000u | (3u << 8));
    r.word(0x60000000u | (2u << 26) | (1u << 24) | (1u << 22) | (1u << 12));
    r.level(0, 0, 7).code(0, cavlc::JPEG_EOB);
    // The DC block above is followed by 16 empty AC blocks, each still sending its end-of-block.
    for (int k = 0; k < 16; ++k) r.code(0, cavlc::JPEG_EOB);
    r.code(1, cavlc::JPEG_EOB).code(1, cavlc::JPEG_EOB);
    for (int k = 0; k < 8; ++k) r.level(1, 0, -1).code(1, cavlc::JPEG_EOB);
    r.word(0x20000000u | (0x04u << 22) | (1u << 8) | (3u << 12)).word(0x88880128u).word(0x76543210u);
    for (int k = 0; k < 4; ++k) r.level(0, k, -(k + 1)).code(0, cavlc::JPEG_EOB);
    c.mb = r.done();
    // Copied before coding, since code() appends padding to c.mb.
    const std::vector<uint8_t> original = c.mb;
    c.code();
    ASSERT_EQ(c.io.lib_error, 0u);
    ASSERT_EQ(c.io.enc_error, 0u);
    ASSERT_GT(c.io.out_size, 0u);
    EXPECT_TRUE(c.guard_intact(c.io.out_size));
    EXPECT_EQ(c.io.mb_bytes, original.size());
    // The inter records above carry categories 3 and 2 from bit 8 up, so both counters must have
    // grown.
    EXPECT_GT(c.io.cat_bits[2], 0u);
    EXPECT_GT(c.io.cat_bits[3], 0u);
    std::string error;
    const std::vector<uint8_t> again = records_again(c, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(again, original);
    // The first macroblock went out as P_8x8ref0: mb_skip_run 0 ("1"), mb_type 4 ("00101").
    const size_t at = 8 * (c.header.size() - (slice.size() + 7) / 8 - 5) + 40 + slice.size();
    // The start index goes back from the header's end over the rounded-up slice bytes and the five
    // before them, then forward 40 bits and the exact slice length. It can therefore fall inside a
    // byte.
    uint32_t v = 0;
    for (size_t i = at; i < at + 6; ++i) v = (v << 1) | ((c.out[i / 8] >> (7 - i % 8)) & 1);
    EXPECT_EQ(v, 0b100101u);
}

TEST(CavlcLib, RecordsOutsideTheFormatAreRefused) {
    struct Case {
        const char* name;
        uint32_t width;
        std::vector<uint8_t> mb;
        uint32_t room;
        uint32_t error;
    };
    records rate;
    rate.word(0xc0000000u | (5u << 8));
    records runs;
    // Run 14 and a level use 15 positions; run 1 skips the 16th, so the second level would be the
    // 17th of 16.
    runs.word(0x40000000u | (1u << 22)).word(0).level(0, 14, 1).level(0, 1, 1);
    records fine;
    // A plain skip, valid in itself, so only the small room can cause the refusal.
    fine.word(0xc0000000u);
    const Case cases[] = {
        {"rate category above 3", 1, rate.done(), 4096, CAVLC_LIB_ERR_RECORD},
        {"runs past the block", 1, runs.done(), 4096, CAVLC_LIB_ERR_RECORD},
        {"no room before the reader", 1, fine.done(), 10, CAVLC_LIB_ERR_ROOM},
        {"wider than the neighbour context", CAVLC_MAX_MB_COLS + 1, {}, 4096, CAVLC_LIB_ERR_HEADER},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        coder c;
        c.header = p_header(k.width, 1, 1);
        c.mb = k.mb;
        c.code(k.room);
        // Masked, so other error bits may be set as well.
        EXPECT_EQ(c.io.lib_error & k.error, k.error);
        // With a short room, bytes below the limit may have been written although out_size is 0,
        // so the check starts at the room. Otherwise nothing after the picture may change.
        EXPECT_TRUE(c.guard_intact(k.room < 4096 ? k.room : c.io.out_size));
        if (k.error == CAVLC_LIB_ERR_ROOM) {
            EXPECT_EQ(c.io.out_size, 0u);
        }
    }
}

TEST(CavlcLib, GarbageRecordsNeverWritePastTheRoom) {
    // A fixed seed keeps the rounds repeatable, and the round number is printed on failure.
    std::mt19937 rng(11);
    for (int round = 0; round < 500; ++round) {
        coder c;
        c.header = p_header(4, 3, 2);
        c.mb.resize(64 + rng() % 512);
        for (uint8_t& x : c.mb) x = static_cast<uint8_t>(rng());
        // From 16 to 2015 bytes, always less than the ring, so an overrun shows within the buffer.
        // Error bits go unchecked, as random bytes may happen to form valid records.
        const uint32_t room = 16 + rng() % 2000;
        c.code(room);
        ASSERT_TRUE(c.guard_intact(room)) << round;
        ASSERT_LE(c.io.out_size, room);
    }
}

// The header data end after the picture parameter set, and the failure is expected in enc_error
// rather than as a lib_error bit.
TEST(CavlcLib, HeaderWithoutSliceIsAnEncodeError) {
    coder c;
    c.header = cavlc_test::sps(1, 1);
    append(c.header, cavlc_test::pps(1));
    c.code();
    EXPECT_EQ(c.io.enc_error, 1u);
    EXPECT_EQ(std::string(c.io.version), "1399");
}

} // namespace cavlc_lib_test
