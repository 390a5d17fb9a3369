// A television plugged into a running camera (`dashcam --script tv.txt`): the transmitter's
// hot-plug monitor sees the plug and the unplug and tells the CEC task; what the output shows is
// the application's choice (its plug message checks the sink and selects the mode), so the
// driver alone configures no output format and claims no CEC address.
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

TEST(HdmiScenario, TelevisionPlugAndUnplugReachTheHotPlugMonitor)
{
    const auto r = camera_run({"--for", "8", "--script", SCRIPT});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    const auto lines = log_lines(r.log);
    // Nothing before the plug at 1 s.
    const auto before = camera_run({"--for", "0.9", "--script", SCRIPT});
    EXPECT_FALSE(has(log_lines(before.log), "HPD plug in in CEC")) << before.log;

    EXPECT_TRUE(has(lines, "HDMI use cyclic timer mode(2) to detect HPD and RX Sense")) << r.log;
    EXPECT_TRUE(has(lines, "HPD plug in in CEC")) << r.log;
    EXPECT_TRUE(has(lines, "HPD plug out in CEC")) << r.log;
    EXPECT_LT(index_of(lines, "HPD plug in in CEC"), index_of(lines, "HPD plug out in CEC"));
    // No driver-side choice of the output: no format, no transmitter set-up, no CEC address.
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("HDMI output format"), std::string::npos) << l;
        EXPECT_EQ(l.find("HDMI mode ="), std::string::npos) << l;
        EXPECT_NE(l, "Send EDID down to CEC");
    }
}

} // namespace
