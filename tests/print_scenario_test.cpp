// Printing as a user does it: a still camera set to print from playback (its USB mode and system
// mode set at the console, kept in its preferences) is started on battery with a PictBridge
// printer on its cable. It skips the USB selection, opens the print viewer from its player, reads
// its card itself although the still-image class runs, and offers the printer the card's photo;
// the menu's copies page (OK's icon before "Set", MENU's before "Exit") sets 2, its date and
// file-name rows are set on, and "Print" sends it.
// The printer's file is the card's file byte for byte, its job list says two copies, the day the
// photo was taken and its name, and the camera is back in the viewer when the printer
// says it is idle again. A second job on a printer out of paper stops paused with the paper
// error, nothing printed, its text on the page's rows with "Print" and "Cancel" under them; with
// paper again the printer waits paused
// until OK on the page continues the job, which prints the photo and takes the camera back to
// the viewer. The next tab's "Print index" puts both photos of the folder on one index sheet and
// "Print all" prints each of them, the page following the printer's page count. Then the
// viewer's previous photo is chosen and, with a slow printer, MENU half way through its page
// cancels the job (the printer ends it, the camera is in its menu), and a cable pulled half way
// through the next ends that one (the camera leaves print mode for the thumbnail browser of the
// playback it came from); both jobs took the chosen photo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_icon.h"
#include "tests/support/screen_text.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The flash's boot line with the still camera's type and DCF naming in place of the car
// recorder's (photos in DCIM\100MEDIA named TAVOnnnn).
std::string still_camera_cmdline()
{
    std::string line = fwfmt::PTB_DEFAULT_CMDLINE;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"cardv_type", "dsc_type"},
                                   {"dcf_type_cardv", "dcf_type2"}})
        line.replace(line.find(from), from.size(), to);
    return line;
}

// The preferences the console sets once the shell is up: system mode 3 (playback) and USB mode 1
// (printing), then saved.
constexpr const char* SET_UP = "15 type \"t app nvd wr pref 0x05 3\\r\"\n"
                               "15.3 type \"t app nvd wr pref 0x4e 1\\r\"\n"
                               "15.6 type \"t app nvd save pref 0\\r\"\n";
constexpr const char* SET_UP_FOR = "16.5";

// Keys of the remote: down, up, OK, next (the menu's next tab, the numeric page's +1), previous
// (the viewer's previous photo).
std::string ir(double t, const char* code) { return std::to_string(t) + " ir " + code + "\n"; }
constexpr const char* IR_DOWN = "0x001000b0";
constexpr const char* IR_UP = "0x00100068";
constexpr const char* IR_OK = "0x001000f0";
constexpr const char* IR_NEXT = "0x00100040";
constexpr const char* IR_PREV = "0x00100080";
// The print page's status lines on its light rows: the rows' blue text and its blue-green edge.
constexpr const char* PAGE_ROW_TEXT = "r<0.1&&b>0.5";
// The two key icons on the bar under the rows, each a 32 x 32 bitmap on the OSD, 32 x 16 on the
// panel: the first choice's ("Set", "Print") and the second's ("Exit", "Cancel").
constexpr const char* SET_ICON_BOX = "32x16+180+219";
constexpr const char* EXIT_ICON_BOX = "32x16+500+219";

// On battery with the printer on the cable from the start; MENU opens the print settings over the
// viewer, the fourth row (Copies) goes to 2, two rows up "Print date" goes to its third entry
// (On), the next tab's fourth row is "Print".
std::string print_two_copies(const std::string& viewer_shot, const std::string& numeric_shot, const std::string& shot,
                             const std::string& undated_shot, const std::string& back_shot, const std::string& caps)
{
    std::string s = "0 dc unplug\n0 usb plug printer " + caps + "\n3.4 snapshot lcd " + viewer_shot +
                    "\n3.5 key press MENU\n3.7 key release MENU\n";
    double t = 5;
    for (int i = 0; i < 3; ++i, t += 0.6)
        s += ir(t, IR_DOWN);
    s += ir(7, IR_OK) + "8 snapshot lcd " + numeric_shot + "\n" + ir(8.5, IR_NEXT) + ir(9.5, IR_OK);
    s += ir(10.1, IR_UP) + ir(10.7, IR_UP) + ir(11.3, IR_OK) + ir(11.9, IR_DOWN) + ir(12.5, IR_DOWN) + ir(13.1, IR_OK);
    // The row under it, "Print filename", goes to its third entry (On) as well.
    s += ir(13.7, IR_DOWN) + ir(14.3, IR_OK) + ir(14.9, IR_DOWN) + ir(15.5, IR_DOWN) + ir(16.1, IR_OK);
    // Every later step comes D seconds after where it came before the date and the file name were set.
    constexpr double D = 6.5;
    const auto at = [](double time) { return time + D; };
    s += ir(at(10.5), IR_NEXT);
    t = at(12);
    for (int i = 0; i < 3; ++i, t += 0.6)
        s += ir(t, IR_DOWN);
    s += ir(at(14), IR_OK);
    const auto line = [&](double time, const std::string& what) { return std::to_string(at(time)) + " " + what + "\n"; };
    const auto menu = [&](double time) {
        return line(time, "key press MENU") + line(time + 0.2, "key release MENU");
    };
    // Back in the viewer, the printer runs out of paper; the menu opens on the copies tab, the
    // next tab's "Print" sends the photo again and the page shows the paper error. With paper
    // again the printer waits, paused, until OK on the page continues the job.
    s += line(16, "printer paper-out") + menu(17) + ir(at(18), IR_NEXT) + ir(at(19), IR_OK) +
         line(20.5, "snapshot lcd " + shot) + line(21, "printer ok") + ir(at(21.6), IR_OK);
    // Then the row under "Print" is "Print index", the one under that "Print all".
    s += menu(25) + ir(at(26), IR_NEXT) + ir(at(26.6), IR_DOWN) + ir(at(27.2), IR_OK);
    s += menu(31) + ir(at(32), IR_NEXT) + ir(at(32.6), IR_DOWN) + ir(at(33.2), IR_OK);
    // A slow printer (5 s a page): the viewer's previous photo (the undated bars) chosen, a job of
    // it the user cancels half way with MENU, then one whose cable is pulled half way.
    // The print tab remembers "Print all": two rows up to "Print".
    s += line(36, "printer slow 5") + ir(at(36.3), IR_PREV) + line(36.9, "snapshot lcd " + undated_shot) + menu(37) +
         ir(at(38), IR_NEXT) + ir(at(38.6), IR_UP) + ir(at(39.2), IR_UP) + ir(at(39.8), IR_OK) + menu(41.8);
    s += menu(44) + ir(at(45), IR_NEXT) + ir(at(46), IR_OK) + line(48, "usb unplug") + line(50, "snapshot lcd " + back_shot);
    return s;
}
constexpr const char* PRINT_FOR = "57.5";

} // namespace

TEST(print_scenario, a_photo_on_the_card_is_printed_twice_by_the_printer_on_the_cable)
{
    const test_support::temp_dir dir("print_scenario", test_support::temp_dir::keep::on_failure);
    const std::string run_dir = (dir / "run").string();
    const std::string cmdline = still_camera_cmdline();
    const auto script = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };

    camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--cmdline", cmdline, "--for", SET_UP_FOR, "--scene", camtest::STILL_SCENE, "--script",
                  script("set_up.txt", SET_UP)});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    ASSERT_NE(r.console.find("t app nvd save pref 0"), std::string::npos) << r.console;

    // Photos as a PC puts them on the card; the newer, 4:2:0 as cameras write them (the photo pipe
    // shows no 4:4:4 picture), is the one the viewer shows.
    const std::string card = test_support::card_mtools_image(run_dir + "/sd.img");
    const std::string photo = (dir / "photo.jpg").string(), bars = (dir / "bars.jpg").string();
    ASSERT_TRUE(camtest::run("ffmpeg -v error -y -f lavfi -i testsrc=s=320x240 -frames:v 1 -pix_fmt yuvj420p -q:v 3 " +
                             camtest::quoted(photo) + " && exiftool -q -overwrite_original '-ModifyDate=2026:12:17 10:20:30' " +
                             camtest::quoted(photo) + " && ffmpeg -v error -y -f lavfi -i smptebars=s=320x240 -frames:v 1 " +
                             camtest::quoted(bars))
                    .ok);
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + camtest::quoted(card) +
                             " ::DCIM ::DCIM/100MEDIA 2>/dev/null; MTOOLS_SKIP_CHECK=1 mcopy -o -i " +
                             camtest::quoted(card) + " " + camtest::quoted(photo) +
                             " ::DCIM/100MEDIA/TAVO0002.JPG && MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(card) +
                             " " + camtest::quoted(bars) + " ::DCIM/100MEDIA/TAVO0001.JPG")
                    .ok);

    const std::string shot = (dir / "paper.png").string(), viewer_shot = (dir / "viewer.png").string(),
                      numeric_shot = (dir / "numeric.png").string(),
                      undated_shot = (dir / "undated.png").string(), back_shot = (dir / "back.png").string();
    // A printer that prints index sheets and file names.
    const std::string caps = script("caps.xml", "<caps><layouts>57000000 57010000 57FE0000</layouts>"
                                                "<fileNamePrints>55000000 55010000 55020000</fileNamePrints></caps>");
    r = camtest::camera_run_in(run_dir, {"--cmdline", cmdline, "--for", PRINT_FOR, "--scene", camtest::STILL_SCENE,
                                         "--script", script("print.txt", print_two_copies(viewer_shot, numeric_shot, shot, undated_shot, back_shot, caps))});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    // No USB selection: the player, then the print viewer; the card mounted before the print
    // pages open (in the player or in the viewer, before or after the printer says who it is, as
    // the start's timing has it); the copies page, then the print page.
    EXPECT_EQ(r.log.find("usb_sel_start()"), std::string::npos);
    std::ofstream(dir / "core.log") << r.log; // kept with the folder when the test fails
    EXPECT_TRUE(camtest::in_order(r.log, {"Card inserted: D", "newapp = 41"}));
    EXPECT_TRUE(camtest::in_order(r.log, {"newapp = 40", "PICTB_PRE: photo shown", "newapp = 41"}));
    EXPECT_NE(r.log.find("PICTB_PRE: photo shown, 320x240"), std::string::npos);
    // The date the photo was taken goes with the job once "Print date" is on.
    EXPECT_TRUE(camtest::in_order(r.log, {"newapp = 42", "print date 2026/12/17", "[PB] GetObject: TAVO0002.JPG"}));
    EXPECT_TRUE(camtest::in_order(
        r.log, {"newapp = 40", "Initialize USB PictBridge Class", "[PB] Printer: ", "newapp = 41",
                "newapp = 42", "[PB] GetObject: TAVO0002.JPG", "Printing status:  (1/1) 1",
                "[PB] Status: Idle", "currapp = 42, newapp = 40", "newapp = 42", "[PB] Status: Paused", "[PB] Error: Warning Paper (Empty)",
                "Printer status: 2", "[PB] Status: Printing", "[PB] GetObject: TAVO0002.JPG", "[PB] Status: Idle",
                "currapp = 42, newapp = 40"}));

    const fs::path printed = fs::path(run_dir) / "printer" / "job-0001-1.jpg";
    ASSERT_TRUE(fs::exists(printed));
    EXPECT_TRUE(camtest::run("cmp " + camtest::quoted(printed.string()) + " " + camtest::quoted(photo)).ok);
    std::ifstream jobs(fs::path(run_dir) / "printer" / "jobs.txt");
    std::string first, second;
    std::getline(jobs, first);
    EXPECT_EQ(first, "job 1: 1 of 1 pictures, 2 copies, date 2026/12/17, file TAVO0002.JPG");
    EXPECT_TRUE(camtest::in_order(r.log, {"newapp = 42", "print date 2026/12/17", "print file: TAVO0002.JPG\n",
                                          "[PB] GetObject: TAVO0002.JPG"}));
    // The viewer shows the day the photo was taken under it, and no day under a photo without one.
    EXPECT_LE(camtest::edit_distance(camtest::screen_text(viewer_shot, "170x28+130+206", camtest::OSD_WHITE_TEXT, "eng",
                                                          (dir / "ocr.png").string()),
                                     "17/12/2026"),
              1u);
    // (The bars' white block lies under the date's right half: the box reads its left half, where
    // a date left over reads as "17/12/2".)
    const std::string undated = camtest::screen_text(undated_shot, "100x28+135+206", camtest::OSD_WHITE_TEXT, "eng",
                                                     (dir / "ocr.png").string());
    EXPECT_EQ(undated.find('/'), std::string::npos) << undated;
    // Out of paper: the page says so, in the words the printer's error reason and minor reason pick,
    // on its light rows in their text colour, under the chosen item's title; "Print" (go on) and
    // "Cancel" are on the bar under the rows.
    const auto read = [&](const std::string& png, const std::string& box, const char* colour) {
        return camtest::screen_text(png, box, colour, "eng", (dir / "ocr.png").string());
    };
    EXPECT_LE(camtest::edit_distance(read(shot, "360x30+300+65", PAGE_ROW_TEXT), "Error:Paper empty"), 2u);
    EXPECT_LE(camtest::edit_distance(read(shot, "300x30+330+95", PAGE_ROW_TEXT), "Select action"), 2u);
    EXPECT_LE(camtest::edit_distance(read(shot, "200x26+210+2", camtest::OSD_WHITE_TEXT), "PictBridge"), 1u);
    EXPECT_LE(camtest::edit_distance(read(shot, "110x24+214+213", camtest::OSD_WHITE_TEXT), "Print"), 1u);
    EXPECT_LE(camtest::edit_distance(read(shot, "130x24+534+213", camtest::OSD_WHITE_TEXT), "Cancel"), 1u);
    // Before the bars' choices the keys' icons: OK's before "Set" and "Print", MENU's before "Exit"
    // and "Cancel".
    constexpr const char* BAR_ICONS[] = {"ok.png", "cancel.png", "print.png"};
    const auto icon = [&](const std::string& png, const char* box) {
        return camtest::screen_icon(png, box, OSD_BITMAPS_DIR, BAR_ICONS, dir);
    };
    EXPECT_EQ(icon(numeric_shot, SET_ICON_BOX), "ok.png");
    EXPECT_EQ(icon(numeric_shot, EXIT_ICON_BOX), "cancel.png");
    EXPECT_EQ(icon(shot, SET_ICON_BOX), "print.png");
    EXPECT_EQ(icon(shot, EXIT_ICON_BOX), "cancel.png");
    // The job paused without paper printed once continued, the card's photo again; the next jobs
    // are the index sheet of both photos of the folder, then each of them, the page counting the
    // printer's pages.
    std::getline(jobs, second);
    EXPECT_EQ(second, "job 2: 1 of 1 pictures, 2 copies, date 2026/12/17, file TAVO0002.JPG");
    EXPECT_TRUE(camtest::run("cmp " + camtest::quoted((fs::path(run_dir) / "printer" / "job-0002-1.jpg").string()) +
                             " " + camtest::quoted(photo))
                    .ok);
    std::string third, fourth, fifth, sixth, rest;
    std::getline(jobs, third);
    EXPECT_EQ(third, "job 3: 2 of 2 pictures, 1 copies, layout 57FE0000");
    std::getline(jobs, fourth);
    EXPECT_EQ(fourth, "job 4: 2 of 2 pictures, 1 copies");
    // The cancelled job and the one cut by the cable printed nothing; each took the photo chosen
    // in the viewer, which has no date to print.
    std::getline(jobs, fifth);
    EXPECT_EQ(fifth, "job 5: 0 of 1 pictures, 2 copies, file TAVO0001.JPG, aborted");
    std::getline(jobs, sixth);
    EXPECT_EQ(sixth, "job 6: 0 of 1 pictures, 2 copies, file TAVO0001.JPG, cable pulled");
    EXPECT_TRUE(camtest::in_order(r.log, {"Start playing D:\\DCIM\\100MEDIA\\TAVO0001.JPG", "PICTB_PRE: photo shown",
                                          "currapp = 40, newapp = 3", "[PB] GetObject: TAVO0001.JPG"}));
    for (const char* job : {"job-0005-1.jpg", "job-0006-1.jpg"})
        EXPECT_TRUE(camtest::run("cmp " + camtest::quoted((fs::path(run_dir) / "printer" / job).string()) + " " +
                                 camtest::quoted(bars))
                        .ok)
            << job;
    EXPECT_FALSE(std::getline(jobs, rest)) << rest;
    // The cancel leaves the camera in its menu; the pulled cable ends print mode in the viewer,
    // which hands the camera back to the playback it was in: its thumbnail browser (applet 33
    // under this boot line's advanced thumbnails).
    EXPECT_TRUE(camtest::in_order(
        r.log, {"Printing status:  (2/2) 2", "currapp = 40, newapp = 3", "currapp = 3, newapp = 42",
                "[PB] Status: Printing", "currapp = 42, newapp = 3", "[PB] Status: Idle", "currapp = 3, newapp = 42",
                "[PB] Status: Printing", "usb cable is removed", "currapp = 42, newapp = 40",
                "currapp = 40, newapp = 33", "Finalize USB PictBridge Class"}));
    // The browser's first question, on the screen: which storage to browse ("Nand" beside the card).
    EXPECT_LE(camtest::edit_distance(read(back_shot, "100x24+600+143", camtest::OSD_WHITE_TEXT), "Nand"), 1u);
    EXPECT_TRUE(camtest::in_order(r.log, {"Printer status: 2", "print file: D:\\DCIM\\100MEDIA\n", "Printing status:  (1/2) 1",
                                          "Printing status:  (2/2) 2", "currapp = 42, newapp = 40",
                                          "print file: D:\\DCIM\\100MEDIA\n", "Printing status:  (2/2) 2",
                                          "currapp = 42, newapp = 40"}));
    // Each photo of the folder, in the folder's order.
    const std::string all1 = camtest::quoted((fs::path(run_dir) / "printer" / "job-0004-1.jpg").string()),
                      all2 = camtest::quoted((fs::path(run_dir) / "printer" / "job-0004-2.jpg").string());
    EXPECT_TRUE(camtest::run("(cmp " + all1 + " " + camtest::quoted(photo) + " && cmp " + all2 + " " + camtest::quoted(bars) +
                             ") || (cmp " + all1 + " " + camtest::quoted(bars) + " && cmp " + all2 + " " +
                             camtest::quoted(photo) + ")")
                    .ok);
}
