// The USB cable on a whole car camera, as a driver and a PC meet it. The camera boots the chain
// from its flash (a chip reset starts it again, the cable still in), records 640 x 480 of the
// still chart (set once through the shell's preference words and kept in its flash) and runs on
// its battery unless a row keeps the DC cable in.
//
// The cable rules, one camera run a row: a PC's cable while DC is in and the camera records is
// ignored and the clip goes on whole; on battery the cable restarts the idle camera into the USB
// selection page, whose choice the record key confirms; a charger (no PC in 15 ticks) sends the
// camera back to its preview with its card, and 200 ticks later the class is stopped; a PC that
// configures the camera late brings it back to mass storage; the USB mode preference takes a
// camera that was recording when the cable came to the still-image class or to printing.
//
// Mass storage: the world's PC lists the drives, reads the card (fsck.fat and mdir over what it
// read) and writes a photo into the clips' folder; the pulled cable switches the camera off (the
// cable was its power) and the next start numbers its clip after that photo. A PC cut off by a
// power cut in the middle of writing a photo leaves at most that photo in doubt: the next start
// boots, records, and fsck.fat finds nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/file_bytes.h"
#include "tests/support/shared_folder.h"

namespace {

namespace fs = std::filesystem;

// The remote's record key; the shell's words for the USB mode (0 mass storage, 1 printing, 2 the
// still-image class) and the system mode (3 playback: a camera that prints).
constexpr const char* IR_RECORD = "0x00100028";
std::string rec(double t) { return std::to_string(t) + " ir " + IR_RECORD + "\n"; }
std::string pref(double t, const char* index, int value)
{
    return std::to_string(t) + " type \"t app nvd wr pref " + index + " " + std::to_string(value) + "\\n\"\n";
}
// The clock the runs set (the clips' names begin with it) and the battery.
constexpr const char* ON_BATTERY = "0 rtc set 2026-12-15T10:00:00\n0 dc unplug\n";

size_t count_lines(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : camtest::log_lines(log))
        n += line.find(text) != std::string::npos;
    return n;
}

std::string tail(const std::string& log) { return log.substr(log.size() > 6000 ? log.size() - 6000 : 0); }

class usb_cable : public testing::Test {
protected:
    // The flash every run starts from, made once for every case (each is a process of its own):
    // the recording size set through the shell. Its card goes: each case starts on a new one.
    static inline fs::path prepared;

    static void SetUpTestSuite()
    {
        const test_support::shared_folder_result flash =
            test_support::shared_folder("usb_cable_flash", camtest::camera_exe(), [](const fs::path& f) -> std::string {
                std::ofstream(f / "prep.txt") << "13 type \"t app nvd wr pref 0x0c 14\\n\"\n"
                                                 "13.5 type \"t app nvd save pref 0\\n\"\n"
                                                 "14 type \"t app nvd rd pref 0x0c\\n\"\n";
                const camtest::camera_result r = camtest::camera_run_in(
                    (f / "run").string(),
                    {"--for", "15", "--scene", camtest::STILL_SCENE, "--script", (f / "prep.txt").string()});
                if (r.status != 0)
                    return "the preparing run failed: " + r.stderr_text;
                if (r.console.find("rd addr 0x00C value = 0x0E") == std::string::npos)
                    return "the recording size is not stored: " + r.console;
                fs::remove(f / "run" / "sd.img");
                return "";
            });
        ASSERT_EQ(flash.error, "");
        prepared = flash.path;
    }

    fs::path dir = fs::temp_directory_path() / ("usb_cable_" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    // A start of the camera in work's run folder (a copy of the prepared flash at its first
    // start; the next starts go on with its flash and card), the script's words relative to work.
    static camtest::camera_result start(const fs::path& work, double seconds, const std::string& script)
    {
        const fs::path run = work / "run";
        if (!fs::exists(run)) {
            fs::create_directories(work);
            if (const std::string e = test_support::copy_folder(prepared / "run", run); !e.empty())
                ADD_FAILURE() << e;
        }
        const fs::path file = work / ("script" + std::to_string(count_starts(work)) + ".txt");
        std::ofstream(file) << script;
        camtest::camera_result r = camtest::camera_run_in(
            run.string(), {"--for", std::to_string(seconds), "--scene", camtest::STILL_SCENE, "--script", file.string()});
        std::ofstream(work / (file.stem().string() + ".log")) << r.log << "\n----\n" << r.stderr_text;
        return r;
    }
    static int count_starts(const fs::path& work)
    {
        int n = 0;
        while (fs::exists(work / ("script" + std::to_string(n) + ".txt")))
            ++n;
        return n;
    }
};

// A photo as a PC has it.
std::string make_photo(const fs::path& dir, const std::string& name, const std::string& source)
{
    const std::string out = (dir / name).string();
    EXPECT_TRUE(camtest::run("ffmpeg -v error -y -f lavfi -i '" + source + "' -frames:v 1 -q:v 1 " + camtest::quoted(out)).ok);
    return out;
}

// mdir's bare listing of a card or drive image's folder (its first partition), one path a line.
std::string listing(const std::string& image, const std::string& folder)
{
    return camtest::shell_output("MTOOLS_SKIP_CHECK=1 mdir -b -i " + camtest::quoted(test_support::card_mtools_image(image)) +
                                 " " + folder + " 2>&1");
}

// ---- the cable rules ----------------------------------------------------------------------------

struct cable_row {
    const char* name;
    double seconds;
    std::string script;
    std::function<void(const camtest::camera_result&, const fs::path&)> check;
};

TEST_F(usb_cable, the_cable_rules_one_camera_run_a_row)
{
    const cable_row rows[] = {
        // DC in: the camera records by itself from the storage's readiness; the PC's cable comes
        // and goes under the clip, which the record key ends 10 s into it.
        {"dc_in_while_recording", 29, "0 rtc set 2026-12-15T10:00:00\n20 usb plug host\n23 usb unplug\n" + rec(27),
         [](const camtest::camera_result& r, const fs::path& work) {
             EXPECT_TRUE(camtest::in_order(r.log, {"start_enc_time", "handler(): HMSG_USB_DETECT_CONNECT", "dc cable in ? 1",
                                                   "handler(): DC USB cable in, ignore USB msg ...",
                                                   "handler(): HMSG_USB_DETECT_REMOVE", "to close the ISO file"}))
                 << tail(r.log);
             EXPECT_EQ(count_lines(r.log, "start_enc_time"), 1u);
             for (const char* other : {"newapp = 37", "newapp = 38", "Initialize USB", "the chip reset"})
                 EXPECT_EQ((r.log + r.stderr_text).find(other), std::string::npos) << other;
             const std::vector<std::string> clips =
                 camtest::list_clips((work / "run" / "sd.img").string(), (work / "clips").string());
             ASSERT_EQ(clips.size(), 1u);
             const camtest::clip_report c = camtest::check_clip(clips[0]);
             EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
             // From its start (before the cable came at 20 s) to the key at 27 s: the camera's
             // clock counts from the power-on a fraction of a second after the run's.
             const std::vector<long> start = camtest::log_numbers(r.log, "start_enc_time = ([0-9]+)");
             ASSERT_EQ(start.size(), 1u);
             EXPECT_LT(start[0], 20000);
             EXPECT_NEAR(c.video_duration, 27.0 - double(start[0]) / 1000, 1.0);
             EXPECT_EQ(camtest::check_card((work / "run" / "sd.img").string()), "");
         }},
        // A charger on battery: the idle camera starts again into the selection page, the record
        // key takes its first choice, no PC comes in 15 ticks, the camera records again with its
        // card (the cable's power), and 200 ticks later the class goes.
        {"charger", 46, std::string(ON_BATTERY) + "14 usb plug charger\n" + rec(20),
         [](const camtest::camera_result& r, const fs::path&) {
             EXPECT_TRUE(camtest::in_order(
                 r.log, {"HMSG_USB_DETECT_CONNECT: system is idle ...", "usb_sel_start(): start ...", "USB Selection Item = 0",
                         "currapp = 38, newapp = 37", "Initialize USB Mass Storage Class",
                         "msc_msg_handler: back to preview and start msc_charger_detection_handler...",
                         "currapp = 37, newapp = 15", "Card inserted: D", "start_enc_time",
                         "msc_charger_detection_handler: Time out. It's Charger", "Finalize USB Mass Storage Class"}))
                 << tail(r.log);
             EXPECT_NE(r.stderr_text.find("the chip reset: power-on again"), std::string::npos);
             EXPECT_EQ(r.log.find("connect to PC"), std::string::npos);
         }},
        // A PC that configures the camera 4 s after it appears: past the 15 ticks, the camera is
        // back in its preview when the PC comes, and goes to mass storage again. The card was
        // taken out on the selection page: the PC finds the internal drive and the read-only one.
        {"late_host_no_card", 30,
         std::string(ON_BATTERY) + "14 usb plug host late 4\n19 card eject\n" + rec(20) + "28 usb host luns luns.txt\n",
         [](const camtest::camera_result& r, const fs::path& work) {
             EXPECT_TRUE(camtest::in_order(
                 r.log, {"usb_sel_start(): start ...", "USB Selection Item = 0", "currapp = 38, newapp = 37",
                         "[msc] drive 3 is not mounted...", "Initialize USB Mass Storage Class",
                         "msc_msg_handler: back to preview", "currapp = 37, newapp = 15",
                         "msc_charger_detection_handler: connect to PC", "currapp = 15, newapp = 37"}))
                 << tail(r.log);
             EXPECT_EQ(r.log.find("It's Charger"), std::string::npos);
             const std::string luns = test_support::file_bytes<std::string>(work / "luns.txt");
             EXPECT_EQ(std::count(luns.begin(), luns.end(), '\n'), 2) << luns;
             EXPECT_NE(luns.find("LUN 1: TAVO Storage, 922624 blocks of 512 bytes"), std::string::npos) << luns;
         }},
        // The cable while the camera records on battery waits for the clip's end; then the USB
        // mode preference picks the applet: the still-image class, and (set to print, in
        // playback) the printer's.
        {"preference_picks_the_applet", 44,
         std::string(ON_BATTERY) + pref(10, "0x4e", 2) + rec(15) + "18 usb plug host\n" + rec(22) + "26 usb unplug\n" +
             pref(30, "0x4e", 1) + pref(30.5, "0x05", 3) + rec(33) + "36 usb plug printer\n" + rec(40),
         [](const camtest::camera_result& r, const fs::path&) {
             EXPECT_TRUE(camtest::in_order(
                 r.log, {"HMSG_USB_DETECT_CONNECT: system is NOT idle ..., ignore this msg.", "to close the ISO file",
                         "currapp = 15, newapp = 36", "Initialize USB PictBridge Class", "usb cable is removed",
                         "currapp = 36, newapp = 15", "Card inserted: D",
                         "HMSG_USB_DETECT_CONNECT: system is NOT idle ..., ignore this msg.", "to close the ISO file",
                         "currapp = 15, newapp = 40", "[PB] A printer with PictBridge support is connected...",
                         "[PB] Printer: "}))
                 << tail(r.log);
             EXPECT_EQ(r.log.find("usb_sel_start()"), std::string::npos);
         }},
    };
    for (const cable_row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path work = dir / row.name;
        const camtest::camera_result r = start(work, row.seconds, row.script);
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        row.check(r, work);
    }
}

// ---- mass storage -------------------------------------------------------------------------------

TEST_F(usb_cable, the_pc_reads_the_card_writes_a_photo_and_a_cut_leaves_at_most_that_photo)
{
    const fs::path work = dir / "msc";
    fs::create_directories(work);
    const std::string photo = make_photo(work, "photo.jpg", "testsrc=s=320x240");
    const std::string big = make_photo(work, "big.jpg", "testsrc=s=1920x1080,noise=alls=60:allf=t");

    // A clip, then the cable while it records; its end takes the camera to mass storage (USB mode
    // 0). The PC lists the drives, reads the card, writes the photo as clip 7 would be named, and
    // the cable is pulled.
    camtest::camera_result r =
        start(work, 40,
              std::string(ON_BATTERY) + pref(10, "0x4e", 0) + rec(15) + "18 usb plug host\n" + rec(22) +
                  "25 usb host luns luns.txt\n26 usb host read 2 view.img\n"
                  "28 usb host copy 2 photo.jpg ::DCIM/100MEDIA/12151000_0007.JPG\n32 usb unplug\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    // The internal drive, large enough to be asked for twice, is one unit of the three.
    EXPECT_TRUE(camtest::in_order(r.log, {"to close the ISO file", "currapp = 15, newapp = 37",
                                          "[msc] drive 0 has mounted...",
                                          "Initialize USB Mass Storage Class", "[msc] 2: D SD/MMC",
                                          "HMSG_USB_DETECT_REMOVE: sys_status.usb_connect = 0, sys_status.usb_active_flag = 2",
                                          "currapp = 37, newapp = 12", "Finalize USB Mass Storage Class"}))
        << tail(r.log);
    EXPECT_TRUE(camtest::in_order(r.stderr_text, {"usb host: 3 units listed", "usb host: LUN 2 read into",
                                                  "usb host: writing", "blocks of LUN 2 written",
                                                  "the camera switched its power off"}))
        << r.stderr_text;
    const std::string luns = test_support::file_bytes<std::string>(work / "luns.txt");
    EXPECT_NE(luns.find("LUN 2: TAVO Storage, 16777216 blocks of 512 bytes"), std::string::npos) << luns;
    // What the PC has of the card (what it read, then its own photo) is clean and holds the
    // camera's clip as the card does.
    const std::string view = (work / "view.img").string();
    EXPECT_EQ(camtest::check_card(view), "");
    EXPECT_EQ(listing(view, "::DCIM/100MEDIA"),
              "::/DCIM/100MEDIA/12151000_0001.MP4\n::/DCIM/100MEDIA/12151000_0007.JPG\n");
    // The card holds the photo byte for byte beside the clip, and is clean.
    const std::string card = (work / "run" / "sd.img").string();
    EXPECT_EQ(camtest::check_card(card), "");
    EXPECT_EQ(listing(card, "::DCIM/100MEDIA"),
              "::/DCIM/100MEDIA/12151000_0001.MP4\n::/DCIM/100MEDIA/12151000_0007.JPG\n");
    const auto same = [&](const std::string& image, const std::string& path, const std::string& file) {
        const std::string out = (work / "out.bin").string();
        return camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(test_support::card_mtools_image(image)) +
                            " " + path + " " + camtest::quoted(out) + " && cmp " + camtest::quoted(out) + " " +
                            camtest::quoted(file))
            .ok;
    };
    EXPECT_TRUE(same(card, "::DCIM/100MEDIA/12151000_0007.JPG", photo));
    const std::string clip = (work / "clip1.mp4").string();
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(test_support::card_mtools_image(card)) +
                             " ::DCIM/100MEDIA/12151000_0001.MP4 " + camtest::quoted(clip))
                    .ok);
    EXPECT_TRUE(same(view, "::DCIM/100MEDIA/12151000_0001.MP4", clip));

    // The next start numbers its clip after the photo. Then the PC again, and the power cut while
    // it writes the big photo.
    r = start(work, 32,
              std::string(ON_BATTERY) + rec(15) + "18 usb plug host\n" + rec(22) +
                  "26 usb host read 2 view.img\n28 usb host copy 2 big.jpg ::DCIM/100MEDIA/12151000_0009.JPG\n"
                  "28.3 power cut\n");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"start_enc_time", "to close the ISO file", "currapp = 15, newapp = 37"}))
        << tail(r.log);
    // The cut came while the blocks went over.
    EXPECT_TRUE(camtest::in_order(r.stderr_text, {"usb host: LUN 2 read into", "usb host: writing"})) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("blocks of LUN 2 written"), std::string::npos) << r.stderr_text;
    EXPECT_NE(listing(card, "::DCIM/100MEDIA").find("::/DCIM/100MEDIA/12151000_0008.MP4\n"), std::string::npos)
        << listing(card, "::DCIM/100MEDIA");

    // DC in: the camera boots and records by itself, the record key ends the clip.
    r = start(work, 25, "0 rtc set 2026-12-15T10:00:00\n" + rec(23));
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(count_lines(r.log, "to close the ISO file"), 1u) << tail(r.log);
    const std::vector<std::string> clips = camtest::list_clips(card, (work / "clips").string());
    ASSERT_EQ(clips.size(), 3u);
    const camtest::clip_report c = camtest::check_clip(clips.back());
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    // fsck.fat names nothing but the photo the cut left open (here nothing: the cut came while
    // its clusters went over, before any table or directory held them).
    const std::string fsck = camtest::check_card(card);
    for (const std::string& line : camtest::log_lines(fsck)) {
        if (line.empty() || line.starts_with("fsck.fat ") || line.starts_with("Leaving filesystem") ||
            line.find(" files, ") != std::string::npos)
            continue;
        if (line.starts_with("/"))
            EXPECT_EQ(line, "/DCIM/100MEDIA/12151000_0009.JPG");
        else
            EXPECT_TRUE(line.starts_with("  ")) << line; // what fsck says of that file
    }
}

} // namespace
