// A video file as the scene, made by ffmpeg: clips so short that the decoder gives their
// pictures only when it is drained at the end of the file, played in a loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/world/scene.h"
#include "tests/support/temp_dir.h"

namespace {

struct clip_case {
    const char* name;
    int frames;
    const char* codec; // ffmpeg's encoder options
};

const clip_case CLIPS[] = {
    {"one_h264_frame", 1, "-c:v libx264"},
    {"two_h264_frames", 2, "-c:v libx264"},
    {"one_mpeg4_frame", 1, "-c:v mpeg4"},
    {"three_h264_frames", 3, "-c:v libx264 -bf 2"},
};

TEST(scene_file, short_clips_play_in_a_loop_from_the_pictures_the_decoder_holds_at_the_end)
{
    test_support::temp_dir dir("scene_file");
    for (const clip_case& c : CLIPS) {
        SCOPED_TRACE(c.name);
        const std::string clip = dir.file(std::string(c.name) + ".mp4");
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=red:s=64x48:r=25 -frames:v " +
                                std::to_string(c.frames) + " -pix_fmt yuv420p " + c.codec + " " + clip;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string error;
        auto s = sim::scene_file(clip, error);
        ASSERT_NE(s, nullptr) << error;
        std::vector<uint8_t> rgb(32 * 24 * 3);
        // Three passes through the clip, a render every 10 ms.
        for (sim::sim_time t = 0; t < 3 * c.frames * 40 * sim::MS + 100 * sim::MS; t += 10 * sim::MS) {
            std::fill(rgb.begin(), rgb.end(), uint8_t(0));
            s->render(t, 32, 24, rgb);
            const size_t mid = (12 * 32 + 16) * 3;
            ASSERT_GT(rgb[mid], 200) << "at " << t / sim::MS << " ms";   // red, not the grey card
            ASSERT_LT(rgb[mid + 1], 60) << "at " << t / sim::MS << " ms";
        }
    }
}

// A lossless flat clip (FFV1 in Matroska, kept in RGB) reaches the lens as ffmpeg itself decodes
// it, pixel for pixel: the screen tests lay their OSD over a picture whose every pixel is known.
TEST(scene_file, a_lossless_flat_clip_gives_what_ffmpeg_decodes)
{
    test_support::temp_dir dir("scene_file");
    const std::string clip = dir.file("flat.mkv");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=0x3c78b4:s=64x48:r=25 -frames:v 3 "
                            "-pix_fmt bgr0 -c:v ffv1 " + clip;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> want(64 * 48 * 3);
    const std::string decode = "ffmpeg -v error -i " + clip + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -";
    FILE* p = popen(decode.c_str(), "r");
    ASSERT_NE(p, nullptr);
    const size_t got = std::fread(want.data(), 1, want.size(), p);
    pclose(p);
    ASSERT_EQ(got, want.size());
    std::string error;
    auto s = sim::scene_file(clip, error);
    ASSERT_NE(s, nullptr) << error;
    std::vector<uint8_t> rgb(64 * 48 * 3);
    for (sim::sim_time t : {sim::sim_time(0), 50 * sim::MS, 130 * sim::MS}) {
        std::fill(rgb.begin(), rgb.end(), uint8_t(0));
        s->render(t, 64, 48, rgb);
        ASSERT_EQ(rgb, want) << "at " << t / sim::MS << " ms";
    }
    EXPECT_NEAR(want[0], 0x3c, 2); // and it is the colour asked for
}

} // namespace
