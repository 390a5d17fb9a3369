// A calibration run as the factory starts it: a card whose d:\cal.txt names the fixed-focus
// monitor goes into the car recorder. The screen counts down, the monitor shows the lens's focus
// value once a second and never ends on its own; the station switches the camera off with the
// power key, held as long as a user holds it, and the camera closes its drives and cuts its power.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

size_t count_of(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// A small FAT card holding cal.txt with the one line given (the station writes CR LF).
std::string card_with_script(const test_support::temp_dir& dir, const std::string& line)
{
    const std::string img = (dir / "card.img").string(), script = (dir / "cal.txt").string();
    std::ofstream(script) << line << "\r\n";
    const bool made = camtest::run("mkfs.fat -C -F 16 " + camtest::quoted(img) + " 16384 >/dev/null").ok &&
                      camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + camtest::quoted(img) + " " + camtest::quoted(script) +
                                   " ::cal.txt")
                          .ok;
    return made ? img : std::string();
}

} // namespace

TEST(calibration_run, the_fixed_focus_monitor_runs_until_the_power_key_switches_the_camera_off)
{
    const test_support::temp_dir dir("calibration_run_ff", test_support::temp_dir::keep::on_failure);
    const std::string card = card_with_script(dir, "cal ff");
    ASSERT_FALSE(card.empty());
    // The countdown starts when the card is found (about 12 s) and the monitor about 7 s later;
    // the power key goes down at 24 s and is held through the firmware's long press.
    const std::string script = (dir / "script.txt").string();
    std::ofstream(script) << "24 power off\n";
    const camtest::camera_result r = camtest::camera_run_in(
        (dir / "run").string(), {"--card", card, "--scene", camtest::STILL_SCENE, "--script", script, "--for", "45"});
    std::ofstream(dir / "core.log") << r.log;
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("the camera switched its power off"), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("did not switch itself off"), std::string::npos) << r.stderr_text;

    EXPECT_TRUE(camtest::in_order(r.log, {"[CAL]execute cal site:11(ff)", "calib_timer_handler:6", "calib_timer_handler:1",
                                          "Calibration is beginning......", "Fixed lens value: ",
                                          "handler_on_power(): sys_status.power = 5", "======= Power Off (1)=======",
                                          "======= Power Off ======="}));
    // One run: the monitor holds the timer's tick, so the countdown does not start again under it.
    EXPECT_EQ(count_of(r.log, "Calibration is beginning......"), 1u);
    // A reading a second from about 19 s until the power is cut (about 31 s).
    const size_t readings = count_of(r.log, "Fixed lens value: ");
    EXPECT_GE(readings, 8u);
    EXPECT_LE(readings, 16u);
    // The monitor never returns: no result, nothing stored for the site.
    EXPECT_EQ(count_of(r.log, "Calibration site ff is finished"), 0u);
    EXPECT_EQ(count_of(r.log, "[CAL]save calib ID"), 0u);
}
