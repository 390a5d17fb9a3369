// The video-output mixer: OSD pixels over video by the look-up table's alpha and the layer's
// blend level, the layers composed at the output's size, the default picture shown when no video
// is fed, and the screen a scenario photographs showing the scene the camera looks at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_vout.h"
#include "sim/kernel/harness.h"
#include "sim/world/screen.h"
#include "sim/world/world_actions.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav.h"
#include "src/iav/iav_vout.h"
#include "sim/soc/regs.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "tests/support/temp_dir.h"

namespace dsp_vout_test {

using sim::ycc;

constexpr uint32_t entry(unsigned alpha, uint8_t y, uint8_t cb, uint8_t cr)
{
    return uint32_t(alpha) << 28 | uint32_t(y) << 16 | uint32_t(cb) << 8 | cr;
}

struct blend_case {
    const char* name;
    ycc video;
    uint32_t clut;
    unsigned level;
    ycc want;
};

constexpr blend_case BLEND_CASES[] = {
    {"opaque_full_level", {100, 90, 160}, entry(15, 235, 128, 128), 15, {235, 128, 128}},
    {"transparent_entry", {100, 90, 160}, entry(0, 235, 16, 240), 15, {100, 90, 160}},
    {"layer_level_zero", {100, 90, 160}, entry(15, 235, 16, 240), 0, {100, 90, 160}},
    // alpha 15 x level 5 = 75 of 225: one third OSD.
    {"third_by_level", {40, 128, 128}, entry(15, 220, 128, 128), 5, {100, 128, 128}},
    // alpha 5 x level 15: the same third, by the table.
    {"third_by_alpha", {40, 128, 128}, entry(5, 220, 128, 128), 15, {100, 128, 128}},
    // alpha 9 x level 10 = 90 of 225 (two fifths), each component on its own.
    {"two_fifths_colour", {16, 128, 128}, entry(9, 16 + 100, 128 + 50, 128 - 50), 10, {56, 148, 108}},
    {"level_above_15_is_15", {100, 90, 160}, entry(15, 235, 128, 128), 0x1f, {235, 128, 128}},
};

class vout_blend : public ::testing::TestWithParam<blend_case> {};

TEST_P(vout_blend, osd_over_video_by_alpha_and_level)
{
    const blend_case k = GetParam();
    const ycc got = sim::vout_blend(k.video, k.clut, k.level);
    EXPECT_EQ(got.y, k.want.y);
    EXPECT_EQ(got.cb, k.want.cb);
    EXPECT_EQ(got.cr, k.want.cr);
}

INSTANTIATE_TEST_SUITE_P(cases, vout_blend, ::testing::ValuesIn(BLEND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(vout_compose, planes_scaled_to_the_output_and_only_enabled_ones_shown)
{
    sim::dsp_picture video;
    video.resize(64, 32);
    std::fill(video.y.begin(), video.y.end(), 16);   // black
    std::fill(video.u.begin(), video.u.end(), 128);
    std::fill(video.v.begin(), video.v.end(), 128);
    std::vector<uint32_t> clut(256, 0);
    clut[1] = entry(15, 235, 128, 128); // opaque white
    clut[2] = entry(15, 81, 90, 240);   // opaque red
    // An OSD plane of 32 x 16 (pitch 64): left half index 1, right half index 0 (transparent).
    std::vector<uint8_t> osd(64 * 16, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            osd[size_t(y * 64 + x)] = 1;
    std::vector<uint8_t> osd2(8 * 8, 2);
    sim::vout_layers l;
    l.out_w = 128;
    l.out_h = 64;
    l.video = &video;
    l.clut = clut.data();
    l.osd[0] = {osd, 32, 16, 64, sim::OSD_ENABLE | 15u << 8};
    l.osd[1] = {osd2, 8, 8, 8, 15u << 8}; // red everywhere, but its layer is off
    sim::screen_frame f;
    sim::vout_compose(l, f);
    ASSERT_EQ(f.w, 128);
    ASSERT_EQ(f.h, 64);
    auto at = [&](int x, int y) { return &f.rgb[(size_t(y) * 128 + size_t(x)) * 3]; };
    EXPECT_EQ(at(10, 10)[0], 255);  // white OSD over the left half (scaled x4)
    EXPECT_EQ(at(63, 63)[1], 255);
    EXPECT_EQ(at(64, 10)[0], 0);    // transparent: the black video
    EXPECT_EQ(at(127, 63)[2], 0);
    l.osd[1].config |= sim::OSD_ENABLE;
    sim::vout_compose(l, f);
    EXPECT_GT(at(100, 30)[0], 200); // the second plane on top: red
    EXPECT_LT(at(100, 30)[1], 40);
}

TEST(vout_screen, snapshot_action_writes_a_png_of_the_scene)
{
    const test_support::temp_dir dir("dsp_vout");
    const std::string path = dir.file("snapshot.png");
    iav_fixture::load_partition();
    sim::world_action act;
    std::string error;
    ASSERT_TRUE(sim::world_parse("snapshot lcd " + path, act, error)) << error;
    sim::world_action bad;
    EXPECT_FALSE(sim::world_parse("snapshot oled x.png", bad, error));
    sim::run_in_task([&] {
        sim::screen_set_source([](const std::string&, sim::screen_frame& f) { return sim::harness_dsp().screen(f); });
        std::string why;
        EXPECT_FALSE(sim::world_run(act, nullptr, why)) << "a DSP that never ran shows nothing";
        iav_fixture::start_interface();
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        EXPECT_TRUE(sim::world_run(act, nullptr, why)) << why;
        sim::screen_set_source(nullptr);
    });
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
    std::remove(path.c_str());
    ASSERT_GE(img.width, 16u);
    // The road scene: sky above, road below, detail everywhere: far from one flat colour.
    double sum = 0, sq = 0;
    const size_t n = rgb.size() / 3;
    for (size_t i = 0; i < n; ++i) {
        const double l = 0.3 * rgb[3 * i] + 0.59 * rgb[3 * i + 1] + 0.11 * rgb[3 * i + 2];
        sum += l;
        sq += l * l;
    }
    const double mean = sum / double(n), sd = std::sqrt(sq / double(n) - mean * mean);
    EXPECT_GT(mean, 40.0);
    EXPECT_GT(sd, 15.0);
    const size_t w = img.width, h = img.height;
    const uint8_t* top = &rgb[(h / 10 * w + w / 2) * 3];
    EXPECT_GT(top[2], top[0]) << "the sky at the top is blue";
}

// A band of lines repeats down the output; a band of 0 lines is a whole picture; buffers too
// short for what the geometry asks give no picture at all.
TEST(vout_default, band_repeats_whole_picture_fills_short_buffers_refused)
{
    constexpr int PITCH = 64, W = 64, H = 12;
    std::vector<uint8_t> y(size_t(PITCH) * H), uv(size_t(PITCH) * H);
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < PITCH; ++x) {
            y[size_t(r * PITCH + x)] = uint8_t(16 + 10 * r + x);
            uv[size_t(r * PITCH + x)] = uint8_t(x % 2 ? 200 - r : 60 + r); // Cb even, Cr odd bytes
        }
    sim::dsp_picture p;
    ASSERT_TRUE(sim::vout_default_picture({y.data(), 3 * PITCH}, {uv.data(), 3 * PITCH}, PITCH, 3, W, H, p));
    ASSERT_EQ(p.w, W);
    ASSERT_EQ(p.h, H);
    EXPECT_EQ(p.y[size_t(7 * W + 5)], y[size_t(1 * PITCH + 5)]); // row 7 is band row 1
    EXPECT_EQ(p.u[size_t(2 * (W / 2) + 3)], uv[size_t(1 * PITCH + 6)]); // chroma row 2: luma row 4, band row 1
    EXPECT_EQ(p.v[size_t(2 * (W / 2) + 3)], uv[size_t(1 * PITCH + 7)]);
    ASSERT_TRUE(sim::vout_default_picture(y, uv, PITCH, 0, W, H, p));
    EXPECT_EQ(p.y[size_t(11 * W + 9)], y[size_t(11 * PITCH + 9)]);
    EXPECT_EQ(p.v[size_t(5 * (W / 2))], uv[size_t(10 * PITCH + 1)]);
    EXPECT_FALSE(sim::vout_default_picture({y.data(), 3 * PITCH - 1}, uv, PITCH, 3, W, H, p));
    EXPECT_FALSE(sim::vout_default_picture(y, {uv.data(), size_t(PITCH) * (H - 1)}, PITCH, 0, W, H, p));
    EXPECT_FALSE(sim::vout_default_picture(y, uv, 0, 3, W, H, p));
}

// In decode mode before any picture was decoded the screen shows the boot's black default
// picture, and the firmware's own picture once it names one.
TEST(vout_default, screen_shows_the_default_picture_until_video_comes)
{
    iav_fixture::run_booted([&] {
        sim::screen_frame f;
        ASSERT_TRUE(sim::harness_dsp().screen(f));
        ASSERT_GE(f.w, 16);
        ASSERT_GE(f.h, 16);
        EXPECT_EQ(*std::max_element(f.rgb.begin(), f.rgb.end()), 0) << "the boot's picture is black";

        // Left half white, right half red, as 4:2:2 lines of the output's width.
        const int pitch = (f.w + 31) & ~31;
        // Buffers at the top of the DSP area, where nothing else of this test lives.
        constexpr uint32_t Y_AT = 0xc7000000u, UV_AT = 0xc7400000u;
        auto* y = static_cast<uint8_t*>(dram_virt(Y_AT));
        auto* uv = static_cast<uint8_t*>(dram_virt(UV_AT));
        for (int r = 0; r < f.h; ++r)
            for (int x = 0; x < pitch; ++x) {
                const bool left = x < f.w / 2;
                y[size_t(r * pitch + x)] = left ? 235 : 81;
                uv[size_t(r * pitch + x)] = left ? 128 : (x % 2 ? 240 : 90);
            }
        const iav_vout_image_t pic{Y_AT, UV_AT, uint16_t(pitch), 0};
        ASSERT_EQ(iav_vout_set_default_picture(&pic, 1), 0);
        dly_tsk(100);
        ASSERT_TRUE(sim::harness_dsp().screen(f));
        const uint8_t* l = &f.rgb[size_t((f.h / 2) * f.w + f.w / 4) * 3];
        const uint8_t* r = &f.rgb[size_t((f.h / 2) * f.w + 3 * f.w / 4) * 3];
        EXPECT_GT(l[0], 240);
        EXPECT_GT(l[1], 240);
        EXPECT_GT(l[2], 240);
        EXPECT_GT(r[0], 200);
        EXPECT_LT(r[1], 40);
        EXPECT_LT(r[2], 40);
    }, {.mode = 1});
}

// BT.601 limited range to RGB in floating point: the reference the composed screen is held to.
std::array<double, 3> bt601_rgb(double y, double cb, double cr)
{
    const double c = 1.164383 * (y - 16), d = cb - 128, e = cr - 128;
    auto clip = [](double v) { return std::clamp(v, 0.0, 255.0); };
    return {clip(c + 1.596027 * e), clip(c - 0.391762 * d - 0.812968 * e), clip(c + 2.017232 * d)};
}

struct placed_fixture {
    static constexpr uint32_t ACTIVE = 100 | 20u << 16;
    static constexpr int W = 64, H = 48;
    sim::dsp_picture video;
    std::vector<uint8_t> osd = std::vector<uint8_t>(64 * 4, 0);
    std::array<uint32_t, 256> clut{};
    std::array<uint32_t, 32> cursor{};
    std::array<uint32_t, 4> cursor_colors{};
    sim::vout_layers l;

    static uint32_t word(int x, int y) { return uint32_t(100 + x) | uint32_t(20 + y) << 16; }

    placed_fixture()
    {
        video.resize(32, 16);
        std::fill(video.y.begin(), video.y.end(), 81);
        std::fill(video.u.begin(), video.u.end(), 90);
        std::fill(video.v.begin(), video.v.end(), 240);
        clut[1] = entry(15, 235, 128, 128);
        clut[2] = entry(15, 16, 128, 128);
        osd[0 * 64 + 0] = 1;
        osd[1 * 64 + 2] = 1;
        osd[1 * 64 + 3] = 2;
        cursor[0] = 0xc000; // the first pixel in colour 3
        cursor_colors[3] = entry(15, 145, 54, 34);
        l.out_w = W;
        l.out_h = H;
        l.video = &video;
        l.clut = clut.data();
        l.active_start = ACTIVE;
        l.video_start = word(8, 4) | sim::VIDEO_WINDOW_ENABLE;
        l.video_end = word(39, 19);
        l.background = 0x108080;
        // An 8 x 4 plane, doubled across and tripled down at (12, 6), blend level 8.
        l.osd[0] = {std::span<const uint8_t>(osd), 8, 4, 64, sim::OSD_ENABLE | 8u << 8 | 0x21, word(12, 6),
                    word(12 + 16 - 1, 6 + 12 - 1)};
        l.overlay = word(50, 40) | sim::CURSOR_ENABLE;
        l.cursor = cursor.data();
        l.cursor_colors = cursor_colors.data();
    }
};

const uint8_t* at(const sim::screen_frame& f, int x, int y) { return f.rgb.data() + 3 * (size_t(y) * size_t(f.w) + size_t(x)); }

void expect_rgb(const sim::screen_frame& f, int x, int y, std::array<double, 3> want, double tolerance)
{
    const uint8_t* p = at(f, x, y);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(p[i], want[size_t(i)], tolerance) << "pixel " << x << "," << y << " channel " << i;
}

TEST(vout_placement, planes_sit_in_their_windows_by_their_zoom_over_a_flat_video_and_the_background)
{
    placed_fixture fx;
    sim::screen_frame f;
    sim::vout_compose(fx.l, f);
    ASSERT_EQ(f.w, 64);
    const auto video = bt601_rgb(81, 90, 240), black = bt601_rgb(16, 128, 128);
    // Background outside the video window, the flat video inside it.
    expect_rgb(f, 0, 0, black, 0.6);
    expect_rgb(f, 7, 10, black, 0.6);
    expect_rgb(f, 40, 10, black, 0.6);
    expect_rgb(f, 8, 4, video, 1);
    expect_rgb(f, 39, 19, video, 1);
    // OSD pixel (0, 0) in white, blend level 8: 120 of 225 white over the video, across 2 x 3.
    const double a = 15.0 * 8 / 225;
    const auto white_over = bt601_rgb(235 * a + 81 * (1 - a), 128 * a + 90 * (1 - a), 128 * a + 240 * (1 - a));
    for (int y = 6; y < 9; ++y)
        for (int x = 12; x < 14; ++x)
            expect_rgb(f, x, y, white_over, 2);
    expect_rgb(f, 14, 6, video, 1);   // pixel (1, 0): index 0, transparent
    expect_rgb(f, 12, 9, video, 1);   // pixel (0, 1): transparent
    expect_rgb(f, 16, 9, white_over, 2); // pixel (2, 1)
    const auto black_over = bt601_rgb(16 * a + 81 * (1 - a), 128 * a + 90 * (1 - a), 128 * a + 240 * (1 - a));
    expect_rgb(f, 18, 11, black_over, 2); // pixel (3, 1)
    expect_rgb(f, 11, 6, video, 1);       // left of the window
    // The cursor's first pixel at (50, 40), opaque, over the background; its neighbour is clear.
    expect_rgb(f, 50, 40, bt601_rgb(145, 54, 34), 1);
    expect_rgb(f, 51, 40, black, 0.6);

    // The video layer switched off: background where the video was, the OSD still over it.
    fx.l.video_start &= ~sim::VIDEO_WINDOW_ENABLE;
    sim::vout_compose(fx.l, f);
    expect_rgb(f, 20, 15, black, 0.6);
    expect_rgb(f, 12, 6, bt601_rgb(235 * a + 16 * (1 - a), 128, 128), 2);
}

// The screen frame is kept from one composition to the next: a frame composed over an older
// one (another picture, another size) is the one composed afresh.
TEST(vout_placement, a_frame_composed_over_the_last_one_is_the_fresh_one)
{
    placed_fixture fx;
    sim::screen_frame fresh, reused;
    sim::vout_compose(fx.l, fresh);
    sim::vout_layers white = fx.l;
    white.out_w = fx.W + 8;
    white.background = 0xeb8080;
    white.video_start &= ~sim::VIDEO_WINDOW_ENABLE;
    sim::vout_compose(white, reused);
    sim::vout_compose(fx.l, reused);
    EXPECT_EQ(reused.w, fresh.w);
    EXPECT_TRUE(reused.rgb == fresh.rgb);
}

} // namespace dsp_vout_test
