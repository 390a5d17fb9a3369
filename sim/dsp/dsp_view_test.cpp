// The part of the scene the sensor's readout and the video input's window pass: relative to the
// widest field, centred on the array, and the crop that puts it into a picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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
