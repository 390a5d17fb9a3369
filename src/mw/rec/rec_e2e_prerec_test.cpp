// Pre-recording through the media API, as the video-recorder applets use it: the camera keeps the
// last seconds in the DSP's buffers before anything reaches the card; a record request then puts
// them at the head of one movie, and a stop without recording leaves the card as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_mux_test_world.h"

namespace e2e = rec_e2e;

namespace rec_e2e_prerec_test {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5, PRERECORD = 14;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr uint32_t PREREC_MS = 5000;
// The fixture's GOP: N 15, an IDR at every GOP, 29.97 frames a second (the trimming counts 30).
constexpr uint32_t IDR_PERIOD_MS = 15 * 1000 / 30;
constexpr double FRAME_S = 1001.0 / 30000;

// The transition to pre-recording as the application asks it: VMP_config (14, 0x30000000),
// waiting for its end.
int prerecord()
{
    VMP_config(PRERECORD, STM_PIPE_AV | 0x80000000u);
    return e2e::state();
}

uint32_t prerecorded_ms()
{
    uint32_t ms = ~0u;
    EXPECT_EQ(VMP_rec_cmd_204d(reinterpret_cast<mw_arg_t>(&ms)), 0);
    return ms;
}

// Both movie contexts of the pipeline's mux pool can be taken (and go back at once): none was
// kept by the pre-recording. The mux manager runs below the transitions: it has its turn first.
bool movie_contexts_free()
{
    dly_tsk(100);
    return mux_world::movie_contexts_free(rec_av_instances()[0].mux_pool);
}

std::vector<double> column(const std::string& cmd)
{
    std::vector<double> out;
    std::istringstream in(e2e::sh(cmd));
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l == "N/A")
            continue;
        out.push_back(std::stod(l));
    }
    return out;
}

// The video packets' decode times in file order.
std::vector<double> video_dts(const std::string& f)
{
    return column("ffprobe -v error -select_streams v -show_entries packet=dts_time -of csv=p=0 " + f);
}

// Five seconds kept of eight pre-recorded, then five seconds recorded: one movie that starts on
// an IDR, decodes cleanly, keeps its decode times in order, and is as long as the pre-recorded
// time the recorder reported plus the recording.
TEST(rec_e2e, a_pre_recording_then_recording_leaves_one_movie_with_the_kept_seconds)
{
    e2e::size sz;
    uint32_t kept_ms = 0;
    e2e::run("prerec", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        ASSERT_EQ(VMP_rec_cmd_2081(PREREC_MS), 0);
        ASSERT_EQ(prerecord(), PRERECORD);
        const rec_av_inst_t& a = rec_av_instances()[0];
        EXPECT_EQ(a.enc_param[0].is_flush, 0); // the encoder started with the pre-record active
        dly_tsk(8000);
        kept_ms = prerecorded_ms();
        EXPECT_GE(kept_ms, PREREC_MS);
        EXPECT_LE(kept_ms, PREREC_MS + IDR_PERIOD_MS);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(5000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_TRUE(movie_contexts_free());
        // The pre-recording ended with the recording: the next one from preview is a plain one.
        EXPECT_EQ(a.prerec_mode, 0);
        EXPECT_EQ(a.mux_pool->rec.prerec_on, 0);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<std::string> names = e2e::movies(e2e::card_image());
    ASSERT_EQ(names.size(), 1u);
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "prerec");
    ASSERT_EQ(files.size(), 1u);
    e2e::expect_plays(files[0], sz.width, sz.height);
    EXPECT_EQ(files[0].info.video.rate, e2e::RATE);
    // Every pre-recorded second the recorder reported and the five recorded after them, not a
    // picture less; the stop may add up to a GOP.
    const double want_s = kept_ms / 1000.0 + 5.0;
    EXPECT_GE(files[0].info.duration, want_s - FRAME_S) << "pre-recorded pictures were lost";
    EXPECT_LE(files[0].info.duration, want_s + e2e::GOP_SECONDS);

    const std::string host = e2e::host_copy(e2e::card_image(), names[0], "prerec_dts.mp4");
    const std::vector<double> dts = video_dts(host);
    std::remove(host.c_str());
    ASSERT_GT(dts.size(), 250u);
    for (size_t i = 1; i < dts.size(); ++i)
        ASSERT_GT(dts[i], dts[i - 1]) << "packet " << i;
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

// A pre-recording stopped without recording, to preview (14 -> 1) or to idle (14 -> 0), writes
// nothing and gives its contexts back: the normal recording after them makes the one movie on
// the card.
TEST(rec_e2e, a_pre_recording_stopped_writes_nothing_and_the_next_recording_works)
{
    e2e::size sz;
    e2e::run("prerec_stop", [&] {
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        e2e::set_size();
        e2e::configure_movie(SPLIT_RESTART, 30);
        ASSERT_EQ(VMP_rec_cmd_2081(PREREC_MS), 0);
        ASSERT_EQ(prerecord(), PRERECORD);
        dly_tsk(3000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_TRUE(movie_contexts_free());
        EXPECT_EQ(e2e::go(IDLE), IDLE);
        ASSERT_EQ(prerecord(), PRERECORD);
        dly_tsk(2000);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
        EXPECT_TRUE(movie_contexts_free());
        EXPECT_TRUE(e2e::movies(e2e::card_image()).empty());
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(3000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_TRUE(movie_contexts_free());
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "prerec_stop");
    ASSERT_EQ(files.size(), 1u);
    e2e::expect_plays(files[0], sz.width, sz.height);
    EXPECT_NEAR(files[0].info.duration, 3.0, e2e::GOP_SECONDS);
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

} // namespace rec_e2e_prerec_test
