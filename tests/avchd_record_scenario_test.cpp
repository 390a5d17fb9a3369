// The camera booted with "demoapp=avchd" records its loop as AVCHD through three starts on one run
// folder, with the world around it at once, its card copied off with mcopy after each start and
// read by the Blu-ray library's tools, ffprobe, ffmpeg, mediainfo and fsck.fat as a PC would:
// 1. A fresh 512 MiB card; the GPS switched on through the shell's preference words (for the next
//    start), the microphone hears a tone, a GPS route plays, the shell is sent 200 commands (the
//    receiver paused meanwhile), MODE switches the microphone off and on again, the first clip
//    splits at its minute, a bump lands in the second, and the supply is cut in its middle.
// 2. The next start on a card that a filler has brought just above the loop's reserve: a route a
//    day ahead of the camera's clock plays, nobody answers the recovery question, the camera gives
//    the cut clip back and records on, the card fills while it does (the oldest clip goes), the
//    shell's `date` shows the clock the fix set, and the power key switches it off.
// 3. A third start: the record key stops the new clip and the play key plays the last clip from
//    the AVCHD tree on the LCD.
// The camera runs once for all cases (SetUpTestSuite), which ctest runs as one test; the moments
// the world acts on are taken from the camera's own log (the script's "when"), not from times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/file_bytes.h"

namespace fs = std::filesystem;

namespace {

using camtest::quoted;

const std::string CMDLINE = std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " demoapp=avchd interval=1min";

// The shortest loop interval: 1,800 pictures at 30000/1001, split at the next IDR picture.
constexpr double INTERVAL_S = 60;
constexpr double SPLIT_LATE_S = 1.5;
constexpr double FRAME_S = 1001.0 / 30000;

// Start 1, in seconds after the line that opens the clip named.
constexpr int64_t CLOCK1 = 2081325600; // 2035-12-15T10:00:00Z
// The receiver's sentences reach the shell too: the route starts once the preference words typed
// at power-on have been taken, which the shell does only once the camera is up.
constexpr double ROUTE_INTO = 0.5;
constexpr double PAUSE_INTO = 9, SHELL_INTO = 10, RESUME_INTO = 22;
constexpr int SHELL_COMMANDS = 200, SHELL_BURST = 5;
constexpr double SHELL_EVERY = 0.25;
constexpr double MIC_OFF_INTO = 30, MIC_ON_INTO = 36;
constexpr double SHOCK_INTO = 5, CUT_INTO = 10; // in the second clip
constexpr double START1_FOR = 97;

// Start 2: the route's fixes a day ahead of the clock (whatever the camera's time zone, the date
// it shows is the route's), `date` typed in the new clip, the card's room above the loop's
// reserve, and the power key's off in the new clip.
constexpr int64_t CLOCK2 = CLOCK1 + 600;
constexpr int64_t ROUTE2 = CLOCK2 + 86400 + 7200;
constexpr double DATE_INTO = 18;
constexpr uint64_t ROOM_KB = 1536;
constexpr double OFF_INTO = 25;
constexpr double START2_FOR = 70;

// Start 3: the record key a few seconds into the new clip (of the chart), the lens turned to the
// road, the play key after it, the LCD looked at while the clip plays: the chart is the clip's.
constexpr double STOP_INTO = 4, PLAY_INTO = 7, LOOK_INTO = 9, OFF3_INTO = 11;
constexpr double START3_FOR = 45;

std::string utc_text(int64_t t, const char* format)
{
    const std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// A script line run that long after the camera's log says the clip opened.
std::string after_open(int clip, double into, const std::string& action)
{
    char name[16];
    std::snprintf(name, sizeof name, "%05d.MTS", clip);
    return "5 when \"" + std::string(name) + " opened\" +" + num(into) + " " + action + "\n";
}

std::string shell_token(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "avc%04d", n);
    return buf;
}

std::string route_gpx(int64_t from, int points)
{
    std::ostringstream g;
    g << "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"t\" xmlns=\"http://www.topografix.com/GPX/1/0\">"
         "<trk><name>drive</name><trkseg>\n";
    for (int i = 0; i < points; ++i)
        g << "<trkpt lat=\"48.100000\" lon=\"" << num(11.5 + 0.0002 * i) << "\"><time>"
          << utc_text(from + i, "%Y-%m-%dT%H:%M:%SZ")
          << "</time><course>90.0</course><speed>15.0</speed><fix>3d</fix><sat>7</sat></trkpt>\n";
    g << "</trkseg></trk></gpx>\n";
    return g.str();
}

std::string start1_script(const fs::path& route)
{
    std::ostringstream s;
    s << "0 rtc set " << utc_text(CLOCK1, "%Y-%m-%dT%H:%M:%S") << "\n0 mic tone 1000 -20\n"
      << "0.5 type \"t app nvd wr pref 145 1\\r\"\n0.5 type \"t app nvd save pref 0\\r\"\n"
      << "0.5 type \"t app nvd rd pref 145\\r\"\n" << after_open(0, ROUTE_INTO, "gps route " + route.string())
      << after_open(0, PAUSE_INTO, "gps pause");
    for (int n = 1; n <= SHELL_COMMANDS; n += SHELL_BURST) {
        std::string line = "type \"";
        for (int k = n; k < n + SHELL_BURST; ++k)
            line += "echo " + shell_token(k) + "\\r";
        s << after_open(0, SHELL_INTO + (n - 1) / SHELL_BURST * SHELL_EVERY, line + "\"");
    }
    s << after_open(0, RESUME_INTO, "gps resume") << after_open(0, MIC_OFF_INTO, "key press MODE")
      << after_open(0, MIC_OFF_INTO + 0.2, "key release MODE") << after_open(0, MIC_ON_INTO, "key press MODE")
      << after_open(0, MIC_ON_INTO + 0.2, "key release MODE") << after_open(1, SHOCK_INTO, "shock 0 2.5 1")
      << after_open(1, CUT_INTO, "power cut");
    return s.str();
}

std::string start2_script(const fs::path& route)
{
    return "0 rtc set " + utc_text(CLOCK2, "%Y-%m-%dT%H:%M:%S") + "\n0 mic tone 1000 -20\n1 gps route " + route.string() +
           "\n" + after_open(2, DATE_INTO, "gps pause") + after_open(2, DATE_INTO + 0.5, "type \"date\\r\"") +
           after_open(2, DATE_INTO + 2, "gps resume") + after_open(2, OFF_INTO, "power off");
}

std::string start3_script(const fs::path& shot)
{
    // The loop takes whichever number is free for the new clip (the full card gave some back).
    const auto at = [](double into, const std::string& action) {
        return "5 when \".MTS opened\" +" + num(into) + " " + action + "\n";
    };
    return "0 rtc set " + utc_text(CLOCK2 + 600, "%Y-%m-%dT%H:%M:%S") + "\n" + at(STOP_INTO, "ir 0x00100028") +
           at(STOP_INTO + 0.5, "scene road") + at(PLAY_INTO, "ir 0x00100040") + at(LOOK_INTO, "snapshot lcd " + shot.string()) + at(OFF3_INTO, "power off");
}

uint32_t be32(const std::string& s, size_t at)
{
    return at + 4 > s.size() ? 0
                             : uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
                                   uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

// The clip names and IN/OUT times of a play-list file's PlayItems.
struct item_t {
    std::string clip;
    uint32_t in, out;
    double seconds() const { return (out - in) / 45000.0; }
};
std::vector<item_t> play_items(const std::string& mpl)
{
    std::vector<item_t> items;
    const uint32_t pl = be32(mpl, 8);
    if (pl + 10 > mpl.size())
        return items;
    const uint32_t n = uint32_t(uint8_t(mpl[pl + 6])) << 8 | uint8_t(mpl[pl + 7]);
    for (uint32_t i = 0, at = pl + 10; i < n && at + 22 <= mpl.size(); ++i) {
        items.push_back({mpl.substr(at + 2, 5), be32(mpl, at + 14), be32(mpl, at + 18)});
        at += 2 + (uint32_t(uint8_t(mpl[at])) << 8 | uint8_t(mpl[at + 1]));
    }
    return items;
}

std::string out_of(const std::string& cmd) { return camtest::run(cmd).out; }

double video_seconds(const fs::path& mts)
{
    return std::strtod(out_of("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " +
                              quoted(mts.string()) + " 2>&1")
                           .c_str(),
                       nullptr);
}

// The loudest sample of the clip's sound from `from` for `seconds`, in dBFS (ffmpeg's volumedetect).
double sound_peak(const fs::path& mts, double from, double seconds)
{
    const std::string out = out_of("ffmpeg -nostdin -v info -ss " + num(from) + " -t " + num(seconds) + " -i " +
                                   quoted(mts.string()) + " -vn -af volumedetect -f null - 2>&1");
    std::smatch m;
    static const std::regex re("max_volume: (-?[0-9.]+|-inf) dB");
    if (!std::regex_search(out, m, re))
        return 1e9;
    return m[1].str() == "-inf" ? -1e9 : std::stod(m[1].str());
}

// The first number the pattern's group gives on a log line; -1 without.
double first_number(const std::string& log, const std::string& pattern)
{
    const std::vector<long> v = camtest::log_numbers(log, pattern);
    return v.empty() ? -1 : double(v.front());
}

struct start_t {
    camtest::camera_result camera;
    fs::path tree; // PRIVATE/AVCHD copied off the card after the start
};

class avchd_record : public testing::Test {
  protected:
    static inline fs::path work;
    static inline start_t starts[3];

    static fs::path run_dir() { return work / "run"; }
    static std::string card() { return (run_dir() / "sd.img").string(); }
    static std::string mtools() { return quoted(test_support::card_mtools_image(card())); }

    static fs::path copy_tree(const std::string& name)
    {
        const fs::path to = work / name;
        fs::create_directories(to);
        out_of("MTOOLS_SKIP_CHECK=1 mcopy -s -i " + mtools() + " ::PRIVATE " + quoted(to.string() + "/") + " 2>&1");
        return to / "PRIVATE" / "AVCHD";
    }

    static uint64_t card_free()
    {
        const std::string out = out_of("MTOOLS_SKIP_CHECK=1 mdir -i " + mtools() + " :: 2>/dev/null");
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("([0-9][0-9 ]*) bytes free")))
            return 0;
        std::string digits = m[1].str();
        digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
        return std::stoull(digits);
    }

    // Room for the next start's first seconds above the loop's reserve (the storage monitor's margin
    // for the interval and its own reserve, both as the first start logged them): a filler at
    // the card's root takes the rest. An empty answer when it is in place.
    static std::string fill_card(const std::string& log)
    {
        const double margin_mb = first_number(log, "MW_MONITOR_RESERVED_SIZE = ([0-9]+)MB for split_interval = 0xF1");
        const std::vector<long> reserve = camtest::log_numbers(log, "G_storagemon.reservspace ([0-9]+)");
        if (margin_mb <= 0 || reserve.empty())
            return "the first start logged no storage reserve";
        const uint64_t keep = (uint64_t(margin_mb) * 1024 + uint64_t(reserve.back()) + ROOM_KB) * 1024;
        const uint64_t free_now = card_free();
        if (free_now <= keep)
            return "the card is already past the reserve: " + std::to_string(free_now);
        const fs::path filler = work / "FILLER.BIN";
        std::ofstream(filler).close();
        fs::resize_file(filler, free_now - keep);
        const camtest::command_result r =
            camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + mtools() + " " + quoted(filler.string()) + " ::FILLER.BIN 2>&1");
        fs::remove(filler);
        return r.ok ? "" : r.out;
    }

    static camtest::camera_result camera(const std::string& script, double seconds)
    {
        const fs::path p = work / "script.txt";
        std::ofstream(p) << script;
        return camtest::camera_run_in(run_dir().string(), {"--for", num(seconds), "--scene", camtest::STILL_SCENE,
                                                           "--cmdline", CMDLINE, "--script", p.string()});
    }

    static void SetUpTestSuite()
    {
        const char* tmp = std::getenv("TEST_TMPDIR");
        work = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / ("avchd_record_" + std::to_string(getpid()));
        fs::remove_all(work);
        fs::create_directories(work);
        // A card from the shop, small enough for a filler to fill it at once.
        if (camtest::camera_run_in(run_dir().string(), {"--for", "0.01", "--card-size", "512M"}).status != 0)
            return;
        std::ofstream(work / "route1.gpx") << route_gpx(CLOCK1 + 20, int(START1_FOR));
        std::ofstream(work / "route2.gpx") << route_gpx(ROUTE2, int(START2_FOR));
        starts[0].camera = camera(start1_script(work / "route1.gpx"), START1_FOR);
        starts[0].tree = copy_tree("after1");
        fill_error = fill_card(starts[0].camera.log);
        starts[1].camera = camera(start2_script(work / "route2.gpx"), START2_FOR);
        starts[1].tree = copy_tree("after2");
        starts[2].camera = camera(start3_script(work / "play.png"), START3_FOR);
        starts[2].tree = copy_tree("after3");
    }
    static void TearDownTestSuite()
    {
        if (!testing::UnitTest::GetInstance()->Failed())
            fs::remove_all(work);
    }

    static inline std::string fill_error;

    static const std::string& log(int start) { return starts[start].camera.log; }
    static fs::path bdmv(int start) { return starts[start].tree / "BDMV"; }
    static fs::path stream(int start, const std::string& clip) { return bdmv(start) / "STREAM" / (clip + ".MTS"); }
    static std::vector<item_t> items(int start)
    {
        return play_items(test_support::file_bytes<std::string>(bdmv(start) / "PLAYLIST" / "00000.MPL"));
    }
    static std::vector<std::string> clips_of(const std::vector<item_t>& v)
    {
        std::vector<std::string> names;
        for (const item_t& it : v)
            names.push_back(it.clip);
        return names;
    }
    // When the start's recording began, in seconds of the camera's time (its log's own count).
    static double recording_start(int start) { return first_number(log(start), "start_enc_time = ([0-9]+)") / 1000; }
};

using names = std::vector<std::string>;

} // namespace

TEST_F(avchd_record, the_first_start_splits_at_its_minute_and_the_cut_leaves_the_played_clip_alone)
{
    const camtest::camera_result& c = starts[0].camera;
    ASSERT_EQ(c.status, 0) << c.stderr_text;
    // The first clip closed at its split, the second opened and was never closed: the cut came.
    EXPECT_TRUE(camtest::in_order(c.log, {"00000.MTS opened", "AVCHD muxer closed the M2TS file D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000.MTS",
                                          "00001.MTS opened", "handler_on_dmtard07_event"}));
    EXPECT_EQ(c.log.find("closed the M2TS file D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00001.MTS"), std::string::npos);
    EXPECT_EQ(c.stderr_text.find("switched its power off"), std::string::npos) << c.stderr_text;
    // The play list holds the closed clip only; the cut one is on the card without its information.
    ASSERT_EQ(clips_of(items(0)), (names{"00000"})) << c.log.substr(c.log.size() > 6000 ? c.log.size() - 6000 : 0);
    EXPECT_TRUE(fs::exists(stream(0, "00001")));
    EXPECT_FALSE(fs::exists(bdmv(0) / "CLIPINF" / "00001.CPI"));
    const std::string titles = out_of("bd_list_titles -a " + quoted(starts[0].tree.string()) + " 2>&1; echo EXIT=$?");
    EXPECT_NE(titles.find("clips:   1 (playlist: 00000.mpls)"), std::string::npos) << titles;
    EXPECT_NE(titles.find("EXIT=0"), std::string::npos) << titles;
    // The minute's clip: its 1,800 pictures and the GOP up to the split's IDR picture, its play
    // item as long within a frame.
    const double first = video_seconds(stream(0, "00000"));
    EXPECT_GE(first, INTERVAL_S);
    EXPECT_LE(first, INTERVAL_S + SPLIT_LATE_S);
    EXPECT_NEAR(items(0)[0].seconds(), first, FRAME_S + 0.001);
    // MODE switched the microphone off and on again: the tone, silence, the tone.
    EXPECT_NEAR(sound_peak(stream(0, "00000"), 5, 10), -20, 3);
    EXPECT_LT(sound_peak(stream(0, "00000"), MIC_OFF_INTO + 1.5, MIC_ON_INTO - MIC_OFF_INTO - 2.5), -60);
    EXPECT_NEAR(sound_peak(stream(0, "00000"), MIC_ON_INTO + 2, 10), -20, 3);
}

TEST_F(avchd_record, the_shell_answers_every_command_while_it_records)
{
    const std::string& console = starts[0].camera.console;
    std::vector<std::string> expected;
    for (int n = 1; n <= SHELL_COMMANDS; ++n)
        expected.push_back("\n" + shell_token(n));
    EXPECT_TRUE(camtest::in_order(console, expected)) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
}

// The preference typed in the first start switched the receiver on for the next, whose fix set the
// camera's clock to the route's day.
TEST_F(avchd_record, the_gps_set_on_the_shell_sets_the_next_starts_clock)
{
    EXPECT_NE(starts[0].camera.console.find("rd addr 0x091 value = 0x01"), std::string::npos) << starts[0].camera.console;
    const std::string& console = starts[1].camera.console;
    const size_t typed = console.find("> date");
    ASSERT_NE(typed, std::string::npos) << console;
    const std::string shown = console.substr(typed, 64);
    EXPECT_NE(shown.find(utc_text(ROUTE2, "%b %d")), std::string::npos) << shown;
    EXPECT_NE(shown.find(utc_text(ROUTE2, "%Y")), std::string::npos) << shown;
}

TEST_F(avchd_record, the_cut_clip_is_given_back_at_the_next_start)
{
    const camtest::camera_result& c = starts[1].camera;
    ASSERT_EQ(c.status, 0) << c.stderr_text;
    EXPECT_TRUE(camtest::in_order(c.log, {"mvrecover: Proceed with movie recovery?", "mvrecover: no answer in 10 s, recovering",
                                          "STREAM\\00001.MTS repaired", "mvrecover: movie recovery successful",
                                          "00002.MTS opened"}))
        << c.log;
    // The bump's mark cannot rename a clip whose number the play list holds: it keeps its name.
    EXPECT_NE(c.log.find("not a clip name: D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00001.MTS"), std::string::npos);
    EXPECT_EQ(out_of("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + mtools() + " :: 2>&1").find("EMG_"), std::string::npos);
    // Given back with its clip information, as long as it ran until the cut (back to the last
    // moment the muxer had everything on the card).
    ASSERT_TRUE(fs::exists(stream(1, "00001")));
    EXPECT_TRUE(fs::exists(bdmv(1) / "CLIPINF" / "00001.CPI"));
    const double given = video_seconds(stream(1, "00001"));
    EXPECT_LE(given, CUT_INTO + 0.5);
    EXPECT_GE(given, CUT_INTO - 2.5);
}

TEST_F(avchd_record, the_full_card_loses_its_oldest_clip_and_the_play_list_follows)
{
    ASSERT_EQ(fill_error, "");
    const std::string& l = log(1);
    EXPECT_TRUE(camtest::in_order(l, {"00002.MTS opened", "STORAGE_MON: The memory space is running out!",
                                      "fn=D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00000.MTS VMP_dmf_del_file() return=0"}))
        << l;
    EXPECT_EQ(l.find("CARD FULL FAIL"), std::string::npos);
    EXPECT_FALSE(fs::exists(stream(1, "00000")));
    EXPECT_FALSE(fs::exists(bdmv(1) / "CLIPINF" / "00000.CPI"));
    EXPECT_EQ(clips_of(items(1)), (names{"00001", "00002"}));
}

// Every play item names a clip and its clip information on the card, its IN below its OUT and
// its length the clip's within a frame; the clips decode without an error; the library finds the
// AVCHD 8.3 names, one title as INDEX.BDM has it, and the play list with its clips and their
// summed length; mediainfo reads the navigation files; the card is clean.
TEST_F(avchd_record, the_card_holds_the_avchd_tree_that_players_read)
{
    ASSERT_EQ(starts[1].camera.status, 0) << starts[1].camera.stderr_text;
    for (const fs::path& p : {bdmv(1) / "INDEX.BDM", bdmv(1) / "MOVIEOBJ.BDM", bdmv(1) / "PLAYLIST" / "00000.MPL",
                              starts[1].tree / "AVCHDTN" / "THUMB.TID"})
        EXPECT_TRUE(fs::exists(p)) << p;
    const std::vector<item_t> its = items(1);
    ASSERT_FALSE(its.empty());
    double seconds = 0;
    for (const item_t& it : its) {
        SCOPED_TRACE(it.clip);
        const fs::path mts = stream(1, it.clip);
        ASSERT_TRUE(fs::exists(mts));
        EXPECT_TRUE(fs::exists(bdmv(1) / "CLIPINF" / (it.clip + ".CPI")));
        EXPECT_LT(it.in, it.out);
        EXPECT_NEAR(video_seconds(mts), it.seconds(), FRAME_S + 0.001);
        seconds += it.seconds();
        const std::string streams = out_of("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + quoted(mts.string()));
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("ac3"), std::string::npos) << streams;
        const camtest::command_result decoded =
            camtest::run("ffmpeg -nostdin -v error -xerror -i " + quoted(mts.string()) + " -f null - 2>&1");
        EXPECT_TRUE(decoded.ok && decoded.out.empty()) << decoded.out;
    }
    const std::string info = out_of("bd_info " + quoted(starts[1].tree.string()) + " 2>&1; echo EXIT=$?");
    EXPECT_NE(info.find("detected AVCHD 8.3 filenames"), std::string::npos) << info;
    EXPECT_NE(info.find("EXIT=0"), std::string::npos) << info;
    EXPECT_NE(info.find("HDMV titles         : 1"), std::string::npos) << info;
    const std::string titles = out_of("bd_list_titles -a " + quoted(starts[1].tree.string()) + " 2>&1; echo EXIT=$?");
    EXPECT_NE(titles.find("EXIT=0"), std::string::npos) << titles;
    std::smatch m;
    const std::regex listed_re("duration: ([0-9]+):([0-9]+):([0-9]+) .*clips: +([0-9]+) \\(playlist: 00000.mpls\\) V:1 A:1");
    ASSERT_TRUE(std::regex_search(titles, m, listed_re)) << titles;
    EXPECT_EQ(std::stoul(m[4].str()), its.size()) << titles;
    const int listed = std::stoi(m[1].str()) * 3600 + std::stoi(m[2].str()) * 60 + std::stoi(m[3].str());
    EXPECT_NEAR(listed, seconds, 1.0) << titles;
    for (const auto& [file, format] : {std::pair{"INDEX.BDM", "Blu-ray Index"}, std::pair{"PLAYLIST/00000.MPL", "Blu-ray Playlist"}}) {
        const std::string mi = out_of("mediainfo --Full " + quoted((bdmv(1) / file).string()) + " 2>&1");
        EXPECT_NE(mi.find(format), std::string::npos) << mi;
        EXPECT_EQ(mi.find("rror"), std::string::npos) << mi;
    }
    EXPECT_EQ(camtest::check_card(card()), "");
}

// The clip recorded after the rebuild ran from its opening to the power key's off: at least the
// script's wait, at most until the camera switched itself off.
TEST_F(avchd_record, the_last_clip_lasts_until_the_power_key)
{
    const camtest::camera_result& c = starts[1].camera;
    const std::string said = "dashcam: the camera switched its power off at ";
    const size_t at = c.stderr_text.find(said);
    ASSERT_NE(at, std::string::npos) << c.stderr_text;
    const double off = std::atof(c.stderr_text.c_str() + at + said.size());
    const double start = recording_start(1);
    ASSERT_GT(start, 0);
    const double last = video_seconds(stream(1, "00002"));
    EXPECT_GE(last, OFF_INTO);
    EXPECT_LE(last, off - start);
}

// The play key after a recording plays the last clip of the AVCHD tree on the LCD: the chart the
// clip holds (any of its pictures will do), not the road the lens sees by then, in the middle of
// the screen.
TEST_F(avchd_record, the_play_key_plays_the_last_clip_on_the_lcd)
{
    const camtest::camera_result& c = starts[2].camera;
    ASSERT_EQ(c.status, 0) << c.stderr_text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(c.log, m, std::regex(R"(avchdmux: (D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\([0-9]{5})\.MTS) opened)")))
        << c.log;
    EXPECT_TRUE(camtest::in_order(c.log, {m[0].str(), "Start playing " + m[1].str()})) << c.log;
    const fs::path clip = stream(2, m[2].str());
    const fs::path shot = work / "play.png";
    ASSERT_TRUE(fs::exists(shot));
    ASSERT_TRUE(fs::exists(clip));
    // The movie's 16:9 picture fills the panel's width, 180 of its 240 lines, centred.
    const std::string middle = "crop=320:80:320:80";
    const double same = camtest::picture_ssim(shot.string(), middle, clip.string(), "scale=960:180,crop=320:80:320:50");
    EXPECT_GT(same, 0.8) << "the LCD against the clip's picture";
    const double black = camtest::picture_ssim(shot.string(), middle, clip.string(),
                                               "scale=960:180,crop=320:80:320:50,geq=lum=16:cb=128:cr=128");
    EXPECT_LT(black, same - 0.3) << "a dark screen would pass as well";
}
