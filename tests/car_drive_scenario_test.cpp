// A whole drive of the car recorder on one run folder, judged with the PC's tools: three starts of
// the camera as a driver meets them.
//
// 1. DRIVE_MINUTES (default 5) of one-minute loop recording on a 512 MiB card that fills (a filler
//    file leaves room for a few clips above the loop's reserve), a GPS route whose fix moves the
//    clock on by a minute, the microphone hearing a tone, a bump in the middle of a clip and one
//    in the last seconds of another, 1,000 shell commands typed into the console while it
//    records (the receiver paused meanwhile, as a line typed while it talks may be cut by its
//    sentences), and the DC cable pulled at the end (the camera counts down and switches off).
// 2. A start on the same card with a bump and then the supply cut 20 s into the clip.
// 3. A start nobody touches: the camera asks whether to recover the cut movie, answers "Yes" by
//    itself after 10 s, rebuilds it and records again until it is switched off.
//
// The camera runs once for all cases (SetUpTestSuite); each case checks one promise. The pictures
// are 640 x 480 (a preference set through the shell before the drive), which keeps the run short
// without changing what is checked. `make bench-long` runs the same drive with DRIVE_MINUTES=60.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/clip_frames.h"
#include "tests/support/long_run.h"
#include "tests/support/screen_text.h"

namespace {

namespace fs = std::filesystem;

using camtest::command_result;
using camtest::run;

// ---- the drive ----------------------------------------------------------------------------------

const std::string CMDLINE = std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " interval=1min";
constexpr double INTERVAL_S = 60;
// The recording's nominal clip: 1,800 pictures at 30000/1001 per second.
constexpr double CLIP_S = 60.06;
// AAC frames are 1024 samples.
constexpr double AAC_FRAME_SAMPLES = 1024;

// What the camera is set to before the drive, through the shell's preference words: 640 x 480,
// one-minute loops (so the loop's reserve is the one-minute row's), the screen never dark (its
// dialogs are read), GPS on, the clock in UTC (the route's time is the clock's).
const std::vector<std::pair<int, int>> PREFS = {
    {0x0c, 14},   // video_resolution: 640x480
    {0x36, 0xf1}, // split: one-minute loops
    {0x8c, 0},    // lcd_auto_off: never
    {0x91, 1},    // gps_on
    {0x98, 0},    // time_zone: UTC
};
// The loop's reserve for one-minute clips, and what a 640 x 480 minute takes on the card.
constexpr uint64_t RESERVE_BYTES = 200ull << 20;
constexpr uint64_t MINUTE_BYTES = 32ull << 20;
// Room above the reserve when the drive starts: the drive's three emergency clips, the clip being
// written and half a clip more, so the loop rotates within minutes and has ordinary clips to take.
constexpr uint64_t ROOM_BYTES = 9 * MINUTE_BYTES / 2;

// Start 1. The clock is set at 0, the route's fixes come one a second from ROUTE_AT on with
// times CLOCK_MOVE_S after the clock's: the first fix the camera takes moves its clock on by
// that much.
constexpr int64_t CLOCK1 = 2066032800; // 2035-06-21T10:00:00Z
constexpr double ROUTE_AT = 1;
constexpr int64_t CLOCK_MOVE_S = 60;
// The camera on a prepared flash starts recording this long after power-on (the card ready, then
// the 5 s self-timer); the bumps are aimed from it, and the cases check they landed as meant.
constexpr double RECORD_AT = 6.8;
// The shell reads the GPS's sentences as commands too, and a line typed while the receiver talks
// may be cut by a sentence: the receiver is paused for the commands (as the README advises for a
// clean prompt), and talks again after them.
constexpr double PAUSE_AT = 44;
constexpr double DATE_AT = 44.5;       // `date` on the console, after the fix moved the clock
constexpr double SHELL_FROM = 45;      // the 1,000 commands, 5 lines every half second
constexpr int SHELL_COMMANDS = 1000;
constexpr int SHELL_BURST = 5;
constexpr double SHELL_EVERY = 0.5;
// The bump in the middle of the second clip, and the one 1.5 s before the end of the third.
constexpr int MID_SHOCK_CLIP = 1, LATE_SHOCK_CLIP = 2; // clip index in the recording
constexpr double MID_SHOCK_INTO = 30, LATE_SHOCK_BEFORE_END = 1.5;
// The DC cable pulled 6 s into the clip after the drive's minutes (a clip of its own, with a few
// seconds of stamps to read before the count-down); ten seconds counted down.
constexpr double UNPLUG_INTO_CLIP = 6;
constexpr double COUNTDOWN_S = 10;

// Start 2: a bump 10 s into the first clip, then the supply cut 20 s into it.
constexpr int64_t CLOCK2 = CLOCK1 + 3600;
constexpr double CUT_SHOCK_INTO = 10, CUT_INTO = 20;

// Start 3: nobody touches a key; the LCD is looked at once a second meanwhile.
constexpr int64_t CLOCK3 = CLOCK1 + 7200;
constexpr double SHOTS_FROM = 3, SHOTS_TO = 50, QUESTION_BY = 25;
// Off about 6 s into the clip after the first split of the recording that follows the rebuild
// (which starts about 15 s after power-on, so the split comes at about 75 s).
constexpr double START3_OFF_AT = 82;
constexpr double ASK_TIMEOUT_S = 10; // the car configuration answers "Yes" by itself

int drive_minutes() { return longrun::count("DRIVE_MINUTES", 5); }

std::string utc_text(int64_t t, const char* format)
{
    const std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string at(double t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ", t);
    return buf;
}

// A drive east, one fix a second, from ROUTE_AT to past the end of start 1.
std::string route_gpx(int points)
{
    std::ostringstream g;
    g << "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"t\" xmlns=\"http://www.topografix.com/GPX/1/0\">"
         "<trk><name>drive</name><trkseg>\n";
    g.setf(std::ios::fixed);
    g.precision(6);
    for (int i = 0; i < points; ++i)
        g << "<trkpt lat=\"48.100000\" lon=\"" << 11.5 + 0.0002 * i << "\"><time>"
          << utc_text(CLOCK1 + int64_t(ROUTE_AT) + CLOCK_MOVE_S + i, "%Y-%m-%dT%H:%M:%SZ")
          << "</time><course>90.0</course><speed>15.0</speed><fix>3d</fix><sat>7</sat></trkpt>\n";
    g << "</trkseg></trk></gpx>\n";
    return g.str();
}

std::string shell_token(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "drv%04d", n);
    return buf;
}

double mid_shock_at() { return RECORD_AT + MID_SHOCK_CLIP * CLIP_S + MID_SHOCK_INTO; }
double late_shock_at() { return RECORD_AT + (LATE_SHOCK_CLIP + 1) * CLIP_S - LATE_SHOCK_BEFORE_END; }
double unplug_at() { return RECORD_AT + drive_minutes() * CLIP_S + UNPLUG_INTO_CLIP; }

std::string start1_script(const fs::path& route)
{
    std::ostringstream s;
    s << "0 rtc set " << utc_text(CLOCK1, "%Y-%m-%dT%H:%M:%S") << "\n0 mic tone 1000 -20\n"
      << at(ROUTE_AT) << "gps route " << route.string() << "\n"
      << at(PAUSE_AT) << "gps pause\n" << at(DATE_AT) << "type \"date\\r\"\n";
    for (int n = 1; n <= SHELL_COMMANDS; n += SHELL_BURST) {
        s << at(SHELL_FROM + (n - 1) / SHELL_BURST * SHELL_EVERY) << "type \"";
        for (int k = n; k < n + SHELL_BURST && k <= SHELL_COMMANDS; ++k)
            s << "echo " << shell_token(k) << "\\r";
        s << "\"\n";
    }
    s << at(SHELL_FROM + SHELL_COMMANDS / SHELL_BURST * SHELL_EVERY + 10) << "gps resume\n";
    s << at(mid_shock_at()) << "shock 0 2.5 1\n" << at(late_shock_at()) << "shock 0 2.5 1\n"
      << at(unplug_at()) << "dc unplug\n";
    return s.str();
}

std::string start2_script()
{
    std::ostringstream s;
    s << "0 rtc set " << utc_text(CLOCK2, "%Y-%m-%dT%H:%M:%S") << "\n0 dc plug\n0 mic tone 1000 -20\n"
      << at(RECORD_AT + CUT_SHOCK_INTO) << "shock 0 2.5 1\n" << at(RECORD_AT + CUT_INTO) << "power cut\n";
    return s.str();
}

std::string start3_script(const fs::path& shots)
{
    std::ostringstream s;
    s << "0 rtc set " << utc_text(CLOCK3, "%Y-%m-%dT%H:%M:%S") << "\n0 mic tone 1000 -20\n";
    for (double t = SHOTS_FROM; t <= SHOTS_TO; t += 1)
        s << at(t) << "snapshot lcd " << (shots / ("lcd" + std::to_string(int(t)) + ".png")).string() << "\n";
    s << at(START3_OFF_AT) << "power off\n";
    return s.str();
}

// ---- reading what the camera left ---------------------------------------------------------------

std::string tail(const std::string& log, size_t n = 6000) { return log.substr(log.size() > n ? log.size() - n : 0); }

std::vector<std::string> lines_of(const std::string& text) { return camtest::log_lines(text); }

size_t count_lines(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : lines_of(log))
        n += line.find(text) != std::string::npos;
    return n;
}

// The first "start_enc_time = N" (ms of the camera's time) in seconds; -1 without.
double recording_start(const std::string& log)
{
    static const std::regex re("start_enc_time = ([0-9]+)");
    for (const std::string& line : lines_of(log)) {
        std::smatch m;
        if (std::regex_search(line, m, re))
            return std::stod(m[1].str()) / 1000;
    }
    return -1;
}

// When the launcher says the camera switched itself off; -1 when it did not.
double switched_off_at(const std::string& err)
{
    const std::string said = "dashcam: the camera switched its power off at ";
    const size_t at = err.find(said);
    return at == std::string::npos ? -1 : std::atof(err.c_str() + at + said.size());
}

std::string file_name(const std::string& path)
{
    const size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The clip's number on the card: the four digits before ".MP4"; -1 for another name.
int clip_number(const std::string& name)
{
    std::smatch m;
    static const std::regex re("_([0-9]{4})\\.MP4$", std::regex::icase);
    return std::regex_search(name, m, re) ? std::stoi(m[1].str()) : -1;
}

bool is_emergency(const std::string& name) { return name.rfind("EMG_", 0) == 0; }

// ffprobe's creation_time of the movie (the camera's clock when it opened the file; -1 without)
// and its first sound stream's sample rate (0 without), read by one run of the tool.
struct movie_tags {
    int64_t created = -1;
    double rate = 0;
};
movie_tags creation_time_and_rate(const std::string& file)
{
    movie_tags t;
    const command_result r = run("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate:format_tags=creation_time "
                                 "-of default=nw=1 " + camtest::quoted(file) + " 2>/dev/null");
    for (const std::string& line : camtest::log_lines(r.out)) {
        const std::string rate = "sample_rate=", created = "TAG:creation_time=";
        if (line.rfind(rate, 0) == 0) {
            t.rate = std::atof(line.c_str() + rate.size());
            continue;
        }
        std::tm tm{};
        if (line.rfind(created, 0) != 0 || std::sscanf(line.c_str() + created.size(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon,
                                                       &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
            continue;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        t.created = int64_t(timegm(&tm));
    }
    return t;
}

// The stamp burnt into the picture, "MIRVOS V7 DD/MM/YYYY HH:MM:SS" at the bottom right of a
// 640 x 480 picture, as seconds since 1970; -1 when the text does not read so.
constexpr const char* STAMP_CROP = "360:40:280:420";
int64_t stamp_time(const std::string& text)
{
    // Between the year and the time tesseract may read the gap as a mark or two, and a colon now
    // and then as a semicolon; a digit more after the seconds is no reading.
    static const std::regex re("([0-9]{2})/([0-9]{2})/(20[0-9]{2}).{0,2}?([0-9]{2})[:;]([0-9]{2})[:;]([0-9]{2})(?![0-9])");
    std::smatch m;
    if (!std::regex_search(text, m, re))
        return -1;
    std::tm tm{};
    tm.tm_mday = std::stoi(m[1]);
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_year = std::stoi(m[3]) - 1900;
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
        return -1;
    return int64_t(timegm(&tm));
}

// One stamp reading: the picture's time in the clip and what the stamp said (-1: unreadable).
struct stamp_reading {
    double at = 0;
    int64_t shows = -1;
    std::string text;
};

// Over the road's texture tesseract now and then takes a 6 for an 8 (or back) in a reading that
// otherwise looks right. A reading whose offset from the picture's time stands a second and a
// half or more (a misread digit: two seconds) from both its neighbours' while they agree within a
// second is such a misreading and counts as unread; a real step of the clock moves the offset for
// every reading after it, so it is kept.
void drop_misreadings(std::vector<stamp_reading>& out)
{
    const auto offset = [&](size_t i) { return double(out[i].shows) - out[i].at; };
    // i judged by readings a and b (its neighbours, or the two beside it at either end).
    const auto misread = [&](size_t i, size_t a, size_t b) {
        if (out[a].shows < 0 || out[i].shows < 0 || out[b].shows < 0)
            return false;
        const double x = offset(a), here = offset(i), y = offset(b);
        return std::fabs(x - y) <= 1.1 && std::fabs(here - x) >= 1.5 && std::fabs(here - y) >= 1.5;
    };
    std::vector<size_t> wrong;
    const size_t n = out.size();
    for (size_t i = 0; n >= 3 && i < n; ++i) {
        const size_t a = i == 0 ? 1 : i + 1 == n ? n - 3 : i - 1;
        const size_t b = i == 0 ? 2 : i + 1 == n ? n - 2 : i + 1;
        if (misread(i, a, b))
            wrong.push_back(i);
    }
    for (size_t i : wrong)
        out[i].shows = -1;
}

// The stamp's corner of every 30th picture (once a second), s0001.png on in work, written as the
// clip's check decodes it.
camtest::pictures_out stamp_crops(const fs::path& work)
{
    return {"select=not(mod(n\\,30)),crop=" + std::string(STAMP_CROP), (work / "s%04d.png").string()};
}

// The stamps of the crops stamp_crops wrote: each crop enlarged four times (at the clip's size
// tesseract takes an 8 for a 6, a reading a second off that looks right), the crops stacked into
// one picture read line by line; where that does not give one reading a picture, each crop alone
// (all of them in one run of ImageMagick and one of tesseract).
std::vector<stamp_reading> read_stamps(const std::vector<double>& pts, const fs::path& work)
{
    std::vector<stamp_reading> out;
    for (size_t i = 0; i < pts.size(); i += 30)
        out.push_back({pts[i] - pts[0], -1, ""});
    if (out.empty())
        return out;
    const auto crop = [&](size_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%04zu.png", i + 1);
        return camtest::quoted((work / name).string());
    };
    std::string crops;
    for (size_t i = 0; i < out.size(); ++i)
        crops += " " + crop(i);
    const std::string stack = camtest::quoted((work / "stamps.png").string());
    run("convert" + crops + camtest::STAMP_TO_BLACK_ON_WHITE + "-append " + stack + " 2>&1");
    const std::vector<std::string> read = lines_of(run("OMP_THREAD_LIMIT=1 tesseract " + stack + " - --psm 6 2>/dev/null").out);
    std::vector<std::string> texts;
    for (const std::string& l : read)
        if (l.find_first_not_of(" \f") != std::string::npos)
            texts.push_back(l);
    if (texts.size() == out.size()) {
        for (size_t i = 0; i < out.size(); ++i)
            out[i].text = texts[i], out[i].shows = stamp_time(texts[i]);
    }
    // The crops left unread, each enlarged alone (one ImageMagick run writes them all, numbered
    // from 0 in their order) and read alone.
    std::vector<size_t> unread;
    std::string unread_crops;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i].shows < 0)
            unread.push_back(i), unread_crops += " " + crop(i);
    if (unread.empty()) {
        drop_misreadings(out);
        return out;
    }
    run("convert" + unread_crops + camtest::STAMP_TO_BLACK_ON_WHITE + camtest::quoted((work / "big%04d.png").string()) + " 2>&1");
    // A picture the decoding did not give (a clip cut short may end in one) has no crop and stays
    // unread; the others go to tesseract together.
    std::vector<std::string> pngs;
    std::vector<size_t> page_of(unread.size(), SIZE_MAX);
    for (size_t k = 0; k < unread.size(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "big%04zu.png", k);
        if (fs::exists(work / name)) {
            page_of[k] = pngs.size();
            pngs.push_back((work / name).string());
        }
    }
    const std::vector<std::string> alone = camtest::read_pages(pngs, (work / "unread.txt").string(), "--psm 7");
    for (size_t k = 0; k < unread.size(); ++k) {
        stamp_reading& r = out[unread[k]];
        if (page_of[k] == SIZE_MAX) {
            r.text.clear();
        } else if (alone.empty()) { // the pages did not come back one a picture: a run of the tool each
            std::string t = run("OMP_THREAD_LIMIT=1 tesseract " + camtest::quoted(pngs[page_of[k]]) + " - --psm 7 2>/dev/null").out;
            while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\f'))
                t.pop_back();
            r.text = t;
        } else {
            r.text = alone[page_of[k]];
        }
        r.shows = stamp_time(r.text);
    }
    drop_misreadings(out);
    return out;
}

// Whether an OCR reading holds the text, allowing a few misread letters: the smallest edit
// distance between the text and a stretch of the reading of about its length.
bool reads_as(const std::string& reading, const std::string& text)
{
    const size_t slack = text.size() / 6 + 1;
    if (reading.size() + slack < text.size())
        return false;
    for (size_t from = 0; from + text.size() <= reading.size() + slack; ++from)
        for (size_t len = text.size() > slack ? text.size() - slack : 1; len <= text.size() + slack; ++len)
            if (from + len <= reading.size() && camtest::edit_distance(reading.substr(from, len), text) <= slack)
                return true;
    return false;
}

// Everything tesseract reads on an LCD snapshot, wherever on the screen: the picture in grey cut
// at half its level, negated for light text on a dark box (else dark text on a light one), and
// enlarged upwards (the LCD halves the OSD's height).
std::string lcd_text(const fs::path& png, bool light_text)
{
    const std::string work = png.string() + (light_text ? ".light.png" : ".dark.png");
    if (!run("convert " + camtest::quoted(png.string()) + " -colorspace Gray " + (light_text ? "-negate " : "") +
             "-threshold 50% -scale 100%x200% " + camtest::quoted(work) + " 2>/dev/null")
             .ok)
        return "";
    std::string text = run("OMP_THREAD_LIMIT=1 tesseract " + camtest::quoted(work) + " - --psm 11 2>/dev/null").out;
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// ---- one run of the whole drive -----------------------------------------------------------------

struct start_result {
    camtest::camera_result camera;
    std::string fsck;                 // empty: fsck.fat -n found the card clean
    std::vector<std::string> names;   // the clip folder after the start
    double recording_at = -1;         // the first recording's start, s of the camera's time
};

struct clip_info {
    std::string name;
    int number = -1;
    int start = 0;                    // the start that recorded it (1, 2, 3)
    std::string file;                 // the copy read (from the card after the last start holding it)
    camtest::clip_report report;
    camtest::clip_pictures pictures;
    double idr_period = 0;
    bool atomic_ok = false;
    std::string atomic_out;
    int64_t created = -1;
    double rate = 0;
    std::vector<stamp_reading> stamps;
};

struct drive_result {
    fs::path dir;
    int minutes = 0;
    std::string setup_error;
    start_result starts[3];
    std::map<int, clip_info> clips;   // by number
};

std::string card_free_error(const std::string& card, uint64_t& free_bytes)
{
    const command_result r = run("MTOOLS_SKIP_CHECK=1 mdir -i " + camtest::quoted(test_support::card_mtools_image(card)) + " :: 2>&1");
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("([0-9][0-9 ]*) bytes free")))
        return "mdir: " + r.out;
    std::string digits;
    for (char c : m[1].str())
        if (c != ' ')
            digits += c;
    free_bytes = std::stoull(digits);
    return "";
}

std::vector<std::string> card_clip_names(const std::string& card)
{
    const command_result r =
        run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + camtest::quoted(test_support::card_mtools_image(card)) + " ::DCIM/100MEDIA 2>/dev/null");
    std::vector<std::string> names;
    for (const std::string& l : lines_of(r.out))
        if (clip_number(file_name(l)) >= 0)
            names.push_back(file_name(l));
    std::sort(names.begin(), names.end());
    return names;
}

class car_drive : public testing::Test {
protected:
    static inline drive_result* d = nullptr;

    static void SetUpTestSuite()
    {
        d = new drive_result;
        d->minutes = drive_minutes();
        // CAR_DRIVE_DIR keeps the drive in that folder, and a folder holding a whole drive is
        // judged again without running the camera (for looking into a failure).
        const char* keep = std::getenv("CAR_DRIVE_DIR");
        const char* tmp = std::getenv("TEST_TMPDIR");
        d->dir = keep && *keep ? fs::path(keep)
                               : fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
                                     ("car-drive-" + std::to_string(getpid()));
        if (keep && *keep && fs::exists(d->dir / "drive.done")) {
            d->setup_error = reload(*d);
        } else {
            fs::remove_all(d->dir);
            fs::create_directories(d->dir);
            d->setup_error = drive(*d);
        }
        if (d->setup_error.empty())
            analyse(*d);
    }
    static void TearDownTestSuite()
    {
        if (!testing::UnitTest::GetInstance()->Failed() && !std::getenv("CAR_DRIVE_DIR"))
            fs::remove_all(d->dir);
        else
            std::fprintf(stderr, "car_drive: what the drive left is in %s\n", d->dir.c_str());
        delete d;
        d = nullptr;
    }
    void SetUp() override { ASSERT_EQ(d->setup_error, "") << "the drive did not run"; }

    static std::string write(const fs::path& p, const std::string& text)
    {
        std::ofstream(p) << text;
        return p.string();
    }

    static camtest::camera_result start(drive_result& r, int n, const std::string& script, double seconds,
                                        std::vector<std::string> extra = {})
    {
        const fs::path s = r.dir / ("start" + std::to_string(n) + ".txt");
        write(s, script);
        std::vector<std::string> args = {"--for", std::to_string(seconds), "--dsp-threads", "1", "--cmdline", CMDLINE,
                                         "--script", s.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        camtest::camera_result c = camtest::camera_run_in((r.dir / "run").string(), args);
        write(r.dir / ("core" + std::to_string(n) + ".log"), c.log);
        write(r.dir / ("console" + std::to_string(n) + ".txt"), c.console);
        write(r.dir / ("stderr" + std::to_string(n) + ".txt"), c.stderr_text);
        return c;
    }

    // The three starts; a message when the drive itself could not be set up.
    static std::string drive(drive_result& r)
    {
        const std::string card = (r.dir / "run" / "sd.img").string();
        // The preferences, saved to the flash; the card that run recorded onto is replaced by a
        // blank 512 MiB card, filled up to a little above the loop's reserve. That run's picture
        // goes with its card: the still chart before the lens, a third of the road's work.
        std::string prep;
        for (const auto& [at, value] : PREFS)
            prep += "0.5 type \"t app nvd wr pref " + std::to_string(at) + " " + std::to_string(value) + "\\r\"\n";
        prep += "0.5 type \"t app nvd save pref 0\\r\"\n0.5 type \"t app nvd rd pref 152\\r\"\n";
        camtest::camera_result c = camtest::camera_run_in(
            (r.dir / "run").string(),
            {"--for", "20", "--scene", camtest::STILL_SCENE, "--script", write(r.dir / "prepare.txt", prep)});
        if (c.status != 0 || c.console.find("rd addr 0x098 value = 0x00") == std::string::npos)
            return "the preferences were not stored: " + c.stderr_text + tail(c.console, 2000);
        fs::remove(card);
        c = camtest::camera_run_in((r.dir / "run").string(), {"--for", "0.01", "--card-size", "512M"});
        if (c.status != 0 || !fs::exists(card))
            return "no blank card: " + c.stderr_text;
        uint64_t free_bytes = 0;
        if (std::string e = card_free_error(card, free_bytes); !e.empty())
            return e;
        if (free_bytes < RESERVE_BYTES + ROOM_BYTES)
            return "the blank card is too small";
        const fs::path filler = r.dir / "FILLER.BIN";
        std::ofstream(filler).close();
        fs::resize_file(filler, free_bytes - RESERVE_BYTES - ROOM_BYTES);
        const command_result put = run("MTOOLS_SKIP_CHECK=1 mcopy -i " + camtest::quoted(test_support::card_mtools_image(card)) + " " +
                                       camtest::quoted(filler.string()) + " ::FILLER.BIN 2>&1");
        fs::remove(filler);
        if (!put.ok)
            return "mcopy: " + put.out;

        const fs::path route = r.dir / "route.gpx";
        write(route, route_gpx(int(unplug_at() + 60)));
        const fs::path shots = r.dir / "shots";
        fs::create_directories(shots);
        const std::string scripts[3] = {start1_script(route), start2_script(), start3_script(shots)};
        const double lengths[3] = {unplug_at() + COUNTDOWN_S + 30, RECORD_AT + CUT_INTO + 5, START3_OFF_AT + 25};
        for (int n = 0; n < 3; ++n) {
            start_result& s = r.starts[n];
            const auto t0 = std::chrono::steady_clock::now();
            s.camera = start(r, n + 1, scripts[n], lengths[n]);
            std::fprintf(stderr, "car_drive: start %d, %.0f s of the camera's time, took %.0f s\n", n + 1, lengths[n],
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            s.fsck = camtest::check_card(card);
            s.names = card_clip_names(card);
            s.recording_at = recording_start(s.camera.log);
            // What the start left on the card, kept for the cases.
            const fs::path out = r.dir / ("card" + std::to_string(n + 1));
            camtest::list_clips(card, out.string());
            write(r.dir / ("status" + std::to_string(n + 1) + ".txt"), std::to_string(s.camera.status));
            write(r.dir / ("fsck" + std::to_string(n + 1) + ".txt"), s.fsck);
            std::string names;
            for (const std::string& name : s.names)
                names += name + "\n";
            write(r.dir / ("names" + std::to_string(n + 1) + ".txt"), names);
        }
        write(r.dir / "drive.done", std::to_string(r.minutes));
        return "";
    }

    static std::string slurp(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A kept drive read back.
    static std::string reload(drive_result& r)
    {
        if (std::atoi(slurp(r.dir / "drive.done").c_str()) != r.minutes)
            return "the kept drive in " + r.dir.string() + " is not of DRIVE_MINUTES=" + std::to_string(r.minutes);
        for (int n = 0; n < 3; ++n) {
            start_result& s = r.starts[n];
            const std::string k = std::to_string(n + 1);
            s.camera.log = slurp(r.dir / ("core" + k + ".log"));
            s.camera.console = slurp(r.dir / ("console" + k + ".txt"));
            s.camera.stderr_text = slurp(r.dir / ("stderr" + k + ".txt"));
            s.camera.status = std::atoi(slurp(r.dir / ("status" + k + ".txt")).c_str());
            s.fsck = slurp(r.dir / ("fsck" + k + ".txt"));
            s.names = lines_of(slurp(r.dir / ("names" + k + ".txt")));
            s.recording_at = recording_start(s.camera.log);
        }
        return "";
    }

    // Every clip read with the PC's tools, each from the last card it was on; two at a time.
    static void analyse(drive_result& r)
    {
        std::set<int> seen[3];
        for (int n = 0; n < 3; ++n)
            for (const std::string& name : r.starts[n].names)
                seen[n].insert(clip_number(name));
        for (int n = 2; n >= 0; --n) {
            const fs::path folder = r.dir / ("card" + std::to_string(n + 1)) / "DCIM" / "100MEDIA";
            for (const std::string& name : r.starts[n].names) {
                const int number = clip_number(name);
                if (r.clips.count(number))
                    continue;
                clip_info c;
                c.name = name;
                c.number = number;
                c.file = (folder / name).string();
                c.start = 1;
                for (int k = 0; k < 3; ++k)
                    if (seen[k].count(number)) {
                        c.start = k + 1;
                        break;
                    }
                r.clips[number] = c;
            }
        }
        std::vector<clip_info*> all;
        for (auto& [n, c] : r.clips)
            all.push_back(&c);
        const auto work = [&r](clip_info* c) {
            const fs::path stamps = r.dir / "stamps" / std::to_string(c->number);
            fs::create_directories(stamps);
            c->report = camtest::check_clip(c->file, stamp_crops(stamps));
            c->pictures = camtest::read_pictures(c->file);
            c->idr_period = camtest::longest_idr_period(c->pictures);
            const command_result ap = run("AtomicParsley " + camtest::quoted(c->file) + " -T 2>&1");
            c->atomic_ok = ap.ok && ap.out.find("Atom moov") != std::string::npos;
            c->atomic_out = ap.out.substr(0, 2000);
            const movie_tags tags = creation_time_and_rate(c->file);
            c->created = tags.created;
            c->rate = tags.rate;
            std::vector<double> pts;
            for (const camtest::video_sample& s : c->pictures.samples)
                pts.push_back(s.pts);
            std::sort(pts.begin(), pts.end());
            c->stamps = read_stamps(pts, stamps);
        };
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::future<void>> jobs;
        for (size_t i = 0; i < all.size(); i += 2) {
            jobs.push_back(std::async(std::launch::async, work, all[i]));
            if (i + 1 < all.size())
                work(all[i + 1]);
            jobs.back().get();
        }
        std::fprintf(stderr, "car_drive: %zu clips read in %.0f s\n", all.size(),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }

    // The clips a start recorded, by number.
    static std::vector<const clip_info*> clips_of(int start)
    {
        std::vector<const clip_info*> out;
        for (const auto& [n, c] : d->clips)
            if (c.start == start)
                out.push_back(&c);
        return out;
    }
    // The clip start 2 left open when its supply was cut.
    static const clip_info* cut_clip()
    {
        const std::vector<const clip_info*> c = clips_of(2);
        return c.empty() ? nullptr : c.back();
    }
};

// ---- the cases ----------------------------------------------------------------------------------

TEST_F(car_drive, every_start_ends_as_it_should_and_leaves_a_clean_card)
{
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("start " + std::to_string(n + 1));
        EXPECT_EQ(d->starts[n].camera.status, 0) << d->starts[n].camera.stderr_text;
        EXPECT_EQ(d->starts[n].fsck, "");
        EXPECT_GT(d->starts[n].recording_at, 0) << "never recorded: " << tail(d->starts[n].camera.log);
    }
    // Start 1 switched itself off after the DC cable's count-down, start 3 at its power key.
    const double off1 = switched_off_at(d->starts[0].camera.stderr_text);
    EXPECT_GE(off1, unplug_at() + COUNTDOWN_S - 1) << d->starts[0].camera.stderr_text;
    EXPECT_LE(off1, unplug_at() + COUNTDOWN_S + 3) << d->starts[0].camera.stderr_text;
    EXPECT_GT(count_lines(d->starts[0].camera.log, "rec_car_sensor_dc_out_message(): self_time = 10"), 0u);
    EXPECT_LT(switched_off_at(d->starts[1].camera.stderr_text), 0) << "the cut start switched itself off";
    EXPECT_GT(switched_off_at(d->starts[2].camera.stderr_text), START3_OFF_AT) << d->starts[2].camera.stderr_text;
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(d->starts[n].camera.stderr_text.find("did not switch itself off"), std::string::npos);
}

TEST_F(car_drive, every_clip_on_the_card_plays_in_the_pc_tools)
{
    ASSERT_FALSE(d->clips.empty());
    for (const auto& [n, c] : d->clips) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.report.problems.empty()) << testing::PrintToString(c.report.problems);
        EXPECT_TRUE(c.atomic_ok) << "AtomicParsley -T: " << c.atomic_out;
    }
}

TEST_F(car_drive, every_clip_starts_at_an_idr_picture_and_lists_exactly_its_idr_pictures_as_sync_samples)
{
    ASSERT_FALSE(d->clips.empty());
    for (const auto& [n, c] : d->clips) {
        SCOPED_TRACE(c.name);
        if (!c.pictures.error.empty()) {
            ADD_FAILURE() << c.pictures.error;
            continue;
        }
        EXPECT_TRUE(c.pictures.samples.front().idr) << "the first picture is not an IDR picture";
        int sync_not_idr = 0, idr_not_sync = 0;
        std::string first;
        for (const camtest::video_sample& s : c.pictures.samples) {
            if (s.sync != s.idr && first.empty())
                first = std::to_string(s.pts) + (s.sync ? " s: a sync sample that is no IDR picture" : " s: an IDR picture not listed");
            sync_not_idr += s.sync && !s.idr;
            idr_not_sync += s.idr && !s.sync;
        }
        EXPECT_EQ(sync_not_idr, 0) << first;
        EXPECT_EQ(idr_not_sync, 0) << first;
        EXPECT_GT(c.idr_period, 0) << "fewer than two IDR pictures";
    }
}

TEST_F(car_drive, sound_and_picture_of_every_clip_last_alike)
{
    ASSERT_FALSE(d->clips.empty());
    for (const auto& [n, c] : d->clips) {
        SCOPED_TRACE(c.name);
        if (c.rate <= 0) {
            ADD_FAILURE() << "no sound stream";
            continue;
        }
        EXPECT_NEAR(c.report.audio_duration, c.report.video_duration, AAC_FRAME_SAMPLES / c.rate);
    }
}

// Within a start, each clip begins where the one before ended (their creation times, the camera's
// clock, one second apart at most from the picture's time), give or take an IDR period; the fix
// moves the clock once, between two of start 1's clips or within one. A clip closed at its split
// lasts the interval and at most one IDR period more.
TEST_F(car_drive, clips_follow_each_other_without_a_gap_and_split_at_the_interval)
{
    int clock_moves = 0;
    size_t pairs = 0;
    for (int start = 1; start <= 3; ++start) {
        const std::vector<const clip_info*> clips = clips_of(start);
        for (size_t i = 0; i + 1 < clips.size(); ++i) {
            const clip_info& a = *clips[i];
            const clip_info& b = *clips[i + 1];
            SCOPED_TRACE(a.name + " then " + b.name);
            // A clip closed by the next one's start was split at the interval.
            EXPECT_GE(a.report.video_duration, INTERVAL_S - 0.1);
            EXPECT_LE(a.report.video_duration, INTERVAL_S + a.idr_period + 0.05);
            if (b.number != a.number + 1)
                continue; // one between them went with the loop
            if (a.created < 0 || b.created < 0) {
                ADD_FAILURE() << "no creation time";
                continue;
            }
            ++pairs;
            const double gap = double(b.created - a.created) - a.report.video_duration;
            const double tolerance = std::max(a.idr_period, b.idr_period) + 1.0;
            if (start == 1 && std::fabs(gap - double(CLOCK_MOVE_S)) <= tolerance && clock_moves++ == 0)
                continue;
            EXPECT_LE(std::fabs(gap), tolerance) << "created " << utc_text(a.created, "%T") << " and "
                                                 << utc_text(b.created, "%T") << ", " << a.report.video_duration << " s";
        }
    }
    EXPECT_GE(pairs, size_t(2)) << "too few neighbouring clips on the card";
}

TEST_F(car_drive, the_first_start_records_through_the_whole_drive)
{
    // Clips numbered from 1 on the blank card, one a minute: the last one closed at the count-down.
    const std::vector<const clip_info*> clips = clips_of(1);
    ASSERT_FALSE(clips.empty());
    EXPECT_EQ(clips.back()->number, d->minutes + 1) << tail(d->starts[0].camera.log);
    for (const char* fault : {"AIN PCM Full", "REC: STORAGE IO ERROR", "REC: RUNOUT MEMORY", "mux manager did not drain",
                              "is not part of this build"})
        EXPECT_EQ(count_lines(d->starts[0].camera.log, fault), 0u) << fault;
}

TEST_F(car_drive, the_shell_answers_every_command_typed_while_recording)
{
    std::set<std::string> answered;
    for (const std::string& line : lines_of(d->starts[0].camera.console))
        answered.insert(line);
    int missing = 0;
    std::string first;
    for (int n = 1; n <= SHELL_COMMANDS; ++n)
        if (!answered.count(shell_token(n)) && missing++ == 0)
            first = shell_token(n);
    EXPECT_EQ(missing, 0) << "first unanswered: " << first << "\n" << tail(d->starts[0].camera.console, 800);
}

TEST_F(car_drive, the_gps_fix_moves_the_clock_to_the_route_time)
{
    // `date` at DATE_AT: the route's time, the shell answering within a few seconds.
    std::smatch m;
    const std::string& console = d->starts[0].camera.console;
    ASSERT_TRUE(std::regex_search(console, m, std::regex(R"([A-Z][a-z]{2} Jun 21 (\d\d):(\d\d):(\d\d) 2035)")))
        << console.substr(0, 4000);
    const int64_t shown = CLOCK1 - CLOCK1 % 86400 + std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
    const int64_t route_now = CLOCK1 + CLOCK_MOVE_S + int64_t(DATE_AT);
    // (The shell may still be working through the sentences it read before the pause.)
    EXPECT_GE(shown, route_now - 1) << m[0];
    EXPECT_LE(shown, route_now + 30) << m[0];
    // The clips of the drive after the first carry the route's time.
    for (const clip_info* c : clips_of(1)) {
        if (c->number < 2)
            continue;
        SCOPED_TRACE(c->name);
        const double since_power_on = double(c->created - CLOCK1 - CLOCK_MOVE_S);
        EXPECT_GE(since_power_on, RECORD_AT + (c->number - 1) * INTERVAL_S - 2);
        EXPECT_LE(since_power_on, RECORD_AT + (c->number - 1) * (INTERVAL_S + c->idr_period) + 2);
    }
}

// Read once a second, the stamp tells the camera's clock: the time it shows less the picture's
// time in the clip stays within a second (the stamp shows whole seconds) through the clip, apart
// from the one move the fix makes in start 1, and at the clip's start it is the clip's creation
// time (the camera's clock as it opened the file). A reading tesseract cannot make sense of is
// left out, a few in a clip at most.
TEST_F(car_drive, the_stamp_tells_the_clock_every_second)
{
    int clock_moves = 0;
    for (const auto& [n, c] : d->clips) {
        SCOPED_TRACE(c.name);
        if (c.stamps.size() < 2) {
            ADD_FAILURE() << "no pictures to read the stamp on";
            continue;
        }
        std::vector<const stamp_reading*> read;
        for (const stamp_reading& s : c.stamps)
            if (s.shows >= 0)
                read.push_back(&s);
        const size_t unread = c.stamps.size() - read.size();
        EXPECT_LE(unread, std::max<size_t>(2, c.stamps.size() / 10)) << "unreadable stamps";
        if (read.empty())
            continue;
        double moved = 0, lowest = 1e18, highest = -1e18;
        const stamp_reading* low = nullptr;
        const stamp_reading* high = nullptr;
        for (size_t i = 0; i < read.size(); ++i) {
            const double offset = double(read[i]->shows) - read[i]->at;
            if (i > 0 && c.start == 1 && clock_moves == 0) {
                const double jump = offset - (double(read[i - 1]->shows) - read[i - 1]->at);
                if (std::fabs(jump - double(CLOCK_MOVE_S)) <= 2) {
                    ++clock_moves;
                    moved = double(CLOCK_MOVE_S);
                }
            }
            if (offset - moved < lowest)
                lowest = offset - moved, low = read[i];
            if (offset - moved > highest)
                highest = offset - moved, high = read[i];
        }
        EXPECT_LE(highest - lowest, 1.1) << "at " << low->at << " s \"" << low->text << "\", at " << high->at << " s \""
                                         << high->text << "\"";
        EXPECT_NEAR(double(read[0]->shows) - read[0]->at, double(c.created), 1.5)
            << "the stamp at " << read[0]->at << " s: " << read[0]->text << ", created " << utc_text(c.created, "%T");
    }
    // Where the script's clock stood (starts 2 and 3, no fix): the first picture's stamp is that
    // clock at the recording's start.
    for (int start : {2, 3}) {
        const std::vector<const clip_info*> clips = clips_of(start);
        if (clips.empty()) {
            ADD_FAILURE() << "start " << start << " left no clip";
            continue;
        }
        const clip_info& c = *clips.front();
        SCOPED_TRACE(c.name);
        const int64_t clock = start == 2 ? CLOCK2 : CLOCK3;
        const auto first = std::find_if(c.stamps.begin(), c.stamps.end(), [](const stamp_reading& r) { return r.shows >= 0; });
        if (first == c.stamps.end()) {
            ADD_FAILURE() << "no stamp read";
            continue;
        }
        const double want = double(clock) + d->starts[start - 1].recording_at + first->at;
        EXPECT_GE(double(first->shows), want - 1.5) << first->text;
        EXPECT_LE(double(first->shows), want + 1.0) << first->text;
    }
}

// The bumps of start 1 and the one before the cut: their clips are emergency clips; no other clip
// is, but the one after the late bump, which the camera marks too when it can tell the bump came
// in the clip's last seconds (from the length of the clip before, which a build without the
// movie demuxers cannot read).
TEST_F(car_drive, a_bump_marks_its_clip_and_the_loop_keeps_the_marked_clips)
{
    const double start1 = d->starts[0].recording_at;
    ASSERT_GT(start1, 0);
    // The bumps landed where they were aimed: the recording started when the script expected.
    EXPECT_NEAR(start1, RECORD_AT, 0.8) << "the scenario's times need RECORD_AT moved";
    const int mid = 1 + MID_SHOCK_CLIP, late = 1 + LATE_SHOCK_CLIP;
    std::set<int> marked = {mid, late};
    const clip_info* cut = cut_clip();
    ASSERT_NE(cut, nullptr);
    marked.insert(cut->number);
    for (const auto& [n, c] : d->clips) {
        SCOPED_TRACE(c.name);
        if (n != late + 1) {
            EXPECT_EQ(is_emergency(c.name), marked.count(n) > 0);
        }
    }
    // The loop rotated the drive's ordinary clips and kept its emergency ones, on the card after
    // start 1 and after the last start.
    for (int start : {0, 2}) {
        SCOPED_TRACE("after start " + std::to_string(start + 1));
        std::set<int> on_card;
        for (const std::string& name : d->starts[start].names)
            on_card.insert(clip_number(name));
        for (int n : {mid, late})
            EXPECT_EQ(on_card.count(n), 1u) << "emergency clip " << n << " is gone";
        EXPECT_EQ(on_card.count(1), 0u) << "the oldest ordinary clip is still there: the card never filled";
    }
}

TEST_F(car_drive, the_clip_cut_by_the_power_is_rebuilt_at_the_next_start)
{
    const clip_info* c = cut_clip();
    ASSERT_NE(c, nullptr) << "start 2 left no clip";
    ASSERT_GT(d->starts[1].recording_at, 0);
    // Its rebuild record held until the rebuild: no recording took its place first.
    bool kept = false;
    for (const std::string& name : d->starts[2].names)
        kept = kept || clip_number(name) == c->number;
    EXPECT_TRUE(kept) << c->name << " is gone after start 3";
    // It is still there after start 3, plays, and lasts until the cut within an IDR period.
    const double cut_into = RECORD_AT + CUT_INTO - d->starts[1].recording_at;
    EXPECT_TRUE(c->report.problems.empty()) << testing::PrintToString(c->report.problems);
    EXPECT_NEAR(c->report.video_duration, cut_into, c->idr_period + 1.0);
    // Start 3 asked, answered by itself, and said so on the screen.
    // The snapshots are read in order, two at a time, until both texts showed (the question within
    // QUESTION_BY s of the power-on or not at all): light text first, then dark.
    int asked = -1, done = -1;
    std::string seen;
    for (bool light : {true, false}) {
        const auto shot = [light](int t) { return lcd_text(d->dir / "shots" / ("lcd" + std::to_string(t) + ".png"), light); };
        for (int t = int(SHOTS_FROM); t + 1 <= int(SHOTS_TO) && done < 0 && (asked >= 0 || t <= int(QUESTION_BY)); t += 2) {
            auto other = std::async(std::launch::async, shot, t + 1);
            const std::string texts[2] = {shot(t), other.get()};
            for (int k = 0; k < 2; ++k) {
                if (asked < 0 && reads_as(texts[k], "Proceed with movie recovery?"))
                    asked = t + k;
                if (asked >= 0 && done < 0 && reads_as(texts[k], "Movie recovery successful."))
                    done = t + k;
            }
            if (t == int(SHOTS_FROM) + 6)
                seen += "\"" + texts[0] + "\" ";
        }
        if (asked >= 0)
            break;
    }
    EXPECT_GE(asked, 0) << "the question never showed; at " << SHOTS_FROM + 6 << " s the LCD read: " << seen;
    EXPECT_GE(done, 0) << "the result never showed";
    if (asked >= 0 && done >= 0) {
        EXPECT_GE(done - asked, ASK_TIMEOUT_S - 2) << "answered before anyone could";
    }
    // Start 3 went on to record after the rebuild.
    EXPECT_FALSE(clips_of(3).empty());
    // Its command line asks for no thumbnails: the rebuilt clip gets none, the player is not
    // brought up for one.
    EXPECT_EQ(count_lines(d->starts[2].camera.log, "mmgr_init_capvpic_end"), 0u);
    EXPECT_EQ(count_lines(d->starts[2].camera.log, "mvrecover: no thumbnail"), 0u);
}

} // namespace
