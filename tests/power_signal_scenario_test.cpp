// SIGTERM or Ctrl-C (SIGINT) on a recording `dashcam` is the user's hand on the power key: the
// camera closes the clip it is writing and switches itself off, and dashcam exits 0. A second
// signal cuts the power as pulling the supply does. Each signal is sent once the log shows the
// recording under way, so the camera's progress, not the host's speed, decides what it meets.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

// The line of the log that shows the encoder running, and the shell's answer to the word the
// script types 8 s into the recording.
constexpr const char* RECORDING = "start_enc_time = ";
constexpr const char* LATER = "eight-seconds-in: command not found";
constexpr const char* SWITCHED_OFF = "dashcam: the camera switched its power off at ";
constexpr const char* PRESSED = "POWER switches the camera off (a second signal cuts the power)";
constexpr const char* CUT = "again: the power is cut";

struct signal_case {
    const char* name;
    bool direct;                            // the firmware started directly (own handlers) or by the boot chain
    std::vector<camtest::camera_signal> signals;
    int status;                             // dashcam's exit status
    bool closed;                            // the clip was closed (else the cut left it without its index)
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class power_signal : public testing::TestWithParam<signal_case> {
protected:
    const test_support::temp_dir tmp{"power_signal", test_support::temp_dir::keep::on_failure};
};

TEST_P(power_signal, ends_the_recording_as_the_power_key_or_a_cut_does)
{
    const signal_case& c = GetParam();
    const std::string script = (tmp / "script.txt").string();
    std::ofstream(script) << "0 rtc set 2026-06-01T08:00:00\n0 mic tone 1000 -12\n27 type \"eight-seconds-in\\n\"\n";
    // --for only bounds a camera that would not react: reaching it is a cut, and fails the case.
    std::vector<std::string> args = {"--for", "400", "--script", script, "--scene", camtest::STILL_SCENE};
    if (c.direct)
        args.insert(args.end(), {"--cmdline", fwfmt::PTB_DEFAULT_CMDLINE});
    const std::string run_dir = (tmp / "run").string();
    const camtest::camera_result r = camtest::camera_run_signalled(run_dir, args, c.signals);
    const std::string err_tail = r.stderr_text.substr(r.stderr_text.size() > 4000 ? r.stderr_text.size() - 4000 : 0);
    ASSERT_EQ(r.status, c.status) << err_tail;
    EXPECT_NE(r.stderr_text.find(PRESSED), std::string::npos) << err_tail;
    EXPECT_EQ(r.stderr_text.find(SWITCHED_OFF) != std::string::npos, c.closed) << err_tail;
    EXPECT_EQ(r.stderr_text.find(CUT) != std::string::npos, !c.closed) << err_tail;
    EXPECT_EQ(r.stderr_text.find("did not switch itself off"), std::string::npos) << err_tail;
    if (c.closed) {
        // The car recorder's own way out: the clip closed, then the power-off applet.
        const size_t close = r.log.find("isomux close done");
        ASSERT_NE(close, std::string::npos);
        EXPECT_NE(r.log.find("======= Power Off =======", close), std::string::npos);
    }

    const std::string card = run_dir + "/sd.img";
    EXPECT_EQ(camtest::check_card(card), "");
    const std::vector<std::string> clips = camtest::list_clips(card, (tmp / "card").string());
    ASSERT_EQ(clips.size(), 1u);
    const camtest::clip_report report = camtest::check_clip(clips[0]);
    if (c.closed) {
        EXPECT_TRUE(report.problems.empty()) << testing::PrintToString(report.problems);
        EXPECT_GT(report.video_duration, 1.0);
    } else {
        const camtest::command_result probe = camtest::run("ffprobe -v error " + camtest::quoted(clips[0]) + " 2>&1");
        EXPECT_NE(probe.out.find("moov atom not found"), std::string::npos) << probe.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    camera, power_signal,
    testing::Values(
        // SIGTERM at the launcher of the boot chain: POWER pressed, the clip closed, exit 0.
        signal_case{"sigterm", false, {{RECORDING, SIGTERM}}, 0, true},
        // Ctrl-C at a camera started directly: the same through its own handlers.
        signal_case{"sigint_direct", true, {{RECORDING, SIGINT}}, 0, true},
        // A second signal before the camera got round to closing: the power is cut (exit 128 +
        // the signal), and the clip is left as a cut leaves it. The second waits for the first
        // to be taken: two signals pending at once reach the camera in an order of the host's
        // choosing.
        signal_case{"second_signal_cuts", false, {{LATER, SIGTERM}, {PRESSED, SIGINT}}, 128 + SIGINT, false}),
    [](const testing::TestParamInfo<signal_case>& i) { return std::string(i.param.name); });

} // namespace
