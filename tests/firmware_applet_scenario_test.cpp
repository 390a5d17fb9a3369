// The firmware update as a driver meets it: a card carrying firmware.bin (the camera's own
// firmware packed again by the PC tool as version 7.3) makes the camera ask "Firmware update?";
// the keys choose "Yes", the update runs, and the camera powers off and boots the new version.
// On the way the power is cut and the card pulled at several points of the update: every next
// power-on boots the old firmware or the backup copy the update kept, never a dead camera (a
// pulled card gets the old firmware written back whole); a file cut short is refused before
// anything is erased.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/screen_text.h"
#include "tests/support/temp_dir.h"

using camtest::camera_result;
using camtest::camera_run_in;
using camtest::in_order;

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The question is up by 2 s of a start; the cursor starts on "No": up to "Yes", then the remote's OK.
constexpr const char* ANSWER_YES = "2.5 key press UP\n2.7 key release UP\n3.0 ir 0x001000f0\n";
// Points of the update, tied to the step the update reports (each lasts some tenths of a second
// and grows with the firmware): the whole file being checked, the running firmware being copied
// into bak, the new firmware being written into pri. Each is a script line's start: the action
// follows.
constexpr const char* DURING_CHECK = "2.5 when \"Firmfl: updating\" +0.1";
constexpr const char* DURING_BAK_COPY = "2.5 when \"keeping the main firmware in bak\" +0.3";
constexpr const char* DURING_PRI_WRITE = "2.5 when \"program pri to NAND flash\" +0.3";
// Started from bak the update leaves bak alone, and writes pri at once.
constexpr const char* DURING_PRI_WRITE_FROM_BAK = "2.5 when \"program pri to NAND flash\" +0.2";
constexpr const char* FIRST_START_FOR = "16";
// Panel boxes (960 x 240) of the dialog's title and its first choice.
constexpr const char* QUESTION_TITLE_BOX = "488x22+236+66";
constexpr const char* YES_CHOICE_BOX = "140x22+250+148";

struct firmware_rig : ::testing::Test {
    const test_support::temp_dir dir{"firmware_applet_test"};
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string run_dir() const { return path("run"); }
    static int sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }
    // A card (a 64 MB FAT32 volume) holding `file` as firmware.bin.
    std::string card_with(const std::string& name, const std::string& file) const
    {
        const std::string card = path(name);
        EXPECT_EQ(sh("mkfs.fat -C -F 32 " + card + " 131072"), 0);
        EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + card + " " + file + " ::firmware.bin"), 0);
        return card;
    }
    // One power-on with the card and the scenario; the run folder carries the flash from start to start.
    camera_result start(const std::string& card, const std::string& scenario, const char* seconds) const
    {
        const fs::path p = dir / "scenario.txt";
        std::ofstream(p) << scenario;
        return camera_run_in(run_dir(), {"--for", seconds, "--card", card, "--script", p.string()});
    }
};

// The update applet handing over once it failed: to the recorder, or first to the question the
// card itself raised while the update ran (its clusters are not the size the camera formats
// with, so the Format page asks).
constexpr const char* LEFT_THE_UPDATE = "app = 13, newapp = ";

// The firmware a power-on starts, as the bootloader reports it.
enum class booted { pri, bak, none };
booted firmware_booted(const camera_result& r)
{
    if (!has(r.log, "Branch: HEAD"))
        return booted::none;
    if (has(r.console, "booting the backup copy BAK") && has(r.log, "Booted from bak"))
        return booted::bak;
    return has(r.console, "decompressing PRI to c0100000 ... done") ? booted::pri : booted::none;
}

TEST_F(firmware_rig, yes_updates_and_powers_off_and_no_cut_or_pulled_card_leaves_a_dead_camera)
{
    ASSERT_EQ(camera_run_in(run_dir(), {"--for", FIRST_START_FOR}).status, 0);
    // The new firmware: the camera's own program compressed otherwise, as version 7.3.
    const std::string d = dir.string() + "/";
    ASSERT_EQ(sh(std::string("tail -c +257 ") + CAMERA_PRI_PART + " | gzip -dc | gzip -1n > " + d + "main.gz"), 0);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " image " + d + "new.part " + d + "main.gz --ver 7.3 --date 2026/12/14" +
                 " --addr c0100000 --flag 2"),
              0);
    ASSERT_EQ(sh(std::string(FWPACK_EXE) + " firmware " + d + "fw.bin --pri " + d + "new.part"), 0);
    ASSERT_EQ(sh("head -c 1500000 " + d + "fw.bin > " + d + "short.bin"), 0);
    const std::string card = card_with("card.img", d + "fw.bin");

    // A file cut short: refused before the backups, before any erase; the recorder comes back.
    // The question on the panel, and "Yes" under the cursor once UP moved it.
    camera_result r = start(card_with("short.img", d + "short.bin"),
                            std::string("2.3 snapshot lcd question.png\n2.9 snapshot lcd yes.png\n") + ANSWER_YES, "6");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    const auto read = [&](const char* png, const char* box, const char* colour) {
        return camtest::screen_text(path(png), box, colour, "rus", path(std::string("ocr_") + png));
    };
    const auto ru = [](const char* key) { return camtest::osd_string(OSD_STRINGS_TSV, key, "ru"); };
    const std::string title = read("question.png", QUESTION_TITLE_BOX, camtest::OSD_WHITE_TEXT);
    EXPECT_LE(camtest::edit_distance(title, ru("FIRMWARE_UPDATE")), 1u) << "read \"" << title << "\"";
    const std::string yes = read("yes.png", YES_CHOICE_BOX, camtest::OSD_YELLOW_TEXT);
    EXPECT_LE(camtest::edit_distance(yes, ru("YES")), 1u) << "read \"" << yes << "\"";
    EXPECT_TRUE(in_order(r.log, {"Firmfl: Firmware update?", "Firmfl: updating", "kernel code is not correct!",
                                 "firmware file refused, the flash is not touched", "Firmfl: firmware update failed",
                                 LEFT_THE_UPDATE}))
        << r.log;
    EXPECT_FALSE(has(r.log, "pre-process")) << r.log;
    EXPECT_FALSE(has(r.log, "program pri")) << r.log;

    // The power cut while the file is checked, then while the running firmware is kept in bak:
    // the next power-on starts the old firmware from pri.
    struct cut_case {
        const char* at;
        const char* last_step; // the update's last line before the cut ("" none yet)
    };
    for (const cut_case& c : {cut_case{DURING_CHECK, ""}, cut_case{DURING_BAK_COPY, "keeping the main firmware in bak"}}) {
        r = start(card, std::string(ANSWER_YES) + c.at + " power cut\n", "9");
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        EXPECT_EQ(firmware_booted(r), booted::pri) << c.at << r.console;
        EXPECT_TRUE(has(r.log, "Firmfl: updating")) << c.at << r.log;
        EXPECT_EQ(*c.last_step == 0, !has(r.log, "pre-process")) << c.at << r.log;
        if (*c.last_step) {
            EXPECT_TRUE(has(r.log, c.last_step)) << c.at << r.log;
        }
        EXPECT_FALSE(has(r.log, "program pri")) << c.at << r.log;
    }
    // The power cut while pri is written: this start was the old firmware from pri, the next
    // one is the copy in bak.
    r = start(card, std::string(ANSWER_YES) + DURING_PRI_WRITE + " power cut\n", "9");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(firmware_booted(r), booted::pri) << r.console;
    EXPECT_TRUE(in_order(r.log, {"keeping the main firmware in bak", "program pri to NAND flash ..."})) << r.log;
    EXPECT_FALSE(has(r.log, "program ok")) << r.log;

    // From bak: the card pulled while pri is written again. The camera says so, the update fails
    // without a hang and the recorder takes over; pri gets the copy in bak back, so the flash
    // holds the old firmware whole again and the next start is pri.
    r = start(card, std::string(ANSWER_YES) + DURING_PRI_WRITE_FROM_BAK + " card eject\n", "8");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(firmware_booted(r), booted::bak) << r.console;
    EXPECT_TRUE(in_order(r.log, {"program pri to NAND flash ...", "Illegal operation: Remove card during IO/busy",
                                 "Firmfl: firmware update failed", LEFT_THE_UPDATE}))
        << r.log;
    EXPECT_TRUE(in_order(r.log, {"program pri to NAND flash ...", "writing the main firmware back from bak",
                                 "Firmfl: firmware update failed"}))
        << r.log;

    // The whole update: the camera powers off by itself.
    r = start(card, ANSWER_YES, "20");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(firmware_booted(r), booted::pri) << r.console;
    EXPECT_TRUE(in_order(r.log, {"program pri to NAND flash ...", "program ok", "firmware program post-process success",
                                 "Firmfl: firmware updated, powering off", "======= Power Off (1)=======",
                                 "======= Power Off ======="}))
        << r.log;

    // The next power-on boots the new version from pri.
    r = start(card, "0 type \"\\r\"\n0.2 type \"ptb\\r\"\n0.6 type \"boot\\r\"\n", "4");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(has(r.console, " 7.3 \t(2026/12/14)")) << r.console;
    EXPECT_EQ(firmware_booted(r), booted::pri) << r.console;
    // The card the camera wrote on all along is clean for the PC.
    EXPECT_EQ(sh("fsck.fat -n " + card), 0);
}

} // namespace
