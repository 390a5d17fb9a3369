// The operation API's audio block against a stand-in audio pipeline: the audio objects sized by
// the pipeline's frame sizes and bound to their roles, the calls forwarded in the pipeline's
// order, refusals without a pipeline; and the preprocessing record handed to the image pipeline.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_audio.h"
#include "src/iav/iav_img_hooks.h"
#include "src/iav/iav_state.h"
#include "src/iav/iav_obj.h"
#include "tests/support/core_log_lines.h"

namespace iav_audio_test {

// Drives the audio wrappers with a table of recording functions in place of a real pipeline, then
// checks which slots were called, in what order and what the bitstream objects hold afterwards.
// The slots are plain function pointers, so their lambdas capture nothing and must share these
// namespace-scope variables with the tests. Each test calls start() inside a simulated task and
// then registers the table it needs, because start() resets the log and the objects but leaves the
// registration alone. The last test does the same for the image pipeline's table.
std::vector<std::string> calls;
// What both wait slots answer: 0 lets the external input start and stop, anything else makes both
// wrappers fail. start() puts it back to 0.
int wait_answer = 0;
int16_t notify_queue;
uint32_t notify_frames;

// Returns void because the ASSERT macros need it; a failed ASSERT therefore leaves only this
// function, and the calling test body carries on.
void start()
{
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
    mqueue_init();
    ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
    calls.clear();
    wait_answer = 0;
}

// Stamps the call with the current tick, as in "extaud_in_start@110", so a test can check the gap
// between two calls as well as their order. The constant 0 lets a slot record itself and report
// success in one expression.
int note(const char* what)
{
    calls.push_back(what + std::string("@") + std::to_string(iav_tick()));
    return 0;
}

// The stand-in pipeline: frame sizes of the AAC rows of the audio tables, every call noted.
const iav_audio_ops_t STAND_IN = {
    .enc_max_frame_bytes = [](uint8_t type) -> uint32_t { return type == 0x20 ? 1536 : 0; },
    .dec_max_frame_bytes = [](uint8_t type, uint8_t pcm) -> uint32_t { return pcm ? 4096 : type == 0x20 ? 2048 : 0; },
    .enc_setup = [](const audio_enc_cfg_t*) { return note("enc_setup"); },
    .ain_start = [] { return note("ain_start"); },
    .ain_stop = [] { return note("ain_stop"); },
    .ain_stop_halved = [] { return note("ain_stop_halved"); },
    .extaud_in_setup = [](const extaud_cfg_t*) { return note("extaud_in_setup"); },
    .extaud_in_start = [] { return note("extaud_in_start"); },
    .extaud_in_run = [] { return note("extaud_in_run"); },
    .extaud_in_stop = [] { return note("extaud_in_stop"); },
    .extaud_in_close = [] { return note("extaud_in_close"); },
    .extaud_wait_state2 = [] { return note("wait2"), wait_answer; },
    .extaud_wait_state3 = [] { return note("wait3"), wait_answer; },
    .dec_setup = [](const audio_dec_cfg_t*) { return note("dec_setup"); },
    .dec_setup_hook = [] { note("dec_setup_hook"); },
    .dec_start = [] { return note("dec_start"); },
    .dec_stop = [] { return note("dec_stop"); },
    .out_start = [] { note("out_start"); },
    .restart = [] { note("restart"); },
    .enc_set_notify =
        [](int16_t q, uint32_t f) {
            notify_queue = q;
            notify_frames = f;
        },
};

// Drops everything from the '@' on, so that order checks do not depend on when the calls were
// made.
std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (const std::string& c : calls)
        out.push_back(c.substr(0, c.find('@')));
    return out;
}

TEST(IavAudio, WithoutAPipelineEveryWrapperRefuses)
{
    sim::run_in_task([] {
        start();
        // The registration is a file-scope pointer that outlives a test, so the empty state is set
        // here and not assumed.
        iav_audio_register(nullptr);
        const int id = iavobj_create(1536 * 8, 256);
        audio_enc_cfg_t enc{};
        enc.codec_type = 0x20;
        enc.iav_obj = uint32_t(id);
        printk("-- mark none");
        EXPECT_EQ(iav_audio_encode_setup(&enc), -1);
        // The pipeline is looked up before the object is bound, so a refusal leaves the role
        // empty.
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_AUD_ENC), 0);
        const auto l = core_log_after("-- mark none");
        EXPECT_NE(std::find(l.begin(), l.end(), "iav: no audio pipeline for the encoder"), l.end());
        using op = int (*)();
        // The start wrappers refuse before they flush the audio object, so calling them with no
        // object set up is fine here.
        for (op f : {iav_audio_encode_start, iav_audio_encode_stop, iav_audio_encode_stop2, iav_audio_input_start,
                     iav_audio_input_stop, iav_audio_decode_start, iav_audio_decode_stop})
            EXPECT_EQ(f(), -1);
        // The handlers' hooks and the notify target simply have nobody to tell.
        iav_audio_restart();
        iav_audio_out_start();
        EXPECT_EQ(iavobj_set_notify(3, id, 4), 0);
    });
}

TEST(IavAudio, SetupsSizeAndBindTheirObjects)
{
    sim::run_in_task([] {
        start();
        iav_audio_register(&STAND_IN);
        struct enc_case {
            uint32_t bits;
            uint8_t type;
            int result;
        };
        const enc_case encs[] = {
            {1536 * 8, 0x20, 0}, // whole frames
            {0x2000, 0x20, -1},  // 8 KB is not a whole number of 1536-byte frames
            {1536 * 8, 0x70, -1}, // a codec without a frame size
        };
        for (const enc_case& c : encs) {
            calls.clear();
            // Clears the role left by the previous case; otherwise a refused set-up could not be
            // told from one that had bound something.
            iavobj_set_role(IAVOBJ_AUD_ENC, 0);
            const int id = iavobj_create(c.bits, 256);
            audio_enc_cfg_t cfg{};
            cfg.codec_type = c.type;
            cfg.iav_obj = uint32_t(id);
            EXPECT_EQ(iav_audio_encode_setup(&cfg), c.result) << c.bits;
            EXPECT_EQ(iavobj_role_obj(IAVOBJ_AUD_ENC), c.result == 0 ? id : 0) << c.bits;
            EXPECT_EQ(names(), c.result == 0 ? std::vector<std::string>{"enc_setup"} : std::vector<std::string>{});
            if (c.result == 0) {
                EXPECT_EQ(iavobj_registry().aud_enc_piece, 1536u);
                EXPECT_EQ(iav_api_state().audio_obj, id);
            }
            iavobj_delete(id);
        }

        struct dec_case {
            uint32_t bits;
            uint8_t pcm;
            int result;
            uint32_t piece;
        };
        // A non-zero pcm selects 4096 whatever the codec. 0x2800 is 10240 = 5 * 2048 but 2 * 4096
        // + 2048, so the same buffer passes in the first case and fails in the second; 0x4000 is 4
        // * 4096.
        const dec_case decs[] = {
            {0x2800, 0, 0, 2048},
            {0x2800, 1, -1, 4096}, // 10 KB ends inside a 4 KB piece
            {0x4000, 1, 0, 4096},
        };
        for (const dec_case& c : decs) {
            calls.clear();
            const int id = iavobj_create(c.bits, 256);
            audio_dec_cfg_t cfg{};
            cfg.codec_type = 0x20;
            cfg.pcm_form = c.pcm;
            cfg.iav_obj = uint32_t(id);
            EXPECT_EQ(iav_audio_decode_setup(&cfg), c.result) << c.bits << " " << int(c.pcm);
            if (c.result == 0) {
                EXPECT_EQ(iavobj_role_obj(IAVOBJ_AUD_DEC), id);
                EXPECT_EQ(iavobj_registry().aud_dec_piece, c.piece);
                EXPECT_EQ(iav_api_state().audio_dec_type, 0x20u);
                EXPECT_EQ(names(), (std::vector<std::string>{"dec_setup", "dec_setup_hook"}));
                // Pieces tile the buffer: the last one ends at the limit, then the start again.
                const iavobj_t* o = iavobj_get(id);
                uint32_t p = 0;
                // For the first case this takes 10240 / 2048 = 5 pieces and keeps the address of
                // the fifth. bits_limit is the address of the last byte, not one past it, hence
                // the - 1 in the check.
                for (uint32_t i = 0; i < c.bits / c.piece; i++)
                    p = iavobj_get_desc_bitsbuf(id);
                EXPECT_EQ(p + c.piece - 1, o->bits_limit);
                EXPECT_EQ(iavobj_get_desc_bitsbuf(id), o->bits_start);
            } else {
                EXPECT_TRUE(calls.empty());
            }
            iavobj_delete(id);
        }
    });
}

TEST(IavAudio, StartsAndStopsForwardInOrder)
{
    sim::run_in_task([] {
        start();
        iav_audio_register(&STAND_IN);
        const int id = iavobj_create(0x2000, 256);
        extaud_cfg_t ext{};
        // The external input takes its piece size from its own record, not from the pipeline's
        // frame size; 0x2000 / 1024 gives 8 whole pieces.
        ext.piece_bytes = 1024;
        ext.iav_obj = uint32_t(id);
        const uint32_t t0 = iav_tick();
        ASSERT_EQ(iav_audio_input_setup(&ext), 0);
        // The external input takes the audio encoder's role, which is why the notify target and
        // the encode start below act on this same object.
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_AUD_ENC), id);
        // Must be fatal: the two lines below index into calls.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], "extaud_in_setup@" + std::to_string(t0));
        EXPECT_EQ(calls[1], "extaud_in_start@" + std::to_string(t0 + 10)); // 10 ms apart

        // The audio encoder's consumer target reaches the encoder.
        ASSERT_EQ(iavobj_set_notify(5, id, 12), 0);
        EXPECT_EQ(notify_queue, 5);
        EXPECT_EQ(notify_frames, 12u);

        // A start empties the object first.
        iavobj_get_desc_bitsbuf(id);
        iavobj_get_desc_bitsbuf(id);
        calls.clear();
        ASSERT_EQ(iav_audio_encode_start(), 0);
        EXPECT_EQ(iavobj_get(id)->bits_wp, iavobj_get(id)->bits_limit);
        EXPECT_EQ(iav_audio_encode_stop(), 0);
        EXPECT_EQ(iav_audio_encode_stop2(), 0);
        EXPECT_EQ(iav_audio_input_start(), 0);
        EXPECT_EQ(iav_audio_input_stop(), 0);
        EXPECT_EQ(iav_audio_decode_start(), 0);
        EXPECT_EQ(iav_audio_decode_stop(), 0);
        EXPECT_EQ(names(), (std::vector<std::string>{"ain_start", "ain_stop", "ain_stop_halved", "extaud_in_run", "wait3",
                                                     "extaud_in_stop", "wait2", "extaud_in_close", "dec_start",
                                                     "dec_stop"}));
        // An external codec that never reaches its state: the start fails, the stop still closes.
        wait_answer = -1;
        calls.clear();
        // extaud_in_run itself still answers 0; the failed wait alone decides the result.
        EXPECT_EQ(iav_audio_input_start(), -1);
        // The close answers 0, but the earlier failure is kept as the result.
        EXPECT_EQ(iav_audio_input_stop(), -1);
        EXPECT_EQ(names(), (std::vector<std::string>{"extaud_in_run", "wait3", "extaud_in_stop", "wait2",
                                                     "extaud_in_close"}));
        iav_audio_register(nullptr);
    });
}

// The preprocessing record goes to the image pipeline, and its 3A statistics are marked off.
dsp_video_preproc_t stored;
// A count, not a flag, so the final check for 1 also shows that the call made with no pipeline
// registered did not get here.
int aaa_disabled;
const iav_img_ops_t IMG = {
    .img_store_video_preproc = [](const dsp_video_preproc_t* r) { stored = *r; },
    .aaa_stat_disable = [] { ++aaa_disabled; },
};

TEST(IavImgHooks, PreprocessingReachesTheImagePipeline)
{
    sim::run_in_task([] {
        start();
        // start() does not boot the DSP, and before boot the set-up operations are accepted only
        // in default-command mode.
        ASSERT_EQ(dsp_set_default_cmd_mode(1), 0);
        dsp_video_preproc_t p{};
        p.vin_frame_rate = 30;
        p.encode_w = 1280;
        p.encode_h = 720;
        iav_img_register(nullptr);
        EXPECT_EQ(set_video_preproc(&p), 0); // nobody to tell
        iav_img_register(&IMG);
        // Changed between the two calls, so a stored width of 640 can only come from the second
        // one.
        p.encode_w = 640;
        EXPECT_EQ(set_video_preproc(&p), 0);
        EXPECT_EQ(stored.encode_w, 640);
        EXPECT_EQ(stored.encode_h, 720);
        EXPECT_EQ(aaa_disabled, 1);
        // Both the registration and the command mode are global, so they are put back for
        // whichever test runs next.
        iav_img_register(nullptr);
        dsp_set_default_cmd_mode(0);
    });
}

} // namespace iav_audio_test
