// A television plugged into a running camera (`dashcam --script tv.txt`): the log shows the sink's
// name and its video formats from the EDID, the output format the camera chose, the CEC address
// it claimed, and the television's CEC messages reaching the message handler; the unplug puts
// the transmitter into standby.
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

size_t index_of(const std::vector<std::string>& lines, const std::string& text)
{
    return size_t(std::find(lines.begin(), lines.end(), text) - lines.begin());
}

TEST(HdmiScenario, TelevisionPluggedInShowsItsEdidAndTalksCec)
{
    const auto r = camera_run({"--for", "8", "--script", SCRIPT});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    const auto lines = log_lines(r.log);
    // Nothing before the plug: the sink appears only after the script's plug at 1 s.
    const auto before = camera_run({"--for", "0.9", "--script", SCRIPT});
    EXPECT_FALSE(has(log_lines(before.log), "Monitor name"));

    for (const char* want : {"Monitor name", "HDMI TV", "EDID version 1.3", "Video cap : HDMI_VO_480I",
                             "Video cap : HDMI_VO_480P", "Video cap : HDMI_VO_720P", "Video cap : HDMI_VO_1080I",
                             "Video cap : HDMI_VO_1080P", "Video cap : HDMI_VO_576I", "Video cap : HDMI_VO_576P",
                             "Video cap : HDMI_VO_720P50", "Video cap : HDMI_VO_1080I50",
                             "Video cap : HDMI_VO_1080P50", "Video cap : HDMI_VO_1080P30",
                             "Video capability = 0x000013ff", "HDMI mode = 720p60 (0x01)",
                             "HDMI output format 1: ok", "Enable TX", "Send EDID down to CEC",
                             "HPD plug in in CEC", "CEC message Give OSD name (0x46) from 0",
                             "CEC message Give Deck Status (0x1a) from 0",
                             "CEC message Give Device Power Status (0x8f) from 0", "Tavo HDMI shutdown",
                             "HPD plug out in CEC"})
        EXPECT_TRUE(has(lines, want)) << want << "\n" << r.log;
    EXPECT_LT(index_of(lines, "Video capability = 0x000013ff"), index_of(lines, "HDMI mode = 720p60 (0x01)"));
    EXPECT_LT(index_of(lines, "HDMI output format 1: ok"), index_of(lines, "Tavo HDMI shutdown"));
}

} // namespace
