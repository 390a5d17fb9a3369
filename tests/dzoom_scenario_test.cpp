// The digital zoom as a user drives it: `t img -dzoom` on the console of a camera in front of the
// still chart. The shell tells the table's steps and ratio, the zoom turns 3A off and back on,
// ends at the step asked for, and the LCD shows another picture (ImageMagick's compare).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/camera_run.h"

namespace {

namespace fs = std::filesystem;

TEST(dzoom_scenario, the_shell_zooms_and_3a_comes_back)
{
    const char* tmp = std::getenv("TEST_TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / "dzoom_scenario";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path before = dir / "before.png", after = dir / "after.png";
    // An Enter early on gives the console to the camera's shell.
    std::ofstream(dir / "script.txt") << "0.5 type \"\\r\"\n"
                                      << "3 type \"t img -dzoom info\\r\"\n"
                                      << "4 snapshot lcd " << before.string() << "\n"
                                      << "5 type \"t img -dzoom 0 1 40\\r\"\n"
                                      << "8 snapshot lcd " << after.string() << "\n"
                                      << "8.5 type \"t img -dzoom status\\r\"\n";
    // A first start programs the flash; the camera's own shell answers from the next one.
    ASSERT_EQ(camtest::camera_run_in((dir / "run").string(), {"--for", "16", "--scene", camtest::STILL_SCENE}).status, 0);
    const camtest::camera_result r = camtest::camera_run_in(
        (dir / "run").string(), {"--for", "9", "--scene", camtest::STILL_SCENE, "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.console.find("total steps: 40"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("max ratio: 2.0x"), std::string::npos);
    EXPECT_NE(r.console.find("current step: 40"), std::string::npos);
    EXPECT_TRUE(camtest::in_order(r.log, {"3A Disable", "3A Recovery"}));
    ASSERT_TRUE(fs::exists(before) && fs::exists(after));
    // The LCD shows another picture: the chart's middle (its scale is proven in process, on the
    // developed picture, by img_dzoom_test).
    const std::string differing = camtest::shell_output("compare -metric AE -fuzz 5% '" + before.string() + "' '" + after.string() +
                                     "' null: 2>&1");
    EXPECT_GT(std::strtol(differing.c_str(), nullptr, 10), 960 * 240 / 4) << differing;
    if (!::testing::Test::HasFailure())
        fs::remove_all(dir);
}

} // namespace
