// A movie played with its sound, as the driver sees and hears it: a clip made by ffmpeg with a
// white flash and a beep at every whole second; each flash the decoder gives and each beep the
// speaker plays come within one frame of each other, all through a minute of it: the clip's 30
// pictures a second keep their time on the LCD's 29.97 (one dropped from view every half minute).
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/machine/clock.h"
#include "sim/soc/i2s.h"
#include "sim/soc/soc.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"

namespace play_av_test {

using namespace play_e2e;

constexpr int FPS = 30, GOP = 15, SECONDS = 60;
constexpr double FRAME_MS = 1000.0 / FPS;

const std::string& flash_clip()
{
    static const std::string c = [] {
        const std::string host = host_dir() + "/flash.mp4";
        const std::string cmd =
            "ffmpeg -v error -y -f lavfi -i \"color=c=black:s=640x480:r=" + std::to_string(FPS) +
            ",drawbox=w=iw:h=ih:color=white:t=fill:enable='lt(mod(n\\," + std::to_string(FPS) +
            ")\\,2)'\" -f lavfi -i \"aevalsrc='if(lt(mod(t\\,1)\\,0.1)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000\" -t " +
            std::to_string(SECONDS) + " -vf setsar=1 -c:v libx264 -bf 0 -g " + std::to_string(GOP) + " -keyint_min " +
            std::to_string(GOP) + " -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 96k " + host;
        EXPECT_EQ(sh(cmd), "");
        return host;
    }();
    return c;
}

// Onsets: the times a signal rises after at least half a second at rest.
std::vector<double> onsets(const std::vector<std::pair<double, bool>>& samples)
{
    std::vector<double> out;
    double quiet_since = -1e9;
    bool on = false;
    for (const auto& [t, loud] : samples) {
        if (loud && !on && t - quiet_since >= 500)
            out.push_back(t);
        if (loud)
            quiet_since = t;
        on = loud;
    }
    return out;
}

TEST(play_av, every_flash_and_its_beep_come_within_a_frame)
{
    options o;
    o.files = {{"FLASH.MP4", flash_clip()}};
    // A minute of pictures: their brightness is all the check needs.
    o.keep_planes = false;
    o.luma_means = true;
    run("av_sync", [&] {
        set_gop_entry(flash_clip(), GOP);
        ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        sim::i2s_model& speaker = sim::harness_soc().i2s();
        speaker.played_take();
        std::vector<std::pair<double, bool>> heard;
        ASSERT_EQ(VMP_play_open(u"D:\\FLASH.MP4", 2), 0);
        // The speaker polled every 10 ms: a word taken at t played t - (its distance from the last
        // word) / 48 ms.
        const uint32_t end = now_ms() + (SECONDS + 4) * 1000;
        while (count(HMSG_PLYR_EOS) == 0 && now_ms() < end) {
            const std::vector<uint32_t> words = speaker.played_take();
            const double t = double(sim::clock_now()) / double(sim::MS);
            const size_t frames = words.size() / 2;
            for (size_t k = 0; k < frames; ++k) {
                const auto l = int16_t(words[2 * k] & 0xffff);
                heard.push_back({t - double(frames - 1 - k) / 48.0, std::abs(l) > 3000});
            }
            dly_tsk(10);
        }
        ASSERT_EQ(count(HMSG_PLYR_EOS), 1u) << "no end of the clip";
        std::vector<std::pair<double, bool>> seen;
        for (const picture& p : pictures())
            seen.push_back({double(p.ms), p.luma_mean > 128});
        const std::vector<double> flashes = onsets(seen), beeps = onsets(heard);
        ASSERT_EQ(flashes.size(), size_t(SECONDS));
        ASSERT_GE(beeps.size(), size_t(SECONDS) - 1) << "the sound must play through the clip";
        double sum = 0;
        for (size_t i = 0; i < flashes.size(); ++i) {
            double best = 1e9;
            for (double b : beeps)
                if (std::abs(b - flashes[i]) < std::abs(best))
                    best = b - flashes[i];
            EXPECT_LE(std::abs(best), FRAME_MS) << "flash " << i << " at " << flashes[i] << " ms, beep " << best
                                                << " ms from it";
            sum += best;
        }
        // On the whole the sound keeps the pictures' times within a few ms: the AAC encoder's
        // priming (1024 samples, 21 ms, before the movie's start in the sound's edit list) is not
        // heard before the first picture, so every beep is not 21 ms late. A flash shows at the
        // LCD's next frame after its time, half a frame late on average, the beep at its time.
        const double mean = sum / double(flashes.size());
        EXPECT_LE(std::abs(mean + FRAME_MS / 2), 5.0)
            << "the beeps come " << mean << " ms after the flashes on average";
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
}

} // namespace play_av_test
