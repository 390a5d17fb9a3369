// A television plugged into a running camera (`dashcam --script tv.txt`): the transmitter's
// hot-plug monitor reports the plug and the unplug to the CEC message handler. The sink's EDID,
// the output format and the CEC address follow from the display module's HDMI check, which this
// build does not have yet: until then the camera reads no EDID and answers no CEC message.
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

TEST(HdmiScenario, TelevisionPlugAndUnplugReachTheCecHandler)
{
    const auto r = camera_run({"--for", "8", "--script", SCRIPT});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    const auto lines = log_lines(r.log);
    // Nothing before the plug: the monitor reports it once 31 equal samples (30 ms apart) agree.
    const auto before = camera_run({"--for", "1.5", "--script", SCRIPT});
    EXPECT_FALSE(has(log_lines(before.log), "HPD plug in in CEC")) << before.log;

    for (const char* want : {"HDMI use cyclic timer mode(2) to detect HPD and RX Sense", "CEC Message Handler task ready",
                             "HPD plug in in CEC", "HPD plug out in CEC"})
        EXPECT_TRUE(has(lines, want)) << want << "\n" << r.log;
    EXPECT_LT(index_of(lines, "HPD plug in in CEC"), index_of(lines, "HPD plug out in CEC"));
    for (const char* absent : {"Monitor name", "Send EDID down to CEC", "CEC message Give OSD name (0x46) from 0",
                               "HDMI Watch"})
        EXPECT_FALSE(has(lines, absent)) << absent << "\n" << r.log;
}

} // namespace
