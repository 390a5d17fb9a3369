// The video input as a user records it: a car camera running, a PAL source with a frame counter
// burnt into its picture plugged into the video-input jack, which hands over to the video-input
// recorder; the record key pressed twice five seconds apart; the source unplugged, which hands
// back to the sensor's recorder. The card holds one clip of the input: it plays without a word
// from ffmpeg at the input's size and rate for the time recorded, its counters read in order with
// none lost or repeated, and its pictures are the source's pictures of those counters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"

namespace {

namespace fs = std::filesystem;
using camtest::run;

// The source: PAL's size and rate, the frame number black on a white box in its top left corner.
constexpr int RATE = 25;
constexpr const char* COUNTER_BOX = "crop=300:130:30:25";
// The recorded pictures whose counters are read: one a second.
constexpr int READ_EVERY = RATE, READINGS = 4, FIRST_READ = 12;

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
    ASSERT_TRUE(run("ffmpeg -v error -y -f lavfi -i 'testsrc=size=720x576:rate=25,drawbox=x=20:y=20:w=320:h=140:"
                    "color=white:t=fill,drawtext=text=%{frame_num}:x=40:y=45:fontsize=96:fontcolor=black' -t 12 "
                    "-pix_fmt yuv420p -c:v libx264 -preset ultrafast " +
                    camtest::quoted(source.string()))
                    .ok);
    // A sparse card large enough for the recorder's reserve.
    ASSERT_TRUE(run("mkfs.fat -C -F 32 " + camtest::quoted(card.string()) + " 2097152 >/dev/null").ok);
    // The source plugged once the first start has formatted the internal drives and the car
    // recorder has taken the card (about 12.5 s); the record key from the remote; the source
    // pulled out after the stop.
    std::ofstream(dir / "script.txt") << "15 vin file " << source.string() << "\n"
                                      << "18 ir 0x00100028\n"
                                      << "23 ir 0x00100028\n"
                                      << "25 vin off\n";
    const camtest::camera_result r = camtest::camera_run(
        {"--for", "27", "--scene", camtest::STILL_SCENE, "--card", card.string(), "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"curapp = 15, newapp = 18", "application receives user command 0xFFFE000C",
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
    EXPECT_NEAR(seconds_of(clip), 5.0, 0.5);
    EXPECT_EQ(run("ffmpeg -v error -i " + camtest::quoted(clip) + " -f null - 2>&1").out, "") << "the clip does not play cleanly";

    // One reading a second: each a second of the source after the last (the input's rate is the
    // clip's, so no picture is lost or repeated), and the picture is the source's of that number.
    std::vector<int> pictures;
    for (int k = 0; k < READINGS; ++k)
        pictures.push_back(FIRST_READ + k * READ_EVERY);
    const std::vector<int> counters = counters_of(clip, pictures, dir);
    for (size_t k = 0; k < counters.size(); ++k) {
        SCOPED_TRACE("picture " + std::to_string(pictures[k]) + " reads " + std::to_string(counters[k]));
        ASSERT_GE(counters[k], 0) << "no counter read";
        if (k > 0) {
            EXPECT_NEAR(counters[k] - counters[k - 1], READ_EVERY, 1);
        }
        EXPECT_GE(likeness(clip, pictures[k], source.string(), counters[k]), 0.8);
    }
    if (!::testing::Test::HasFailure())
        fs::remove_all(dir);
    else
        fs::remove(card);
}

} // namespace
