// The car recorder in the world around it, run as a user runs the camera (the default command line
// with one-minute loops, DC in, the microphone hearing a tone) and judged with the PC's tools:
// - a drive with GPS sets the camera's clock to the route's time in its zone, the clock runs on
//   once the receiver falls silent, and the clips' "gps " track follows the route;
// - a full card loses its oldest ordinary clip, never the clip being written nor a read-only
//   one nor the emergency clips older than it, and a card holding only emergency clips its
//   oldest emergency clip;
// - a card pulled while recording and put back: the camera goes on and records again, and the
//   clips closed before the card went play.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_text.h"
#include "tests/support/shared_folder.h"

namespace {

namespace fs = std::filesystem;

using camtest::command_result;
using camtest::quoted;
using camtest::run;

// The camera's own folder for its clips on the card, in mtools' words.
constexpr const char* CLIP_DIR = "::DCIM/100MEDIA";

// The last lines of a long log, for a failure's message.
std::string tail(const std::string& log, size_t n = 12000) { return log.substr(log.size() > n ? log.size() - n : 0); }

std::string file_name(const std::string& path)
{
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The file names of the card's clip folder (mdir -b), sorted.
std::vector<std::string> card_clips(const std::string& card)
{
    const command_result r = run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + quoted(test_support::card_mtools_image(card)) + " " +
                                 CLIP_DIR + " 2>/dev/null");
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        const std::string n = file_name(l);
        if (n.size() > 4 && n.substr(n.size() - 4) == ".MP4")
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- the run folder --------------------------------------------------------------------------

// What a camera straight from the shop is set to before a scenario, through the shell's test
// words for the preference record, saved so that the next start takes it: one-minute loops (the
// record's own split, so the storage reserve at the start is the one-minute row's 200 MB), the
// screen left on (its pictures are read), and the GPS on with its position and speed shown, in
// zone GPS_ZONE. The pictures are 640x480: what these cases watch does not depend on the size,
// and a smaller picture keeps the simulation quick.
constexpr int GPS_ZONE = 2;
const std::vector<std::pair<int, int>> PREPARED_PREFS = {
    {0x0c, 14},       // video_resolution: 640x480
    {0x36, 0xf1},     // split: one-minute loops
    {0x8c, 0},        // lcd_auto_off: never
    {0x91, 1},        // gps_on
    {0x92, 1},        // gps_location_display: the position
    {0x94, 1},        // gps_speed_display: always
    {0x98, GPS_ZONE}, // time_zone, hours
};

std::string default_line_with(const std::string& words) { return std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " " + words; }

struct car_world : testing::Test {
    fs::path dir;
    void SetUp() override
    {
        const char* tmp = std::getenv("TEST_TMPDIR");
        std::string name = "car-world-" + std::to_string(getpid()) + "-" +
                           testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    std::string run_dir() const { return (dir / "run").string(); }
    std::string card() const { return (dir / "run" / "sd.img").string(); }

    std::string write(const std::string& name, const std::string& text) const
    {
        const fs::path p = dir / name;
        std::ofstream(p) << text;
        return p.string();
    }

    // The run folder as the factory leaves it (the flash programmed through the boot chain) with
    // the preferences above stored, and a fresh card of card_size. The shell takes the words only
    // once the camera is up, by when it has begun recording: that card is replaced (its picture,
    // the still chart's, a third of the road's work, is never read). The flash is
    // made so once, by the first case of the run, and copied by every case.
    void prepare(const std::string& card_size)
    {
        const test_support::shared_folder_result flash =
            test_support::shared_folder("car_world_flash", camtest::camera_exe(), [](const fs::path& f) -> std::string {
                std::string script;
                for (const auto& [at, value] : PREPARED_PREFS)
                    script += "0.5 type \"t app nvd wr pref " + std::to_string(at) + " " + std::to_string(value) + "\\r\"\n";
                script += "0.5 type \"t app nvd save pref 0\\r\"\n";
                script += "0.5 type \"t app nvd rd pref 54\\r\"\n";
                std::ofstream(f / "prepare.txt") << script;
                const camtest::camera_result r =
                    camtest::camera_run_in((f / "run").string(), {"--for", "20", "--scene", camtest::STILL_SCENE, "--script",
                                                                   (f / "prepare.txt").string()});
                if (r.status != 0)
                    return "the preparing run failed: " + r.stderr_text;
                if (r.console.find("rd addr 0x036 value = 0xF1") == std::string::npos)
                    return "the preferences are not set";
                fs::remove(f / "run" / "sd.img");
                return "";
            });
        ASSERT_EQ(flash.error, "");
        ASSERT_EQ(test_support::copy_folder(flash.path / "run", run_dir()), "");
        ASSERT_FALSE(fs::exists(card()));
        const camtest::camera_result r = camtest::camera_run_in(run_dir(), {"--for", "0.01", "--card-size", card_size});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        ASSERT_TRUE(fs::exists(card()));
    }

    // What stands before the lens. No case reads the picture (the screen's warning line is read
    // by its colour over whatever is behind it), so most film the still chart, a fraction of the
    // moving road's work. The drive keeps the road: its run ends in the middle of a clip, and
    // with the chart's fewer bytes fsck.fat finds two lost clusters on the card it leaves, which
    // the road's run does not show.
    enum class lens { road, chart };

    // The logs stay in the case's folder, which a failing case keeps.
    camtest::camera_result camera(const std::string& script_text, const std::string& seconds, lens scene = lens::chart)
    {
        std::vector<std::string> args = {"--for", seconds, "--script", write("script.txt", script_text), "--cmdline",
                                         default_line_with("interval=1min")};
        if (scene == lens::chart)
            args.insert(args.end(), {"--scene", camtest::STILL_SCENE});
        camtest::camera_result r = camtest::camera_run_in(run_dir(), args);
        write("core.log", r.log);
        write("console.txt", r.console);
        return r;
    }

    // Copies a host file onto the card under the clip folder (made if missing).
    void plant(const std::string& host_file, const std::string& name, bool read_only = false) const
    {
        run("MTOOLS_SKIP_CHECK=1 mmd -i " + quoted(test_support::card_mtools_image(card())) + " ::DCIM ::DCIM/100MEDIA 2>/dev/null");
        const std::string to = std::string(CLIP_DIR) + "/" + name;
        const command_result c = run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + quoted(test_support::card_mtools_image(card())) + " " + quoted(host_file) + " " +
                                     quoted(to) + " 2>&1");
        ASSERT_TRUE(c.ok) << c.out;
        if (read_only) {
            ASSERT_TRUE(run("MTOOLS_SKIP_CHECK=1 mattrib +r -i " + quoted(test_support::card_mtools_image(card())) + " " + quoted(to) + " 2>&1").ok);
        }
    }

    // A host file of that many MiB of zeros (sparse: made at once).
    std::string zeros(const std::string& name, int mib) const
    {
        const fs::path p = dir / name;
        std::ofstream(p).close();
        fs::resize_file(p, uintmax_t(mib) << 20);
        return p.string();
    }

    // A short clip a PC made (H.264 and AAC), to stand for an older clip of the camera's.
    std::string small_clip() const
    {
        const fs::path p = dir / "small.mp4";
        if (!fs::exists(p))
            run("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 -t 2 "
                "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -y " + quoted(p.string()) + " 2>&1");
        return p.string();
    }

    // The card's free bytes (minfo's sectors free times the sector size).
    uint64_t card_free() const
    {
        const command_result r =
            run("MTOOLS_SKIP_CHECK=1 mdir -i " + quoted(test_support::card_mtools_image(card())) + " :: 2>/dev/null");
        const std::regex free_re("([0-9][0-9 ]*) bytes free");
        std::smatch m;
        if (!std::regex_search(r.out, m, free_re))
            return 0;
        std::string digits;
        for (char c : m[1].str())
            if (c != ' ')
                digits += c;
        return std::stoull(digits);
    }

    // The camera's own clips (those not planted) copied out, oldest first, without the newest:
    // the run ends as a power cut would, in the middle of it.
    std::vector<std::string> camera_clips(const std::vector<std::string>& planted) const
    {
        std::vector<std::string> out;
        for (const std::string& c : camtest::list_clips(card(), (dir / "out").string()))
            if (std::find(planted.begin(), planted.end(), file_name(c)) == planted.end())
                out.push_back(c);
        // The file number follows the prefix of the recording's date.
        std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
            return file_name(a).substr(9) < file_name(b).substr(9);
        });
        if (!out.empty())
            out.pop_back();
        return out;
    }
    void expect_clips_play(const std::vector<std::string>& clips) const
    {
        for (const std::string& c : clips) {
            const camtest::clip_report rep = camtest::check_clip(c);
            EXPECT_TRUE(rep.problems.empty()) << file_name(c) << ": " << testing::PrintToString(rep.problems);
        }
        EXPECT_EQ(camtest::check_card(card()), "");
    }
};

// ---- card full and card out -------------------------------------------------------------------

// What the rotation said it deleted: the names (without the folder) of the deletions that
// succeeded, in order, and of those refused.
struct deletions {
    std::vector<std::string> done, refused;
};
deletions rotation_of(const std::string& log)
{
    deletions d;
    const std::regex del_re(R"(rec_car_sensor_card_full_handling\(\) fn=(\S+) VMP_dmf_del_file\(\) return=(-?\d+))");
    for (const std::string& l : camtest::log_lines(log)) {
        std::smatch m;
        if (std::regex_search(l, m, del_re))
            (std::stoi(m[2]) >= 0 ? d.done : d.refused).push_back(file_name(m[1]));
    }
    return d;
}

struct planted_clip {
    std::string name;
    int zeros_mib; // 0: a real short clip
    bool read_only;
};

struct card_case {
    const char* name;
    std::vector<planted_clip> planted;
    std::string script;
    const char* seconds;
    std::vector<std::string> deleted; // in this order, and no other clip
    std::vector<std::string> kept;
};

// The card is 512 MiB; a filler file leaves the free space just under the one-minute reserve
// (200 MB), so the card is full as recording starts. The big planted clip, once gone, gives the
// recording room for the rest of the run: one rotation, whose victim the case names.
constexpr uint64_t RESERVE_BYTES = 200ull << 20;

const card_case CARD_CASES[] = {
    {"oldest_ordinary_clip_goes_not_a_read_only_one",
     {{"03230900_0001.MP4", 0, true}, {"03230901_0002.MP4", 140, false}, {"03230902_0003.MP4", 0, false}},
     "2 mic tone 1000 -20\n",
     "80",
     {"03230901_0002.MP4"},
     {"03230900_0001.MP4", "03230902_0003.MP4"}},
    // Emergency clips the oldest on the card, ordinary ones after them: the walk passes over the
    // emergency clips, and the oldest ordinary clip goes.
    {"emergency_clips_first_lose_the_oldest_ordinary_clip_behind_them",
     {{"EMG_0900_0001.MP4", 0, false},
      {"EMG_0901_0002.MP4", 0, false},
      {"03230902_0003.MP4", 140, false},
      {"03230903_0004.MP4", 0, false}},
     "2 mic tone 1000 -20\n",
     "80",
     {"03230902_0003.MP4"},
     {"EMG_0900_0001.MP4", "EMG_0901_0002.MP4", "03230903_0004.MP4"}},
    {"a_card_of_emergency_clips_loses_the_oldest",
     {{"EMG_0900_0001.MP4", 140, false}, {"EMG_0901_0002.MP4", 0, false}},
     "2 mic tone 1000 -20\n",
     "80",
     {"EMG_0900_0001.MP4"},
     {"EMG_0901_0002.MP4"}},
};

class card_full : public car_world, public testing::WithParamInterface<card_case> {};

TEST_P(card_full, rotation)
{
    const card_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare("512M"));
    std::vector<std::string> planted;
    for (const planted_clip& p : c.planted) {
        ASSERT_NO_FATAL_FAILURE(plant(p.zeros_mib ? zeros(p.name, p.zeros_mib) : small_clip(), p.name, p.read_only));
        planted.push_back(p.name);
    }
    // The filler at the card's root, sized so the card is just under the reserve.
    const uint64_t free_now = card_free();
    ASSERT_GT(free_now, RESERVE_BYTES);
    const int filler_mib = int((free_now - RESERVE_BYTES) >> 20) + 4;
    const std::string filler = zeros("FILLER.BIN", filler_mib);
    ASSERT_TRUE(run("MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(test_support::card_mtools_image(card())) + " " +
                    quoted(filler) + " ::FILLER.BIN 2>&1")
                    .ok);
    ASSERT_LT(card_free(), RESERVE_BYTES);

    const camtest::camera_result r = camera(c.script, c.seconds);
    ASSERT_EQ(r.status, 0) << r.stderr_text;

    const deletions d = rotation_of(r.log);
    EXPECT_EQ(d.done, c.deleted) << tail(r.log);
    // The clip being written is never a candidate: every name the rotation tried is a planted one.
    for (const std::string& n : d.refused)
        EXPECT_NE(std::find(planted.begin(), planted.end(), n), planted.end()) << n;
    const std::vector<std::string> on_card = card_clips(card());
    for (const std::string& n : c.deleted)
        EXPECT_EQ(std::count(on_card.begin(), on_card.end(), n), 0) << n;
    for (const std::string& n : c.kept)
        EXPECT_EQ(std::count(on_card.begin(), on_card.end(), n), 1) << n;

    // The camera's first clip, closed at its split, is there and plays.
    const std::vector<std::string> mine = camera_clips(planted);
    EXPECT_GE(mine.size(), 1u) << testing::PrintToString(on_card);
    expect_clips_play(mine);
}

INSTANTIATE_TEST_SUITE_P(car_world, card_full, testing::ValuesIn(CARD_CASES),
                         [](const testing::TestParamInfo<card_case>& i) { return std::string(i.param.name); });

// ---- card out ---------------------------------------------------------------------------------

// The text of a row of the OSD's string table (by its key) in a language's column; "" without.
std::string osd_string(const std::string& key, const std::string& language)
{
    return camtest::osd_string(OSD_STRINGS_TSV, key, language);
}

// Snapshots of the LCD a quarter of a second apart from the card's eject on: the warning line
// blinks, so one of them shows it.
// (13 s into the clip after the first split, which comes about 67 s after power-on.)
constexpr double EJECT_AT = 80;
constexpr int EJECT_SHOTS = 12;

TEST_F(car_world, a_card_pulled_while_recording_and_put_back_records_again)
{
    ASSERT_NO_FATAL_FAILURE(prepare("8G"));
    std::string shots;
    for (int i = 1; i <= EJECT_SHOTS; ++i)
        shots += std::to_string(EJECT_AT + 0.25 * i) + " snapshot lcd " + (dir / ("out" + std::to_string(i) + ".png")).string() + "\n";
    const camtest::camera_result r = camera("2 mic tone 1000 -20\n"
                                            "80 card eject\n" +
                                                shots + "110 card insert\n126 ir 0x00100028\n",
                                            "130");
    ASSERT_EQ(r.status, 0) << r.stderr_text;

    // The recording that lost its card stops with the storage warning on the warning line, in
    // the camera's language (the default preferences: Russian).
    const std::string warning = osd_string("STORAGE_IO", "ru");
    ASSERT_FALSE(warning.empty());
    std::string read;
    bool seen = false;
    for (int i = 1; i <= EJECT_SHOTS && !seen; ++i) {
        const fs::path shot = dir / ("out" + std::to_string(i) + ".png");
        ASSERT_TRUE(fs::exists(shot)) << shot;
        // The warning line: 600 x 40 at (60, 300) of the 720 x 480 OSD, on the 960 x 240 LCD.
        const std::string t = camtest::screen_text(shot.string(), "800x28+80+144", camtest::OSD_YELLOW_TEXT, "rus",
                                                   (dir / ("warn" + std::to_string(i) + ".png")).string());
        read += "\"" + t + "\" ";
        seen = camtest::edit_distance(t, warning) <= 1;
    }
    EXPECT_TRUE(seen) << "want \"" << warning << "\", read " << read;

    // The camera goes on: the card comes back as drive D and a recording starts on it.
    const std::vector<std::string> lines = camtest::log_lines(r.log);
    const auto removed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Card removed: D") != std::string::npos; });
    ASSERT_NE(removed, lines.end()) << tail(r.log);
    const auto back = std::find_if(removed, lines.end(), [](const std::string& l) { return l.find("Card inserted: D") != std::string::npos; });
    ASSERT_NE(back, lines.end()) << tail(r.log);
    EXPECT_NE(std::find_if(back, lines.end(), [](const std::string& l) { return l.find("start_enc_time") != std::string::npos; }),
              lines.end())
        << tail(r.log);

    // The clips closed before the card went play, and the card is clean (the recording started
    // after the card came back is stopped by the key before the run ends). The clip being written
    // when the card went is cut without its index: its file lost its card in the middle.
    std::string cut;
    for (auto l = lines.begin(); l != removed; ++l)
        if (const size_t at = l->find("PRIMARY_STREAM filename:"); at != std::string::npos)
            cut = file_name(l->substr(at));
    ASSERT_FALSE(cut.empty()) << "a clip was closed before the card went";
    std::vector<std::string> before;
    for (const std::string& c : camera_clips({}))
        if (file_name(c).substr(9) < cut.substr(9))
            before.push_back(c);
    EXPECT_GE(before.size(), 1u);
    expect_clips_play(before);

    // The cut clip stays on the card, and the record its rebuild needs outlives the card's
    // absence (the camera roots on its internal drive meanwhile): with the card back the camera
    // finds the unsaved movie and, nobody answering in the car, rebuilds it into a clip that plays.
    const std::vector<std::string> on_card = card_clips(card());
    EXPECT_EQ(std::count(on_card.begin(), on_card.end(), cut), 1) << cut << " " << testing::PrintToString(on_card);
    const auto found = [&](const std::string& l) {
        return l.find("abnormal movie = ") != std::string::npos && file_name(l) == cut;
    };
    EXPECT_EQ(std::find_if(removed, back, found), back) << "found while the card was out";
    const auto found_back = std::find_if(back, lines.end(), found);
    ASSERT_NE(found_back, lines.end()) << tail(r.log);
    EXPECT_NE(std::find_if(found_back, lines.end(),
                           [](const std::string& l) { return l.find("mvrecover: movie recovery successful") != std::string::npos; }),
              lines.end());
    const std::vector<std::string> after = camera_clips({});
    const auto rebuilt = std::find_if(after.begin(), after.end(), [&](const std::string& c) { return file_name(c) == cut; });
    ASSERT_NE(rebuilt, after.end()) << cut;
    expect_clips_play({*rebuilt});
}

// ---- GPS --------------------------------------------------------------------------------------

// A three-minute drive east at changing speeds, one fix a second from ROUTE_START (UTC).
constexpr int ROUTE_POINTS = 180;
constexpr int64_t ROUTE_START = 1711195200; // 2024-03-23T12:00:00Z
constexpr double ROUTE_LAT = 48.1, ROUTE_LON = 11.5;
double route_speed(int i) { return 8.0 + (i % 25); } // m/s
double route_lon(int i)
{
    double lon = ROUTE_LON;
    for (int k = 0; k < i; ++k)
        lon += route_speed(k) / (111320.0 * std::cos(ROUTE_LAT * M_PI / 180));
    return lon;
}

std::string utc_text(int64_t t, const char* format)
{
    const std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The first no_fix points tell a receiver still without a fix.
std::string route_gpx(int no_fix = 0)
{
    std::ostringstream g;
    g << "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"t\" xmlns=\"http://www.topografix.com/GPX/1/0\">"
         "<trk><name>r</name><trkseg>\n";
    g.setf(std::ios::fixed);
    g.precision(6);
    for (int i = 0; i < ROUTE_POINTS; ++i)
        g << "<trkpt lat=\"" << ROUTE_LAT << "\" lon=\"" << route_lon(i) << "\"><time>"
          << utc_text(ROUTE_START + i, "%Y-%m-%dT%H:%M:%SZ") << "</time><course>90.0</course><speed>" << route_speed(i)
          << "</speed><fix>" << (i < no_fix ? "none" : "3d") << "</fix><sat>7</sat></trkpt>\n";
    g << "</trkseg></trk></gpx>\n";
    return g.str();
}

// The camera's clock as its shell's date command printed it, each time, in seconds since 1970.
std::vector<int64_t> shell_dates(const std::string& console)
{
    static const char* MONS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::regex date_re(R"([A-Z][a-z]{2} ([A-Z][a-z]{2}) (\d\d) (\d\d):(\d\d):(\d\d) (\d{4}))");
    std::vector<int64_t> out;
    for (std::sregex_iterator it(console.begin(), console.end(), date_re), end; it != end; ++it) {
        const std::smatch& m = *it;
        std::tm tm{};
        tm.tm_mon = int(std::find(std::begin(MONS), std::end(MONS), m[1].str()) - std::begin(MONS));
        tm.tm_mday = std::stoi(m[2]);
        tm.tm_hour = std::stoi(m[3]);
        tm.tm_min = std::stoi(m[4]);
        tm.tm_sec = std::stoi(m[5]);
        tm.tm_year = std::stoi(m[6]) - 1900;
        out.push_back(int64_t(timegm(&tm)));
    }
    return out;
}

// One sample of a clip's "gps " track: the RMC sentence it carries and its time value.
struct track_sample {
    std::string rmc;
    int64_t time = 0; // 90 kHz
};

std::vector<track_sample> gps_track(const std::string& clip)
{
    const command_result r = run("ffmpeg -nostdin -v error -i " + quoted(clip) + " -map 0:d -c copy -f data - 2>/dev/null");
    const std::regex sample_re(R"(\$BEGIN(\$GPRMC[^;]*)?;\$TIME:(\d{10})\$END)");
    std::vector<track_sample> out;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), sample_re), end; it != end; ++it)
        out.push_back({(*it)[1].str(), std::stoll((*it)[2].str())});
    return out;
}

std::vector<std::string> fields(const std::string& s)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',' || c == '*') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// ddmm.mmmm (or dddmm.mmmm) to degrees.
double nmea_degrees(const std::string& v)
{
    const double x = std::atof(v.c_str());
    const double d = std::floor(x / 100);
    return d + (x - 100 * d) / 60;
}

TEST_F(car_world, a_drive_sets_the_clock_and_fills_the_gps_track)
{
    ASSERT_NO_FATAL_FAILURE(prepare("8G"));
    write("route.gpx", route_gpx());
    constexpr double ROUTE_AT = 6;       // simulated second the route starts
    constexpr int64_t ZONE_S = GPS_ZONE * 3600;
    // The camera's clock (local time) a minute behind the route's.
    const std::string script = "0 rtc set " + utc_text(ROUTE_START + ZONE_S - 60, "%Y-%m-%dT%H:%M:%S") + "\n"
                               "2 mic tone 1000 -20\n"
                               "6 gps route " + (dir / "route.gpx").string() + "\n"
                               "18 type \"date\\r\"\n"
                               "120 gps stop\n";
    const camtest::camera_result r = camera(script, "135", lens::road);
    ASSERT_EQ(r.status, 0) << r.stderr_text;

    // Within ten seconds of the first fix the clock is the route's time in the camera's zone. The
    // shell shares its line with the receiver and reads every sentence as a command, so it answers
    // a little late.
    const std::vector<int64_t> dates = shell_dates(r.console);
    ASSERT_EQ(dates.size(), 1u) << r.console.substr(0, 6000);
    EXPECT_NEAR(double(dates[0] - (ROUTE_START + ZONE_S)), 18 - ROUTE_AT, 3.0) << utc_text(dates[0], "%T");

    // The clips' GPS track carries the route: each sample the fix of its moment (position, speed),
    // within a second of the sample's own time, until the receiver stopped; then the last fix.
    const std::vector<std::string> clips = camera_clips({});
    ASSERT_GE(clips.size(), 2u);
    expect_clips_play(clips);
    std::vector<track_sample> samples;
    for (const std::string& c : clips) {
        const std::vector<track_sample> s = gps_track(c);
        EXPECT_GE(s.size(), 25u) << file_name(c);
        samples.insert(samples.end(), s.begin(), s.end());
    }
    int fresh = 0, last_index = -1;
    int64_t last_time = 0;
    bool stale = false;
    for (const track_sample& s : samples) {
        SCOPED_TRACE(s.rmc);
        ASSERT_FALSE(s.rmc.empty()) << "every sample of the drive carries a fix";
        const std::vector<std::string> f = fields(s.rmc);
        ASSERT_GE(f.size(), 10u);
        EXPECT_EQ(f[2], "A");
        const int hms = std::atoi(f[1].c_str());
        const int index = (hms / 10000 * 3600 + hms / 100 % 100 * 60 + hms % 100) - 12 * 3600;
        ASSERT_TRUE(index >= 0 && index < ROUTE_POINTS) << index;
        EXPECT_NEAR(nmea_degrees(f[3]), ROUTE_LAT, 2e-4);
        EXPECT_NEAR(nmea_degrees(f[5]), route_lon(index), 2e-4);
        EXPECT_NEAR(std::atof(f[7].c_str()), route_speed(index) * 3600 / 1852, 0.2);
        if (index == last_index) {
            stale = true; // the receiver has stopped: the last fix stays
        } else {
            EXPECT_FALSE(stale) << "a new fix after the receiver stopped";
            if (last_index >= 0) {
                EXPECT_NEAR(double(index - last_index), double(s.time - last_time) / 90000, 1.0);
            }
            ++fresh;
        }
        last_index = index;
        last_time = s.time;
    }
    EXPECT_GE(fresh, 40);
    EXPECT_TRUE(stale);
    EXPECT_GE(last_index, 110); // the receiver stopped 114 s into the route
}

// A busy console while recording: the GPS receiver's sentences share the line with the shell,
// which reads each as a command, from before the recording starts; its first fix, mid-clip, moves
// the clock a minute forward; shell lines are typed in between the sentences all along. The
// sound path keeps up through the split: no input buffer is dropped, the recorder meets no error,
// every typed line is answered and every clip plays with its sound.
TEST_F(car_world, recording_holds_with_the_gps_and_the_shell_busy)
{
    ASSERT_NO_FATAL_FAILURE(prepare("8G"));
    constexpr int NO_FIX = 30; // route points before the fix: it comes mid-clip
    write("route.gpx", route_gpx(NO_FIX));
    constexpr int ROUTE_AT = 1; // simulated second the route starts
    constexpr int64_t ZONE_S = GPS_ZONE * 3600;
    constexpr int LINES = 150;
    // The camera's clock 61 s behind the route's, so the fix moves it forward.
    std::string script = "0 rtc set " + utc_text(ROUTE_START + ZONE_S - 61 - ROUTE_AT, "%Y-%m-%dT%H:%M:%S") + "\n"
                         "0 mic tone 1000 -20\n"
                         + std::to_string(ROUTE_AT) + " gps route " + (dir / "route.gpx").string() + "\n";
    // A line every half second: the line is the receiver's as much as the keyboard's, so a line
    // typed while the shell is behind could land inside a sentence.
    for (int i = 0; i < LINES; ++i)
        script += std::to_string(20 + i / 2.0) + " type \"echo said" + std::to_string(i) + "\\r\"\n";
    script += "100 type \"date\\r\"\n"
              "105 power off\n";
    const camtest::camera_result r = camera(script, "125");
    ASSERT_EQ(r.status, 0) << r.stderr_text;

    for (const char* bad : {"AIN PCM Full", "AENC Buffer Full", "Get Descriptor From IAV Error", "chksta_rdy",
                            "REC: RUNOUT MEMORY", "REC: STORAGE IO ERROR", "did not drain", "MMGR TASK: Error",
                            "recording stopped on an error"})
        EXPECT_EQ(r.log.find(bad), std::string::npos) << bad;

    // Every typed line answered, in order.
    size_t at = 0;
    for (int i = 0; i < LINES; ++i) {
        const std::string want = "\nsaid" + std::to_string(i) + "\r\n";
        const size_t found = r.console.find(want, at);
        ASSERT_NE(found, std::string::npos) << "line " << i << " not answered; from there:\n" << r.console.substr(at, 1500);
        at = found + want.size();
    }
    // The fix moved the clock: the date typed after the lines tells the route's time.
    const std::vector<int64_t> dates = shell_dates(r.console.substr(at));
    ASSERT_EQ(dates.size(), 1u) << r.console.substr(at, 3000);
    EXPECT_NEAR(double(dates[0] - (ROUTE_START + ZONE_S)), 100 - ROUTE_AT, 5.0) << utc_text(dates[0], "%T");

    // The first clip split after its minute, the second closed at the power-off: both play, with
    // their sound as long as their picture.
    const std::vector<std::string> clips = camtest::list_clips(card(), (dir / "out").string());
    ASSERT_EQ(clips.size(), 2u) << testing::PrintToString(clips);
    expect_clips_play(clips);
    for (const std::string& c : clips) {
        const camtest::clip_report rep = camtest::check_clip(c);
        EXPECT_NEAR(rep.audio_duration, rep.video_duration, 0.1) << file_name(c);
    }
}

} // namespace
