// A television plugged into a running camera (`dashcam --script tv.txt`): the transmitter's
// hot-plug monitor sees the plug and the unplug and tells the CEC task and the application; the
// car recorder then checks the sink, shows its picture on HDMI in a mode the television reads
// and sends the sound there, and goes back to the panel and the speaker when it is pulled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/camera_run.h"

using camtest::camera_run;
using camtest::log_lines;

namespace {

const std::string SCRIPT = std::string(DASHCAM_TESTS_DIR) + "/hdmi/tv.txt";

bool has(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Each text found at the start of a line after the line the one before it was found on.
testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& texts)
{
    auto at = lines.begin();
    for (const std::string& t : texts) {
        at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.rfind(t, 0) == 0; });
        if (at == lines.end())
            return testing::AssertionFailure() << "no \"" << t << "\" in its place";
        ++at;
    }
    return testing::AssertionSuccess();
}

TEST(HdmiScenario, TheCarRecorderMovesItsPictureAndSoundToAPluggedTelevisionAndBack)
{
    const auto r = camera_run({"--for", "8", "--script", SCRIPT});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    const auto lines = log_lines(r.log);
    // Nothing before the plug at 1 s.
    const auto before = camera_run({"--for", "0.9", "--script", SCRIPT});
    EXPECT_FALSE(has(log_lines(before.log), "HPD plug in in CEC")) << before.log;

    EXPECT_TRUE(has(lines, "HDMI use cyclic timer mode(2) to detect HPD and RX Sense")) << r.log;
    EXPECT_TRUE(in_order(lines, {"HPD plug in in CEC", "handler(): HMSG_HDMI_IN_SET", "Send EDID down to CEC",
                                 "VMP_set_disp_device(): vout_s = 0x2, ", "HDMI mode = ",
                                 "av_jack_audio_handler():  VMP_select_audio_output(8)", "HPD plug out in CEC",
                                 "handler(): HMSG_HDMI_IN_CLR", "VMP_set_disp_device(): vout_s = 0x0, ",
                                 "av_jack_audio_handler():  VMP_select_audio_output(1)"}))
        << r.log;
    // The mode is one the television's EDID offers.
    const auto mode = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("HDMI mode = ", 0) == 0; });
    ASSERT_NE(mode, lines.end());
    const std::string name = mode->substr(12, mode->find(' ', 12) - 12);
    EXPECT_TRUE(has(lines, "Video cap : HDMI_VO_" + [&] {
        std::string up = name;
        std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        return up;
    }())) << *mode;
}

} // namespace
