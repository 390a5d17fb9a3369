// The statistics the 3A loops steer by, computed by the production code on pictures developed
// by the production development tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_ucode.h"

namespace {

constexpr int W = 64, H = 48;

struct measured {
    uint32_t r = 0, g = 0, b = 0, y = 0, focus = 0;
};

// One 64 x 48 picture: a grey card (sharp: a fine checkerboard around grey), under a light.
measured measure(sim::scene_light light, bool sharp, sim::isp_gains g = {}, uint16_t rgb_shift = 8)
{
    std::vector<uint8_t> rgb(size_t(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[size_t(y * W + x) * 3 + size_t(c)] = sharp ? (((x ^ y) & 1) ? 168 : 88) : 128;
    sim::isp_tables t{};
    sim::isp_make_tables(light, g, t);
    sim::dsp_picture pic;
    pic.resize(W, H);
    sim::isp_develop(rgb, t, pic);
    uint8_t block[25 * 16 * 4] = {};
    sim::ucode::put32(block + 4, 0x00010101u); // AE/AWB, histogram and AF on
    auto put16 = [&](unsigned off, uint16_t v) { block[off] = uint8_t(v), block[off + 1] = uint8_t(v >> 8); };
    put16(16, 4), put16(18, 3), put16(24, 16), put16(26, 16); // 4 x 3 tiles of 16 x 16
    sim::ucode::put32(block + 32, 16383);
    put16(36, rgb_shift), put16(38, 4);
    put16(42, 2), put16(44, 2), put16(50, 32), put16(52, 24); // 2 x 2 AF tiles
    std::array<uint8_t, sim::STAT_BLOCK_SIZE> out{};
    sim::stats_compute(sim::stat_setup_from_block(block), rgb, t, pic, out);
    measured m;
    auto u16 = [&](unsigned off) { return uint32_t(out[off] | out[off + 1] << 8); };
    for (unsigned k = 0; k < 12; ++k) {
        m.g += u16(12 * k), m.r += u16(12 * k + 2), m.y += u16(12 * k + 4), m.b += u16(12 * k + 6);
    }
    for (unsigned k = 0; k < 4; ++k)
        m.focus += u16(sim::STAT_AF_OFFSET + 8 * k);
    return m;
}

TEST(dsp_stats, brighter_light_gives_larger_luma_and_colour_sums)
{
    const measured dim = measure(sim::scene_light_for_gains(0.3, 1750, 1400), false, {0.5});
    const measured bright = measure(sim::scene_light_for_gains(0.6, 1750, 1400), false, {0.5});
    EXPECT_GT(bright.y, dim.y);
    EXPECT_GT(bright.g, dim.g * 3 / 2);
    EXPECT_GT(bright.r, dim.r * 3 / 2);
}

TEST(dsp_stats, each_light_with_its_preset_gains_gives_grey_and_a_cast_moves_its_sums)
{
    struct preset {
        unsigned r, b;
    };
    for (preset p : {preset{1750, 1400}, preset{1000, 2175}, preset{1250, 1825}}) {
        sim::isp_gains g{1.0, p.r / 1024.0, 1.0, p.b / 1024.0};
        const measured m = measure(sim::scene_light_for_gains(1.0, p.r, p.b), false, g);
        EXPECT_NEAR(double(m.r) / m.g, 1.0, 0.02) << p.r;
        EXPECT_NEAR(double(m.b) / m.g, 1.0, 0.02) << p.r;
    }
    // Daylight gains under the street lamps: the picture goes warm, red up and blue down.
    const measured warm = measure(sim::scene_light_for_gains(1.0, 1000, 2175), false);
    EXPECT_GT(warm.r, warm.g * 11 / 10);
    EXPECT_LT(warm.b, warm.g * 9 / 10);
}

TEST(dsp_stats, a_sharper_picture_gives_higher_focus_values)
{
    const measured flat = measure(sim::scene_light_for_gains(1.0, 1750, 1400), false);
    const measured sharp = measure(sim::scene_light_for_gains(1.0, 1750, 1400), true);
    EXPECT_EQ(flat.focus, 0u);
    EXPECT_GT(sharp.focus, 100u);
}

TEST(dsp_stats, a_sum_saturates_at_its_field_instead_of_wrapping)
{
    // Without a shift a 16 x 16 tile of bright pixels overflows 16 bits: it must read 0xffff.
    const measured m = measure(sim::scene_light_for_gains(1.0, 1750, 1400), false, {2.0}, 0);
    EXPECT_EQ(m.g, 12u * 0xffffu);
    EXPECT_EQ(m.r, 12u * 0xffffu);
}

// Every tile's fields at their own offsets and with their own shifts: tiles of distinct colours
// and texture, with the RGB, Y, clip-count, focus and AF-luma shifts all different, so that a
// field moved to another's place or shifted by another's amount shows.
TEST(dsp_stats, each_tile_holds_its_own_sums_at_its_own_shifts)
{
    std::vector<uint8_t> rgb(size_t(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int tile = (y / 16) * 4 + x / 16;
            uint8_t* p = &rgb[size_t(y * W + x) * 3];
            p[0] = uint8_t(40 + 17 * tile + ((x * 7 + y) & 15));
            p[1] = uint8_t(90 + 11 * tile + ((x + y * 3) & 7));
            p[2] = uint8_t(230 - 13 * tile + ((x ^ y) & 3));
        }
    sim::isp_tables t{};
    sim::isp_make_tables(sim::scene_light_for_gains(1.0, 1750, 1400), {}, t);
    sim::dsp_picture pic;
    pic.resize(W, H);
    sim::isp_develop(rgb, t, pic);

    constexpr uint16_t RGB_SHIFT = 6, Y_SHIFT = 3, CLIP_SHIFT = 1, FOCUS_SHIFT = 2, AF_Y_SHIFT = 5;
    // Limits inside the first tile's spread of red (the least) and blue (the most).
    const uint32_t PIX_MIN = t.linear[0][47], PIX_MAX = t.linear[2][232];
    ASSERT_LT(PIX_MAX, 16383u);
    uint8_t block[64] = {};
    sim::ucode::put32(block + 4, 0x00010001u); // AE/AWB and AF on
    auto put16 = [&](unsigned off, uint16_t v) { block[off] = uint8_t(v), block[off + 1] = uint8_t(v >> 8); };
    put16(16, 4), put16(18, 3), put16(24, 16), put16(26, 16); // 4 x 3 tiles of 16 x 16
    sim::ucode::put32(block + 28, PIX_MIN);
    sim::ucode::put32(block + 32, PIX_MAX);
    put16(36, RGB_SHIFT), put16(38, Y_SHIFT), put16(40, CLIP_SHIFT);
    put16(42, 2), put16(44, 2), put16(46, 8), put16(48, 8), put16(50, 16), put16(52, 16); // 2 x 2 AF
    put16(58, FOCUS_SHIFT), put16(60, AF_Y_SHIFT);
    std::array<uint8_t, sim::STAT_BLOCK_SIZE> out{};
    sim::stats_compute(sim::stat_setup_from_block(block), rgb, t, pic, out);
    auto u16 = [&](unsigned off) { return uint32_t(out[off] | out[off + 1] << 8); };
    auto sat = [](uint64_t v, unsigned shift) { return uint32_t(std::min<uint64_t>(v >> shift, 0xffff)); };

    int hi_tiles = 0, lo_tiles = 0; // tiles partly clipped at either limit
    for (unsigned k = 0; k < 12; ++k) {
        SCOPED_TRACE("AE tile " + std::to_string(k));
        const int x0 = int(k % 4) * 16, y0 = int(k / 4) * 16;
        uint64_t r = 0, g = 0, b = 0, luma = 0, hi = 0, lo = 0;
        for (int y = y0; y < y0 + 16; ++y)
            for (int x = x0; x < x0 + 16; ++x) {
                const uint8_t* p = &rgb[size_t(y * W + x) * 3];
                const uint32_t R = t.linear[0][p[0]], G = t.linear[1][p[1]], B = t.linear[2][p[2]];
                r += R, g += G, b += B, luma += pic.y[size_t(y * W + x)];
                hi += std::max({R, G, B}) >= PIX_MAX;
                lo += std::min({R, G, B}) <= PIX_MIN;
            }
        EXPECT_EQ(u16(12 * k + 0), sat(g, RGB_SHIFT));
        EXPECT_EQ(u16(12 * k + 2), sat(r, RGB_SHIFT));
        EXPECT_EQ(u16(12 * k + 4), sat(luma, Y_SHIFT));
        EXPECT_EQ(u16(12 * k + 6), sat(b, RGB_SHIFT));
        EXPECT_EQ(u16(12 * k + 8), sat(hi, CLIP_SHIFT));
        EXPECT_EQ(u16(12 * k + 10), sat(lo, CLIP_SHIFT));
        hi_tiles += hi > 0 && hi < 256;
        lo_tiles += lo > 0 && lo < 256;
    }
    EXPECT_GT(hi_tiles, 0);
    EXPECT_GT(lo_tiles, 0);
    for (unsigned k = 0; k < 4; ++k) {
        SCOPED_TRACE("AF tile " + std::to_string(k));
        const int x0 = 8 + int(k % 2) * 16, y0 = 8 + int(k / 2) * 16;
        uint64_t fh = 0, fv = 0, fh2 = 0, luma = 0;
        for (int y = y0; y < y0 + 16; ++y)
            for (int x = x0; x < x0 + 16; ++x) {
                const uint8_t* l = &pic.y[size_t(y * W + x)];
                fh += uint32_t(std::abs(l[1] - l[0]));
                fh2 += uint32_t(std::abs(l[2] - l[0]));
                fv += uint32_t(std::abs(l[W] - l[0]));
                luma += l[0];
            }
        const unsigned o = sim::STAT_AF_OFFSET + 8 * k;
        EXPECT_EQ(u16(o + 0), sat(fh, FOCUS_SHIFT));
        EXPECT_EQ(u16(o + 2), sat(fv, FOCUS_SHIFT));
        EXPECT_EQ(u16(o + 4), sat(fh2, FOCUS_SHIFT));
        EXPECT_EQ(u16(o + 6), sat(luma, AF_Y_SHIFT));
        EXPECT_NE(fh, fv);
    }
}

} // namespace
