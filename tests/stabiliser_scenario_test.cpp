// The stabiliser as a user drives it: the car recorder films the chart while the camera shakes half
// a degree six times a second (`shake 0.5 6`). The tuning shell puts the recorder in its SD mode
// (the sensor's 960 x 720 window within its 1280 x 728 output, recorded at 640 x 480), whose window
// has room to move, and a few seconds later switches the stabiliser on (`t img -eis on`): DIS on
// the board as it is, which has no gyro, and EIS once a gyro is fitted on the ADC's free channels
// (`gyro fit`). ffmpeg's vidstabdetect reads the clip's motion from picture to picture: once
// stabilised it moves at most 40 % as much across as before; the probe shows each window the
// video input took at an even origin within the mode's margins.
//
// Up and down the margins cannot hold the shake: every video mode leaves the window 4 rows each
// way (728 rows of output around 720), while half a degree swings the picture about 7.9 rows each
// way. Six times a second against 29.97 frames is five frames a swing, so the frames see the same
// five points of it all through a run, and which five depends on the boot's timing. Over every
// such phase the best window within 4 rows still leaves 44 to 46 % of the true motion up and
// down, so there the clip must move at most 60 % as much as before, and the window must use all
// of its room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/peripheral/sensor/ov2710_tables.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int SD_MODE = 3; // the sensor mode the recorder's SD input takes
constexpr double FPS = 30000.0 / 1001;

struct motion {
    int dx = 0, dy = 0;
};

// vidstabdetect's motion of each picture against the one before, over the clip's first `seconds`:
// the median of the local motions it found (none: no motion). One thread: its OpenMP workers would
// spin on every core for no gain at this size.
std::vector<motion> clip_motion(const std::string& clip, const std::string& trf, double seconds)
{
    const camtest::command_result r =
        camtest::run("OMP_NUM_THREADS=1 ffmpeg -v error -threads 1 -i " + camtest::quoted(clip) + " -t " +
                     std::to_string(seconds) + " -vf vidstabdetect=result=" + camtest::quoted(trf) +
                     ":shakiness=10 -f null -");
    std::vector<motion> out;
    if (!r.ok)
        return out;
    std::ifstream in(trf);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Frame "))
            continue;
        std::vector<int> xs, ys;
        for (size_t at = line.find("(LM "); at != std::string::npos; at = line.find("(LM ", at + 4)) {
            std::istringstream lm(line.substr(at + 4));
            int x = 0, y = 0;
            if (lm >> x >> y)
                xs.push_back(x), ys.push_back(y);
        }
        motion m;
        if (!xs.empty()) {
            std::nth_element(xs.begin(), xs.begin() + long(xs.size() / 2), xs.end());
            std::nth_element(ys.begin(), ys.begin() + long(ys.size() / 2), ys.end());
            m = {xs[xs.size() / 2], ys[ys.size() / 2]};
        }
        out.push_back(m);
    }
    return out;
}

// Mean |dx| and |dy| over the pictures of clip seconds [from, to).
struct mean_motion {
    double x = 0, y = 0;
};
mean_motion mean_abs(const std::vector<motion>& m, double from, double to)
{
    const size_t a = size_t(from * FPS), b = std::min(m.size(), size_t(to * FPS));
    mean_motion out;
    for (size_t i = a; i < b; ++i) {
        out.x += std::abs(m[i].dx);
        out.y += std::abs(m[i].dy);
    }
    if (b > a) {
        out.x /= double(b - a);
        out.y /= double(b - a);
    }
    return out;
}

// The probe's video-input windows (first column and row, last column and row), a frame a line.
struct window {
    long x0, y0, x1, y1;
};
std::vector<window> probe_windows(const std::string& probe)
{
    std::ifstream in(probe);
    std::string heading;
    std::getline(in, heading);
    std::istringstream h(heading.substr(heading.find(' ') + 1));
    std::vector<std::string> names;
    for (std::string n; h >> n;)
        names.push_back(n);
    const auto column = [&](const char* n) { return size_t(std::find(names.begin(), names.end(), n) - names.begin()); };
    const size_t cx0 = column("win_x0"), cy0 = column("win_y0"), cx1 = column("win_x1"), cy1 = column("win_y1");
    std::vector<window> out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::vector<std::string> v;
        for (std::string w; l >> w;)
            v.push_back(w);
        if (v.size() > std::max({cx0, cy0, cx1, cy1}))
            out.push_back({std::atol(v[cx0].c_str()), std::atol(v[cy0].c_str()), std::atol(v[cx1].c_str()),
                           std::atol(v[cy1].c_str())});
    }
    return out;
}

// One run of the shaking camera: `gyro` fits the gyro first; `type` is the stabiliser the status
// names ("DIS", "EIS"). DIS keeps the window on even origins; EIS at zoom 0 moves it to the exact
// pixel and gives the DSP the origin's Bayer phase, so its origins may be odd.
void steadies_a_shaking_picture(const char* name, bool gyro, const std::string& type)
{
    const bool even_origins = !gyro;
    const test_support::temp_dir dir(name, test_support::temp_dir::keep::on_failure);
    const std::string script = dir.file("script.txt"), probe = dir.file("probe.txt");
    // The recorder records from about 12 s; the SD mode's clip begins about 17 s, the stabiliser
    // acts from about 21.5 s.
    std::ofstream(script) << (gyro ? "0 gyro fit\n" : "")
                          << "0 scene chart\n"
                             "0 shake 0.5 6\n"
                             "0 probe "
                          << probe
                          << "\n"
                             "15 type \"t img -vin 1\\r\"\n"
                             "21 type \"t img -eis on\\r\"\n"
                             "23 type \"t img -eis status\\r\"\n"
                             "27 power off\n";
    const std::string run_dir = dir.file("run");
    const camtest::camera_result r = camtest::camera_run_in(run_dir, {"--for", "40", "--script", script});
    std::ofstream(dir.file("core.log")) << r.log;
    std::ofstream(dir.file("console.txt")) << r.console;
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(r.console.find("not available"), std::string::npos) << r.console;
    EXPECT_EQ(r.log.find("current mode doesn't support " + type + "!"), std::string::npos);
    EXPECT_NE(r.console.find("enable: 1\r\nstabilizer type: " + type), std::string::npos) << r.console;
    EXPECT_EQ(r.log.find("gyro found on ADC channels 0 and 3") != std::string::npos, gyro);

    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", dir.file("card"));
    ASSERT_FALSE(clips.empty());
    const std::vector<motion> m = clip_motion(clips.back(), dir.file("motion.trf"), 10);
    ASSERT_GT(m.size(), size_t(9 * FPS)) << "vidstabdetect read the SD clip";
    const mean_motion before = mean_abs(m, 0.5, 3.5), after = mean_abs(m, 6.0, 10.0);
    ASSERT_GT(before.x, 1.5) << "the shake shows across the picture";
    ASSERT_GT(before.y, 1.5) << "and up and down";
    std::printf("%s: mean |dx| %.2f -> %.2f, |dy| %.2f -> %.2f\n", type.c_str(), before.x, after.x, before.y, after.y);
    EXPECT_LE(after.x, 0.4 * before.x) << "mean |dx| " << before.x << " before, " << after.x << " after";
    EXPECT_LE(after.y, 0.6 * before.y) << "mean |dy| " << before.y << " before, " << after.y << " after";

    // Every window of the SD mode: its size kept, its origin within the margins the
    // sensor's output leaves around the mode's own window (and even for DIS).
    const ov2710_mode_rec_t sd = ov2710_initial_modes()[SD_MODE];
    const long mx = sd.cap_x, my = sd.cap_y, w = sd.cap_width, h = sd.cap_height;
    bool moved = false, top = false, bottom = false;
    size_t seen = 0;
    for (const window& v : probe_windows(probe)) {
        if (v.x1 - v.x0 + 1 != w || v.y1 - v.y0 + 1 != h)
            continue; // another mode's
        ++seen;
        SCOPED_TRACE(std::to_string(v.x0) + "," + std::to_string(v.y0));
        if (even_origins) {
            EXPECT_EQ(v.x0 % 2, 0);
            EXPECT_EQ(v.y0 % 2, 0);
        }
        EXPECT_TRUE(v.x0 >= 0 && v.x0 <= 2 * mx && v.x1 < sd.win_width);
        EXPECT_TRUE(v.y0 >= 0 && v.y0 <= 2 * my && v.y1 < sd.win_height);
        moved = moved || v.x0 != mx || v.y0 != my;
        top = top || v.y0 == 0;
        bottom = bottom || v.y0 == 2 * my;
    }
    EXPECT_GT(seen, size_t(8 * FPS));
    EXPECT_TRUE(moved) << "the stabiliser moved the window";
    EXPECT_TRUE(top && bottom) << "the window went to both ends of its room up and down";
}

TEST(stabiliser_scenario, dis_steadies_a_shaking_picture_within_its_margins)
{
    steadies_a_shaking_picture("stabiliser_scenario", false, "DIS");
}

// The gyro reads the camera's turn; EIS turns it into the window's move.
TEST(stabiliser_scenario, eis_on_a_fitted_gyro_steadies_a_shaking_picture_within_its_margins)
{
    steadies_a_shaking_picture("stabiliser_scenario_eis", true, "EIS");
}

} // namespace
