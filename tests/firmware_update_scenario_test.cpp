// The whole camera updated from a card: a firmware file packed by the PC tool is copied onto the
// card with mtools, the shell's firmfl programs it, and after a restart the camera reports the new
// version and gives the same image back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/camera_run.h"

namespace {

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

bool ok(const std::string& out) { return out.find("\nEXIT") == std::string::npos; }

struct scenario {
    std::filesystem::path dir;
    std::string img, run;
    scenario()
    {
        dir = std::filesystem::temp_directory_path() / ("fw_update_scenario_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        img = (dir / "card.img").string();
        run = (dir / "run").string();
    }
    ~scenario() { std::filesystem::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
    std::string mtools(const std::string& tool, const std::string& args) const
    {
        return sh("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + img + " " + args);
    }
    // One start of the camera on the same run folder, with `input` typed on its console.
    std::string camera(const std::string& input, int seconds) const
    {
        const std::string in = path("in.txt");
        FILE* f = std::fopen(in.c_str(), "wb");
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        return sh(std::string("timeout 120 ") + DASHCAM_EXE + " --direct --fast --dsp-threads 1 --resources plain --scene " + std::string(camtest::STILL_SCENE) + " --for " + std::to_string(seconds) + " --card " +
                  img + " --run-dir " + run + " < " + in);
    }
};

TEST(firmware_update_scenario, firmfl_from_the_card_then_restart_reports_the_new_version)
{
    scenario s;
    const std::string fwpack = FWPACK_EXE;
    ASSERT_TRUE(ok(sh("head -c 300000 /dev/urandom > " + s.path("main.elf"))));
    ASSERT_TRUE(ok(sh(fwpack + " image " + s.path("pri.part") + " " + s.path("main.elf") +
                      " --ver 7.3 --date 2026/12/13 --addr c0100000")));
    ASSERT_TRUE(ok(sh(fwpack + " firmware " + s.path("fw.bin") + " --pri " + s.path("pri.part"))));
    ASSERT_TRUE(ok(sh("mkfs.fat -C -F 32 " + s.img + " 131072")));
    ASSERT_TRUE(ok(s.mtools("mcopy", s.path("fw.bin") + " ::fw.bin")));

    // The first start of a run folder formats the internal drives; the update runs on the next.
    s.camera("", 20);
    const std::string update = s.camera("sleep 5\ncd d:\\\nfirmfl prog fw.bin\nsleep 2\n", 40);
    EXPECT_NE(update.find("ver_num:\t7.3"), std::string::npos) << update;
    EXPECT_NE(update.find("program ok"), std::string::npos) << update;
    EXPECT_NE(update.find("firmware program post-process success"), std::string::npos) << update;
    // The backups of the stores are gone after a clean update.
    EXPECT_FALSE(ok(s.mtools("mdir", "::nvd_0.bin")));

    // After a restart the flash still holds it: the partition's entry is reported, and the image
    // written back from the flash is the one that was packed.
    const std::string after = s.camera("sleep 5\ncd d:\\\nfirmfl gen 1 pri out.bin\nsleep 2\n", 30);
    EXPECT_NE(after.find("--- pri ---"), std::string::npos) << after;
    EXPECT_NE(after.find("ver_num:\t7.3"), std::string::npos) << after;
    EXPECT_NE(after.find("ver_date:\t2026/12/13"), std::string::npos) << after;
    ASSERT_TRUE(ok(s.mtools("mcopy", "-o ::out.bin " + s.path("out.bin"))));
    const std::string show = sh(fwpack + " show " + s.path("out.bin"));
    EXPECT_NE(show.find("pri 0x800-"), std::string::npos) << show;
    EXPECT_NE(show.find("program ok"), std::string::npos) << show;
    EXPECT_TRUE(ok(sh("dd if=" + s.path("out.bin") + " bs=2048 skip=1 status=none | head -c $(stat -c%s " +
                      s.path("pri.part") + ") | cmp - " + s.path("pri.part"))));
    // The card the camera wrote is clean for the PC, its FSInfo free-cluster count included.
    const std::string fsck = sh("fsck.fat -n " + s.img);
    EXPECT_EQ(fsck.find("\nEXIT"), std::string::npos) << fsck;
    EXPECT_EQ(fsck.find("wrong"), std::string::npos) << fsck;
    EXPECT_EQ(fsck.find("rphan"), std::string::npos) << fsck;
}

} // namespace
