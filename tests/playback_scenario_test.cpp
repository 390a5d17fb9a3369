// Playback as a driver meets it, in one run of the car recorder in front of the still chart: two
// clips recorded with the record key, then the play key opens the last one and plays it with its
// sound; the up key pauses it (the picture holds), the previous key steps back to the first clip
// in DCF order, OK plays it to its end, and the end of the file (repeat preference "play one")
// brings the recorder back. The screens are read by tesseract, the clips and the speaker by
// ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_text.h"

namespace {

namespace fs = std::filesystem;

// The recorder starts by itself about 17 s after power-on; the record key on the remote stops it
// at 24 (the first clip), starts it at 27 and stops it at 33 (the second). The play key at 36.
constexpr const char* SCRIPT = "0 mic tone 1000 -12\n"
                               "24 ir 0x00100028\n"
                               "27 ir 0x00100028\n"
                               "33 ir 0x00100028\n"
                               "36 ir 0x00100040\n"          // play: the last clip
                               "39.5 ir 0x00100068\n"        // up: pause
                               "40.2 snapshot lcd paused_a.png\n"
                               "40.8 snapshot lcd paused_b.png\n"
                               "41 ir 0x00100080\n"          // previous: the first clip, paused
                               "43 ir 0x001000f0\n"          // OK: play it
                               "46 snapshot lcd playing.png\n";
constexpr const char* RUN_FOR = "60";

// Where the play time and the length stand on the panel (960 x 240).
constexpr const char* PLAY_TIME_BOX = "130x24+180+5";
constexpr const char* TOTAL_TIME_BOX = "120x24+330+5";
// The picture below the time line.
constexpr const char* PICTURE_BOX = "960x200+0+40";

std::string total_text(double seconds)
{
    const int s = int(seconds);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0:%02d:%02d", s / 60, s % 60);
    return buf;
}

double mean_volume(const std::string& file, double from)
{
    const camtest::command_result r = camtest::run("ffmpeg -hide_banner -nostats -ss " + std::to_string(from) + " -i " +
                                                   camtest::quoted(file) + " -af volumedetect -f null - 2>&1");
    const size_t at = r.out.find("mean_volume:");
    return at == std::string::npos ? 0.0 : std::strtod(r.out.c_str() + at + 12, nullptr);
}

double audio_seconds(const std::string& file)
{
    const camtest::command_result r = camtest::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                   camtest::quoted(file));
    return std::strtod(r.out.c_str(), nullptr);
}

class playback_scenario : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("playback_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    std::string read(const std::string& shot, const std::string& box) const
    {
        return camtest::screen_text((dir / shot).string(), box, camtest::OSD_WHITE_TEXT, "eng",
                                    (dir / ("ocr_" + shot)).string());
    }
};

TEST_F(playback_scenario, play_key_plays_the_last_clip_with_sound_pause_previous_and_back_at_the_end)
{
    const std::string run_dir = (dir / "run").string();
    {
        std::ofstream(dir / "keys.txt") << SCRIPT;
    }
    const std::string speaker = (dir / "speaker.wav").string();
    const camtest::camera_result r =
        camtest::camera_run_in(run_dir, {"--for", RUN_FOR, "--scene", camtest::STILL_SCENE, "--speaker", speaker,
                                         "--script", (dir / "keys.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::ofstream(dir / "camera.log") << r.log;

    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "clips").string());
    ASSERT_EQ(clips.size(), 2u) << "two clips recorded";
    const std::string first = fs::path(clips[0]).filename().string();
    const std::string last = fs::path(clips[1]).filename().string();
    const std::string folder = "Start playing D:\\DCIM\\100MEDIA\\";

    // The last clip first; the previous key reaches the first clip; its end returns to the recorder.
    EXPECT_TRUE(camtest::in_order(r.log, {"switch_to(): curapp = 15, newapp = 22", folder + last,
                                          "application receives user command 0xFFFE0000", folder + first,
                                          "switch_to(): curapp = 22, newapp = 15"}));

    // Paused: the picture holds (below the time line, whose last tick may still land after the
    // key); the length is the last clip's.
    const auto picture = [&](const char* png) {
        return camtest::quoted((dir / png).string()) + "[" + PICTURE_BOX + "]";
    };
    const camtest::command_result same =
        camtest::run("compare -metric AE " + picture("paused_a.png") + " " + picture("paused_b.png") + " null: 2>&1");
    EXPECT_EQ(std::strtol(same.out.c_str(), nullptr, 10), 0) << same.out;
    const camtest::clip_report a = camtest::check_clip(clips[0]);
    const camtest::clip_report b = camtest::check_clip(clips[1]);
    EXPECT_LE(camtest::edit_distance(read("paused_a.png", TOTAL_TIME_BOX), total_text(b.duration)), 1u);
    // Playing the first clip: its length, and a play time that has moved on from 0.
    EXPECT_LE(camtest::edit_distance(read("playing.png", TOTAL_TIME_BOX), total_text(a.duration)), 1u);
    const std::string played = read("playing.png", PLAY_TIME_BOX);
    EXPECT_GT(camtest::edit_distance(played, "0:00:00/"), 1u) << played;

    // The speaker played the clips' sound: as loud as ffmpeg finds the first clip, and at least as
    // long as it (after the key's beep).
    ASSERT_TRUE(fs::exists(speaker));
    EXPECT_GE(audio_seconds(speaker), a.audio_duration - 0.5);
    EXPECT_NEAR(mean_volume(speaker, 1.0), mean_volume(clips[0], 0.0), 3.0);
}

} // namespace
