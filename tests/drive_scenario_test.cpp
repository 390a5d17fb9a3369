// A whole drive as a user scripts it (`dashcam --script drive.txt`): the log shows the GPS fixes
// of the route, the key presses and the G-sensor's motion event at the times the script gives.
// Each check runs the same scenario cut at a time just before and just after the event: the
// event must be absent from the first log and present in the second.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    int fixes, menu_down, menu_up, power_down, power_up, shocks;
};

TEST(DriveScenario, EventsAppearAtTheScriptsTimes)
{
    // The route's first cycle starts at 1 s; its RMC sentence is on the wire by 1.1 s at 9600
    // baud. A key is reported on the fourth 30 ms scan that sees it pressed (90 to 120 ms after
    // the press) and released on the first scan after. The G-sensor is sampled every 50 ms.
    const Checkpoint cps[] = {
        {"0.95", 0, 0, 0, 0, 0, 0}, {"1.15", 1, 0, 0, 0, 0, 0}, {"1.58", 1, 0, 0, 0, 0, 0},
        {"1.65", 1, 1, 0, 0, 0, 0}, {"1.75", 1, 1, 1, 0, 0, 0}, {"2.15", 2, 1, 1, 0, 0, 0},
        {"2.3", 2, 1, 1, 0, 0, 1},  {"2.75", 2, 1, 1, 1, 0, 1}, {"3.5", 3, 1, 1, 1, 1, 1},
    };
    for (const Checkpoint& c : cps) {
        const auto r = camera_run({"--for", c.until, "--script", SCRIPT});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        EXPECT_EQ(count_lines(r.log, "GPS fix: "), c.fixes) << c.until << "\n" << r.log;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): MENU key key down"), c.menu_down) << c.until;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): MENU key key up"), c.menu_up) << c.until;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): POWER key key down"), c.power_down) << c.until;
        EXPECT_EQ(count_lines(r.log, "gpio_key_scan(): POWER key key up"), c.power_up) << c.until;
        EXPECT_EQ(count_lines(r.log, "G-sensor motion event: "), c.shocks) << c.until;
    }
    // The whole drive: the fixes carry the route's own points, in order. The date typed at 3.5 s
    // waits for the shell, which a new run folder opens once its flash drives are formatted.
    const auto r = camera_run({"--for", "16", "--script", SCRIPT});
    const std::vector<std::string> want = {
        "GPS fix: time 1711197319 lat 48.11730 lon 11.51667 speed 11.5 m/s track 84.4",
        "GPS fix: time 1711197320 lat 48.11740 lon 11.51680 speed 11.5 m/s track 84.4",
        "GPS fix: time 1711197321 lat 48.11750 lon 11.51690 speed 11.5 m/s track 84.4",
    };
    std::vector<std::string> got;
    for (const std::string& line : log_lines(r.log))
        if (line.rfind("GPS fix: ", 0) == 0)
            got.push_back(line);
    EXPECT_EQ(got, want);
    EXPECT_EQ(count_lines(r.log, "G-sensor motion event: 2.52 g"), 1) << r.log;
    // The clock the script set as the bootloader started is the firmware's date.
    EXPECT_NE(r.console.find("date\r\nSat Mar 23 12:35:"), std::string::npos) << r.console;
}

// A track as most programs export it, without <fix> elements: each point with a position and a
// time is a fix all the same.
TEST(DriveScenario, AnExportedTrackWithoutFixElementsGivesItsFixes)
{
    char dir[] = "/tmp/drive_exportXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/drive.txt";
    std::ofstream(script) << "0 rtc set 2024-03-23T12:35:00\n1 gps route " << DASHCAM_TESTS_DIR
                          << "/drive/exported.gpx\n";
    const auto r = camera_run({"--for", "3.5", "--script", script});
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::vector<std::string> got;
    for (const std::string& line : log_lines(r.log))
        if (line.rfind("GPS fix: ", 0) == 0)
            got.push_back(line.substr(0, line.find(" speed")));
    const std::vector<std::string> want = {
        "GPS fix: time 1711197319 lat 48.11730 lon 11.51667",
        "GPS fix: time 1711197320 lat 48.11740 lon 11.51680",
        "GPS fix: time 1711197321 lat 48.11750 lon 11.51690",
    };
    EXPECT_EQ(got, want) << r.log;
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
