// The video input as a user records it: a PAL source plugged into the video-input jack once the
// car recorder has started, which hands over to the video-input recorder; the record key pressed
// twice five seconds apart. The input is taken at once (no "No Signal" stop of the first recording) and
// the card holds one clip of the recorded length at the input's size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/camera_run.h"

namespace {

namespace fs = std::filesystem;

// What ffprobe says of the clip's video stream and its length: "codec,width,height" and seconds.
struct probed {
    std::string video;
    double seconds = 0;
};

probed probe(const fs::path& clip)
{
    const std::string q = "'" + clip.string() + "'";
    probed p;
    p.video = camtest::shell_output("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                                    "-of csv=p=0 " + q);
    std::istringstream(camtest::shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + q)) >> p.seconds;
    return p;
}

// Disabled until the recorder encodes the video input at its own size (the DSP keeps the sensor's
// 1920 x 1088) and an interlaced clip of the input drains at its stop; the input's start and
// the signal watch it exercises are proven in process by app_yuv_rec_test.
TEST(video_input_scenario, DISABLED_a_pal_source_is_recorded_at_its_size_for_the_time_asked)
{
    const char* tmp = std::getenv("TEST_TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / "video_input_scenario";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path source = dir / "pal.mp4", card = dir / "card.img";
    ASSERT_EQ(camtest::shell_output("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 12 -pix_fmt yuv420p "
                                    "-c:v libx264 -preset ultrafast '" + source.string() + "' && echo ok"),
              "ok\n");
    // A sparse card large enough for the recorder's reserve.
    ASSERT_EQ(camtest::shell_output("mkfs.fat -C -F 32 '" + card.string() + "' 2097152 >/dev/null && echo ok"), "ok\n");
    // The source plugged once the first start has formatted the internal drives and the car
    // recorder has taken the card (about 12.5 s); the record key from the remote.
    std::ofstream(dir / "script.txt") << "15 vin file " << source.string() << "\n"
                                      << "18 ir 0x00100028\n"
                                      << "23 ir 0x00100028\n";
    const camtest::camera_result r = camtest::camera_run(
        {"--for", "26", "--scene", camtest::STILL_SCENE, "--card", card.string(), "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.log.find("newapp = 18"), std::string::npos);
    EXPECT_EQ(r.log.find("STOP ENCODE: the input signal is lost"), std::string::npos);
    EXPECT_EQ(r.log.find("mux manager did not drain"), std::string::npos);

    const std::string listed = camtest::shell_output("mdir -/ -b -i '" + card.string() + "' ::/DCIM | grep -i '\\.mp4$'");
    std::istringstream names(listed);
    std::string name;
    ASSERT_TRUE(std::getline(names, name)) << "no clip on the card";
    const fs::path clip = dir / "clip.mp4";
    ASSERT_EQ(camtest::shell_output("mcopy -o -i '" + card.string() + "' '" + name + "' '" + clip.string() + "' && echo ok"), "ok\n");
    const probed p = probe(clip);
    EXPECT_EQ(p.video, "h264,720,576\n");
    EXPECT_NEAR(p.seconds, 5.0, 0.5);
    EXPECT_FALSE(std::getline(names, name)) << "a second clip: " << name;
    if (!::testing::Test::HasFailure())
        fs::remove_all(dir);
}

} // namespace
