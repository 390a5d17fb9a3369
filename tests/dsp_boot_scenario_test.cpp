// The DSP on a new camera, as a user sees it: the first start of a run folder finds the
// microcode the factory programmed into the flash, loads it and boots the DSP; the next start on
// the same folder does the same from the flash it kept, without the factory. (Started directly:
// the boot chain's launcher programs the whole flash itself.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/camera_run.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

TEST(DspBootScenario, FirstStartBootsTheMicrocodeTheFactoryProgrammed)
{
    char tmpl[] = "/tmp/dsp_boot_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;

    const camtest::camera_result first = camtest::camera_run_in(dir, {"--direct", "--for", "2"});
    ASSERT_EQ(first.status, 0) << first.stderr_text;
    EXPECT_EQ(first.stderr_text.find("not programmed"), std::string::npos) << first.stderr_text;
    for (const char* line : {"Load main(code) ucode to 0xc7e00000 successful, size = 585688",
                             "Load sub0(me) ucode to 0xc7f00000 successful",
                             "Load default binary ucode to 0xc7eb9c00 successful, size = 262144",
                             "u_code version = 2026/1/15 3.12", "BOOT DONE in ENCODE_MODE"})
        EXPECT_TRUE(has(first.log, line)) << line << "\n" << first.log;
    EXPECT_FALSE(has(first.log, "iav: no DSP microcode"));
    ASSERT_TRUE(fs::exists(fs::path(dir) / "factory.log"));

    // The factory ran once: the second start boots from the flash as it was left.
    fs::remove(fs::path(dir) / "factory.log");
    const camtest::camera_result second = camtest::camera_run_in(dir, {"--direct", "--for", "2"});
    ASSERT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_FALSE(fs::exists(fs::path(dir) / "factory.log"));
    EXPECT_TRUE(has(second.log, "BOOT DONE in ENCODE_MODE")) << second.log;

    // Told to leave the microcode alone, the camera boots without the DSP.
    const camtest::camera_result off = camtest::camera_run_in(dir, {"--for", "2", "--cmdline", "ucode=disable"});
    ASSERT_EQ(off.status, 0) << off.stderr_text;
    EXPECT_FALSE(has(off.log, "BOOT DONE in ENCODE_MODE")) << off.log;
    if (!testing::Test::HasFailure())
        fs::remove_all(dir);
}

} // namespace
