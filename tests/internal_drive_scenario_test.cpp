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
#include "tests/support/temp_dir.h"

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
    // One start of the camera on the kept run folder with a script of lines.
    camtest::camera_result start(const std::string& until, const std::string& script)
    {
        const std::string path = dir + "/script" + std::to_string(++runs) + ".txt";
        std::ofstream(path) << script;
        return camtest::camera_run_in(dir + "/run", {"--for", until, "--script", path, "--scene", camtest::STILL_SCENE});
    }
    const test_support::temp_dir tmp{"internal_drive", test_support::temp_dir::keep::on_failure};
    const std::string dir = tmp.string();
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

TEST_F(InternalDriveScenario, developer_commands_on_the_flash)
{
    struct Case {
        const char* command;
        const char* expected;
    };
    const Case cases[] = {
        {"nftl status all", "name: \t\t\tnftl_stg\r\nstart_ichunk_block: \t369\r\n"},
        // The calibration partition holds the calibration store and the raw one the
        // application's preferences, both from the first start on.
        {"nftl status all", "name: \t\t\tnftl_cal\r\nstart_ichunk_block: \t0\r\n"},
        {"nftl status all", "name: \t\t\tnftl_raw\r\nstart_ichunk_block: \t0\r\n"},
        {"nftl verify inc 700000 32 stg", "16/32 (50%)\t\t\r32/32 (100%)\t\t\r"},
        {"nftl verify inc 700000 32 stg", "success"},
        {"nftl l2p stg 3000", "no physical address"},
        {"nftl rs inc 700000 1 stg", "read sector 700000 with 1 sectors... \r\nsuccess"},
        {"nftl bogus", "valid test targets for flash are:\r\n\trs\r\n\tws\r\n\tverify"},
        {"nftl erase x stg", "Usage: erase [e|rb|vrfy] [prf|cal|raw|stg|stg2]"},
        {"t flash_op ws m inc 480 0 4", "read block 480 sector 0 with 4 sectors... \r\nsuccess"},
        {"t flash_op rs m inc 480 0 4", "read block 480 sector 0 with 4 sectors... \r\nsuccess"},
        {"t flash_op rs m dec 480 0 1", "sector 0 byte 0 is 0x0 but should be 0xff\r\nfailed!"},
        {"t flash_op sbb", "----- Initial bad blocks -----\r\n"},
        {"t flash_op rs m inc 480 250 10", "invalid argument!"},
        {"volcfg get a", "FAT cache size : "},
    };
    std::string script;
    double at = 20;
    for (const Case& c : cases) {
        script += std::to_string(at) + " type \"" + c.command + "\\n\"\n";
        at += 2;
    }
    const auto r = start(std::to_string(at + 2), script);
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    for (const Case& c : cases)
        EXPECT_NE(r.console.find(c.expected), std::string::npos) << c.command << "\n" << r.console;
}

TEST_F(InternalDriveScenario, a_file_written_is_there_after_a_restart)
{
    auto r = start("60", "40 type \"echo hi > a:\\\\x.txt\\n\"\n"
                         "50 power off\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    r = start("30", "20 type \"cat a:\\\\x.txt\\n\"\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    EXPECT_NE(r.console.find("cat a:\\x.txt\r\nhi\r\n"), std::string::npos) << r.console;
}

} // namespace
