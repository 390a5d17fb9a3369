// The recorder set up as the application sets it, on a camera with a card: what the media API's
// recorder calls send is what the movie kind reads.
#include <gtest/gtest.h>

#include <string>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/world/screen.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr uint32_t DSP_VIDEO_MODE = 1;

// The mean brightness of what the DSP puts on the screen now (0 for no screen at all).
double screen_brightness()
{
    sim::screen_frame f;
    if (!sim::harness_dsp().screen(f) || f.rgb.empty())
        return 0;
    double sum = 0;
    for (uint8_t v : f.rgb)
        sum += v;
    return sum / double(f.rgb.size());
}

} // namespace

// The application's settings through the media API land in the movie pipeline's records: the
// calls' word layouts match what the movie kind reads.
TEST(rec_e2e, the_settings_reach_the_movie_records)
{
    e2e::run("settings", [] {
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        const rec_av_inst_t& a = rec_av_instances()[0];
        const rec_movie_info_t& m = a.movie_cfg[0];
        EXPECT_EQ(m.format_id, uint32_t(mw_impl_ids().mp4_mux_id));
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(m.ext)), u"MP4");
        EXPECT_EQ(m.stream_impl, uint32_t(mw_impl_ids().aio_stream_id));
        EXPECT_EQ(m.split_mode, SPLIT_RESTART);
        EXPECT_EQ(m.length_limit_s, 30u);
        EXPECT_EQ(a.vin_cfg->encode_w, e2e::WIDTH);
        EXPECT_EQ(e2e::state(), IDLE);

        // Sound: AAC at 32 kHz mono, then back to 48 kHz stereo.
        VMP_rec_cmd_2016(0x20, 0, 32000, 1);
        EXPECT_EQ(a.audio_cfg->encoder_type, 0x20);
        EXPECT_EQ(a.audio_cfg->sample_rate, 32000u);
        EXPECT_EQ(a.audio_cfg->channels, 1);
        VMP_rec_cmd_2016(0x20, 0, 48000, 2);
        EXPECT_EQ(a.audio_cfg->sample_rate, 48000u);
        EXPECT_EQ(a.audio_cfg->channels, 2);
        // A fade-in of one second: 29 frames at the recording's 29.97 frames a second.
        EXPECT_EQ(VMP_rec_cmd_2017(0x100, 1000), 0);
        EXPECT_EQ(a.fade_cfg->fade_in_frames, 29);
        // The rate control: 3 Mbit/s.
        EXPECT_EQ(VMP_rec_set_rate_200d(1, 3000000, 4000000, 2000000), 0);
        EXPECT_EQ(m.avg_brate, 3000000u);
    });
}

// A recording stopped back to preview: the DSP's input runs again, so the screen shows the live
// picture at once, not only after the next recording starts.
TEST(rec_e2e, the_live_picture_comes_back_after_a_stop)
{
    e2e::run("live_after_stop", [] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        dly_tsk(200);
        const double live = screen_brightness();
        ASSERT_GT(live, 20) << "the preview shows a picture";
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            dly_tsk(2000);
            ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
            dly_tsk(200);
            EXPECT_EQ(sim::harness_dsp().encode_op_mode(), DSP_VIDEO_MODE);
            EXPECT_GT(screen_brightness(), live / 2);
        }
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
}
