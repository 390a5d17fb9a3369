// The calibration kept in flash, as the camera applies it at every start: the board's site table
// handed over, the store's objects laid out on a new flash and loaded as they are on the next
// start, every enabled site's data applied once before the first preview; a white balance stored
// from the shell is the one in force at the next power-on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/temp_dir.h"

namespace {

struct calibration_start : testing::Test {
    const test_support::temp_dir dir{"calibration_start", test_support::temp_dir::keep::on_failure};
};

size_t count_of(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(calibration_start, the_stored_calibration_is_applied_at_each_start)
{
    const std::string run = (dir / "run").string();
    const std::vector<std::string> args = {"--for", "3", "--scene", camtest::STILL_SCENE};
    // A new flash: the objects are laid out, then every site from af to blc is applied, sensor
    // sites under the sensor's identity, and the first preview comes after them.
    camtest::camera_result first = camtest::camera_run_in(run, args);
    ASSERT_EQ(first.status, 0) << first.stderr_text;
    EXPECT_TRUE(camtest::in_order(first.log, {"[CAL]rebuild calib ID:2 size mismatched:0/4096", "[CAL]load calib ID:2 size:4096",
                                              "[CAL]load calib ID:3 size:204800", "[CAL]load calib ID:4 size:2048",
                                              "[CAL]init site 01: enable:1 status:0x00 size:2048(af)",
                                              "[CAL]init site 06: enable:1 status:0x00 size:71680(vignette)",
                                              "[CAL]init site 07: enable:1 status:0x00 size:133120(badpixel)",
                                              "[CAL]init site 10: enable:1 status:0x00 size:256(blc)",
                                              "switch_to(): curapp = 1"}));
    EXPECT_EQ(count_of(first.log, "[CAL]init site"), 10u) << "sites 1 to 10, each once";
    EXPECT_EQ(count_of(first.log, "[CAL]check site"), 0u) << "the table and the store agree";
    // The next start finds the objects as they were left: nothing rebuilt, the same sites applied.
    camtest::camera_result second = camtest::camera_run_in(run, args);
    ASSERT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_EQ(count_of(second.log, "[CAL]rebuild"), 0u);
    EXPECT_EQ(count_of(second.log, "[CAL]load calib ID:"), 3u);
    EXPECT_EQ(count_of(second.log, "[CAL]init site"), 10u);
}

TEST_F(calibration_start, a_white_balance_stored_from_the_shell_is_in_force_at_the_next_power_on)
{
    const std::string run = (dir / "run").string();
    // A first start programs the flash and formats the internal drive the shell works on.
    ASSERT_EQ(camtest::camera_run_in(run, {"--for", "12", "--scene", camtest::STILL_SCENE}).status, 0);

    // The next start has nothing stored for the white balance: the built-in record is put in
    // force. The shell then sets one of its own (every gain and reference at 1024) and stores it
    // as the white-balance site.
    const std::string store = (dir / "store.txt").string();
    std::ofstream(store) << "0.5 type \"\\r\"\n"
                            "7 type \"t img -wb_cal 3\\r\"\n"
                            "7.5 type \"t img -wb_cal 4\\r\"\n";
    const camtest::camera_result second =
        camtest::camera_run_in(run, {"--for", "8.5", "--scene", camtest::STILL_SCENE, "--script", store});
    ASSERT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_TRUE(camtest::in_order(second.log, {"wb compensation values has error, reset it",
                                               "Low Color-Temperature Tgt Ravg: 1024, Tgt Gavg: 1024, Tgt Bavg: 1024",
                                               "[CAL]save calib ID:4 size:2048"}));

    // At the next power-on the stored site is applied: no reset, and the shell shows its values.
    const std::string show = (dir / "show.txt").string();
    std::ofstream(show) << "0.5 type \"\\r\"\n"
                           "7 type \"t img -wb_cal 5\\r\"\n";
    const camtest::camera_result third =
        camtest::camera_run_in(run, {"--for", "7.5", "--scene", camtest::STILL_SCENE, "--script", show});
    ASSERT_EQ(third.status, 0) << third.stderr_text;
    EXPECT_EQ(count_of(third.log, "wb compensation values has error"), 0u);
    EXPECT_TRUE(camtest::in_order(third.log, {"[CAL]init site 08: enable:1 status:0x00 size:256(wb)",
                                              "Low Color-Temperature Tgt Ravg: 1024, Tgt Gavg: 1024, Tgt Bavg: 1024",
                                              "High Color-Temperature Tgt Ravg: 1024, Tgt Gavg: 1024, Tgt Bavg: 1024",
                                              "Low Color-Temperature Ref Ravg: 1024, Ref Gavg: 1024, Ref Bavg: 1024",
                                              "High Color-Temperature Ref Ravg: 1024, Ref Gavg: 1024, Ref Bavg: 1024"}));
}
