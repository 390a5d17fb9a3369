// The setup menu as a driver uses it: the menu key in the car recorder opens the tabs over the
// live picture, the keys and the remote's OK choose options, the title and the value under the
// cursor read off the panel by OCR; the menu closed, the camera powered off and started again,
// the preference record holds every choice at its byte; Format SD Card lays the card out as the
// shell's format does, clean for fsck.fat, and a card pulled during the format ends in a notice;
// Default Setting brings the defaults back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "src/app/app_pref.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_text.h"

namespace {

namespace fs = std::filesystem;

// The OSD's menu texts: normal rows dark blue (palette 31), the cursor row's text green (47).
constexpr const char* MENU_CURSOR_TEXT = "r<0.1&&g>0.9&&abs(b-0.2)<0.1";

// The panel box (960 x 240) of the dialog's title.
constexpr const char* DIALOG_TITLE_BOX = "490x26+235+60";
// Panel boxes (960 x 240) of the option list's title and its first row.
constexpr const char* OPTION_TITLE_BOX = "773x26+133+5";
std::string option_row_box(int row) { return "747x26+120+" + std::to_string(46 + 35 * row); }
// The menu's item rows (the cursor row's colour picks one).
constexpr const char* MENU_ROWS_BOX = "800x200+80+40";

std::string keys(double& t, const std::string& key, int times = 1)
{
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += std::to_string(t) + " key press " + key + "\n" + std::to_string(t + 0.2) + " key release " + key + "\n";
        t += 0.6;
    }
    return s;
}
std::string ok(double& t)
{
    const std::string s = std::to_string(t) + " ir 0x001000f0\n";
    t += 0.8;
    return s;
}
// The menu key is taken once a second.
std::string menu_key(double& t)
{
    t += 0.6;
    std::string s = keys(t, "MENU");
    t += 0.8;
    return s;
}

// From the recorder (not recording) to Format SD Card on the setup tab, both questions answered
// up to "Yes" on the second, which the caller confirms.
std::string to_second_yes(double& t)
{
    std::string s = menu_key(t);      // video
    s += menu_key(t);                 // image
    s += menu_key(t);                 // setup
    s += keys(t, "DOWN", 2);          // Format SD Card
    s += ok(t);                       // "Format memory card?" on "No"
    s += keys(t, "UP");
    s += ok(t);                       // "Caution! All files will be deleted!" on "No"
    s += keys(t, "UP");
    return s;
}

// The preference record as `t app nvd dump pref` printed it last in the log: its 512 bytes, or
// none when the dump is not there whole.
std::vector<uint8_t> dumped_pref(const std::string& log)
{
    const size_t head = log.rfind("*** pref_arr ***");
    if (head == std::string::npos)
        return {};
    static const std::regex row(R"(/\*0x([0-9A-F]{3})\*/((?: 0x[0-9A-F]{2},){8}))");
    std::vector<uint8_t> bytes(APP_PREF_SIZE);
    uint32_t next = 0;
    for (const std::string& line : camtest::log_lines(log.substr(head))) {
        std::smatch m;
        if (next >= APP_PREF_SIZE || !std::regex_search(line, m, row) || std::stoul(m[1], nullptr, 16) != next)
            continue;
        const std::string values = m[2];
        for (size_t i = 0; i < 8; ++i)
            bytes[next + i] = uint8_t(std::stoul(values.substr(i * 6 + 1, 4), nullptr, 16));
        next += 8;
    }
    return next == APP_PREF_SIZE ? bytes : std::vector<uint8_t>{};
}

// The bytes of the record the camera itself keeps up to date while it runs (the state of its
// power, its mode, its card and its photo budget, and the resolution the start-up fits to the
// sensor's modes), not settings a user chose: after Default Setting they hold what the running
// camera made of them, as on a new camera.
struct run_state_field {
    const char* name;
    size_t offset, size;
};
#define RUN_STATE(f) run_state_field{#f, offsetof(app_pref_t, f), sizeof(app_pref_t::f)}
constexpr run_state_field RUN_STATE_FIELDS[] = {
    RUN_STATE(mode),         RUN_STATE(video_resolution), RUN_STATE(dc_state),  RUN_STATE(battery_level),
    RUN_STATE(dcf_kept_ids), RUN_STATE(photo_remaining),  RUN_STATE(photo_fit), RUN_STATE(photo_kb),
};
#undef RUN_STATE
const run_state_field* run_state_at(size_t offset)
{
    for (const run_state_field& f : RUN_STATE_FIELDS)
        if (offset >= f.offset && offset < f.offset + f.size)
            return &f;
    return nullptr;
}

class setup_menu_scenario : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("setup_menu_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        if (!HasFailure() && !std::getenv("KEEP_SCENARIO_FILES"))
            fs::remove_all(dir);
    }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    std::string read(const std::string& shot, const std::string& box, const char* colour, const char* lang = "rus") const
    {
        return camtest::screen_text((dir / shot).string(), box, colour, lang, (dir / ("ocr_" + shot)).string());
    }
    static std::string ru(const char* key) { return camtest::osd_string(OSD_STRINGS_TSV, key, "ru"); }
};

TEST_F(setup_menu_scenario, options_set_by_keys_are_read_on_the_panel_and_kept_across_a_restart)
{
    const std::string run_dir = (dir / "run").string();
    // The recorder starts recording by itself; the record key on the remote stops it (with the
    // recording on, the menu key is the emergency key).
    double t = 12;
    std::string script = "0 rtc set 2030-11-30T22:58:00\n6 type \"t app nvd dump pref 0\\r\"\n10 ir 0x00100028\n";
    script += menu_key(t);            // the menu over the recorder, on the video tab
    script += ok(t);                  // Resolution: the option list
    script += keys(t, "DOWN");        // the profile's second mode
    script += std::to_string(t) + " snapshot lcd resolution.png\n";
    t += 0.3;
    script += ok(t);
    script += keys(t, "DOWN");        // Quality
    script += ok(t);
    script += keys(t, "DOWN");        // Super Fine -> Fine
    script += std::to_string(t) + " snapshot lcd quality.png\n";
    t += 0.3;
    script += ok(t);
    script += keys(t, "DOWN");        // Video Recycle
    script += ok(t);
    script += keys(t, "DOWN");        // 2 minutes -> 3 minutes
    script += std::to_string(t) + " snapshot lcd recycle.png\n";
    t += 0.3;
    script += ok(t);
    script += keys(t, "DOWN", 4);     // GSensor Sensitivity
    script += ok(t);
    script += keys(t, "DOWN", 2);     // 2G -> 8G
    script += std::to_string(t) + " snapshot lcd gsensor.png\n";
    t += 0.3;
    script += ok(t);
    script += menu_key(t);            // image: DAY AE, then NIGHT AE
    script += keys(t, "UP", 2);
    script += ok(t);
    script += keys(t, "UP");          //  0.0 EV -> -0.3 EV
    script += std::to_string(t) + " snapshot lcd day_ae.png\n";
    t += 0.3;
    script += ok(t);
    script += menu_key(t);            // setup
    script += keys(t, "DOWN");        // Time Setup: the date page, on the year
    script += ok(t);
    for (int field = 0; field < 5; ++field) { // each field one up: 2031-12-31 23:59
        script += std::to_string(t) + " ir 0x00100040\n";
        t += 0.6;
        script += keys(t, "DOWN");
    }
    script += ok(t);                  // the clock set, back on Time Setup
    script += std::to_string(t) + " type \"date\\r\"\n";
    t += 0.5;
    script += keys(t, "UP", 2);       // Language, then the version, last
    script += std::to_string(t) + " snapshot lcd version.png\n";
    t += 0.3;
    script += menu_key(t);            // GPS: Time Zone, GPS
    script += ok(t);
    script += keys(t, "DOWN");        // +03 -> +04
    script += std::to_string(t) + " snapshot lcd zone.png\n";
    t += 0.3;
    script += ok(t);
    script += keys(t, "DOWN");
    script += ok(t);
    script += keys(t, "DOWN");        // GPS on
    script += ok(t);
    script += menu_key(t);            // closed: the preferences saved
    t += 1;
    script += std::to_string(t) + " ir 0x00100028\n"; // a clip in the new mode
    t += 3;
    script += std::to_string(t) + " ir 0x00100028\n";
    script += std::to_string(t + 2) + " power off\n";
    const std::string seconds = std::to_string(int(t) + 8);
    // The menus, the notices and the stamp are read by their own colours over whatever the lens
    // sees: the still chart, a fraction of the moving road's work for the camera.
    const camtest::camera_result first = camtest::camera_run_in(run_dir, {"--for", seconds, "--scene", camtest::STILL_SCENE, "--script", write("keys.txt", script)});
    write("first.log", first.log);
    write("first_console.txt", first.console);
    ASSERT_EQ(first.status, 0) << first.stderr_text;
    const std::vector<uint8_t> new_camera = dumped_pref(first.log);
    ASSERT_EQ(new_camera.size(), APP_PREF_SIZE) << "the new camera's record dumped";
    // The date page set the clock by keys, seconds from zero.
    EXPECT_TRUE(camtest::in_order(first.console, {"date\r\nWed Dec 31 23:59:0", " 2031"})) << first.console;

    struct Shot {
        const char* png;
        const char* title;
        const char* value;
        int row;
        const char* lang; // of the value: Cyrillic with Latin letters needs both
    };
    for (const Shot& s : {Shot{"quality.png", "QUALITY", "QUALITY_FINE", 1, "rus"},
                          Shot{"day_ae.png", "DAY_AE", "DAY_AE_5", 3, "rus+eng"},
                          Shot{"recycle.png", "VIDEO_RECYCLE", "RECYCLE_3", 3, "rus"},
                          Shot{"gsensor.png", "GSENSOR", "GSENSOR_LEVEL_3", 3, "rus+eng"},
                          Shot{"zone.png", "TIME_ZONE", "TIME_ZONE_P04", 4, "rus"}}) {
        ASSERT_TRUE(fs::exists(dir / s.png)) << s.png;
        const std::string title = read(s.png, OPTION_TITLE_BOX, camtest::OSD_WHITE_TEXT);
        EXPECT_LE(camtest::edit_distance(title, ru(s.title)), 1u) << s.png << " title read \"" << title << "\"";
        const std::string value = read(s.png, option_row_box(s.row), MENU_CURSOR_TEXT, s.lang);
        EXPECT_LE(camtest::edit_distance(value, ru(s.value)), 1u) << s.png << " value read \"" << value << "\"";
    }

    // The resolution list holds the sensor profile's modes, their labels the same in every
    // language; the version, the last item of the setup tab, the firmware's release.
    const std::string resolution_title = read("resolution.png", OPTION_TITLE_BOX, camtest::OSD_WHITE_TEXT);
    EXPECT_LE(camtest::edit_distance(resolution_title, ru("RESOLUTION")), 1u) << "read \"" << resolution_title << "\"";
    const std::string resolution = read("resolution.png", option_row_box(1), MENU_CURSOR_TEXT, "eng");
    EXPECT_LE(camtest::edit_distance(resolution, "720P 16:9"), 1u) << "read \"" << resolution << "\"";
    const std::string version = read("version.png", MENU_ROWS_BOX, MENU_CURSOR_TEXT, "eng");
    EXPECT_LE(camtest::edit_distance(version, "Version: 2014/05/22"), 1u) << "read \"" << version << "\"";

    // The clip recorded after the menu closed (the first start is still booting when the menu
    // opens, so it is the card's only one), as ffprobe reads its pictures.
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "clips").string());
    ASSERT_FALSE(clips.empty());
    const std::string size = camtest::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                          "-of csv=p=0 " + camtest::quoted(clips.back())).out;
    EXPECT_EQ(size, "1280,720\n") << "the next clip follows the resolution";
    EXPECT_EQ(fs::path(clips.back()).filename().string(), "12312359_0001.MP4")
        << "the clip is named by the clock the date page set";
    // The date burnt into its first second: the stamp at the bottom right of the 720P picture.
    const std::string frame = (dir / "stamp.png").string(), letters = (dir / "stamp_bw.png").string();
    camtest::run("ffmpeg -nostdin -v error -y -ss 0.5 -i " + camtest::quoted(clips.back()) +
                 " -frames:v 1 -vf crop=440:40:760:640 " + camtest::quoted(frame));
    camtest::run("convert " + camtest::quoted(frame) + camtest::STAMP_TO_BLACK_ON_WHITE + camtest::quoted(letters));
    const std::string stamp = camtest::run("OMP_THREAD_LIMIT=1 tesseract " + camtest::quoted(letters) +
                                           " - --psm 7 -l eng 2>/dev/null").out;
    const size_t date_at = stamp.find("/12/");
    ASSERT_NE(date_at, std::string::npos) << "stamp read \"" << stamp << "\"";
    const std::string date = stamp.substr(date_at >= 2 ? date_at - 2 : 0, 16);
    EXPECT_LE(camtest::edit_distance(date, "31/12/2031 23:59"), 1u) << "stamp read \"" << stamp << "\"";
    fs::remove_all(dir / "clips");

    // Read back after the restart; then Default Setting by keys: "Yes", "OK", and the camera
    // restarts.
    std::string check = "3 type \"t app nvd rd pref 0x36\\r\"\n3.5 type \"t app nvd rd pref 0x9a\\r\"\n"
                        "4 type \"t app nvd rd pref 0x98\\r\"\n4.5 type \"t app nvd rd pref 0x91\\r\"\n"
                        "5 type \"t app nvd rd pref 0x0c\\r\"\n5.5 type \"t app nvd rd pref 0x14\\r\"\n"
                        "6 type \"t app nvd rd pref 0x66\\r\"\n10 ir 0x00100028\n";
    t = 12;
    check += to_second_yes(t);
    check += ok(t);                   // the format
    t += 3;
    check += std::to_string(t) + " snapshot lcd formatted.png\n";
    t += 0.3;
    check += ok(t);                   // "OK": back to the recorder
    check += menu_key(t);             // video
    check += menu_key(t);             // image
    check += menu_key(t);             // setup, the cursor still on Format SD Card
    check += keys(t, "DOWN");         // Default Setting
    check += ok(t);                   // the question, on "No"
    check += keys(t, "UP");           // "Yes"
    check += ok(t);                   // "Will take effect after reboot."
    check += ok(t);                   // restart
    const camtest::camera_result second =
        camtest::camera_run_in(run_dir, {"--for", std::to_string(int(t) + 6), "--scene", camtest::STILL_SCENE, "--script", write("check.txt", check)});
    write("second_console.txt", second.console);
    write("second.log", second.log);
    ASSERT_EQ(second.status, 0) << second.stderr_text;
    for (const char* want : {"rd addr 0x036 value = 0xF3", "rd addr 0x09A value = 0x03", "rd addr 0x098 value = 0x04",
                             "rd addr 0x091 value = 0x01", "rd addr 0x00C value = 0x08", "rd addr 0x014 value = 0x01",
                             "rd addr 0x066 value = 0x05"})
        EXPECT_NE(second.console.find(want), std::string::npos) << want << "\n" << second.console;
    // The recorder records the chosen mode at the chosen quality: 720p Fine is 6 Mbps.
    EXPECT_NE(second.log.find("app_rc_qmode_selector ==> smart VBR 6.0 Mbps"), std::string::npos);
    // The card formatted by the page: the result on the panel, fsck.fat clean, and the layout that
    // the shell's "format d" gives an 8 GB card (its partition kept, FAT32 of 32 KB clusters).
    const std::string done = read("formatted.png", DIALOG_TITLE_BOX, camtest::OSD_WHITE_TEXT);
    EXPECT_LE(camtest::edit_distance(done, ru("FORMAT_DONE")), 1u) << "read \"" << done << "\"";
    const std::string card = run_dir + "/sd.img";
    EXPECT_EQ(camtest::check_card(card), "");
    const std::string minfo = camtest::run("minfo -i " + camtest::quoted(card + "@@4194304") + " :: 2>&1").out;
    for (const char* want : {"sector size: 512 bytes", "cluster size: 64 sectors", "reserved (boot) sectors: 4098",
                             "fats: 2", "hidden sectors: 8192", "big size: 16769024 sectors", "disk type=\"FAT32   \"",
                             "Big fatlen=2047", "rootCluster=2"})
        EXPECT_NE(minfo.find(want), std::string::npos) << want << "\n" << minfo;

    // Then the format again, the card pulled while it runs: the console's line, the card-absent
    // notice, and the camera goes on.
    std::string defaults = "3 type \"t app nvd rd pref 0x36\\r\"\n3.5 type \"t app nvd rd pref 0x9a\\r\"\n"
                           "4 type \"t app nvd rd pref 0x98\\r\"\n4.5 type \"t app nvd rd pref 0x91\\r\"\n"
                           "5 type \"t app nvd rd pref 0x74\\r\"\n6 type \"t app nvd dump pref 0\\r\"\n"
                           "10 ir 0x00100028\n";
    t = 12;
    defaults += to_second_yes(t);
    defaults += std::to_string(t) + " ir 0x001000f0\n" + std::to_string(t + 0.3) + " card eject\n";
    t += 3;
    defaults += std::to_string(t) + " snapshot lcd pulled.png\n";
    t += 0.3;
    defaults += ok(t);
    // Key 51 over the recorder: the video input/output page. VIN: "Sensor"; VOUT: "TV Composite",
    // after which the page hands back to the recorder and the TV output carries the picture.
    t += 0.5;
    defaults += std::to_string(t) + " type \"t app hmi 0xfffe0033\\r\"\n";
    t += 1;
    defaults += ok(t);                // the VIN list, on "Sensor"
    defaults += std::to_string(t) + " snapshot lcd vio_in.png\n";
    t += 0.3;
    defaults += ok(t);
    defaults += std::to_string(t) + " ir 0x00100040\n"; // VOUT
    t += 0.8;
    defaults += ok(t);
    defaults += keys(t, "DOWN", 2);   // TV Composite
    defaults += std::to_string(t) + " snapshot lcd vio_out.png\n";
    t += 0.3;
    defaults += ok(t);
    t += 1;
    defaults += std::to_string(t) + " snapshot tv vio_tv.png\n";
    defaults += std::to_string(t + 2) + " power off\n";
    const camtest::camera_result third =
        camtest::camera_run_in(run_dir, {"--for", std::to_string(int(t) + 8), "--scene", camtest::STILL_SCENE, "--script", write("defaults.txt", defaults)});
    write("third.log", third.log);
    write("third_console.txt", third.console);
    ASSERT_EQ(third.status, 0) << third.stderr_text;
    for (const char* want : {"rd addr 0x036 value = 0xF2", "rd addr 0x09A value = 0x01", "rd addr 0x098 value = 0x03",
                             "rd addr 0x091 value = 0x00", "rd addr 0x074 value = 0x00"})
        EXPECT_NE(third.console.find(want), std::string::npos) << want << "\n" << third.console;
    // The whole record after Default Setting: every setting holds the production defaults (the
    // record app_init_pref makes), the camera's own running state what it holds on a new camera.
    const std::vector<uint8_t> reset = dumped_pref(third.log);
    ASSERT_EQ(reset.size(), APP_PREF_SIZE) << "the record dumped after Default Setting";
    std::array<uint8_t, APP_PREF_SIZE> default_bytes{};
    app_pref_encode(app_pref_defaults(), default_bytes);
    for (size_t off = 0; off < APP_PREF_SIZE; ++off) {
        if (const run_state_field* f = run_state_at(off))
            EXPECT_EQ(int(reset[off]), int(new_camera[off])) << std::hex << "byte 0x" << off << " of " << f->name;
        else
            EXPECT_EQ(int(reset[off]), int(default_bytes[off])) << std::hex << "byte 0x" << off << " after Default Setting";
    }
    const size_t pulled = third.log.find("Illegal operation: Remove card during IO/busy");
    ASSERT_NE(pulled, std::string::npos);
    EXPECT_NE(third.log.find("app_change_mode(): currapp = 10, newapp = 15", pulled), std::string::npos)
        << "\"OK\" on the notice returns to the recorder";
    const std::string absent = read("pulled.png", DIALOG_TITLE_BOX, camtest::OSD_WHITE_TEXT, "eng");
    EXPECT_LE(camtest::edit_distance(absent, camtest::osd_string(OSD_STRINGS_TSV, "CARD_ABSENT", "en")), 1u)
        << "read \"" << absent << "\"";

    // The video input/output page: the cursor rows and the lit column read on the panel; the choice
    // made, the sound goes to the TV and the TV output shows the recorder's picture.
    struct Read {
        const char* png;
        const char* box;
        const char* key;
        const char* lang;
    };
    for (const Read& r : {Read{"vio_in.png", "720x26+120+50", "VIO_SENSOR", "rus"},
                          Read{"vio_out.png", "720x26+120+110", "VIO_COMPOSITE", "rus"},
                          Read{"vio_out.png", "387x26+493+10", "VIO_VOUT", "eng"}}) {
        ASSERT_TRUE(fs::exists(dir / r.png)) << r.png;
        std::string want = ru(r.key);
        if (want.empty())
            want = camtest::osd_string(OSD_STRINGS_TSV, r.key, "en");
        const std::string got = read(r.png, r.box, MENU_CURSOR_TEXT, r.lang);
        EXPECT_LE(camtest::edit_distance(got, want), 1u) << r.png << " " << r.key << " read \"" << got << "\"";
    }
    const size_t vio = third.log.find("app_change_mode(): currapp = 15, newapp = 2");
    ASSERT_NE(vio, std::string::npos) << "key 51 opens the page";
    EXPECT_NE(third.log.find("VMP_select_audio_output(4)", vio), std::string::npos) << "the sound follows to the TV";
    EXPECT_NE(third.log.find("app_change_mode(): currapp = 2, newapp = 15", vio), std::string::npos)
        << "both lists chosen, the recorder again";
    const camtest::command_result spread =
        camtest::run("convert " + (dir / "vio_tv.png").string() + " -colorspace gray -format '%[fx:standard_deviation]' info:");
    EXPECT_GT(std::atof(spread.out.c_str()), 0.02) << "the TV output shows a picture, not a blank screen";
}

// Video Recycle by keys sets the loop's length: the menu opened while the new camera counts down
// to its first recording (which it then leaves), the loop set from 2 minutes to 1 (and the picture
// to 720P, which costs the run less), and the recording started by the key runs on past a minute:
// ffprobe finds its first clip a minute long (within a GOP) and the loop gone on into the next.
TEST_F(setup_menu_scenario, a_video_recycle_change_by_keys_sets_the_length_of_the_next_clips)
{
    const std::string run_dir = (dir / "recycle").string();
    double t = 14;
    std::string script = menu_key(t); // video: Resolution
    script += ok(t);
    script += keys(t, "DOWN");        // 720P
    script += ok(t);
    script += keys(t, "DOWN", 2);     // Video Recycle
    script += ok(t);
    script += keys(t, "UP");          // 2 minutes -> 1 minute
    script += ok(t);
    for (int tab = 0; tab < 4; ++tab) // image, setup, GPS, closed: the preferences saved
        script += menu_key(t);
    script += std::to_string(t) + " type \"t app nvd rd pref 0x36\\r\"\n";
    t += 1;
    const double start = t;
    script += std::to_string(start) + " ir 0x00100028\n";
    constexpr double RECORDED = 64;   // a minute's clip and the start of the next
    // The screen has gone dark by then: the first press of POWER wakes it, the second switches off.
    script += std::to_string(start + RECORDED) + " power off\n";
    const camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--scene", camtest::STILL_SCENE, "--for", std::to_string(int(start + RECORDED) + 20), "--script",
                  write("recycle.txt", script)});
    write("recycle.log", r.log);
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.console.find("rd addr 0x036 value = 0xF1"), std::string::npos) << r.console;

    // The key's recording in its two clips: cut at a minute, then the rest of it.
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "recycle_clips").string());
    ASSERT_EQ(clips.size(), 2u);
    std::vector<double> seconds;
    for (const std::string& c : clips)
        seconds.push_back(std::atof(camtest::run("ffprobe -v error -select_streams v:0 -show_entries stream=duration "
                                                 "-of csv=p=0 " + camtest::quoted(c)).out.c_str()));
    EXPECT_NEAR(seconds[0], 60.0, 1.1) << "a one-minute loop";
    EXPECT_GE(seconds[1], 1.0) << "the loop goes on into the next clip";
    // The power-off's two presses come after the recorded span: the clips hold it all.
    EXPECT_GE(seconds[0] + seconds[1], RECORDED - 1.0) << "nothing lost between the two";
    fs::remove_all(dir / "recycle_clips");
}

// Another recorder (the DV recorder): two clips recorded by the record key once its card is ready;
// then Time lapse, Capture and AEB mode chosen by keys and read on the panel, Pre-recording
// refused while time lapse is on, File number set to Reset (by way of Serial, which keeps the
// newest clip's number for serial numbering); after a restart the bytes hold the choices and the
// menu's rows show them, and with the newest clip deleted the next clip takes its number again: the
// stored Reset rules from the start, not the kept number.
TEST_F(setup_menu_scenario, another_recorders_items_are_read_on_the_panel_and_applied_after_a_restart)
{
    const std::string run_dir = (dir / "dv").string();
    const std::vector<std::string> dv = {"--scene", "chart", "--cmdline", "demoapp=dv_type"};
    // The card is mounted by 12 s; a storage event would close the menu. The remote's record key
    // starts a clip and stops it four seconds later.
    std::string script = "13 ir 0x00100028\n17 ir 0x00100028\n18.5 ir 0x00100028\n20.5 ir 0x00100028\n";
    double t = 22;
    script += menu_key(t);             // the video tab: Resolution, Quality, Pre-recording, Time lapse
    script += keys(t, "DOWN", 3);
    script += ok(t);
    script += keys(t, "DOWN", 2);      // Off -> 5 seconds
    script += std::to_string(t) + " snapshot lcd lapse.png\n";
    t += 0.3;
    script += ok(t);
    script += keys(t, "UP");           // Pre-recording: refused while time lapse is on
    script += ok(t);
    script += std::to_string(t) + " snapshot lcd refused.png\n";
    t += 0.3;
    script += ok(t);
    script += menu_key(t);             // the photo tab: Quality, Photo size, Capture, AEB mode
    script += keys(t, "DOWN", 2);
    script += ok(t);
    script += keys(t, "DOWN", 2);      // Capture 1 -> 3
    script += ok(t);
    script += keys(t, "DOWN");
    script += ok(t);
    script += keys(t, "DOWN");         // AEB Off -> 3 photos
    script += ok(t);
    script += menu_key(t);             // image
    script += menu_key(t);             // setup: Language, File number, ...
    script += keys(t, "DOWN");
    for (const char* to : {"UP", "DOWN", "UP"}) { // Serial -> Reset -> Serial -> Reset
        script += ok(t);
        script += keys(t, to);
        script += ok(t);
    }
    script += menu_key(t);             // closed: the preferences saved
    script += std::to_string(t + 1) + " power off\n";
    std::vector<std::string> args = dv;
    args.insert(args.end(), {"--for", std::to_string(int(t) + 6), "--script", write("dv_keys.txt", script)});
    const camtest::camera_result first = camtest::camera_run_in(run_dir, args);
    write("dv_first.log", first.log);
    ASSERT_EQ(first.status, 0) << first.stderr_text;

    // The clip as a PC reads it: the sensor's picture and the sound, the four seconds the key
    // held it open (the stop closes it at the end of its GOP).
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "dv_clips").string());
    ASSERT_EQ(clips.size(), 2u) << "the DV recorder records once its card is ready";
    const camtest::clip_report clip = camtest::check_clip(clips[0]);
    EXPECT_NE(clip.streams.find("video"), std::string::npos) << clip.streams;
    EXPECT_NE(clip.streams.find("h264"), std::string::npos) << clip.streams;
    EXPECT_NE(clip.streams.find("aac"), std::string::npos) << clip.streams;
    EXPECT_EQ(clip.decode_errors, "");
    EXPECT_GE(clip.video_duration, 3.5);
    EXPECT_LE(clip.video_duration, 5.0);
    fs::remove_all(dir / "dv_clips");
    const std::string card = test_support::card_mtools_image(run_dir + "/sd.img");
    const std::string clip_name = fs::path(clips[1]).filename().string(); // the newest
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + camtest::quoted(card) + " ::DCIM/100MEDIA/" + clip_name).ok);

    // The option list's title and the value under its cursor (the others read on the menu's rows
    // after the restart).
    ASSERT_TRUE(fs::exists(dir / "lapse.png"));
    const std::string title = read("lapse.png", OPTION_TITLE_BOX, camtest::OSD_WHITE_TEXT);
    EXPECT_LE(camtest::edit_distance(title, ru("TIME_LAPSE")), 1u) << "title read \"" << title << "\"";
    const std::string value = read("lapse.png", option_row_box(2), MENU_CURSOR_TEXT);
    EXPECT_LE(camtest::edit_distance(value, ru("TIME_LAPSE_5")), 1u) << "value read \"" << value << "\"";
    const std::string refused = read("refused.png", DIALOG_TITLE_BOX, camtest::OSD_WHITE_TEXT);
    EXPECT_LE(camtest::edit_distance(refused, ru("TURN_OFF_TIME_LAPSE")), 1u) << "read \"" << refused << "\"";

    // Started again: the bytes, a clip recorded once the card is ready, and the menu's rows show
    // the choices.
    std::string check = "3 type \"t app nvd rd pref 0x11\\r\"\n3.5 type \"t app nvd rd pref 0x54\\r\"\n"
                        "4 type \"t app nvd rd pref 0x49\\r\"\n4.5 type \"t app nvd rd pref 0x10\\r\"\n"
                        "5 type \"t app nvd rd pref 0x63\\r\"\n13 ir 0x00100028\n15 ir 0x00100028\n";
    t = 17;
    check += menu_key(t);
    check += keys(t, "DOWN", 3);       // Time lapse
    check += std::to_string(t) + " snapshot lcd lapse_row.png\n";
    t += 0.3;
    check += menu_key(t);
    check += keys(t, "DOWN", 2);       // Capture
    check += std::to_string(t) + " snapshot lcd capture_row.png\n";
    t += 0.3;
    check += keys(t, "DOWN");          // AEB mode
    check += std::to_string(t) + " snapshot lcd aeb_row.png\n";
    check += std::to_string(t + 1) + " power off\n";
    args = dv;
    args.insert(args.end(), {"--for", std::to_string(int(t) + 5), "--script", write("dv_check.txt", check)});
    const camtest::camera_result second = camtest::camera_run_in(run_dir, args);
    write("dv_second_console.txt", second.console);
    write("dv_second.log", second.log);
    ASSERT_EQ(second.status, 0) << second.stderr_text;
    for (const char* want : {"rd addr 0x011 value = 0x02", "rd addr 0x054 value = 0x02", "rd addr 0x049 value = 0x01",
                             "rd addr 0x010 value = 0x00", "rd addr 0x063 value = 0x00"})
        EXPECT_NE(second.console.find(want), std::string::npos) << want << "\n" << second.console;
    // File number Reset: the deleted clip's number again (serial numbering would go on after it).
    const std::string listing =
        camtest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + camtest::quoted(card) + " ::DCIM/100MEDIA").out;
    EXPECT_NE(listing.find(clip_name), std::string::npos) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2) << listing;
    for (const auto& [png, key] : {std::pair{"lapse_row.png", "TIME_LAPSE_5"}, std::pair{"capture_row.png", "CAPTURE_3"},
                                   std::pair{"aeb_row.png", "AEB_3"}}) {
        ASSERT_TRUE(fs::exists(dir / png)) << png;
        const std::string row = read(png, MENU_ROWS_BOX, MENU_CURSOR_TEXT);
        EXPECT_LE(camtest::edit_distance(row, ru(key)), 1u) << png << " read \"" << row << "\"";
    }
}

} // namespace
