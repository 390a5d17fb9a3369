// The statistics the 3A loops steer by, computed by the production code on pictures developed
// by the production development tables.
#include <gtest/gtest.h>

#include <array>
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

} // namespace
