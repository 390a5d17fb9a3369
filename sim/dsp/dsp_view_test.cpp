// The part of the scene the sensor's readout and the video input's window pass: relative to the
// widest field, centred on the array, and the crop that puts it into a picture.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sim/dsp/dsp_motion.h"
#include "sim/dsp/dsp_view.h"

namespace {

using sim::dsp_view;
using sim::dsp_view_tracker;
using sim::sensor_readout;
using sim::vin_window;

vin_window centred(uint32_t out_w, uint32_t out_h, uint32_t w, uint32_t h)
{
    const uint32_t x = (out_w - w) / 2, y = (out_h - h) / 2;
    return {x, y, x + w - 1, y + h - 1};
}

TEST(dsp_view, windows_against_the_widest_field)
{
    const sensor_readout full{1920, 1088, 1920, 1088};
    struct Case {
        const char* name;
        sensor_readout r;
        vin_window v;
        dsp_view want;
    };
    // The zoom table's windows: 1920 x 1080 in the full readout, then smaller windows of it, then
    // windows of the smaller readouts (1504 x 854 and 1168 x 666 of the array).
    const Case cases[] = {
        {"the start's window is the whole scene", full, centred(1920, 1088, 1920, 1080), {0, 0, 1, 1}},
        {"a window of the same readout", full, centred(1920, 1088, 1440, 810), {0.125, 0.125, 0.75, 0.75}},
        {"a window of a smaller readout", {1504, 854, 1504, 854}, centred(1504, 854, 1344, 756), {0.15, 0.15, 0.7, 0.7}},
        {"the deepest window", {1168, 666, 1168, 666}, centred(1168, 666, 960, 540), {0.25, 0.25, 0.5, 0.5}},
        {"a window left of the centre", full, {0, 4, 959, 543}, {0, 0, 0.5, 0.5}},
        {"a scaled readout", {1920, 1088, 960, 544}, centred(960, 544, 480, 270), {0.25, 0.25, 0.5, 0.5}},
        {"a window past the output", {1168, 666, 1168, 666}, centred(1920, 1088, 1920, 1080), {0, 0, 1, 1}},
        {"a window not programmed", full, {0, 0, 0, 0}, {0, 0, 1, 1}},
    };
    dsp_view_tracker t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dsp_view v = t.view(c.r, c.v);
        EXPECT_NEAR(v.x, c.want.x, 1e-3);
        EXPECT_NEAR(v.y, c.want.y, 2e-3);
        EXPECT_NEAR(v.w, c.want.w, 1e-3);
        EXPECT_NEAR(v.h, c.want.h, 2e-3);
    }
    // A mode that reads out less of the array shows less of the scene; a sensor started again in
    // a zoomed state stays zoomed.
    const sensor_readout hd{1280, 728, 1280, 728};
    EXPECT_NEAR(t.view(hd, centred(1280, 728, 1280, 720)).w, 1280.0 / 1920, 1e-3);
    EXPECT_NEAR(t.view({1168, 666, 1168, 666}, centred(1168, 666, 960, 540)).w, 0.5, 1e-3);
    // The first field a new tracker sees is its whole scene.
    dsp_view_tracker fresh;
    EXPECT_TRUE(fresh.view(hd, centred(1280, 728, 1280, 720)).full());
}

TEST(dsp_view, crop_takes_the_view_of_a_larger_scene)
{
    // A scene of 8 x 4 whose pixels hold their coordinates; the right half's middle at 4 x 2.
    std::vector<uint8_t> scene(8 * 4 * 3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            scene[size_t(y * 8 + x) * 3] = uint8_t(x);
            scene[size_t(y * 8 + x) * 3 + 1] = uint8_t(y);
        }
    int sw = 0, sh = 0;
    const dsp_view v{0.5, 0.25, 0.5, 0.5};
    sim::dsp_view_scene_size(v, 4, 2, sw, sh);
    EXPECT_EQ(sw, 8);
    EXPECT_EQ(sh, 4);
    std::vector<uint8_t> out(4 * 2 * 3);
    sim::dsp_view_crop(scene, 8, 4, v, 4, 2, out);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(out[size_t(y * 4 + x) * 3], 4 + x);
            EXPECT_EQ(out[size_t(y * 4 + x) * 3 + 1], 1 + y);
        }
    // A scene shorter than its size says: nothing written.
    std::vector<uint8_t> untouched(out.size(), 0xaa);
    sim::dsp_view_crop(std::span<const uint8_t>(scene).first(10), 8, 4, v, 4, 2, untouched);
    EXPECT_EQ(untouched, std::vector<uint8_t>(out.size(), 0xaa));
}

// A shaking camera moves the whole view, past the scene's edges too: the crop repeats the edge
// pixels outwards, on the whole-row path as on the scaled one.
TEST(dsp_view, a_moved_view_repeats_the_scene_edges)
{
    std::vector<uint8_t> scene(8 * 4 * 3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            scene[size_t(y * 8 + x) * 3] = uint8_t(x);
    struct Case {
        const char* name;
        dsp_view v;
        int w;
        std::vector<int> row; // the first row's columns
    };
    const Case cases[] = {
        {"the whole scene moved two pixels left", sim::dsp_view_moved({0, 0, 1, 1}, -0.25, 0), 8, {0, 0, 0, 1, 2, 3, 4, 5}},
        {"moved two pixels right", sim::dsp_view_moved({0, 0, 1, 1}, 0.25, 0), 8, {2, 3, 4, 5, 6, 7, 7, 7}},
        {"a half view moved a pixel left", sim::dsp_view_moved({0, 0, 0.5, 1}, -0.125, 0), 4, {0, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.v.full());
        std::vector<uint8_t> out(size_t(c.w) * 4 * 3);
        sim::dsp_view_crop(scene, 8, 4, c.v, c.w, 4, out);
        for (int x = 0; x < c.w; ++x)
            EXPECT_EQ(out[size_t(x) * 3], c.row[size_t(x)]) << "column " << x;
    }
}

// The stabiliser's motion record: every block of the window in one bin of each histogram, a
// move past the bins' reach counted as unusable blocks; the moves of a run of frames add up to
// where the picture stands.
TEST(dsp_view, the_motion_record_holds_the_move_of_every_block)
{
    struct Case {
        const char* name;
        int dx, dy;
        uint32_t bin_x, bin_y; // DSP_MOTION_BINS: none
        uint32_t unusable;
    };
    constexpr uint32_t NONE = sim::DSP_MOTION_BINS;
    constexpr uint32_t BLOCKS = (960 / 16) * (720 / 16);
    const Case cases[] = {
        {"still", 0, 0, 0, 0, 0},
        {"right and up", 5, -3, 5, 61, 0},
        {"the bins' ends", 31, -32, 31, 32, 0},
        {"too far across", 32, 0, NONE, NONE, BLOCKS},
        {"too far down", 0, -33, NONE, NONE, BLOCKS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, sim::DSP_MOTION_BYTES> rec;
        rec.fill(0xee);
        sim::dsp_motion_record(rec, 0x12345, c.dx, c.dy, 960, 720);
        auto u16 = [&](uint32_t at) { return uint32_t(rec[at] | rec[at + 1] << 8); };
        EXPECT_EQ(u16(sim::DSP_MOTION_AT_FRAME) | u16(sim::DSP_MOTION_AT_FRAME + 2) << 16, 0x12345u);
        for (uint32_t b = 0; b < sim::DSP_MOTION_BINS; ++b) {
            EXPECT_EQ(u16(sim::DSP_MOTION_AT_HIST_X + 2 * b), b == c.bin_x ? BLOCKS : 0) << "x bin " << b;
            EXPECT_EQ(u16(sim::DSP_MOTION_AT_HIST_Y + 2 * b), b == c.bin_y ? BLOCKS : 0) << "y bin " << b;
        }
        EXPECT_EQ(u16(sim::DSP_MOTION_AT_UNUSABLE), c.unusable);
        EXPECT_EQ(u16(sim::DSP_MOTION_BYTES - 2), 0u) << "the reader's word cleared";
    }
    double at = 0;
    int sum = 0;
    for (int i = 1; i <= 40; ++i) {
        const double next = 8.4 * std::sin(i * 1.2566);
        sum += sim::dsp_motion_step(at, next);
        at = next;
    }
    EXPECT_EQ(sum, int(std::lround(at)));
}

// A lens out of focus: a step edge becomes a ramp as wide as the box, a flat picture stays flat,
// and no radius leaves the picture untouched.
TEST(dsp_view, blur_spreads_an_edge_over_its_box)
{
    constexpr int W = 12, H = 3;
    std::vector<uint8_t> rgb(W * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[size_t(y * W + x) * 3 + size_t(c)] = x < W / 2 ? 0 : 240;
    const std::vector<uint8_t> sharp = rgb;
    sim::dsp_blur_rgb(rgb, W, H, 0);
    EXPECT_EQ(rgb, sharp);
    sim::dsp_blur_rgb(rgb, W, H, 1); // three pixels across
    auto at = [&](int x) { return int(rgb[size_t(W + x) * 3]); };
    EXPECT_EQ(at(4), 0);
    EXPECT_EQ(at(5), 80);
    EXPECT_EQ(at(6), 160);
    EXPECT_EQ(at(7), 240);
    EXPECT_EQ(at(0), 0) << "the edge of the picture repeated, not darkened";
    EXPECT_EQ(at(W - 1), 240);
    // Half a pixel more: the box's outer pixels weigh a half.
    rgb = sharp;
    sim::dsp_blur_rgb(rgb, W, H, 1.5);
    EXPECT_EQ(at(4), 30);
    EXPECT_EQ(at(5), 90);
}

} // namespace
