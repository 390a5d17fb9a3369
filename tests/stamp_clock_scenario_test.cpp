// The date stamp burnt into a recording tells the clock of the frame it is on, every second: a
// car recorder's clip read once a second by tesseract while the clock rolls over a minute and an
// hour, jumps (the real-time counter set anew, as a GPS fix or `date -s` sets it), rolls over a
// day, and the 1-minute loop splits the recording into the next clip. The camera starts directly,
// so the run's time is the firmware's: the frame at a time of the run is found in the first clip
// from the encoder's start in the log, and in the second one after the first clip's length (the
// split loses no picture).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Seconds since 1970 of a UTC date and time.
int64_t utc(int y, int mo, int d, int h, int mi, int s)
{
    std::tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    return int64_t(timegm(&t));
}

// The clock the world sets at a time of the run; until the next set it counts on from there.
struct clock_set {
    double at;
    int64_t to;
    const char* words;
};
const std::vector<clock_set> SETS = {
    // 3 s before a new hour: the minute and the hour roll over at 22 s.
    {19, utc(2026, 12, 14, 10, 59, 57), "2026-12-14T10:59:57"},
    // A jump of thirteen hours, then the day rolls over at 26 s.
    {24, utc(2026, 12, 14, 23, 59, 58), "2026-12-14T23:59:58"},
};
constexpr double FIRST = 19.5, LAST = 28.5; // the frames read, each half a second into its second
// The loop splits a minute after the recording's start; the second clip is read over its first
// seconds.
constexpr const char* CMDLINE_LOOP = " interval=1min";
constexpr double AFTER_SPLIT_S = 3;
// The power key a few seconds after those: it closes the second clip past them, and nothing is
// read after.
constexpr double POWER_OFF_AT = 76;

int64_t expected_at(double t)
{
    const clock_set* in = nullptr;
    for (const clock_set& s : SETS)
        if (s.at <= t)
            in = &s;
    return in ? in->to + int64_t(t - in->at) : -1;
}

// The stamp "MIRVOS V7 DD/MM/YYYY HH:MM:SS" as seconds since 1970; -1 when it does not read so.
int64_t stamp_time(const std::string& text)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("([0-9]{2})/([0-9]{2})/([0-9]{4}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")))
        return -1;
    auto n = [&](int i) { return std::stoi(m[size_t(i)].str()); };
    return utc(n(3), n(2), n(1), n(4), n(5), n(6));
}

std::string text_of(int64_t t)
{
    const std::time_t tt = std::time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::array<char, 32> b{};
    std::strftime(b.data(), b.size(), "%d/%m/%Y %H:%M:%S", &tm);
    return b.data();
}

// Where the stamp sits on a 1920 x 1080 frame: its bottom right.
constexpr const char* STAMP_CROP = "crop=640:48:1200:968";

double video_duration(const std::string& clip)
{
    const camtest::command_result d = camtest::run(
        "ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + camtest::quoted(clip));
    return d.ok ? std::atof(d.out.c_str()) : 0;
}

// The clip's number, the four digits before ".MP4": the names' dates follow the clock, which the
// run sets back and forth.
int clip_number(const std::string& clip)
{
    const std::string name = fs::path(clip).stem().string();
    return name.size() >= 4 ? std::atoi(name.substr(name.size() - 4).c_str()) : -1;
}

// A picture whose stamp is read: the clip, its time in the clip and in the run, and what it stands for.
struct stamp_at {
    std::string clip;
    double in_clip = 0;
    double run_time = 0;
    const char* where = "";
};

// The stamps of all the pictures, read against the clock at their times of the run: exactly that
// second half a second into it, within a second of it anywhere else (the encoder's start in the
// log is to the millisecond, the picture's time in its second is not). One run of ffmpeg finds
// the pictures, one of tesseract reads them; a seek past the clip's end makes no picture, and
// nothing is read then.
void expect_stamps(const std::vector<stamp_at>& stamps, const fs::path& work)
{
    std::vector<camtest::picture_seek> seeks;
    for (size_t i = 0; i < stamps.size(); ++i)
        seeks.push_back({stamps[i].clip, stamps[i].in_clip, (work / ("stamp" + std::to_string(i) + ".png")).string()});
    camtest::pictures_at(seeks, STAMP_CROP);
    std::vector<std::string> pngs;
    for (const camtest::picture_seek& s : seeks)
        if (fs::exists(s.png))
            pngs.push_back(s.png);
    std::vector<std::string> pages = camtest::read_pages(pngs, (work / "stamps.txt").string(), "--psm 7");
    if (pages.empty()) // the pages did not come back one a picture: each read alone
        for (const std::string& png : pngs) {
            const std::vector<std::string> one = camtest::read_pages({png}, (work / "stamp.txt").string(), "--psm 7");
            pages.push_back(one.empty() ? std::string() : one[0]);
        }
    size_t page = 0;
    for (size_t i = 0; i < stamps.size(); ++i) {
        const stamp_at& s = stamps[i];
        const std::string text = fs::exists(seeks[i].png) && page < pages.size() ? pages[page++] : std::string();
        const int64_t want = expected_at(s.run_time);
        const double into = s.run_time - std::floor(s.run_time);
        const int64_t slack = into > 0.3 && into < 0.7 ? 0 : 1;
        const int64_t shows = stamp_time(text);
        EXPECT_TRUE(shows >= 0 && std::llabs(shows - want) <= slack)
            << s.where << ", at " << s.in_clip << " s of the clip, " << s.run_time << " s of the run: read \"" << text
            << "\", the clock " << text_of(want);
    }
}

TEST(stamp_clock, each_second_of_the_clip_carries_the_clock_of_that_second)
{
    const test_support::temp_dir tmp{"stamp_clock", test_support::temp_dir::keep::on_failure};
    const std::string script = (tmp / "script.txt").string();
    {
        std::ofstream s(script);
        for (const clock_set& c : SETS)
            s << c.at << " rtc set " << c.words << "\n";
        s << POWER_OFF_AT << " power off\n";
    }
    const std::string run_dir = (tmp / "run").string();
    const camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--for", "100", "--cmdline", std::string(fwfmt::PTB_DEFAULT_CMDLINE) + CMDLINE_LOOP, "--script", script});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    ASSERT_NE(r.stderr_text.find("switched its power off"), std::string::npos) << r.stderr_text;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.log, m, std::regex("start_enc_time = ([0-9]+)")));
    const double start = std::stod(m[1].str()) / 1000;
    ASSERT_LT(start, FIRST - 1) << "the recording starts too late for the first set of the clock";

    const std::string card = run_dir + "/sd.img";
    EXPECT_EQ(camtest::check_card(card), "");
    std::vector<std::string> clips = camtest::list_clips(card, (tmp / "card").string());
    ASSERT_EQ(clips.size(), 2u) << "the loop splits once";
    std::sort(clips.begin(), clips.end(), [](const std::string& a, const std::string& b) { return clip_number(a) < clip_number(b); });
    // The first clip reaches past the last second read and the second clip starts after it (whether
    // the clips play is the recording tests' business).
    const double first_length = video_duration(clips[0]);
    ASSERT_GT(start + first_length, LAST + 0.5) << first_length;
    const double split = start + first_length;
    ASSERT_GT(video_duration(clips[1]), AFTER_SPLIT_S) << "the second clip is too short to read";

    std::vector<stamp_at> stamps;
    for (double t = FIRST; t <= LAST; t += 1)
        stamps.push_back({clips[0], t - start, t, "the first clip"});
    // Across the split: the first clip's last second and its last picture, the second clip's first
    // picture and then every half second of its first seconds. ffmpeg gives the first picture at or
    // after the time sought: half a picture before a picture finds it.
    constexpr double PICTURE = 1001.0 / 30000;
    stamps.push_back({clips[0], first_length - 1 - 1.5 * PICTURE, split - 1 - PICTURE, "before the split"});
    stamps.push_back({clips[0], first_length - 1.5 * PICTURE, split - PICTURE, "the last picture before the split"});
    stamps.push_back({clips[1], 0, split, "the first picture after the split"});
    for (double t = std::floor(split) + 0.5; t < split + AFTER_SPLIT_S; t += 0.5)
        if (t > split)
            stamps.push_back({clips[1], t - split, t, "after the split"});
    expect_stamps(stamps, tmp.path());
}

} // namespace
