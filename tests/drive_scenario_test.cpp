// A whole drive as a user scripts it (`dashcam --script drive.txt`): the log shows the key presses
// at the times the script gives. Each check runs the same scenario cut at a time just before and
// just after the event: the event must be absent from the first log and present in the second.
//
// The car recorder is up before the drive starts: the bump is one sample of its G-sensor reader
// (the only one), read once, well above the sensitivity of the default level; the GPS route
// reaches the receiver, but the camera's GPS is off as it leaves the factory, so its clock keeps
// the time the script set. What the recorder makes of a route with the GPS on, and of a bump while
// it records, the car world and car record scenarios check with recordings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/camera_run.h"

using camtest::camera_run;
using camtest::log_lines;

namespace {

const std::string SCRIPT = std::string(DASHCAM_TESTS_DIR) + "/drive/drive.txt";

int count_lines(const std::string& log, const std::string& prefix)
{
    int n = 0;
    for (const std::string& line : log_lines(log))
        if (line.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

struct Checkpoint {
    const char* until; // --for
    int menu_down, menu_up, power_down, power_up;
};

TEST(DriveScenario, EventsAppearAtTheScriptsTimes)
{
    // A key is reported on the fourth 30 ms scan that sees it pressed (90 to 120 ms after the
    // press) and released on the first scan after.
    const Checkpoint cps[] = {
        {"1.58", 0, 0, 0, 0}, {"1.65", 1, 0, 0, 0}, {"1.75", 1, 1, 0, 0},
        {"2.65", 1, 1, 0, 0}, {"2.75", 1, 1, 1, 0}, {"3.5", 1, 1, 1, 1},
    };
    for (const Checkpoint& c : cps) {
        const auto r = camera_run({"--for", c.until, "--script", SCRIPT});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): MENU key key down"), c.menu_down) << c.until;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): MENU key key up"), c.menu_up) << c.until;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): POWER key key down"), c.power_down) << c.until;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): POWER key key up"), c.power_up) << c.until;
    }
    // The whole drive. The date typed at 3.5 s waits for the shell, which a new run folder opens
    // once its flash drives are formatted.
    const auto r = camera_run({"--for", "16", "--script", SCRIPT});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(count_lines(r.log, "power_on gps device"), 1) << "the receiver listens for the route";
    // The clock the script set as the bootloader started is the firmware's date: the route's
    // fixes (12:35:19 on) do not move it while the GPS is off.
    const size_t date = r.console.find("date\r\nSat Mar 23 12:35:");
    ASSERT_NE(date, std::string::npos) << r.console;
    const int seconds = std::atoi(r.console.c_str() + date + std::string("date\r\nSat Mar 23 12:35:").size());
    EXPECT_GE(seconds, 3);
    EXPECT_LT(seconds, 18);
    // The bump at 3.2 s: one reading of the recorder's G-sensor reader above the level's 0.66 g.
    std::vector<std::string> shocks;
    for (const std::string& line : log_lines(r.log))
        if (line.rfind("handler_on_dmtard07_event(), couter", 0) == 0)
            shocks.push_back(line);
    ASSERT_EQ(shocks.size(), 1u) << r.log;
    double a = 0, threshold = 0;
    const size_t at_a = shocks[0].find("[a= "), at_t = shocks[0].find("threshold = ");
    ASSERT_NE(at_a, std::string::npos);
    ASSERT_NE(at_t, std::string::npos);
    a = std::atof(shocks[0].c_str() + at_a + 4);
    threshold = std::atof(shocks[0].c_str() + at_t + 12);
    EXPECT_NEAR(a, 2.52, 0.05) << shocks[0]; // |(0.1, 2.5, -0.3)| g
    EXPECT_NEAR(threshold, 0.66, 1e-3) << shocks[0];
}

TEST(DriveScenario, BadScriptIsRefusedBeforeAnythingRuns)
{
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string planned = std::string(DASHCAM_TESTS_DIR) + "/drive/planned.gpx";
    const Case cases[] = {
        {"1 key press HORN\n", ":1: no key HORN"},
        {"x key press MENU\n", ":1: bad time 'x'"},
        {"# fine\n2 gps route /nonexistent.gpx\n", ":2: cannot read /nonexistent.gpx"},
        {"1 type \"unterminated\n", ":1: usage: type"},
        // A planned route: positions without times, nothing a receiver would report.
        {"1 gps route " + planned + "\n", ":1: no track point with a position and a time in " + planned},
    };
    for (const Case& c : cases) {
        char path[] = "/tmp/drive_badXXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.text.data(), c.text.size()), ssize_t(c.text.size()));
        close(fd);
        const auto r = camera_run({"--for", "1", "--script", path});
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_NE(r.stderr_text.find(c.error), std::string::npos) << r.stderr_text;
        EXPECT_EQ(r.log, "") << "the camera ran on a bad script";
        unlink(path);
    }
}

} // namespace
