// A video file as the scene, made by ffmpeg: clips so short that the decoder gives their
// pictures only when it is drained at the end of the file, played in a loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/world/scene.h"
#include "tests/support/temp_dir.h"

namespace scene_file_test {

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

// A moving test picture, scaled to several sizes (the same, taller, wider and smaller), rendered
// in bands of rows on several threads at once as the DSP renders it: every band gives the rows
// the whole picture has, whatever the bands' bounds (even, odd, a single row, the last row).
TEST(scene_file, bands_rendered_on_several_threads_give_the_whole_picture)
{
    test_support::temp_dir dir("scene_file");
    const std::string clip = dir.file("moving.y4m");
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=80x60:rate=30 -frames:v 4 -pix_fmt yuv420p " + clip;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    struct size_case {
        int w, h;
        std::vector<int> bounds; // band edges from 0 to h
    };
    const size_case SIZES[] = {
        {80, 60, {0, 7, 20, 33, 41, 60}},
        {80, 64, {0, 2, 30, 31, 63, 64}},
        {120, 66, {0, 1, 7, 34, 66}},
        {40, 30, {0, 15, 16, 29, 30}},
    };
    for (const size_case& sc : SIZES) {
        // Each scene sees every time once, as the camera's frames show it.
        std::string error;
        auto whole = sim::scene_file(clip, error);
        ASSERT_NE(whole, nullptr) << error;
        auto banded = sim::scene_file(clip, error);
        ASSERT_NE(banded, nullptr) << error;
        ASSERT_TRUE(banded->banded());
        for (int frame = 0; frame < 6; ++frame) { // past the end: the loop's start again
            const sim::sim_time t = frame * 34 * sim::MS;
            SCOPED_TRACE("frame " + std::to_string(frame) + " at " + std::to_string(sc.w) + "x" + std::to_string(sc.h));
            std::vector<uint8_t> want(size_t(sc.w) * size_t(sc.h) * 3), got(want.size(), 0);
            whole->render(t, sc.w, sc.h, want);
            banded->prepare(sc.w, sc.h);
            std::vector<std::thread> threads;
            for (size_t k = 0; k + 1 < sc.bounds.size(); ++k)
                threads.emplace_back([&, k] { banded->render_rows(t, sc.w, sc.h, sc.bounds[k], sc.bounds[k + 1], got); });
            for (std::thread& th : threads)
                th.join();
            EXPECT_EQ(got, want);
        }
    }
}

// Seven flat pictures at 25 a second, each a grey of its own (lossless, so each is known exactly),
// rendered at the camera's frame times (29.97 a second) for ten seconds, whole and in two bands,
// the camera first looking at them at 0 s and at 7 s: each picture is shown from its own time
// until the next one's, the first included, none skipped, and the loop starts again when the last
// picture's time is up, on the file's clock (0.28 s a pass, not the 9 camera frames that cover it).
TEST(scene_file, pictures_follow_the_file_in_order_through_its_loops)
{
    test_support::temp_dir dir("scene_file");
    const std::string clip = dir.file("steps.mkv");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i \"color=c=black:s=16x16:r=25,format=gbrp,"
                            "geq=r='30*N+20':g='30*N+20':b='30*N+20'\" -frames:v 7 -pix_fmt bgr0 -c:v ffv1 " +
                            clip;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    constexpr int FRAMES = 300;
    // The picture due at each camera frame, by its number in the file: frame k, k / 29.97 s after
    // the first look, shows the picture half-way through its time then, picture
    // floor(25 * ((k / 29.97 + 0.02) mod 0.28)) (in 1/30000 s).
    std::string want;
    for (int frame = 0; frame < FRAMES; ++frame)
        want += char('0' + (frame * 1001 + 600) % 8400 * 25 / 30000);
    for (const sim::sim_time first : {sim::sim_time(0), 7 * sim::SEC}) {
        for (const bool banded : {false, true}) {
            SCOPED_TRACE(std::string(banded ? "in bands" : "whole") + ", first look at " +
                         std::to_string(first / sim::SEC) + " s");
            std::string error;
            auto s = sim::scene_file(clip, error);
            ASSERT_NE(s, nullptr) << error;
            std::string got;
            std::vector<uint8_t> rgb(16 * 16 * 3);
            for (int frame = 0; frame < FRAMES; ++frame) {
                const sim::sim_time t = first + sim::sim_time(frame) * 1001 * sim::SEC / 30000;
                if (banded) {
                    s->render_rows(t, 16, 16, 0, 8, rgb);
                    s->render_rows(t, 16, 16, 8, 16, rgb);
                } else {
                    s->render(t, 16, 16, rgb);
                }
                got += char('0' + (rgb[(8 * 16 + 8) * 3] - 5) / 30);
            }
            EXPECT_EQ(got, want);
        }
    }
}

// A reader at the file's own rate, whose looks come a little early or late (its frame clock's
// rounding), sees each picture once, in order, through the loops: it looks half-way through a
// picture's time, not at the picture's edge.
TEST(scene_file, a_reader_at_the_files_rate_sees_each_picture_once)
{
    test_support::temp_dir dir("scene_file_rate");
    const std::string clip = dir.file("steps.mkv");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i \"color=c=black:s=16x16:r=25,format=gbrp,"
                            "geq=r='30*N+20':g='30*N+20':b='30*N+20'\" -frames:v 7 -pix_fmt bgr0 -c:v ffv1 " +
                            clip;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    constexpr int FRAMES = 70;
    std::string want;
    for (int frame = 0; frame < FRAMES; ++frame)
        want += char('0' + frame % 7);
    std::string error;
    auto s = sim::scene_file(clip, error);
    ASSERT_NE(s, nullptr) << error;
    std::string got;
    std::vector<uint8_t> rgb(16 * 16 * 3);
    const sim::sim_time first = 3 * sim::SEC, jitter = sim::SEC / 1000000;
    for (int frame = 0; frame < FRAMES; ++frame) {
        const sim::sim_time t = first + sim::sim_time(frame) * sim::SEC / 25 + (frame % 2 ? jitter : 0) -
                                (frame % 3 == 2 ? jitter : 0);
        s->render(t, 16, 16, rgb);
        got += char('0' + (rgb[(8 * 16 + 8) * 3] - 5) / 30);
    }
    EXPECT_EQ(got, want);
}

} // namespace scene_file_test
