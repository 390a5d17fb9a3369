// The date stamp burnt into a recording tells the clock of the frame it is on, every second: a
// car recorder's clip read once a second by tesseract while the clock rolls over a minute and an
// hour, jumps (the real-time counter set anew, as a GPS fix or `date -s` sets it) and rolls over a
// day. The camera starts directly, so the run's time is the firmware's: the frame at a time of the
// run is found in the clip from the encoder's start in the log.
#include <gtest/gtest.h>

#include <array>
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
constexpr double POWER_OFF_AT = 30;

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

// The stamp at the bottom right of a 1920 x 1080 frame of the clip, read by tesseract.
std::string stamp_text(const std::string& clip, double at, const fs::path& work)
{
    const std::string png = (work / "stamp.png").string();
    camtest::run("ffmpeg -nostdin -v error -y -ss " + std::to_string(at) + " -i " + camtest::quoted(clip) +
                 " -frames:v 1 -vf crop=640:48:1200:968 " + camtest::quoted(png));
    std::string t = camtest::run("tesseract " + camtest::quoted(png) + " - --psm 7 2>/dev/null").out;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\f'))
        t.pop_back();
    return t;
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
        run_dir, {"--for", "60", "--cmdline", fwfmt::PTB_DEFAULT_CMDLINE, "--script", script});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    ASSERT_NE(r.stderr_text.find("switched its power off"), std::string::npos) << r.stderr_text;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.log, m, std::regex("start_enc_time = ([0-9]+)")));
    const double start = std::stod(m[1].str()) / 1000;
    ASSERT_LT(start, FIRST - 1) << "the recording starts too late for the first set of the clock";

    const std::string card = run_dir + "/sd.img";
    EXPECT_EQ(camtest::check_card(card), "");
    const std::vector<std::string> clips = camtest::list_clips(card, (tmp / "card").string());
    ASSERT_EQ(clips.size(), 1u);
    // The clip reaches past the last second read (whether its clips play is the recording tests'
    // business).
    const camtest::command_result duration = camtest::run(
        "ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + camtest::quoted(clips[0]));
    ASSERT_TRUE(duration.ok);
    ASSERT_GT(start + std::atof(duration.out.c_str()), LAST + 0.5) << duration.out;

    for (double t = FIRST; t <= LAST; t += 1) {
        const std::string text = stamp_text(clips[0], t - start, tmp.path());
        const int64_t want = expected_at(t);
        EXPECT_EQ(stamp_time(text), want) << "at " << t << " s of the run: read \"" << text << "\", the clock "
                                          << text_of(want);
    }
}

} // namespace
