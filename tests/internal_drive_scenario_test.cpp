// Drive A across power cycles, as a user sees it: the camera on a fresh run folder formats its
// internal drive once; what was written before the power was cut is there when the camera is
// started again on the same run folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/camera_run.h"

namespace {

namespace fs = std::filesystem;

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class InternalDriveScenario : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/internal_drive_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    // One start of the camera on the kept run folder with a script of lines.
    camtest::camera_result start(const std::string& until, const std::string& script)
    {
        const std::string path = dir + "/script" + std::to_string(++runs) + ".txt";
        std::ofstream(path) << script;
        return camtest::camera_run_in(dir + "/run", {"--for", until, "--script", path}, 240);
    }
    std::string dir;
    int runs = 0;
};

TEST_F(InternalDriveScenario, sectors_written_before_a_power_cut_are_there_after_it)
{
    // The shell writes sectors of drive A's partition, far behind its file system's tables;
    // the power goes while the camera runs.
    auto r = start("60", "40 type \"nftl ws inc 700000 48 stg\\n\"\n"
                         "45 power cut\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    EXPECT_EQ(count(r.log, "A drive is not formatted: format a"), 1) << r.log;
    EXPECT_NE(r.log.find("stk: drive A: mounted (media type 11)"), std::string::npos) << r.log;
    EXPECT_NE(r.console.find("write sector 700000 with 48 sectors... \r\nsuccess"), std::string::npos) << r.console;
    EXPECT_TRUE(fs::exists(dir + "/run/nand.img"));

    r = start("30", "20 type \"nftl rs inc 700000 48 stg\\n\"\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    EXPECT_EQ(count(r.log, "A drive is not formatted"), 0) << r.log;
    EXPECT_NE(r.log.find("stk: drive A: mounted (media type 11)"), std::string::npos) << r.log;
    EXPECT_NE(r.console.find("read sector 700000 with 48 sectors... \r\nsuccess"), std::string::npos) << r.console;
}

TEST_F(InternalDriveScenario, a_file_written_is_there_after_a_restart)
{
#if !DASHCAM_SHELL_FILES
    GTEST_SKIP() << "the shell's file commands are not part of this build";
#else
    auto r = start("60", "40 type \"echo hi > a:\\\\x.txt\\n\"\n"
                         "50 power off\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    r = start("30", "20 type \"cat a:\\\\x.txt\\n\"\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    EXPECT_NE(r.console.find("cat a:\\x.txt\r\nhi\r\n"), std::string::npos) << r.console;
#endif
}

} // namespace
