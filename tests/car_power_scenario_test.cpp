// The car recorder and its power, as a driver meets it: the DC cable pulled (the camera counts
// ten seconds down and switches itself off), the power key held, and the supply cut outright
// followed by a new start. Every clip the camera closed plays on a PC and the card stays clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The camera as the user starts it, with a known clock and a tone in the microphone. The
// recording starts by itself 5 s after the card is ready (about 17 s after power-on).
constexpr const char* START = "0 rtc set 2026-06-01T08:00:00\n"
                              "0 mic tone 1000 -12\n";
// What the launcher says when the camera cut its own power.
constexpr const char* SWITCHED_OFF = "dashcam: the camera switched its power off at ";

using camtest::in_order;

// When the launcher says the camera switched itself off; -1 when it did not.
double switched_off_at(const std::string& err)
{
    const size_t at = err.find(SWITCHED_OFF);
    return at == std::string::npos ? -1 : std::atof(err.c_str() + at + std::string(SWITCHED_OFF).size());
}

struct power_case {
    const char* name;
    const char* script;                 // after START
    const char* run_for;                // --for
    std::vector<std::string> log;       // in this order
    double off_from, off_to;            // the camera switches itself off in [from, to] s; -1: it does not
    const char* restart_script;         // a second start on the same run folder, or null
    int clips;                          // clips on the card, each of which plays
    int cut_clip;                       // but this one (in name order), open when the power went; -1: none
};

void PrintTo(const power_case& c, std::ostream* os) { *os << c.name; }

class car_power : public testing::TestWithParam<power_case> {
protected:
    camtest::camera_result start(const std::string& script, const std::string& run_for)
    {
        const std::string path = (tmp / ("script" + std::to_string(++runs) + ".txt")).string();
        std::ofstream(path) << START << script;
        return camtest::camera_run_in(run_dir, {"--for", run_for, "--scene", camtest::STILL_SCENE, "--script", path});
    }
    const test_support::temp_dir tmp{"car_power", test_support::temp_dir::keep::on_failure};
    const std::string run_dir = (tmp / "run").string();
    int runs = 0;
};

TEST_P(car_power, closes_its_clips)
{
    const power_case& c = GetParam();
    camtest::camera_result r = start(c.script, c.run_for);
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(in_order(r.log, c.log)) << r.log.substr(r.log.size() > 30000 ? r.log.size() - 30000 : 0);
    const double off = switched_off_at(r.stderr_text);
    if (c.off_from < 0) {
        EXPECT_LT(off, 0) << r.stderr_text;
    } else {
        EXPECT_GE(off, c.off_from) << r.stderr_text;
        EXPECT_LE(off, c.off_to) << r.stderr_text;
    }
    // The world's power key never had to give up on the camera.
    EXPECT_EQ(r.stderr_text.find("did not switch itself off"), std::string::npos) << r.stderr_text;

    if (c.restart_script) {
        r = start(c.restart_script, "45");
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        EXPECT_GT(switched_off_at(r.stderr_text), 0) << r.stderr_text;
    }

    const std::string card = run_dir + "/sd.img";
    EXPECT_EQ(camtest::check_card(card), "");
    const std::vector<std::string> clips = camtest::list_clips(card, (tmp / "card").string());
    ASSERT_EQ(int(clips.size()), c.clips);
    for (int i = 0; i < int(clips.size()); ++i) {
        if (i == c.cut_clip)
            continue;
        const camtest::clip_report report = camtest::check_clip(clips[size_t(i)]);
        EXPECT_TRUE(report.problems.empty()) << clips[size_t(i)] << ":\n" << testing::PrintToString(report.problems);
    }
}

const std::vector<std::string> POWER_OFF_APPLET = {
    "======= Power Off (1)=======",
    "app_change_mode(): currapp = 15, newapp = 12",
    "isomux close done",
    "switch_to(): curapp = 15, newapp = 12",
    "======= Power Off =======",
};

std::vector<std::string> after(std::vector<std::string> first, const std::vector<std::string>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

INSTANTIATE_TEST_SUITE_P(
    car, car_power,
    testing::Values(
        // Pulled at 30 s: ten seconds counted down, the power key pressed at 5 for the long
        // press's own close, the camera off at 0 once the clip is closed.
        power_case{"dc_unplug", "30 dc unplug\n", "80",
                   after({"rec_car_sensor_on_message(): HMSG_DC_IN_CLR",
                          "rec_car_sensor_dc_out_message(): self_time = 10, settings = 10",
                          "application receives user command 0xFFFE000A"},
                         POWER_OFF_APPLET),
                   39, 41.5, nullptr, 1, -1},
        // Tapped at 30 s, held from 31.2 s to 36.7 s: off after that long press, the clip closed
        // first.
        power_case{"power_key", "30 power off\n", "80",
                   after({"gpio_key_scan(): POWER key key down", "handler_on_power(): sys_status.power = 5",
                          "gpio_key_scan(): POWER key key up"},
                         POWER_OFF_APPLET),
                   36.7, 39, nullptr, 1, -1},
        // The record key closes a first clip at 21 s and starts a second, which the cut at 27 s
        // leaves open; the camera starts again on that card, records a third clip and the power
        // key closes it.
        power_case{"power_cut", "21 ir 0x00100028\n23 ir 0x00100028\n27 power cut\n", "80",
                   {"rec_car_sensor_start_auto_recording(): Start auto video recording ...", "isomux close done"},
                   -1, -1, "25 power off\n", 3, 1}),
    [](const testing::TestParamInfo<power_case>& i) { return std::string(i.param.name); });

} // namespace
