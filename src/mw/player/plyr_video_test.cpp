// The video pipe without a movie: its pipe functions' records and refusals, the decoder's error
// reports counted against the limits, and the forced stop they end in.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/mw_register.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/plyr_video.h"

namespace plyr_video_test {

std::vector<hmsg_t> g_events;
void collect(hmsg_t m) { g_events.push_back(m); }

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

void start()
{
    comsvc_init();
    mw_register_all();
    g_events.clear();
    mw_set_app_callback(collect);
}

size_t count(hmsg_t e) { return size_t(std::count(g_events.begin(), g_events.end(), e)); }

TEST(plyr_video, dsp_buffer_parameters_must_exceed_their_reserves)
{
    sim::run_in_task([] {
        start();
        struct Case {
            plyr_dsp_buf_t rec;
            int answer;
        };
        const Case cases[] = {
            {{0x400 + 0xc0000, {1, 0, 0, 0}, 0}, -1},     // equal to the sum: refused
            {{0x400 + 0xc0000 + 1, {1, 0, 0, 0}, 0}, 0},  // above it
            {{0x400 + 0x2c0000, {1, 1, 1, 1}, 0}, -1},     // every reserve counts
            {{0x400 + 0x2c0000 + 4, {1, 1, 1, 1}, 4}, -1}, // and the extra one
            {{-1, {1, 1, 1, 1}, 0}, 0},                    // all the pool has
        };
        for (const Case& c : cases)
            EXPECT_EQ(mw_player_cmd(PLYR_FN_DSP_BUF, 0, arg(&c.rec)), c.answer) << c.rec.size;
        EXPECT_TRUE(mw_printed("PLYR_VIDEO_FUNC: iav max sz"));
        // Alignment bits: horizontal 1 - bit 1 + bit 0, vertical 1 - bit 5 + bit 4.
        EXPECT_EQ(mw_player_cmd(0xc0000225u, 0, 0x21), 0);
        EXPECT_EQ(plyr_video_ctx(0)->c.align_h, 2);
        EXPECT_EQ(plyr_video_ctx(0)->c.align_v, 0);
        EXPECT_EQ(mw_player_cmd(0xc000020cu, 0, 0), -1);
        EXPECT_TRUE(mw_printed("plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL"));
        EXPECT_EQ(mw_player_cmd(0xc000020au, 0, 0), 0xc0000);
    });
}

TEST(plyr_video, decoder_errors_stop_the_pipe_past_the_file_limit_once)
{
    sim::run_in_task([] {
        start();
        ASSERT_EQ(mw_player_cmd(PLYR_GO_VIDEO, 0, PLYR_TRANSIT_WAIT), 0);
        // A movie state to stop: the pipe is made to look open.
        plyr_video_ctx(0)->c.play_state = PV_PLAYING;
        const int16_t q = plyr_dmgr_get_qid();
        // Ten macroblock errors are counted; the eleventh stops the pipe.
        for (int i = 0; i < 10; ++i)
            snd_mqueue(q, PV_EV_RUN_ERROR, 0x1c, 0);
        dly_tsk(20);
        EXPECT_TRUE(mw_printed("DMGR: Detected MB error from ucode, count 10, total errors"));
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
        snd_mqueue(q, PV_EV_RUN_ERROR, 0x1c, 0);
        dly_tsk(20);
        EXPECT_TRUE(mw_printed("DMGR: Detected MB error from ucode, send DSP_RUN_TIME_ERROR msg"));
        EXPECT_EQ(count(HMSG_PLYR_STOPPED), 1u);
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 1u);
        EXPECT_EQ(mw_player_cmd(PLYR_FN_PLAY_STATE, 0, 0), int(PV_STOPPED));
        // Reported once a file: more errors change nothing.
        snd_mqueue(q, PV_EV_RUN_ERROR, 1, 0);
        dly_tsk(20);
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 1u);
        // Another status stops at once; a second forced stop is refused.
        snd_mqueue(q, PV_EV_RUN_ERROR, 0x33, 0);
        dly_tsk(20);
        EXPECT_TRUE(mw_printed("DMGR: Detected run time error status 0x33 from ucode, send DSP_RUN_TIME_ERROR msg"));
        EXPECT_TRUE(mw_printed("PLYR_VIDEO: Already force stop, please wait."));
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 1u);
        // The audio decoder's error reaches the pipe through the demux task as well.
        plyr_video_ctx(0)->c.play_state = PV_PLAYING;
        snd_mqueue(q, PLYR_DMX_AUDIO_ERROR, 0, 0);
        dly_tsk(20);
        EXPECT_TRUE(mw_printed("DMGR: Detected run time error from audio..."));
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 2u);
    });
}

} // namespace plyr_video_test
