// The statistics the 3A loops steer by, computed by the production code on pictures developed
// by the production development tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene_stage.h"

namespace dsp_stats_test {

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

// Spread over host threads, the statistics are the block one thread makes, byte for byte: a
// varied picture (every tile, AF cell and histogram bin its own), with sums that saturate.
TEST(dsp_stats, the_block_is_the_same_on_any_number_of_threads)
{
    constexpr int w = 160, h = 96;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t((i * 2654435761u) >> 13);
    sim::isp_tables t{};
    sim::isp_make_tables(sim::scene_light_for_gains(0.6, 1750, 1400), {1.0}, t);
    sim::dsp_picture pic;
    pic.resize(w, h);
    sim::isp_develop(rgb, t, pic);
    uint8_t block[25 * 16 * 4] = {};
    sim::ucode::put32(block + 4, 0x00010101u);
    auto put16 = [&](unsigned off, uint16_t v) { block[off] = uint8_t(v), block[off + 1] = uint8_t(v >> 8); };
    put16(16, 10), put16(18, 6), put16(24, 16), put16(26, 16); // 10 x 6 tiles of 16 x 16
    sim::ucode::put32(block + 28, 400), sim::ucode::put32(block + 32, 9000);
    put16(36, 0), put16(38, 0), put16(40, 0); // unshifted: the colour sums saturate
    put16(42, 5), put16(44, 4), put16(50, 32), put16(52, 24);
    const sim::stat_setup setup = sim::stat_setup_from_block(block);
    std::array<uint8_t, sim::STAT_BLOCK_SIZE> one{};
    const uint32_t saturated = sim::stats_compute(setup, rgb, t, pic, one);
    EXPECT_GT(saturated, 0u);
    for (int threads : {2, 3, 7}) {
        sim::dsp_bands bands;
        bands.set_threads(threads);
        std::array<uint8_t, sim::STAT_BLOCK_SIZE> many{};
        EXPECT_EQ(sim::stats_compute(setup, rgb, t, pic, many, &bands), saturated) << threads;
        EXPECT_EQ(many, one) << threads << " threads";
    }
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
                fh2 += uint32_t(std::max(std::abs(l[2] - l[0]) - int(sim::STAT_AF_CORING), 0));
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

// --- The model's own frames: statistics against the truth ------------------------------------

// A flat scene of one value everywhere.
class flat_scene final : public sim::scene {
public:
    explicit flat_scene(uint8_t v) : v_(v) {}
    void render(sim::sim_time, int w, int h, std::span<uint8_t> rgb) override
    {
        std::fill(rgb.begin(), rgb.begin() + ptrdiff_t(size_t(w) * size_t(h) * 3), v_);
    }
    sim::scene_light light(sim::sim_time) const override { return sim::scene_light_for_gains(1.0, 1750, 1400); }

private:
    uint8_t v_;
};

// The DSP's media side on a 768 x 512 picture with a 12 x 8 grid of 64 x 64 tiles covering it
// (2 x 2 tiles on each chart patch), the statistics FIFO in DRAM, the sensor at unity exposure.
// Runs inside a machine (the FIFO is DRAM).
struct stats_rig {
    static constexpr int W = 768, H = 512, TILE = 64, COLS = 12, ROWS = 8;
    static constexpr uint32_t FIFO = 0x06000000, AREA = TILE * TILE;
    std::vector<std::string> log;
    sim::dsp_media m{[this](const std::string& l) { log.push_back(l); }};
    uint16_t rgb_shift = 12, clip_shift = 0; // 2^12 = the tile's area: sums of up to 16383 fit
    uint64_t frame = 0;

    stats_rig()
    {
        m.enc_w = W, m.enc_h = H;
        m.exposure_source = [] { return 1.0; };
    }
    void setup(uint32_t pix_min = 100, uint32_t pix_max = 16300)
    {
        uint8_t c[64] = {};
        auto put16 = [&](unsigned off, uint16_t v) { c[off] = uint8_t(v), c[off + 1] = uint8_t(v >> 8); };
        sim::ucode::put32(c + 4, 0x0101u); // AE/AWB and histogram
        sim::ucode::put32(c + 8, FIFO);
        sim::ucode::put32(c + 12, FIFO + 2 * sim::STAT_BLOCK_SIZE - 1);
        put16(16, COLS), put16(18, ROWS), put16(24, TILE), put16(26, TILE);
        sim::ucode::put32(c + 28, pix_min);
        sim::ucode::put32(c + 32, pix_max);
        put16(36, rgb_shift), put16(38, 6), put16(40, clip_shift);
        m.stats_setup(c);
    }
    // One frame; the statistics block it wrote.
    const uint8_t* run()
    {
        ++frame;
        m.frame_count = frame;
        m.frame(sim::sim_time(frame) * sim::DSP_FRAME_PERIOD, 0);
        return sim::dsp_dram(m.report().aaa_addr, sim::STAT_BLOCK_SIZE);
    }
    static uint32_t u16(const uint8_t* b, unsigned off) { return uint32_t(b[off] | b[off + 1] << 8); }
    // A tile's mean linear R, G, B from its sums.
    std::array<double, 3> tile_mean(const uint8_t* b, unsigned k) const
    {
        const double f = double(1u << rgb_shift) / AREA;
        return {u16(b, 12 * k + 2) * f, u16(b, 12 * k) * f, u16(b, 12 * k + 6) * f};
    }
};

// Flat grey at five levels from 10 % to 90 % of full scale: every tile's mean is the level within
// 1 %, no sum saturates, nothing counts as clipped; the four histograms each hold every pixel.
// Above full scale every pixel counts as clipped at the maximum, and below the minimum at it.
TEST(dsp_stats, flat_grey_reads_its_level_and_clips_only_beyond_the_limits)
{
    sim::run_in_task([] {
        stats_rig rig;
        rig.setup();
        rig.m.world->show(std::make_unique<flat_scene>(200));
        // Linear = 200 / 255 x 0.4 x level at unity exposure with the daylight preset.
        auto lux_for = [](double share) { return share / (200 / 255.0 * 0.4) * sim::FULL_DAYLIGHT_LUX; };
        for (const double share : {0.1, 0.3, 0.5, 0.7, 0.9}) {
            SCOPED_TRACE("level " + std::to_string(share));
            rig.m.world->set_lux(lux_for(share));
            const uint8_t* b = rig.run();
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(rig.m.exposure_trace.back().saturated, 0u);
            for (unsigned k = 0; k < stats_rig::COLS * stats_rig::ROWS; ++k) {
                const auto mean = rig.tile_mean(b, k);
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(mean[size_t(c)], share * 16383, share * 16383 * 0.01) << "tile " << k << " channel " << c;
                ASSERT_EQ(stats_rig::u16(b, 12 * k + 8), 0u) << "tile " << k << ": nothing at the maximum";
                ASSERT_EQ(stats_rig::u16(b, 12 * k + 10), 0u) << "tile " << k << ": nothing at the minimum";
            }
            for (unsigned h = 0; h < 4; ++h) {
                uint64_t n = 0;
                for (unsigned i = 0; i < 64; ++i)
                    n += sim::ucode::get32(b + sim::STAT_HIST_OFFSET + 4 * (64 * h + i));
                EXPECT_EQ(n, uint64_t(stats_rig::W) * stats_rig::H) << "histogram " << h;
            }
        }
        // Beyond full scale: every pixel at the maximum; far below the minimum: every pixel there.
        for (const auto& [share, at_max] : {std::pair{1.5, true}, std::pair{0.004, false}}) {
            rig.m.world->set_lux(lux_for(share));
            const uint8_t* b = rig.run();
            for (unsigned k = 0; k < stats_rig::COLS * stats_rig::ROWS; ++k) {
                EXPECT_EQ(stats_rig::u16(b, 12 * k + 8), at_max ? stats_rig::AREA : 0u) << share << " tile " << k;
                EXPECT_EQ(stats_rig::u16(b, 12 * k + 10), at_max ? 0u : stats_rig::AREA) << share << " tile " << k;
            }
        }
        // Limits right under and over the level: the count follows the maximum, not the level.
        rig.m.world->set_lux(lux_for(0.5));
        rig.run();
        const uint32_t level = rig.m.tables.linear[1][200];
        for (const auto& [max, counted] : {std::pair{level + 1, false}, std::pair{level, true}}) {
            rig.setup(100, max);
            const uint8_t* b = rig.run();
            EXPECT_EQ(stats_rig::u16(b, 8), counted ? stats_rig::AREA : 0u) << "maximum " << max;
        }
    });
}

// Tiles of 64 x 64 with a shift of 6 (the start-up grid) overflow 16 bits above a linear mean of
// 1023: the sums stop at 0xffff and the probe counts them; a shift from the tile's area does not.
TEST(dsp_stats, a_small_shift_saturates_the_sums_and_the_probe_counts_them)
{
    sim::run_in_task([] {
        stats_rig rig;
        rig.m.world->show(std::make_unique<flat_scene>(200));
        const double lux_1023 = 1023.0 / 16383 / (200 / 255.0 * 0.4) * sim::FULL_DAYLIGHT_LUX;
        rig.rgb_shift = 6;
        rig.setup();
        rig.m.world->set_lux(lux_1023 * 0.98);
        const uint8_t* b = rig.run();
        EXPECT_EQ(rig.m.exposure_trace.back().saturated, 0u);
        EXPECT_LT(stats_rig::u16(b, 0), 0xffffu);
        rig.m.world->set_lux(lux_1023 * 1.02);
        b = rig.run();
        EXPECT_EQ(rig.m.exposure_trace.back().saturated, 3u * stats_rig::COLS * stats_rig::ROWS) << "R, G, B of each tile";
        EXPECT_EQ(stats_rig::u16(b, 0), 0xffffu);
        rig.rgb_shift = 12;
        rig.setup();
        rig.m.world->set_lux(lux_1023 * 14);
        b = rig.run();
        EXPECT_EQ(rig.m.exposure_trace.back().saturated, 0u);
        EXPECT_NEAR(rig.tile_mean(b, 0)[1], 14 * 1023, 14 * 1023 * 0.01);
    });
}

// The chart under daylight, tungsten and fluorescent light, each white-balanced with its preset:
// each patch's 2 x 2 tiles read the probe's patch means within 1 %, and the grey card reads grey.
TEST(dsp_stats, chart_tiles_read_the_probes_patch_means_and_the_grey_card_reads_grey)
{
    sim::run_in_task([] {
        stats_rig rig;
        rig.setup();
        rig.m.world->show(sim::scene_chart());
        rig.m.world->set_lux(30000);
        for (const std::string_view name : {"D65", "A", "F"}) {
            SCOPED_TRACE(std::string(name));
            const sim::light_source& src = *sim::light_source_named(name);
            rig.m.world->set_source(src);
            rig.m.gains.r = src.r_gain / 1024.0, rig.m.gains.g = 1, rig.m.gains.b = src.b_gain / 1024.0;
            const uint8_t* b = rig.run();
            const auto& patches = rig.m.exposure_trace.back().patches;
            ASSERT_EQ(patches.size(), sim::CHART_PATCHES.size());
            for (unsigned k = 0; k < stats_rig::COLS * stats_rig::ROWS; ++k) {
                const unsigned patch = (k / stats_rig::COLS / 2) * sim::CHART_COLS + (k % stats_rig::COLS) / 2;
                const auto mean = rig.tile_mean(b, k);
                for (int c = 0; c < 3; ++c) {
                    const double truth = patches[patch][size_t(c)];
                    EXPECT_NEAR(mean[size_t(c)], truth, std::max(truth * 0.01, 1.0))
                        << "tile " << k << " on " << sim::CHART_PATCHES[patch].name << " channel " << c;
                }
            }
            const auto& grey = patches[sim::CHART_GREY_CARD];
            EXPECT_NEAR(grey[0] / grey[1], 1.0, 0.01);
            EXPECT_NEAR(grey[2] / grey[1], 1.0, 0.01);
            EXPECT_NEAR(grey[1], 46 / 255.0 * 0.4 * 0.3 * 16383, 2.0) << "the grey card's own level";
        }
    });
}

// The sensor's pedestal lifts every linear value; the video input's offsets take it off again,
// each offset on its own site of the mosaic (G B / R G): only then does the grey card read grey
// under the daylight preset.
TEST(dsp_stats, the_video_inputs_offsets_take_the_sensors_pedestal_off)
{
    EXPECT_DOUBLE_EQ(sim::sensor_black_pedestal(1.0), 160);
    EXPECT_DOUBLE_EQ(sim::sensor_black_pedestal(2.0), 168);
    EXPECT_DOUBLE_EQ(sim::sensor_black_pedestal(std::sqrt(2.0)), 164);
    EXPECT_DOUBLE_EQ(sim::sensor_black_pedestal(16.0), 185);
    EXPECT_DOUBLE_EQ(sim::sensor_black_pedestal(64.0), 185);
    sim::run_in_task([] {
        stats_rig rig;
        rig.setup();
        rig.m.world->show(sim::scene_chart());
        rig.m.world->set_lux(30000);
        rig.run();
        const auto clean = rig.m.exposure_trace.back().patches;
        constexpr double P = 168;
        rig.m.pedestal_source = [] { return P; };
        std::array<uint32_t, 4> offsets{};
        rig.m.vin_offsets = [&offsets] { return offsets; };
        auto black = [&] { return rig.m.exposure_trace.back().patches[23]; };
        rig.run();
        const double wb[3] = {1750 / 1024.0, 1.0, 1400 / 1024.0};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(black()[size_t(c)], clean[23][size_t(c)] + P * wb[c], 1.0) << "lifted, channel " << c;
        const auto& lifted_grey = rig.m.exposure_trace.back().patches[sim::CHART_GREY_CARD];
        EXPECT_GT(lifted_grey[0] / lifted_grey[1], 1.02) << "the pedestal through the red gain";
        // One site at a time: R sits on site 2, B on site 1, G on sites 0 and 3.
        const uint32_t minus_p = uint32_t(-int(P)) & 0x7fff;
        struct step {
            size_t site;
            int channel;
        };
        for (const step s : {step{2, 0}, step{1, 2}}) {
            offsets[s.site] = minus_p;
            rig.run();
            EXPECT_NEAR(black()[size_t(s.channel)], clean[23][size_t(s.channel)], 1.0) << "site " << s.site;
            EXPECT_NEAR(black()[1], clean[23][1] + P, 1.0) << "green keeps its pedestal";
        }
        offsets[0] = offsets[3] = minus_p;
        rig.run();
        for (size_t k = 0; k < clean.size(); ++k)
            for (size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(rig.m.exposure_trace.back().patches[k][c], clean[k][c], 1.0) << k << " " << c;
        EXPECT_EQ(rig.m.exposure_trace.back().pedestal, P);
        EXPECT_EQ(rig.m.exposure_trace.back().offsets[0], -168);
        // A larger offset than the pedestal stops at black, never below.
        offsets.fill(uint32_t(-400) & 0x7fff);
        rig.run();
        EXPECT_EQ(black()[0], 0.0);
    });
}

// Lens shading comes before the statistics: with red cells rising to the right and blue at half,
// each tile's mean follows its cells' gain (at the tile's centre, the gain being linear across).
TEST(dsp_stats, lens_shading_gains_reach_the_statistics)
{
    sim::run_in_task([] {
        stats_rig rig;
        rig.setup();
        rig.m.world->show(std::make_unique<flat_scene>(200));
        const double level = 0.3;
        rig.m.world->set_lux(level / (200 / 255.0 * 0.4) * sim::FULL_DAYLIGHT_LUX);
        constexpr uint32_t TABLES = stats_rig::FIFO + 0x10000;
        constexpr int COLS = 13, ROWS = 9; // 64-pixel cells over 768 x 512, and one more
        uint8_t* t = sim::dsp_dram(TABLES, 4 * 2048);
        for (int j = 0; j < ROWS; ++j)
            for (int i = 0; i < COLS; ++i) {
                const size_t at = size_t(j * COLS + i);
                t[at] = uint8_t(128 + 4 * i), t[2048 + at] = 128, t[4096 + at] = 128, t[6144 + at] = 64;
            }
        uint8_t c[64] = {};
        c[4] = 1, c[5] = 0, c[6] = COLS, c[7] = ROWS;
        for (uint32_t k = 0; k < 4; ++k)
            sim::ucode::put32(c + 8 + 4 * k, TABLES + 2048 * k);
        rig.m.vignette(c);
        const uint8_t* b = rig.run();
        for (unsigned k = 0; k < stats_rig::COLS * stats_rig::ROWS; ++k) {
            const double col = k % stats_rig::COLS + 31.5 / 64;
            const auto mean = rig.tile_mean(b, k);
            const double truth = level * 16383;
            EXPECT_NEAR(mean[0], truth * (128 + 4 * col) / 128, truth * 0.01) << "tile " << k;
            EXPECT_NEAR(mean[1], truth, truth * 0.01) << "tile " << k;
            EXPECT_NEAR(mean[2], truth / 2, truth * 0.01) << "tile " << k;
        }
        // A grid larger than a table holds is refused and changes nothing.
        c[6] = 64, c[7] = 33;
        rig.m.vignette(c);
        EXPECT_FALSE(rig.log.empty());
        b = rig.run();
        EXPECT_NEAR(rig.tile_mean(b, 0)[2], level * 16383 / 2, level * 16383 * 0.01);
    });
}

} // namespace dsp_stats_test