// The card as a user sees it: `dashcam --card sd.img` brings a PC-made card up as drive D:, and
// the card is still clean for the PC tools afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/camera_run.h"

namespace {

// Runs a command through the shell and returns what it printed, stderr included. A pipe that can't
// be opened or a non-zero exit status puts "\nEXIT" at the end of the text, so one search of the
// result tells callers whether the command failed while the output stays at hand for the message.
std::string sh(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return "\nEXIT";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        out += "\nEXIT";
    return out;
}

TEST(FsCardScenario, card_made_on_a_pc_is_drive_d)
{
    const std::string img = testing::TempDir() + "fs_card_scenario_" + std::to_string(getpid()) + ".img";
    // mkfs.fat -C creates the image itself and refuses a file that already exists, so a leftover
    // has to go first. The size is in 1 KiB blocks: 262144 of them make 256 MiB.
    std::filesystem::remove(img);
    ASSERT_EQ(sh("mkfs.fat -C -F 32 -n CAMCARD " + img + " 262144").find("\nEXIT"), std::string::npos);
    ASSERT_EQ(sh("echo hello > " + img + ".txt && MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + img +
                 ".txt ::readme.txt").find("\nEXIT"), std::string::npos);
    const camtest::camera_result r = camtest::camera_run({"--for", "8", "--card", img});
    ASSERT_EQ(r.status, 0) << r.stderr_text << r.log;
    EXPECT_NE(r.log.find("stk: drive D: mounted (media type 11)"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("pf_attach failed"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("pf_init_prfile2 failed"), std::string::npos) << r.log;
    // With -n fsck.fat only reads the card, and errors it finds give a non-zero exit, hence the
    // EXIT mark.
    const std::string fsck = sh("fsck.fat -n " + img);
    EXPECT_EQ(fsck.find("\nEXIT"), std::string::npos) << fsck;
    EXPECT_NE(sh("MTOOLS_SKIP_CHECK=1 mtype -i " + img + " ::readme.txt").find("hello"), std::string::npos);
    std::filesystem::remove(img);
    std::filesystem::remove(img + ".txt");
}

} // namespace
