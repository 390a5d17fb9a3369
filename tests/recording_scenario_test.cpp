// The camera records by itself: started as `make run` starts it (the default command line, DC in,
// the run folder's own card), it fills the card with clips a PC plays, and the card stays clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

// A stretch of a clip's sound as ffmpeg decodes it (the left channel): its loudest sample in dBFS
// and how often a second it rises through zero (a sine's frequency).
struct sound_stretch {
    double peak_dbfs = -200;
    double rises_per_s = 0;
};
sound_stretch listen(const std::string& clip, double from_s, double seconds)
{
    const camtest::command_result r =
        camtest::run("ffmpeg -v error -ss " + std::to_string(from_s) + " -t " + std::to_string(seconds) + " -i " +
                     camtest::quoted(clip) + " -map 0:a -af 'pan=mono|c0=c0' -f s16le -acodec pcm_s16le -");
    sound_stretch out;
    const size_t n = r.out.size() / 2;
    if (!r.ok || n == 0)
        return out;
    int peak = 0, rises = 0;
    int16_t last = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto v = int16_t(uint16_t(uint8_t(r.out[2 * i]) | uint8_t(r.out[2 * i + 1]) << 8));
        peak = std::max(peak, std::abs(int(v)));
        if (i > 0 && last < 0 && v >= 0)
            ++rises;
        last = v;
    }
    if (peak > 0)
        out.peak_dbfs = 20 * std::log10(peak / 32768.0);
    out.rises_per_s = rises / (double(n) / 48000);
    return out;
}

TEST(recording, the_default_camera_fills_its_card_with_clips_a_pc_plays)
{
    const test_support::temp_dir dir("recording", test_support::temp_dir::keep::on_failure);
    const std::string script = (dir / "script.txt").string();
    // The first clip splits at 2 minutes; the power key held while the second is written closes
    // it before the camera goes off. By then the screen has gone dark, so the key's first press
    // only wakes it. No picture is read (the clips are only decoded): the still chart stands
    // before the lens, a third of the road's work, and the camera is otherwise as `make run` starts it.
    std::ofstream(script) << "133 power off\n";
    const std::string run_dir = (dir / "run").string();
    const camtest::camera_result r =
        camtest::camera_run_in(run_dir, {"--for", "165", "--scene", camtest::STILL_SCENE, "--script", script});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("dashcam: the camera switched its power off at "), std::string::npos)
        << r.stderr_text;

    const std::string card = run_dir + "/sd.img";
    EXPECT_EQ(camtest::check_card(card), "");
    const std::vector<std::string> clips = camtest::list_clips(card, (dir / "card").string());
    ASSERT_EQ(clips.size(), 2u) << r.log.substr(r.log.size() > 20000 ? r.log.size() - 20000 : 0);
    std::vector<camtest::clip_report> reports;
    for (const std::string& clip : clips) {
        reports.push_back(camtest::check_clip(clip));
        EXPECT_TRUE(reports.back().problems.empty()) << clip << ":\n" << testing::PrintToString(reports.back().problems);
    }
    // The first clip ends at its split, the first IDR picture at or after two minutes (one every
    // 32 pictures at 1080p30), the second where the power key closed it.
    const double first = reports[0].duration;
    EXPECT_GE(first, 120 - 0.05);
    EXPECT_LE(first, 120 + 32 * 1001.0 / 30000 + 0.05);
    // Nothing told the microphone what to hear: it hears the car's hum (100 Hz at -40 dBFS).
    const sound_stretch hum = listen(clips[0], 30, 2);
    EXPECT_NEAR(hum.peak_dbfs, -40, 1.5);
    EXPECT_NEAR(hum.rises_per_s, 100, 3);
}

} // namespace
