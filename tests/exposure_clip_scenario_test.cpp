// The exposure a user sees in the clips: the car recorder films the test chart while the light
// steps down four EV and back up; with the automatic exposure switched on from the console, the
// grey card comes back to its level within seconds of each step, as ffmpeg reads the clip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/world/scene_stage.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

struct sample {
    double t = 0;    // seconds into the clip
    double yavg = 0; // the grey card's mean luma
};

// The grey card's mean luma in every frame of the clip: the centre half of its patch cropped, then
// measured by signalstats.
std::vector<sample> grey_card_levels(const std::string& clip)
{
    const int col = sim::CHART_GREY_CARD % sim::CHART_COLS, row = sim::CHART_GREY_CARD / sim::CHART_COLS;
    char crop[160];
    std::snprintf(crop, sizeof crop, "crop=iw/%d/2:ih/%d/2:iw*%d/%d+iw/%d/4:ih*%d/%d+ih/%d/4", sim::CHART_COLS,
                  sim::CHART_ROWS, col, sim::CHART_COLS, sim::CHART_COLS, row, sim::CHART_ROWS, sim::CHART_ROWS);
    const camtest::command_result r = camtest::run(
        "ffmpeg -v error -i " + camtest::quoted(clip) + " -vf " + crop +
        ",signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- -f null -");
    std::vector<sample> out;
    if (!r.ok)
        return out;
    std::istringstream in(r.out);
    double t = -1;
    for (std::string l; std::getline(in, l);) {
        if (const size_t p = l.find("pts_time:"); p != std::string::npos)
            t = std::atof(l.c_str() + p + 9);
        else if (const size_t q = l.find("YAVG="); q != std::string::npos && t >= 0)
            out.push_back({t, std::atof(l.c_str() + q + 5)});
    }
    return out;
}

// The level at a clip time (the last frame at or before it).
double level_at(const std::vector<sample>& s, double t)
{
    double v = 0;
    for (const sample& x : s)
        if (x.t <= t)
            v = x.yavg;
    return v;
}

// Where the light stepped: the frames whose level changes by more than half from the frame before
// (a four-EV step lands in one frame, the AE moves it far less).
std::vector<double> steps(const std::vector<sample>& s)
{
    std::vector<double> at;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i - 1].yavg > 0 && std::fabs(s[i].yavg / s[i - 1].yavg - 1) > 0.5)
            at.push_back(s[i].t);
    return at;
}

TEST(exposure_clip, the_grey_card_keeps_its_level_through_light_steps)
{
    const test_support::temp_dir dir("exposure_clip", test_support::temp_dir::keep::on_failure);
    const std::string script = dir.file("script.txt");
    std::ofstream(script) << "0 scene chart\n"
                             "1 type \"t img -3a on\\r\"\n"
                             "30 light lux 6250\n"
                             "50 light lux 100000\n"
                             "54 power off\n";
    const std::string run_dir = dir.file("run");
    const camtest::camera_result r = camtest::camera_run_in(run_dir, {"--for", "80", "--script", script});
    std::ofstream(dir.file("core.log")) << r.log;
    std::ofstream(dir.file("console.txt")) << r.console;
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", dir.file("card"));
    ASSERT_EQ(clips.size(), 1u);

    const std::vector<sample> s = grey_card_levels(clips[0]);
    ASSERT_GT(s.size(), 30u * 30u) << "ffmpeg read the clip";
    const std::vector<double> at = steps(s);
    ASSERT_EQ(at.size(), 2u) << "the two light steps show in the clip";
    EXPECT_NEAR(at[1] - at[0], 20.0, 0.5);
    // The level two seconds before the first step (28 s of the world's time) is the reference.
    const double ref = level_at(s, at[0] - 2);
    ASSERT_GT(ref, 16.0);
    // The loop's rates (a jump of a twenty-fourth or a sixteenth of the error a frame while far off,
    // then the step tables' walk) bring a four-EV step to within 15 % in about two and a half
    // seconds, and settle it within a few more.
    for (double step : at) {
        EXPECT_NEAR(level_at(s, step + 3), ref, 0.15 * ref) << "3 s after the step at " << step << " s of the clip";
        EXPECT_NEAR(level_at(s, step + 8), ref, 0.05 * ref) << "8 s after the step at " << step << " s of the clip";
    }
}

} // namespace
