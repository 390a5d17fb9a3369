// Bad-pixel maps: the packed form both ways, the phase copies and a window's place in them, and
// the detection of seeded hot and dead pixels on synthetic dark and grey raw frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/mw/image/img_bpc.h"
#include "tests/support/core_log_lines.h"

namespace {

// Sets one bit per listed pixel, low bit first: pixel 300 lands in byte 37 (300 / 8), bit 4. A
// pixel listed twice sets the same bit once, so a test that compares a count with the list's size
// must pass distinct positions.
std::vector<uint8_t> map_with(uint32_t bytes, const std::vector<uint32_t>& bad)
{
    std::vector<uint8_t> m(bytes, 0);
    for (uint32_t b : bad)
        m[b / 8] |= uint8_t(1u << (b % 8));
    return m;
}

// Looks at the newest core log line alone, so the check has to come before anything else logs.
bool last_line_is(const std::string& s)
{
    const auto tail = core_log_tail(1);
    return !tail.empty() && tail.back() == s;
}

// Packs a map, unpacks it and compares bits, counts and lengths, then does the same through the
// reverse form. The count returned in both directions must equal the number of bad pixels.
TEST(img_bpc, maps_pack_and_unpack_to_themselves)
{
    struct Case {
        const char* name;
        uint32_t bytes;
        std::vector<uint32_t> bad;
    };
    std::vector<uint32_t> many;
    for (uint32_t i = 0, x = 12345; i < 1500; ++i) {
        x = x * 1103515245u + 12345u;
        many.push_back((x >> 8) % (256 * 64 * 8));
    }
    // The generator can hit a position twice; the set drops repeats because the expected count
    // below is the list's size.
    std::set<uint32_t> unique(many.begin(), many.end());
    // A stored 255 means 255 good pixels with no bad one after them; a smaller byte before the
    // final run means that many good ones and then a bad one. The cases sit on that edge: 255 good
    // before a bad one needs 255, 0, and 510 good needs 255, 255, 0.
    const Case cases[] = {
        {"no bad pixel", 64, {}},
        {"the first pixel", 64, {0}},
        {"the last pixel", 64, {64 * 8 - 1}},
        {"a run of exactly 255 before a bad one", 64, {255}},
        {"two neighbours", 64, {300, 301}},
        {"a run of 510 good pixels", 128, {510, 1023}},
        {"a seeded map", 256 * 64, {unique.begin(), unique.end()}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> m = map_with(c.bytes, c.bad);
        std::vector<uint8_t> packed(c.bytes * 2 + 16);
        uint32_t plen = uint32_t(packed.size());
        EXPECT_EQ(img_pack(m.data(), c.bytes * 8, packed.data(), &plen), int(c.bad.size())) << c.name;
        // Eight bytes more than the map needs, so the length that comes back has to be the size
        // written and not the room passed in.
        std::vector<uint8_t> back(c.bytes + 8, 0xee);
        uint32_t len = uint32_t(back.size());
        EXPECT_EQ(img_unpack(packed.data(), plen, back.data(), &len), int(c.bad.size())) << c.name;
        EXPECT_EQ(len, c.bytes) << c.name;
        back.resize(c.bytes);
        EXPECT_EQ(back, m) << c.name;

        // The reverse form: the same pixels from the end backwards, the last 4 bytes (the last
        // row's padding) left out, comes back in place.
        constexpr uint32_t TAIL = 4;
        std::vector<uint8_t> in_room = m;
        std::fill(in_room.end() - TAIL, in_room.end(), 0);
        // For a 64-byte map the span is 480 pixels, so a bad pixel at 511 falls in the tail and
        // kept stays 0 for that case.
        const uint32_t span = (c.bytes - TAIL) * 8;
        std::vector<uint8_t> backwards(c.bytes, 0);
        int kept = 0;
        // Mirrors the span: pixel span - 1 - i becomes pixel i. With a span of 480, pixel 300 goes
        // to 179.
        for (uint32_t i = 0; i < span; ++i)
            if ((in_room[(span - 1 - i) / 8] >> ((span - 1 - i) % 8)) & 1) {
                backwards[i / 8] |= uint8_t(1u << (i % 8));
                ++kept;
            }
        plen = uint32_t(packed.size());
        ASSERT_EQ(img_pack(backwards.data(), span, packed.data(), &plen), kept) << c.name;
        // Filled with 0xee so that the comparison with in_room also shows the tail bytes being
        // cleared, although the returned length leaves them out.
        std::vector<uint8_t> rev(c.bytes, 0xee);
        len = c.bytes;
        EXPECT_EQ(img_unpack_reverse(packed.data(), plen, rev.data(), &len, TAIL), kept) << c.name;
        EXPECT_EQ(len, c.bytes - TAIL) << c.name;
        EXPECT_EQ(rev, in_room) << c.name;
    }
}

TEST(img_bpc, packed_runs_decode_as_stored_and_overflows_are_refused)
{
    sim::run_in_task([] {
        // 255 good, then 0 good and a bad one, then the final 5 good: one bad pixel at 255.
        const uint8_t packed[] = {255, 0, 5};
        std::vector<uint8_t> m(64, 0xee);
        uint32_t len = 64;
        EXPECT_EQ(img_unpack(packed, 3, m.data(), &len), 1);
        // 255 + 1 + 5 = 261 pixels, rounded up to 33 bytes; pixel 255 is bit 7 of byte 31.
        EXPECT_EQ(len, 33u);
        EXPECT_EQ(m[31], 0x80);
        for (unsigned i = 0; i < 33; ++i)
            EXPECT_EQ(m[i], i == 31 ? 0x80 : 0) << i;

        // A stream longer than the room: nothing past it, the length 0.
        const uint8_t longer[] = {255, 255, 255, 10, 3};
        // The stream describes 3 * 255 + 10 + 1 + 3 = 779 pixels against 64 * 8 = 512 of room. The
        // last 16 bytes lie outside the length passed in and must keep their fill.
        std::vector<uint8_t> small(80, 0xee);
        len = 64;
        img_unpack(longer, 5, small.data(), &len);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(last_line_is("decompressed badpix mask exceed limitation"));
        for (unsigned i = 64; i < 80; ++i)
            EXPECT_EQ(small[i], 0xee) << i;

        // A map that fills its room exactly fits; one pixel more does not.
        struct Edge {
            std::vector<uint8_t> stream;
            uint32_t len;
        } const edges[] = {{{255, 1}, 32}, {{255, 0, 0}, 32}, {{255, 0, 1}, 0}, {{255, 2}, 0}};
        // The room is 32 bytes, 256 pixels. 255 and 1 good fit, as do 255 good and one bad; the
        // streams 255, 0, 1 and 255, 2 both come to 257.
        for (const Edge& e : edges) {
            std::vector<uint8_t> room(48, 0xee);
            uint32_t l = 32;
            img_unpack(e.stream.data(), uint32_t(e.stream.size()), room.data(), &l);
            EXPECT_EQ(l, e.len) << e.stream.size() << " bytes ending " << int(e.stream.back());
            EXPECT_EQ(room[32], 0xee);
        }

        // A map that packs larger than the room: 0, the length kept.
        const std::vector<uint8_t> all_bad(16, 0xff);
        std::vector<uint8_t> out(200, 0xee);
        // Each of the 128 bad pixels takes a 0 byte, more than the 100 bytes allowed. A return of
        // 0 also stands for a map without bad pixels, so the flag is what tells the two apart.
        uint32_t plen = 100;
        bool overflowed = false;
        EXPECT_EQ(img_pack(all_bad.data(), 128, out.data(), &plen, &overflowed), 0);
        EXPECT_EQ(plen, 100u);
        EXPECT_TRUE(overflowed);
        EXPECT_TRUE(last_line_is("compressed badpix mask exceed limitation"));
        EXPECT_EQ(out[100], 0xee);

        // The reverse form past its room: the length 0.
        std::vector<uint8_t> rroom(40, 0xee);
        // With 4 tail bytes, 28 of the 32 hold pixels: 224, far fewer than the stream's 779.
        len = 32;
        img_unpack_reverse(longer, 5, rroom.data(), &len, 4);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(rroom[32], 0xee);
    });
}

TEST(img_bpc, copies_shift_by_their_phase_and_windows_find_theirs)
{
    // A row's bytes are rounded up to a multiple of 32 in these examples: 1920 pixels are 240
    // bytes and become 256, 1000 are 125 and become 128.
    const uint32_t pitch = img_bpc_pitch(64);
    EXPECT_EQ(pitch, 32u);
    EXPECT_EQ(img_bpc_pitch(1920), 256u);
    EXPECT_EQ(img_bpc_pitch(1000), 128u);
    // Pixel 7 moves into the next byte from copy 1 on and pixel 5 from copy 3 on, which exercises
    // the carry between bytes; the third pixel sits in the second row.
    const std::vector<uint8_t> m = map_with(pitch * 2, {5, 7, pitch * 8 + 8});
    for (unsigned k = 0; k < 8; ++k) {
        std::vector<uint8_t> c(m.size(), 0);
        img_bad_pixel_shift_copy(m.data(), c.data(), pitch, 2, k);
        const std::vector<uint8_t> want = map_with(pitch * 2, {5 + k, 7 + k, pitch * 8 + 8 + k});
        EXPECT_EQ(c, want) << "copy " << k;
    }
    struct Case {
        uint16_t wx, wy;
        int16_t x, y;
        bool layout6;
        unsigned copy;
        uint32_t offset;
    } const cases[] = {
        {3, 0, 0, 0, false, 5, 1},       // (3 + 7) / 8
        {0, 0, 0, 0, false, 0, 0},
        {8, 2, 1, 1, false, 7, 3 * 256 + 2},
        {0, 0, -1, 0, false, 1, 0},
        {3, 0, 0, 0, true, 7, 1},        // (10 - 3) % 8, (3 + 5) / 8
    };
    // Without layout6 the chosen copy brings the window's first pixel to a byte edge: pixel 3 in
    // copy 5 is bit 8, the start of byte 1. Window 8 with x 1 is pixel 9, which copy 7 puts at bit
    // 16, so byte 2 of row 3. With layout6, pixel 3 in copy 7 is bit 10, two bits into byte 1.
    for (const Case& c : cases) {
        const img_bpc_place_t p = img_bpc_map_place(c.wx, c.wy, c.x, c.y, 256, c.layout6);
        EXPECT_EQ(p.copy, c.copy) << c.wx << "," << c.x;
        EXPECT_EQ(p.offset, c.offset) << c.wx << "," << c.x;
    }
    bpc_detect_cfg_t cfg{};
    cfg.block_w = 10, cfg.block_h = 200;
    img_bpc_clamp_blocks(&cfg);
    EXPECT_EQ(cfg.block_w, 24);
    EXPECT_EQ(cfg.block_h, 160);
}

// A raw frame of 12-bit values: a level per Bayer phase with a little noise, and defects.
struct frame_t {
    // The line is the distance between rows in samples, not bytes, and can exceed w.
    uint32_t w, h, line;
    std::vector<uint16_t> px;
    // Keys are y * w + x, without the row padding, and a position is in at most one of the two
    // sets.
    std::set<uint32_t> hot, dead;
};
// Gives each pixel its Bayer phase's level plus noise of -3 to 3, then places hot and dead defects
// in turn at random positions. Row bytes are rounded up to 32, so a width of 320 gives a line of
// 320 samples. The same seed gives the same frame on every run.
frame_t make_frame(uint32_t w, uint32_t h, uint16_t base, unsigned defects, uint32_t seed)
{
    frame_t f{w, h, ((2 * w + 31) & ~31u) / 2, {}, {}, {}};
    f.px.assign(size_t(f.line) * h, 0);
    uint32_t x = seed;
    auto rnd = [&] { return (x = x * 1664525u + 1013904223u) >> 8; };
    const uint16_t level[4] = {base, uint16_t(base + 12), uint16_t(base + 8), uint16_t(base - 10)};
    for (uint32_t py = 0; py < h; ++py)
        for (uint32_t px = 0; px < w; ++px)
            f.px[size_t(py) * f.line + px] = uint16_t(level[(px & 1) + 2 * (py & 1)] + rnd() % 7 - 3);
    for (unsigned i = 0; i < defects; ++i) {
        const uint32_t at = rnd() % (w * h);
        const uint32_t px = at % w, py = at / w;
        const bool hot = i % 2 == 0;
        // With base 800 a hot pixel is 1400 to 2199 and a dead one 200. A place drawn twice keeps
        // its last value, so its key is erased from the other set, and the sets can hold fewer
        // entries than the defects asked for.
        f.px[size_t(py) * f.line + px] = hot ? uint16_t(std::min(4095, base + 600 + int(rnd() % 800))) : uint16_t(base / 4);
        (hot ? f.hot : f.dead).insert(py * w + px);
        (hot ? f.dead : f.hot).erase(py * w + px);
    }
    return f;
}

TEST(img_bpc, seeded_defects_are_found_and_little_else)
{
    sim::run_in_task([] {
        constexpr uint32_t W = 320, H = 240;
        const frame_t f = make_frame(W, H, 800, 400, 77);
        // The limits of 120 and 200 lie well above the noise and the 22 between the highest and
        // lowest phase level, and well below the roughly 600 that separates a defect from its
        // surroundings.
        struct Case {
            const char* name;
            uint8_t mode, abs_diff;
            uint16_t upper, lower;
            bool hot, dead;
        } const cases[] = {
            {"bright", 0, 0, 200, 0, true, false},
            {"bright by distance", 0, 1, 120, 0, true, true},
            {"dark", 1, 0, 0, 200, false, true},
            {"both", 2, 0, 200, 200, true, true},
        };
        for (const Case& c : cases) {
            const uint32_t pitch = img_bpc_pitch(W);
            std::vector<uint8_t> map(size_t(pitch) * H, 0);
            bpc_detect_cfg_t cfg{};
            cfg.mode = c.mode, cfg.abs_diff = c.abs_diff, cfg.upper = c.upper, cfg.lower = c.lower;
            cfg.block_w = 64, cfg.block_h = 48;
            const int total = img_bad_pixel_detect_core(f.px.data(), W, H, f.line, cfg, map.data(), pitch);
            // A mark on a known defect of the kind a case does not want counts neither as found
            // nor as false; it can show only as a mismatch with the detector's total.
            unsigned found = 0, wanted = 0, false_marks = 0;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    const bool marked = (map[y * pitch + x / 8] >> (x % 8)) & 1;
                    const bool is_hot = f.hot.count(y * W + x), is_dead = f.dead.count(y * W + x);
                    const bool want = (c.hot && is_hot) || (c.dead && is_dead);
                    wanted += want;
                    found += want && marked;
                    false_marks += marked && !is_hot && !is_dead;
                }
            // At least 99 in 100 wanted defects must be marked, and at most one good pixel in 1000
            // may be, which is 76 for this frame.
            EXPECT_GE(found * 100, wanted * 99) << c.name << ": " << found << " of " << wanted;
            EXPECT_LE(false_marks * 1000, W * H) << c.name;
            EXPECT_EQ(total, int(found + false_marks)) << c.name;
        }
        bpc_detect_cfg_t bad_mode{};
        bad_mode.mode = 3;
        std::vector<uint8_t> map(img_bpc_pitch(W) * H, 0);
        EXPECT_EQ(img_bad_pixel_detect_core(f.px.data(), W, H, f.line, bad_mode, map.data(), img_bpc_pitch(W)), -1);
    });
}

TEST(img_bpc, many_captures_sum_without_overflow)
{
    // 255 captures at 4095 add up to 1044225, which no longer fits 16 bits.
    std::vector<uint32_t> sum(4, 0);
    const std::vector<uint16_t> frame = {4095, 0, 1, 4000};
    for (int i = 0; i < 255; ++i)
        img_bpc_accumulate(sum, frame);
    EXPECT_EQ(sum[0], 4095u * 255);
    // The averages are a view into the storage of sum, so sum no longer holds totals after this
    // call and must outlive avg.
    const std::span<const uint16_t> avg = img_bpc_average(sum, 255);
    EXPECT_EQ(std::vector<uint16_t>(avg.begin(), avg.end()), frame) << "the means over the sums' own memory";
}

} // namespace
