// The video input as a user records it: a car camera running, a PAL source with a frame counter
// burnt into its picture plugged into the video-input jack, which hands over to the video-input
// recorder; the record key pressed twice a minute apart, the menu opened and closed soon after the
// first; the source unplugged, which hands back to the sensor's recorder. The card holds one clip
// of the input: it plays without a word from ffmpeg at the input's size and rate for the time
// recorded, the frame number every picture carries as a row of bits reads one more than the
// picture's before from the first to the last (the input's rate is the clip's: nothing to lose to
// a rate conversion), the digits of a few pictures read by OCR are their bits' numbers, and those
// pictures are the source's pictures of those numbers. Its sound (a tone at the microphone) runs the clip's length without
// a gap, silent while the menu was open (the recorder switches the input off under it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"

namespace {

namespace fs = std::filesystem;
using camtest::run;

// The source: PAL's size and rate, a minute and a little more, the frame number black on a white
// box in its top left corner and as a row of bits (white boxes on a black strip, the lowest bit
// on the left) near its bottom.
constexpr int RATE = 25, SOURCE_SECONDS = 64;
constexpr const char* COUNTER_BOX = "crop=300:130:30:25";
constexpr int BITS = 11, BIT_W = 40, BIT_X = 40, BIT_Y = 500, BIT_H = 40;
// The record key; the menu opened and closed (the menu key is taken once a second and walks the
// recorder's pages before it closes the menu); the record key again.
constexpr const char* RECORD_KEY = "ir 0x00100028";
constexpr const char* MENU_KEY = "ir 0x00100058";
constexpr int MENU_PRESSES = 3;
constexpr double REC_AT = 18, MENU_AT = 19.5, MENU_STEP = 1.2, MENU_GONE = MENU_AT + (MENU_PRESSES - 1) * MENU_STEP;
constexpr double PLUG_AT = 15, RECORDED = 60, STOP_AT = REC_AT + RECORDED, UNPLUG_AT = STOP_AT + 2;
static_assert(STOP_AT - PLUG_AT < SOURCE_SECONDS, "the source plays to the stop");
// The recorded pictures whose digits are read: five across the clip.
constexpr int READINGS = 5, FIRST_READ = 12, READ_EVERY = (int(RECORDED) - 1) * RATE / (READINGS - 1);

std::string video_of(const std::string& clip)
{
    return run("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 " +
               camtest::quoted(clip))
        .out;
}

double seconds_of(const std::string& clip)
{
    return std::atof(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + camtest::quoted(clip)).out.c_str());
}

// The time stamps (seconds) of one stream's packets, in their order.
std::vector<double> stamps_of(const std::string& clip, const char* stream)
{
    const std::string out = run(std::string("ffprobe -v error -select_streams ") + stream +
                                " -show_entries packet=pts_time -of csv=p=0 " + camtest::quoted(clip))
                                .out;
    std::vector<double> t;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            t.push_back(std::atof(line.c_str()));
    std::sort(t.begin(), t.end());
    return t;
}

double stream_seconds(const std::string& clip, const char* stream)
{
    return std::atof(run(std::string("ffprobe -v error -select_streams ") + stream +
                         " -show_entries stream=duration -of csv=p=0 " + camtest::quoted(clip))
                         .out.c_str());
}

// The largest step between two neighbouring stamps, and the smallest.
std::pair<double, double> steps_of(const std::vector<double>& t)
{
    double most = 0, least = 1e9;
    for (size_t i = 1; i < t.size(); ++i) {
        most = std::max(most, t[i] - t[i - 1]);
        least = std::min(least, t[i] - t[i - 1]);
    }
    return {most, least};
}

// The sound's RMS level (dBFS, ffmpeg's astats; -inf reads as -200) between two clip times.
double rms_between(const std::string& clip, double from, double to)
{
    const std::string out = run("ffmpeg -v info -nostats -i " + camtest::quoted(clip) + " -vn -af atrim=start=" +
                                std::to_string(from) + ":end=" + std::to_string(to) +
                                ",astats=measure_perchannel=none -f null - 2>&1")
                                .out;
    const size_t at = out.find("RMS level dB:");
    if (at == std::string::npos)
        return 1;
    const std::string v = out.substr(at + 13, 12);
    return v.find("inf") != std::string::npos ? -200 : std::atof(v.c_str());
}

// What tesseract reads of the counter box of each of the clip's pictures numbered, in their order
// (-1 where it reads no number).
std::vector<int> counters_of(const std::string& clip, const std::vector<int>& pictures, const fs::path& dir)
{
    std::ofstream list(dir / "pictures.txt");
    for (int n : pictures) {
        const fs::path png = dir / ("picture" + std::to_string(n) + ".png");
        run("ffmpeg -v error -y -i " + camtest::quoted(clip) + " -vf 'select=eq(n\\," + std::to_string(n) + ")," + COUNTER_BOX +
            "' -frames:v 1 " + camtest::quoted(png.string()));
        list << png.string() << "\n";
    }
    list.close();
    const std::string out = run("OMP_THREAD_LIMIT=1 tesseract " + camtest::quoted((dir / "pictures.txt").string()) +
                                " - --psm 7 -c tessedit_char_whitelist=0123456789 2>/dev/null").out;
    std::vector<int> read;
    std::istringstream pages(out);
    for (std::string page; std::getline(pages, page, '\f');) {
        std::smatch m;
        if (std::regex_search(page, m, std::regex("[0-9]+")))
            read.push_back(std::atoi(m.str().c_str()));
        else if (page.find_first_not_of(" \n") != std::string::npos || read.size() < pictures.size())
            read.push_back(-1);
    }
    read.resize(pictures.size(), -1);
    return read;
}

// The source's filter: the test pattern, the number's box and digits, the strip and one box a bit
// shown while the bit is set.
std::string source_filter()
{
    std::string f = "testsrc=size=720x576:rate=" + std::to_string(RATE) +
                    ",drawbox=x=20:y=20:w=320:h=140:color=white:t=fill,drawtext=text=%{frame_num}:x=40:y=45:fontsize=96:"
                    "fontcolor=black,drawbox=x=" + std::to_string(BIT_X - 10) + ":y=" + std::to_string(BIT_Y - 10) +
                    ":w=" + std::to_string(BITS * BIT_W + 20) + ":h=" + std::to_string(BIT_H + 20) + ":color=black:t=fill";
    for (int k = 0; k < BITS; ++k)
        f += ",drawbox=x=" + std::to_string(BIT_X + k * BIT_W + 4) + ":y=" + std::to_string(BIT_Y) + ":w=" +
             std::to_string(BIT_W - 8) + ":h=" + std::to_string(BIT_H) + ":color=white:t=fill:enable='eq(mod(floor(n/" +
             std::to_string(1 << k) + "),2),1)'";
    return f;
}

// The number each of the clip's pictures carries in its row of bits, in their order: the strip
// averaged to one grey level a bit by ffmpeg.
std::vector<int> bit_numbers_of(const std::string& clip)
{
    const camtest::command_result r =
        run("ffmpeg -v error -i " + camtest::quoted(clip) + " -vf crop=" + std::to_string(BITS * BIT_W) + ":" +
            std::to_string(BIT_H) + ":" + std::to_string(BIT_X) + ":" + std::to_string(BIT_Y) + ",scale=" +
            std::to_string(BITS) + ":1:flags=area -f rawvideo -pix_fmt gray - | od -An -v -tu1 -w" + std::to_string(BITS));
    std::vector<int> numbers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream levels(line);
        int n = 0, k = 0;
        for (int level = 0; levels >> level; ++k)
            n |= (level > 128 ? 1 : 0) << k;
        if (k == BITS)
            numbers.push_back(n);
    }
    return numbers;
}

// The likeness (SSIM, all planes) of the clip's picture numbered and the source's picture numbered.
double likeness(const std::string& clip, int picture, const std::string& source, int frame)
{
    const camtest::command_result r = run("ffmpeg -v info -nostats -i " + camtest::quoted(clip) + " -i " + camtest::quoted(source) +
                                 " -lavfi \"[0:v]select=eq(n\\," + std::to_string(picture) +
                                 "),setpts=PTS-STARTPTS[a];[1:v]select=eq(n\\," + std::to_string(frame) +
                                 "),setpts=PTS-STARTPTS[b];[a][b]ssim\" -frames:v 1 -f null - 2>&1");
    const size_t all = r.out.find("All:");
    return all == std::string::npos ? 0 : std::atof(r.out.c_str() + all + 4);
}

TEST(video_input_scenario, a_pal_source_is_recorded_at_its_size_and_rate_and_the_car_recorder_comes_back)
{
    const char* tmp = std::getenv("TEST_TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / "video_input_scenario";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path source = dir / "pal.mp4", card = dir / "card.img";
    ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i \"" + source_filter() + "\" -t " + std::to_string(SOURCE_SECONDS) +
                    " -pix_fmt yuv420p -c:v libx264 -preset ultrafast " + camtest::quoted(source.string()))
                    .ok);
    // A sparse card large enough for the recorder's reserve.
    ASSERT_TRUE(run("mkfs.fat -C -F 32 " + camtest::quoted(card.string()) + " 2097152 >/dev/null").ok);
    // The source plugged once the first start has formatted the internal drives and the car
    // recorder has taken the card (about 12.5 s); the record key and the menu key from the remote;
    // the source pulled out after the stop. The microphone hears a tone throughout.
    {
        std::ofstream script(dir / "script.txt");
        script << "0 mic tone 1000 -20\n" << PLUG_AT << " vin file " << source.string() << "\n" << REC_AT << " " << RECORD_KEY << "\n";
        for (int k = 0; k < MENU_PRESSES; ++k)
            script << MENU_AT + k * MENU_STEP << " " << MENU_KEY << "\n";
        script << STOP_AT << " " << RECORD_KEY << "\n" << UNPLUG_AT << " vin off\n";
    }
    const camtest::camera_result r = camtest::camera_run(
        {"--for", std::to_string(int(UNPLUG_AT) + 2), "--scene", camtest::STILL_SCENE, "--card", card.string(), "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    // The menu closes back to the recorder while it records (the recording goes on under it).
    EXPECT_TRUE(camtest::in_order(r.log, {"curapp = 15, newapp = 18", "application receives user command 0xFFFE000C",
                                          "application receives user command 0xFFFE0010", "currapp = 3, newapp = 18",
                                          "application receives user command 0xFFFE000C", "isomux close done",
                                          "curapp = 18, newapp = 15"}));
    EXPECT_EQ(r.log.find("STOP ENCODE: the input signal is lost"), std::string::npos);
    EXPECT_EQ(r.log.find("mux manager did not drain"), std::string::npos);

    // The input's clip among the card's: the one at the input's size.
    std::string clip;
    for (const std::string& c : camtest::list_clips(card.string(), (dir / "clips").string())) {
        if (video_of(c).find(",720,576,") == std::string::npos)
            continue;
        EXPECT_TRUE(clip.empty()) << "a second clip of the input: " << c;
        clip = c;
    }
    ASSERT_FALSE(clip.empty()) << "no clip of the input on the card";
    EXPECT_EQ(video_of(clip), "h264,720,576,25/1\n");
    EXPECT_NEAR(seconds_of(clip), STOP_AT - REC_AT, 0.5);
    EXPECT_EQ(run("ffmpeg -v error -i " + camtest::quoted(clip) + " -f null - 2>&1").out, "") << "the clip does not play cleanly";

    // Pictures and sound each keep their time line across the menu: every step one picture, one
    // AAC frame; the sound as long as the pictures within one AAC frame; the tone before and
    // after the menu, silence under it.
    const double aac_frame =
        1024.0 / std::atof(run("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 " +
                               camtest::quoted(clip))
                               .out.c_str());
    struct track_case {
        const char* stream;
        double step;
    };
    for (const track_case& tc : {track_case{"v:0", 1.0 / RATE}, track_case{"a:0", aac_frame}}) {
        SCOPED_TRACE(tc.stream);
        const std::vector<double> t = stamps_of(clip, tc.stream);
        ASSERT_GT(t.size(), 100u);
        const auto [most, least] = steps_of(t);
        EXPECT_NEAR(most, tc.step, 0.002) << "a gap";
        EXPECT_NEAR(least, tc.step, 0.002) << "a jump back";
    }
    EXPECT_NEAR(stream_seconds(clip, "a:0"), stream_seconds(clip, "v:0"), aac_frame);
    // (The tone reaches the clip some 20 dB down: the recorder takes the input's line level.)
    const double menu_from = MENU_AT - REC_AT, menu_to = MENU_GONE - REC_AT;
    EXPECT_GT(rms_between(clip, 0.3, menu_from - 0.2), -60) << "no tone before the menu";
    EXPECT_LT(rms_between(clip, menu_from + 0.3, menu_to - 0.3), -90) << "sound under the menu";
    EXPECT_GT(rms_between(clip, menu_to + 0.5, STOP_AT - REC_AT - 0.5), -60) << "no tone after the menu";

    // Every picture's number one more than the one before (the input's rate is the clip's, so no
    // picture is lost or repeated), across the whole clip.
    const std::vector<int> numbers = bit_numbers_of(clip);
    ASSERT_GE(numbers.size(), size_t((RECORDED - 0.5) * RATE)) << "a picture a frame of the time recorded";
    int steps_off = 0;
    for (size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] != numbers[i - 1] + 1 && steps_off++ < 5)
            ADD_FAILURE() << "picture " << i << " carries " << numbers[i] << " after " << numbers[i - 1];
    }
    EXPECT_EQ(steps_off, 0) << "pictures lost or repeated";
    // A few pictures' digits by OCR: their bits' numbers, and the source's pictures of them.
    std::vector<int> pictures;
    for (int k = 0; k < READINGS; ++k)
        pictures.push_back(FIRST_READ + k * READ_EVERY);
    const std::vector<int> counters = counters_of(clip, pictures, dir);
    for (size_t k = 0; k < counters.size(); ++k) {
        SCOPED_TRACE("picture " + std::to_string(pictures[k]) + " reads " + std::to_string(counters[k]));
        ASSERT_GE(counters[k], 0) << "no counter read";
        ASSERT_LT(size_t(pictures[k]), numbers.size());
        EXPECT_EQ(counters[k], numbers[size_t(pictures[k])]) << "the digits against the bits";
        EXPECT_GE(likeness(clip, pictures[k], source.string(), counters[k]), 0.8);
    }
    if (!::testing::Test::HasFailure())
        fs::remove_all(dir);
    else
        fs::remove(card);
}

} // namespace
