// Copying a recording to the internal drive from the playback menu, as a user does it: a clip
// recorded, the play key, the menu's File copy item, "copy to nand"; then, on the next start, the
// shell's md5 of the copy on drive A equals the card's clip as mtools reads it, under the clip's
// own name in A's first folder, and the card is still clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The recorder starts by itself about 17 s after power-on; the record key stops it at 22 (one
// clip). Play at 24, pause at 26, the menu at 27 (its first page in a player is the playback
// page: Movie Play Option, Delete media file(s), File copy), down twice to File copy, OK at 28.8,
// down to "copy to nand" at 29.4, OK at 30.
constexpr const char* COPY_SCRIPT = "22 ir 0x00100028\n"
                                    "24 ir 0x00100040\n"
                                    "26 ir 0x00100068\n"
                                    "27 ir 0x00100058\n"
                                    "27.6 ir 0x001000b0\n"
                                    "28.2 ir 0x001000b0\n"
                                    "28.8 ir 0x001000f0\n"
                                    "29.4 ir 0x001000b0\n"
                                    "30 ir 0x001000f0\n";
constexpr const char* COPY_RUN_FOR = "36";
constexpr const char* CHECK_RUN_FOR = "10";
// The start after the cut: the shell's three lines from 6 s on.
constexpr const char* AFTER_CUT_RUN_FOR = "8";

TEST(file_copy_scenario, a_clip_copied_to_the_internal_drive_from_the_playback_menu)
{
    const test_support::temp_dir tmp{"file_copy", test_support::temp_dir::keep::on_failure};
    const fs::path dir = tmp.string();
    const std::string run_dir = (dir / "run").string();
    std::ofstream(dir / "copy.txt") << COPY_SCRIPT;
    const camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--for", COPY_RUN_FOR, "--scene", camtest::STILL_SCENE, "--script", (dir / "copy.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::ofstream(dir / "camera.log") << r.log;
    EXPECT_TRUE(camtest::in_order(r.log, {"switch_to(): curapp = 15, newapp = 22", "File copy2nand action",
                                          "________copy sucess~"}));
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "clips").string());
    ASSERT_EQ(clips.size(), 1u);
    const std::string name = fs::path(clips[0]).filename().string();
    EXPECT_EQ(camtest::check_card(run_dir + "/sd.img"), "");

    // The next start: the copy on drive A, byte for byte.
    std::ofstream(dir / "check.txt") << "6 type \"md5 a:\\\\DCIM\\\\100MEDIA\\\\" + name + "\\r\"\n";
    const camtest::camera_result c = camtest::camera_run_in(
        run_dir, {"--for", CHECK_RUN_FOR, "--scene", camtest::STILL_SCENE, "--script", (dir / "check.txt").string()});
    ASSERT_EQ(c.status, 0) << c.stderr_text;
    const std::string want = camtest::shell_output("md5sum " + clips[0]).substr(0, 32);
    ASSERT_EQ(want.size(), 32u);
    EXPECT_NE(c.console.find(want + "\ta:\\DCIM\\100MEDIA\\" + name), std::string::npos) << c.console;
}

// The drive's free clusters as the shell's "vol a" printed them last in a console, or -1.
long empty_clusters(const std::string& console)
{
    const std::string key = "empty clusters: ";
    const size_t at = console.rfind(key);
    return at == std::string::npos ? -1 : std::stol(console.substr(at + key.size()));
}

// The power cut while the clip is being copied to drive A: the card's clip is untouched (it plays,
// the card is clean), and the next start finds no copy under the clip's name and takes the cut
// copy's working file away with its clusters, so drive A has as many free clusters as before the
// copy (less the folder the copy made). The shell's "vol a" counts them before and after.
TEST(file_copy_scenario, a_power_cut_during_a_copy_leaves_the_card_clip_and_takes_the_part_copied_away)
{
    const test_support::temp_dir tmp{"file_copy_cut", test_support::temp_dir::keep::on_failure};
    const fs::path dir = tmp.string();
    const std::string run_dir = (dir / "run").string();
    // A's free clusters at 20, before the copy; the cut 0.3 s into the copy (it takes about 0.5).
    std::ofstream(dir / "cut.txt") << COPY_SCRIPT << "20 type \"vol a\\r\"\n"
                                   << "29 when \"_______ A:\\\\DCIM\" +0.3 power cut\n";
    const camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--for", COPY_RUN_FOR, "--scene", camtest::STILL_SCENE, "--script", (dir / "cut.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::ofstream(dir / "camera.log") << r.log;
    ASSERT_TRUE(camtest::in_order(r.log, {"File copy2nand action", "_______ A:\\DCIM\\100MEDIA\\"}));
    ASSERT_EQ(r.log.find("________copy sucess~"), std::string::npos) << "the cut came after the copy";
    const long before = empty_clusters(r.console);
    ASSERT_GT(before, 0) << r.console;

    // The source: the card clean, its clip whole.
    EXPECT_EQ(camtest::check_card(run_dir + "/sd.img"), "");
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "clips").string());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(camtest::check_clip(clips[0]).problems, std::vector<std::string>{});
    const std::string name = fs::path(clips[0]).filename().string();

    std::ofstream(dir / "after.txt") << "6 type \"ls a:\\\\\\r\"\n"
                                     << "6.3 type \"ls a:\\\\DCIM\\\\100MEDIA\\r\"\n"
                                     << "6.6 type \"vol a\\r\"\n";
    const camtest::camera_result c = camtest::camera_run_in(
        run_dir, {"--for", AFTER_CUT_RUN_FOR, "--scene", camtest::STILL_SCENE, "--script", (dir / "after.txt").string()});
    ASSERT_EQ(c.status, 0) << c.stderr_text;
    std::ofstream(dir / "after.log") << c.log;
    EXPECT_NE(c.log.find("File copy: the copy cut short on A: taken away"), std::string::npos);
    EXPECT_EQ(c.console.find(name), std::string::npos) << "a partial copy under the clip's name\n" << c.console;
    EXPECT_EQ(c.console.find("COPYING.TMP"), std::string::npos) << c.console;
    const bool folder = c.console.find("[..]") != std::string::npos; // 100MEDIA listed
    EXPECT_EQ(empty_clusters(c.console), before - (folder ? 1 : 0)) << c.console;
}

} // namespace
