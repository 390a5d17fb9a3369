// A light on the mains through the sensor's rolling shutter: each row takes the ripple's mean
// over its own exposure window, so a picture shows bands unless the shutter is a whole number of
// ripple periods (1/100 s under 50 Hz, 1/120 s under 60 Hz), and a steady light, or a flicker-safe
// shutter, leaves the picture exactly as it was.
#include "sim/dsp/dsp_flicker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "sim/board/ov2710_chip.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/testutil/sensor_writes.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene_stage.h"
#include "sim/world/screen.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace dsp_flicker_test {

sim::scene_light mains(int hz, double depth)
{
    sim::scene_light l;
    l.ripple_hz = 2.0 * hz;
    l.ripple_depth = depth;
    return l;
}

// The largest and smallest gain over the phases of the ripple a window may end at.
std::pair<double, double> gain_span(const sim::scene_light& l, double exposure_s)
{
    double lo = 1e9, hi = -1e9;
    for (int k = 0; k < 360; ++k) {
        const double g = sim::flicker_window_gain(l, 12.345 + k / 360.0 / std::max(l.ripple_hz, 1.0), exposure_s);
        lo = std::min(lo, g), hi = std::max(hi, g);
    }
    return {lo, hi};
}

// The window's mean of the ripple against the closed form: a whole number of periods takes the
// light's mean at every phase, anything else swings by depth x |sin(pi f T) / (pi f T)| about it;
// an instant takes the ripple's own value; a steady light gives 1.
TEST(dsp_flicker, each_window_takes_the_ripples_mean_over_its_time)
{
    struct row_t {
        int mains;
        double depth, exposure_s;
        bool safe;
    } rows[] = {
        {60, 1.0, 1.0 / 120, true},  {60, 1.0, 1.0 / 60, true},  {60, 1.0, 1.0 / 30, true},
        {60, 0.4, 1.0 / 120, true},  {50, 1.0, 1.0 / 100, true}, {50, 1.0, 1.0 / 50, true},
        {50, 1.0, 1.0 / 25, true},   {60, 1.0, 1.0 / 100, false}, {60, 1.0, 1.0 / 500, false},
        {50, 1.0, 1.0 / 120, false}, {50, 0.5, 1.0 / 30, false}, {50, 1.0, 1.0 / 60, false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mains << " Hz, depth " << r.depth << ", 1/" << 1 / r.exposure_s << " s");
        const sim::scene_light l = mains(r.mains, r.depth);
        const auto [lo, hi] = gain_span(l, r.exposure_s);
        const double x = std::numbers::pi * l.ripple_hz * r.exposure_s;
        const double swing = r.depth * std::abs(std::sin(x) / x);
        if (r.safe) {
            EXPECT_NEAR(lo, 1.0, 1e-9);
            EXPECT_NEAR(hi, 1.0, 1e-9);
        } else {
            EXPECT_GT(swing, 0.02);
            EXPECT_NEAR(hi, 1.0 + swing, 1e-3);
            EXPECT_NEAR(lo, 1.0 - swing, 1e-3);
        }
    }
    const sim::scene_light l = mains(50, 0.5);
    EXPECT_NEAR(sim::flicker_window_gain(l, 0.0, 0), 1.5, 1e-12) << "an instant at the ripple's crest";
    EXPECT_NEAR(sim::flicker_window_gain(l, 0.005, 0), 0.5, 1e-12) << "half a 100 Hz period later, its trough";
    // A quarter period (2.5 ms at 100 Hz) ending at the crest took the quarter rising to it; one
    // ending a quarter period before the crest, the quarter rising out of the trough.
    EXPECT_NEAR(sim::flicker_window_gain(l, 0.010, 0.0025), 1 + 0.5 * 2 / std::numbers::pi, 1e-9);
    EXPECT_NEAR(sim::flicker_window_gain(l, 0.0075, 0.0025), 1 - 0.5 * 2 / std::numbers::pi, 1e-9);
    EXPECT_EQ(sim::flicker_window_gain(sim::scene_light{}, 0.003, 0.001), 1.0);
    EXPECT_EQ(sim::flicker_window_gain(mains(60, 0), 0.003, 0.001), 1.0) << "no depth, no ripple";
}

// The rows' gains for a picture: bands one ripple period of read-out apart, the row's read-out
// time advancing by the line time; none at all for a steady light, a safe shutter or no timing.
TEST(dsp_flicker, rows_are_read_one_line_apart_and_band_by_the_ripples_period)
{
    sim::isp_row_gains out;
    const double line = 30e-6;
    const sim::sensor_row_timing t{sim::SEC / 7, line, 1.0 / 1000, 1080};
    ASSERT_TRUE(sim::flicker_row_gains(mains(50, 1.0), t, 64, 1080, out));
    ASSERT_EQ(out.gain.size(), 1080u);
    EXPECT_EQ(out.w, 64);
    for (int y : {0, 100, 700}) {
        const double at = double(t.start) / double(sim::SEC) + (y + 0.5) * line;
        const double want = sim::flicker_window_gain(mains(50, 1.0), at, t.exposure_s);
        EXPECT_NEAR(out.gain[size_t(y)] / double(sim::ISP_ROW_UNITY), want, 1e-4) << y;
    }
    // 1/100 s of 30 us lines: the pattern repeats every 333.3 rows.
    EXPECT_NEAR(double(out.gain[10]), double(out.gain[343]), 0.02 * sim::ISP_ROW_UNITY);
    const auto [lo, hi] = std::minmax_element(out.gain.begin(), out.gain.end());
    EXPECT_GT(double(*hi - *lo) / sim::ISP_ROW_UNITY, 1.5) << "a short shutter under a full ripple: deep bands";

    // A picture of half the rows samples the same read-out times every other row.
    sim::isp_row_gains half;
    ASSERT_TRUE(sim::flicker_row_gains(mains(50, 1.0), t, 64, 540, half));
    EXPECT_NEAR(double(half.gain[50]), double(out.gain[101]), 0.03 * sim::ISP_ROW_UNITY);

    struct none_t {
        const char* why;
        sim::scene_light light;
        sim::sensor_row_timing timing;
    } nones[] = {
        {"steady", sim::scene_light{}, t},
        {"1/100 s under 50 Hz", mains(50, 1.0), {t.start, line, 1.0 / 100, 1080}},
        {"1/60 s under 60 Hz", mains(60, 1.0), {t.start, line, 1.0 / 60, 1080}},
        {"no rows", mains(50, 1.0), {t.start, line, 1.0 / 1000, 0}},
        {"no line time", mains(50, 1.0), {t.start, 0, 1.0 / 1000, 1080}},
    };
    for (const none_t& n : nones) {
        out.gain.assign(3, 7);
        EXPECT_FALSE(sim::flicker_row_gains(n.light, n.timing, 64, 1080, out)) << n.why;
        EXPECT_TRUE(out.gain.empty()) << n.why;
    }
}

// Row means of a developed flat picture, relative spread (max - min) / mean, over the rows away
// from the picture's edges.
double banding(const sim::dsp_picture& pic)
{
    double lo = 1e9, hi = 0, sum = 0;
    int n = 0;
    for (int y = 8; y < pic.h - 8; ++y) {
        double m = 0;
        for (int x = 0; x < pic.w; ++x)
            m += pic.y[size_t(y) * size_t(pic.w) + size_t(x)];
        m /= pic.w;
        lo = std::min(lo, m), hi = std::max(hi, m), sum += m, ++n;
    }
    return (hi - lo) / (sum / n);
}

// The development on its own: a flat grey card developed with the rows' gains shows the bands in
// its luma rows and in the statistics' linear values; without gains it is what it was.
TEST(dsp_flicker, the_development_scales_each_rows_signal)
{
    constexpr int W = 128, H = 96;
    std::vector<uint8_t> rgb(size_t(W) * H * 3, 90);
    sim::isp_gains g;
    g.r = g.b = 1.0;
    sim::scene_light light;
    sim::isp_tables plain{}, banded{};
    sim::isp_make_tables(light, g, plain);
    sim::dsp_picture a, b;
    a.resize(W, H), b.resize(W, H);
    sim::isp_develop(rgb, plain, a);
    sim::isp_row_gains rows;
    rows.w = W;
    for (int y = 0; y < H; ++y)
        rows.gain.push_back(y < H / 2 ? sim::ISP_ROW_UNITY : sim::ISP_ROW_UNITY / 2);
    sim::isp_make_tables(light, g, banded, {}, nullptr, &rows);
    sim::isp_develop(rgb, banded, b);
    EXPECT_LT(banding(a), 1e-9);
    EXPECT_EQ(b.y[size_t(10) * W + 5], a.y[size_t(10) * W + 5]) << "a row at unity develops as without gains";
    EXPECT_LT(b.y[size_t(80) * W + 5], a.y[size_t(80) * W + 5] - 10) << "a row at half the light is darker";
    EXPECT_NE(plain.key, banded.key) << "a picture developed with other gains is not taken from the memo";
    const size_t top = size_t(10) * W + 5, bottom = size_t(80) * W + 5;
    EXPECT_EQ(sim::isp_linear(banded, 1, 90, top), plain.linear[1][90]);
    EXPECT_NEAR(double(sim::isp_linear(banded, 1, 90, bottom)), plain.linear[1][90] / 2.0, 1.0);
    const auto m = sim::linear_mean(rgb, banded, W, {0, H / 2, W, H});
    EXPECT_NEAR(m[1], plain.linear[1][90] / 2.0, 1.0) << "the probe's patch means see the bands too";
    // The AE tiles: a column of two, the top one on the lit rows, the bottom one on the dim.
    sim::stat_setup st;
    st.ae_awb = true;
    st.ae_cols = 1, st.ae_rows = 2, st.ae_w = 16, st.ae_h = 16, st.ae_col_start = 0, st.ae_row_start = 32;
    st.rgb_shift = 8;
    std::array<uint8_t, sim::STAT_BLOCK_SIZE> block{};
    sim::stats_compute(st, rgb, banded, b, block);
    const auto g_sum = [&](int tile) { return block[size_t(12 * tile)] | block[size_t(12 * tile + 1)] << 8; };
    EXPECT_NEAR(double(g_sum(0)), plain.linear[1][90], 2.0);
    EXPECT_NEAR(double(g_sum(1)), plain.linear[1][90] / 2.0, 2.0) << "the AE statistics see the bands";
}

// A scene of one grey everywhere, in daylight.
class grey_scene final : public sim::scene {
public:
    void render(sim::sim_time, int w, int h, std::span<uint8_t> rgb) override
    {
        std::fill(rgb.begin(), rgb.begin() + ptrdiff_t(size_t(w) * size_t(h) * 3), uint8_t(110));
    }
    sim::scene_light light(sim::sim_time) const override { return sim::scene_light_for_gains(1.0, 1750, 1400); }
};

void shutter(sim::ov2710_chip& s, uint32_t lines)
{
    const uint32_t v = lines << 4;
    dsp_test::sensor_write(s, 0x3500, uint8_t(v >> 16));
    dsp_test::sensor_write(s, 0x3501, uint8_t(v >> 8));
    dsp_test::sensor_write(s, 0x3502, uint8_t(v));
}

void next_frame()
{
    const uint64_t f = sim::harness_dsp().frames();
    while (sim::harness_dsp().frames() == f)
        dly_tsk(1);
}

// The whole machine: the board's sensor streaming at 29.94 frames a second (lines of 2420 clocks
// at 80 MHz, 30.25 us) with the shutter the firmware would write, the world's flicker word on the
// stage, the DSP's developed picture read row by row. Flicker-safe shutters leave under 1 %
// row-mean banding, others show bands; with the flicker off the picture is the steady one to the
// byte.
TEST(dsp_flicker, bands_show_and_vanish_with_the_sensors_shutter)
{
    constexpr double LINE = 2420 / 80e6;
    struct row_t {
        const char* what;
        int mains;
        double exposure_s;
        bool banded;
    } rows[] = {
        {"60 Hz, 1/120 s", 60, 1.0 / 120, false}, {"60 Hz, 1/60 s", 60, 1.0 / 60, false},
        {"60 Hz, 1/30 s", 60, 1.0 / 30, false},   {"60 Hz, 1/200 s", 60, 1.0 / 200, true},
        {"60 Hz, 1/100 s", 60, 1.0 / 100, true},  {"50 Hz, 1/100 s", 50, 1.0 / 100, false},
        {"50 Hz, 1/50 s", 50, 1.0 / 50, false},   {"50 Hz, 1/120 s", 50, 1.0 / 120, true},
        {"50 Hz, 1/30 s", 50, 1.0 / 30, true},
    };
    iav_fixture::run_booted([&] {
        sim::ov2710_chip sensor([] { return 24000000u; });
        sim::dsp_wire_sensor(sim::harness_dsp(), sensor);
        sim::harness_dsp().set_scene(std::make_unique<grey_scene>());
        sim::scene_stage& stage = sim::harness_dsp().stage();
        dsp_test::sensor_write(sensor, 0x3008, 0x80);
        auto picture = [&](uint32_t lines) {
            shutter(sensor, lines);
            for (int i = 0; i < 4; ++i)
                next_frame();
            sim::screen_frame shot;
            EXPECT_TRUE(sim::harness_dsp().screen(shot));
            return sim::harness_dsp().picture();
        };
        const uint32_t short_lines = uint32_t(std::lround(1.0 / 200 / LINE));
        stage.set_flicker(std::nullopt);
        const sim::dsp_picture steady = picture(short_lines);
        EXPECT_LT(banding(steady), 1e-9);
        for (const row_t& r : rows) {
            SCOPED_TRACE(r.what);
            stage.set_flicker(sim::light_flicker{r.mains, 1.0});
            const sim::dsp_picture pic = picture(uint32_t(std::lround(r.exposure_s / LINE)));
            const double b = banding(pic);
            if (r.banded)
                EXPECT_GT(b, 0.05);
            else
                EXPECT_LT(b, 0.01);
        }
        stage.set_flicker(std::nullopt);
        const sim::dsp_picture again = picture(short_lines);
        EXPECT_TRUE(again.y == steady.y && again.u == steady.u && again.v == steady.v)
            << "flicker off: the steady picture, byte for byte";
        sim::harness_dsp().set_exposure_source(nullptr);
    }, {.settle_ms = 0});
}

} // namespace dsp_flicker_test
