// The colours a user sees in the clips: flat colours on a screen in front of the lens (the README's
// flat clip among them) and the test chart's patches come out of the camera as they went in, with
// the automatic exposure, white balance and ADJ tuning running as the camera starts them; the
// chart's greys carry no colour.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim/world/scene_stage.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

using rgb = std::array<int, 3>;

// A frame of a clip shrunk to cols x rows cells, each the mean of its area, as ffmpeg decodes it
// (the stream's own range and matrix).
std::vector<rgb> cells(const std::string& clip, const std::string& seek, int cols, int rows)
{
    const camtest::command_result r =
        camtest::run("ffmpeg -v error " + seek + " -i " + camtest::quoted(clip) + " -frames:v 1 -vf scale=" +
                     std::to_string(cols) + ":" + std::to_string(rows) + ":flags=area -f rawvideo -pix_fmt rgb24 -");
    std::vector<rgb> out;
    if (!r.ok || r.out.size() != size_t(cols * rows * 3))
        return out;
    for (size_t i = 0; i < r.out.size(); i += 3)
        out.push_back({uint8_t(r.out[i]), uint8_t(r.out[i + 1]), uint8_t(r.out[i + 2])});
    return out;
}

// Within 10 % of the scene's value (at least 3 codes, the coder's own rounding).
bool near(const rgb& got, const rgb& want)
{
    for (size_t c = 0; c < 3; ++c)
        if (std::abs(got[c] - want[c]) > std::max(3.0, 0.1 * want[c]))
            return false;
    return true;
}

// The chroma (Cb, Cr) of a frame shrunk to cols x rows cells, as the stream codes it.
std::vector<std::array<int, 2>> chroma_cells(const std::string& clip, const std::string& seek, int cols, int rows)
{
    const camtest::command_result r =
        camtest::run("ffmpeg -v error " + seek + " -i " + camtest::quoted(clip) + " -frames:v 1 -vf scale=" +
                     std::to_string(cols) + ":" + std::to_string(rows) + ":flags=area -f rawvideo -pix_fmt yuv444p -");
    std::vector<std::array<int, 2>> out;
    const size_t n = size_t(cols * rows);
    if (!r.ok || r.out.size() != 3 * n)
        return out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({uint8_t(r.out[n + i]), uint8_t(r.out[2 * n + i])});
    return out;
}

std::string text(const rgb& v)
{
    return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
}

TEST(colour, flat_colours_and_the_chart_come_out_as_they_went_in)
{
    const test_support::temp_dir dir("colour", test_support::temp_dir::keep::on_failure);
    // A screen in front of the lens showing four flat colours, the README's among them; each
    // quadrant is a 4 x 4 block of cells of the recorded picture, its inner 2 x 2 judged.
    const std::array<rgb, 4> flats = {{{0x3c, 0x78, 0xb4}, {0x80, 0x80, 0x80}, {0xc8, 0x3c, 0x28}, {0x28, 0xa0, 0x50}}};
    std::string lavfi;
    for (size_t i = 0; i < flats.size(); ++i) {
        char c[96];
        std::snprintf(c, sizeof c, "color=c=0x%02x%02x%02x:s=640x360:r=25,format=bgr0[q%zu];", flats[i][0], flats[i][1],
                      flats[i][2], i);
        lavfi += c;
    }
    lavfi += "[q0][q1][q2][q3]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0";
    const std::string scene = (dir / "flats.mkv").string();
    ASSERT_TRUE(camtest::run("ffmpeg -v error -y -filter_complex " + camtest::quoted(lavfi) +
                             " -t 1 -pix_fmt bgr0 -c:v ffv1 " + camtest::quoted(scene))
                    .ok);
    // The chart replaces the screen while the clip records (it starts about 12 s in, its first
    // seconds kept from before the start); the power key closes the clip.
    const std::string script = (dir / "script.txt").string();
    std::ofstream(script) << "24 scene chart\n30 power off\n";
    const std::string run_dir = (dir / "run").string();
    const camtest::camera_result r =
        camtest::camera_run_in(run_dir, {"--for", "50", "--scene", scene, "--script", script});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "card").string());
    ASSERT_EQ(clips.size(), 1u);

    // The stream says how its pictures are coded, so a player shows the camera's colours.
    const camtest::command_result sig = camtest::run(
        "ffprobe -v error -select_streams v -show_entries stream=color_range,color_space -of csv=p=0 " +
        camtest::quoted(clips[0]));
    EXPECT_EQ(sig.out, "pc,smpte170m\n");

    const std::vector<rgb> grid = cells(clips[0], "-ss 1", 8, 8);
    ASSERT_EQ(grid.size(), 64u);
    for (size_t q = 0; q < flats.size(); ++q) {
        const int x0 = int(q % 2) * 4 + 1, y0 = int(q / 2) * 4 + 1;
        for (int y = y0; y < y0 + 2; ++y)
            for (int x = x0; x < x0 + 2; ++x)
                EXPECT_TRUE(near(grid[size_t(y * 8 + x)], flats[q]))
                    << "flat " << q << " cell " << x << "," << y << ": " << text(grid[size_t(y * 8 + x)])
                    << " for " << text(flats[q]);
    }

    // The chart's patches are reflectances; a display shows them gamma-coded. The exposure meters
    // the whole chart, its white and bright patches among them, and sets it 0.4 EV under the
    // reflectances' own levels: the grey card comes out at 0.88 of mid-grey, every patch with it.
    // Each patch is 10 x 10 cells of a 60 x 40 picture, its centre cell judged.
    constexpr double CHART_LEVEL = 0.88;
    const std::vector<rgb> chart = cells(clips[0], "-sseof -1.5", 10 * sim::CHART_COLS, 10 * sim::CHART_ROWS);
    ASSERT_EQ(chart.size(), size_t(100 * sim::CHART_COLS * sim::CHART_ROWS));
    for (size_t k = 0; k < sim::CHART_PATCHES.size(); ++k) {
        const sim::chart_patch& p = sim::CHART_PATCHES[k];
        rgb want{};
        const uint8_t refl[3] = {p.r, p.g, p.b};
        for (size_t c = 0; c < 3; ++c)
            want[c] = int(std::lround(CHART_LEVEL * 255 * std::pow(refl[c] / 255.0, 1 / 2.2)));
        const int x = int(k) % sim::CHART_COLS * 10 + 5, y = int(k) / sim::CHART_COLS * 10 + 5;
        const rgb got = chart[size_t(y * 10 * sim::CHART_COLS + x)];
        EXPECT_TRUE(near(got, want)) << p.name << ": " << text(got) << " for " << text(want);
    }

    // The white balance found the chart's greys: no colour in them (the board's colour matrix is
    // the identity by day, so this is the white balance alone).
    const std::vector<std::array<int, 2>> uv = chroma_cells(clips[0], "-sseof -1.5", 10 * sim::CHART_COLS, 10 * sim::CHART_ROWS);
    ASSERT_EQ(uv.size(), size_t(100 * sim::CHART_COLS * sim::CHART_ROWS));
    for (size_t k = 0; k < sim::CHART_PATCHES.size(); ++k) {
        const sim::chart_patch& p = sim::CHART_PATCHES[k];
        if (p.r != p.g || p.g != p.b)
            continue;
        const int x = int(k) % sim::CHART_COLS * 10 + 5, y = int(k) / sim::CHART_COLS * 10 + 5;
        const auto [cb, cr] = uv[size_t(y * 10 * sim::CHART_COLS + x)];
        EXPECT_LE(std::abs(cb - 128), 4) << p.name << ": Cb " << cb;
        EXPECT_LE(std::abs(cr - 128), 4) << p.name << ": Cr " << cr;
    }
}

} // namespace
