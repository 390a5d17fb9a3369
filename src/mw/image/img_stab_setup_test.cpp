// The stabilisers' set-up for a mode and a zoom step: the mode windows and default rates by sensor
// and mode group, the zoom steps' margins, the crop decision, the windows of a step with and
// without cropping, the geometry handed to the algorithms and a frame's gyro rates.
#include <gtest/gtest.h>

#include <vector>

#include "src/mw/image/img_stab_setup.h"

namespace {

// Compares field by field, so a failed check says only that the windows differ. Callers that need
// the figures stream them themselves.
bool same(const img_stab_window_t& a, const img_stab_window_t& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// Builds a zoom step from only the fields these tests vary; the value-initialised s leaves the
// rest zero. binning is a shift, so steps of different binning count their starts in different
// pixel sizes.
dzoom_step_t step(uint16_t start_x, uint16_t start_y, uint16_t cap_w, uint16_t cap_h, uint8_t binning = 0,
                  uint16_t col_start = 0)
{
    dzoom_step_t s{};
    s.start_x = start_x;
    s.start_y = start_y;
    s.cap_w = cap_w;
    s.cap_h = cap_h;
    s.binning = binning;
    s.col_start = col_start;
    return s;
}

TEST(img_stab_setup, mode_windows_and_default_rates_by_sensor_and_group)
{
    struct case_t {
        uint8_t sensor, group;
        // When false, the case's window is ignored and the caller's window must come back
        // unchanged.
        bool known;
        img_stab_window_t window;
        uint16_t fps;
    };
    // Window and rate are independent answers: sensor 7 group 8 has no window yet defaults to 30,
    // while sensor 6 group 0 gets neither.
    const case_t CASES[] = {
        {7, 0, true, {0, 0, 1920, 1080}, 30},
        {7, 1, true, {0, 0, 1280, 720}, 60},
        {7, 3, true, {160, 0, 960, 720}, 30},
        {7, 4, true, {96, 54, 1728, 972}, 25},
        {7, 10, true, {0, 0, 1280, 720}, 60},
        {7, 11, true, {0, 0, 1280, 720}, 50},
        {7, 8, false, {}, 30},
        {7, 12, false, {}, 0},
        {6, 2, true, {2, 46, 1280, 720}, 30},
        {6, 7, true, {162, 46, 960, 720}, 25},
        {6, 0, false, {}, 0},
        {6, 4, false, {}, 0},
        {4, 10, true, {0, 0, 960, 540}, 60},
        {4, 11, true, {0, 0, 960, 540}, 50},
        {4, 5, true, {0, 0, 1280, 720}, 25},
        {4, 9, false, {}, 25},
        {3, 1, false, {}, 60}, // a sensor outside the table: 60 whatever the group
        {7, 200, false, {}, 0},
    };
    for (const case_t& c : CASES) {
        SCOPED_TRACE(testing::Message() << "sensor " << int(c.sensor) << " group " << int(c.group));
        // Filled with values that no table row gives, so a write made for an unknown pair would
        // show.
        img_stab_window_t w{1, 2, 3, 4};
        EXPECT_EQ(img_stab_mode_window(c.sensor, c.group, &w), c.known);
        EXPECT_TRUE(same(w, c.known ? c.window : img_stab_window_t{1, 2, 3, 4})) << "an unknown pair leaves the window";
        EXPECT_EQ(img_stab_default_fps(c.sensor, c.group), c.fps);
    }
    // 1000 / 30 x 256 = 8533.3, cut to 8533.
    EXPECT_EQ(img_stab_frame_period(30), 8533);
    EXPECT_EQ(img_stab_frame_period(0), 0);
}

TEST(img_stab_setup, zoom_margins_crop_and_the_windows_of_a_step)
{
    // A 1080p mode whose zoom steps crop towards the centre; the third step binned once less.
    const std::vector<dzoom_step_t> steps = {step(0, 0, 1920, 1080, 1, 8), step(96, 54, 1728, 972, 1, 10),
                                             step(300, 120, 1320, 840, 0)};
    // The third step is brought to binning 1 before comparing: 300 >> 1 = 150 and 120 >> 1 = 60,
    // so the second step's 96 and 54 stay the smallest.
    const std::array<uint16_t, 2> m = img_stab_min_margins(steps);
    EXPECT_EQ(m[0], 96);
    EXPECT_EQ(m[1], 54);
    const std::array<uint16_t, 2> binned = img_stab_min_margins(std::vector{step(0, 0, 1920, 1080, 2), step(400, 200, 1, 1, 0)});
    EXPECT_EQ(binned[0], 100) << "a step binned less is brought to the first step's binning";
    EXPECT_EQ(binned[1], 50);
    // The first step never counts towards the minimum, so a lone step leaves 0xffff on both axes.
    EXPECT_EQ(img_stab_min_margins(std::vector{steps[0]}), (std::array<uint16_t, 2>{0xffff, 0xffff}));

    const img_stab_window_t full{0, 0, 1920, 1080};
    // The one case that meets every condition; each check below breaks a single one. The last two
    // move the window's end to 1088 and its start to 2.
    EXPECT_EQ(img_stab_crop_flag(7, 0, full, steps[0]), 1);
    EXPECT_EQ(img_stab_crop_flag(6, 0, full, steps[0]), 0);
    EXPECT_EQ(img_stab_crop_flag(7, 3, full, steps[0]), 0);
    EXPECT_EQ(img_stab_crop_flag(7, 0, {0, 0, 1920, 1088}, steps[0]), 0);
    EXPECT_EQ(img_stab_crop_flag(7, 0, {0, 2, 1920, 1080}, steps[0]), 0);

    struct case_t {
        const char* what;
        int index;
        uint8_t crop, sensor;
        img_stab_window_t zoom, stab;
        int32_t mx, my;
    };
    // Cropping the first step takes the minimum margin off both sides: 1920 - 2 x 96 = 1728. The
    // second step's margin shrinks with its capture: 96 x 1728 / 1920 = 86.4, cut to 86, so the
    // window starts at 96 + 86 = 182 and is 1728 - 2 x 86 = 1556 wide. Uncropped, the window stays
    // whole and the margin is the minimum in the step's own pixels: 96 << 1 = 192 for the step
    // binned once less. Sensor 6 adds the step's col_start horizontally, even on the first step.
    const case_t CASES[] = {
        {"crop, first step", 0, 1, 7, {0, 0, 1920, 1080}, {96, 54, 1728, 972}, 96 * 256, 54 * 256},
        {"crop, second step", 1, 1, 7, {96, 54, 1728, 972}, {182, 102, 1556, 876}, 86 * 256, 48 * 256},
        {"no crop, first step", 0, 0, 7, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, 0},
        {"no crop, zoomed", 1, 0, 7, {96, 54, 1728, 972}, {96, 54, 1728, 972}, 96 * 256, 54 * 256},
        {"no crop, zoomed and binned less", 2, 0, 7, {300, 120, 1320, 840}, {300, 120, 1320, 840}, 192 * 256, 108 * 256},
        {"sensor 6, first step", 0, 0, 6, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 8 * 256, 0},
        {"sensor 6, zoomed", 1, 0, 6, {96, 54, 1728, 972}, {96, 54, 1728, 972}, (10 + 96) * 256, 54 * 256},
        {"an index past the steps takes the last", 9, 0, 7, {300, 120, 1320, 840}, {300, 120, 1320, 840}, 192 * 256, 108 * 256},
    };
    for (const case_t& c : CASES) {
        SCOPED_TRACE(c.what);
        const img_stab_step_windows_t w = img_stab_step_windows(steps, c.index, c.crop, c.sensor, m);
        EXPECT_TRUE(same(w.zoom, c.zoom));
        EXPECT_TRUE(same(w.stab, c.stab)) << w.stab.x << "," << w.stab.y << " " << w.stab.w << "x" << w.stab.h;
        EXPECT_EQ(w.margin[0], c.mx);
        EXPECT_EQ(w.margin[1], c.my);
    }
    // With no steps there is no last one to fall back on, so the result is zero even with crop
    // set.
    const img_stab_step_windows_t none = img_stab_step_windows({}, 0, 1, 7, m);
    EXPECT_EQ(none.stab.w, 0);
}

TEST(img_stab_setup, geometry_mctf_and_the_bad_pixel_pitch)
{
    const img_stab_geometry_t g = img_stab_geometry_base(300, 300);
    EXPECT_EQ(g.base, 2010624u);
    EXPECT_EQ(g.gx, 300u * 184320u);
    // 300 x 256 = 76800 does not fit 16 bits; 11264 is kept.
    EXPECT_EQ(g.wx, uint16_t(300 * 256));
    const img_stab_geometry_t zero = img_stab_geometry_base(0, 280);
    EXPECT_EQ(zero.gx, 100u * 184320u) << "an unreported cell size is taken as 1 um";
    // One unreported size replaces both: the 280 given for the height is dropped too.
    EXPECT_EQ(zero.gy, 100u * 184320u);
    // The two sensitivities differ so that swapped axes would show. Shift 1 gives f = 2, and base
    // is passed on unscaled.
    const img_stab_geometry_t m = img_stab_geometry_for(g, 1, 512, 256);
    EXPECT_EQ(m.base, g.base);
    EXPECT_EQ(m.gx, g.gx * 2 * 512 / 100);
    EXPECT_EQ(m.gy, g.gy * 2 * 256 / 100);
    // Scaled from the already truncated 11264, not from 76800: 11264 x 2 / 100 = 225.
    EXPECT_EQ(m.wx, uint16_t(g.wx * 2 / 100));

    EXPECT_EQ(img_stab_mctf_params(3, 7),
              (std::array<uint8_t, 18>{64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 3, 32, 39, 46, 54, 0xf7}));
    // 1920 pixels need 240 bytes, rounded up to 256; 2056 need 257, which takes a whole further 32
    // bytes to 288.
    EXPECT_EQ(img_stab_bpc_pitch(1920), 256u);
    EXPECT_EQ(img_stab_bpc_pitch(2056), 288u);
    EXPECT_EQ(img_stab_bpc_pitch(0), 0u);
}

TEST(img_stab_setup, a_frame_takes_the_old_half_backwards_and_the_new_half_after_the_skip)
{
    // Ring sample i holds 1000 + i (X) and 2000 + i (Y).
    std::vector<uint16_t> rx(2 * IMG_STAB_HALF_RING), ry(2 * IMG_STAB_HALF_RING);
    // Each value gives away its index and its axis, so a wrong pick can be read from the result.
    for (size_t i = 0; i < rx.size(); ++i) {
        rx[i] = uint16_t(1000 + i);
        ry[i] = uint16_t(2000 + i);
    }
    std::vector<uint32_t> px(IMG_STAB_HALF_RING), py(IMG_STAB_HALF_RING);
    // Five samples: two from the old half (132 + 4, then 132 + 3), three from the new half after
    // skipping two (0 .. 2).
    const img_eis_pick_t pick{5, 2, 2, 0, 132};
    const img_eis_rates_t r = img_eis_frame_rates(rx, ry, pick, 256 * 1000, 256 * 2000, px, py);
    const int want_x[5] = {1136, 1135, 1000, 1001, 1002};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(px[size_t(i)], uint32_t(want_x[i]) << 16) << i;
    EXPECT_EQ(py[2], 2000u << 16);
    // The sum is scaled before it is divided, which keeps the mean's fraction: 5274 x 256 / 5 =
    // 270028, less 256000 leaves 14028. Dividing first would give 13824.
    EXPECT_EQ(r.x, (1136 + 1135 + 1000 + 1001 + 1002) * 256 / 5 - 256 * 1000);
    EXPECT_EQ(r.y, (2136 + 2135 + 2000 + 2001 + 2002) * 256 / 5 - 256 * 2000);
    // Indices outside the rings read as 0 rather than past them; no samples, no rates.
    const img_eis_rates_t past = img_eis_frame_rates(std::span(rx).first(4), std::span(ry).first(4), pick, 0, 0, px, py);
    // Old-half indices 136 and 135 lie past the four-sample ring and add 0, but the divisor stays
    // 5: 3003 x 256 / 5 = 153753.
    EXPECT_EQ(past.x, (1000 + 1001 + 1002) * 256 / 5);
    const img_eis_rates_t none = img_eis_frame_rates(rx, ry, {0, 0, 0, 0, 132}, 5, 5, px, py);
    // Zero samples give a rate of 0, not minus the zero-rate mean of 5, and no division by the
    // sample count may happen.
    EXPECT_EQ(none.x, 0);
}

} // namespace
