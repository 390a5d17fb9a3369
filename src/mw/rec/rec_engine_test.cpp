// The movie engine driving the DSP model: the set-up and start put the DSP in encode with the
// records' size, GOP and rate, the frames arrive in the video object and the mux manager's queue
// hears of them; the stop waits for a whole GOP and gives the objects back; pause and resume,
// the storage reserve that refuses a resume; and a DSP that hangs during a recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_engine.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux.h"
#include "tests/support/core_log_lines.h"

// The state-transition queue of the test double (rec_neighbours_double.cpp).

namespace {

std::vector<hmsg_t> events;
void keep_event(hmsg_t e) { events.push_back(e); }

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// One recording's records, as the movie kind keeps them, for a 320x240 stream at 29.97 frames a
// second, M 1, N 15, an IDR every two GOPs, 400 kbit/s, video only.
struct movie {
    h264_enc_setup_t setup[2]{};
    h264_enc_param_t enc[2]{};
    rec_movie_info_t info[2]{};
    rec_audio_enc_cfg_t audio{};
    video_fade_t fade{};
    dsp_video_preproc_t vpp{};
    uint8_t encoding = 0;
    rec_setup_req_t req{};

    movie()
    {
        rec_h264_setup_defaults(&setup[0]);
        rec_h264_setup_defaults(&setup[1]);
        rec_h264_encode_defaults(&enc[0]);
        rec_audio_config_defaults(&audio);
        setup[0].vin_frame_rate = setup[0].vout_frame_rate = 1;
        const rec_gop_req_t gop{1, 1, 15, 30};
        rec_set_gop(&gop, &setup[0]);
        const uint32_t word = setup[0].vbr_cntl;
        const rec_video_brate_arg_t br{&info[0], &enc[0], &setup[0], {1, 0, 400000, 400000, 400000}, &word, -1};
        rec_set_video_bitrate(&br);
        vpp.vin_frame_rate = 30;
        vpp.vidcap_w = vpp.main_w = vpp.encode_w = vpp.preview_w = 320;
        vpp.vidcap_h = vpp.main_h = vpp.encode_h = vpp.preview_h = 240;
        req.vpp = &vpp;
        req.setup[0] = &setup[0];
        req.enc[0] = &enc[0];
        req.info[0] = &info[0];
        req.audio = &audio;
        req.fade = &fade;
        req.video_bits_size = 0x100000;
        req.video_desc_size = 256 * 16;
        req.encode_type = REC_ENC_VIDEO_ONLY;
        req.avsync_monitor = -1;
    }
    // The mux manager is told when unsaved bits pass 768 KB of the 1 MB buffer.
    rec_start_req_t start()
    {
        return {&info[0], &enc[0], nullptr, &vpp, nullptr, 0, 8, 0xc0000, &encoding, REC_ENC_VIDEO_ONLY, 0};
    }
    rec_stop_req_t stop(uint8_t kind = REC_STOP_NORMAL)
    {
        return {&info[0], &fade, &vpp, &setup[0], &audio, REC_ENC_VIDEO_ONLY, &encoding, kind, 0, 0, -1, -1};
    }
};

// The engine's world on a booted DSP with a card: the recorder's flag, a mux-manager queue, the
// active drive, the events the application receives.
void on_camera(const char* name, const std::function<void()>& body, const fmt_fixture::options& opt = {})
{
    fmt_fixture::run(
        name,
        [&] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        const T_CFLG c{.flgatr = TA_WMUL, .iflgptn = REC_FLG_INIT};
        const ER_ID flg = acre_flg(&c);
        ASSERT_GT(flg, 0);
        mw_rec_core() = mw_rec_core_t{};
        mw_rec_core().flag = int16_t(flg);
        mw_rec_core().input_source = REC_INPUT_SENSOR;
        mw_rec_core().stop_method = 1;
        mw_rec_core().res_rate_min = 50;
        mw_mmgr_queue_id = acre_mqueue(128);
        ASSERT_GT(mw_mmgr_queue_id, 0);
        mw_registry().img_sensor = &img_sensor_ops;
        mw_set_active_drive(3);
        events.clear();
        mw_set_app_callback(keep_event);
        body();
        },
        opt);
}

std::vector<uint32_t> queue_codes()
{
    std::vector<uint32_t> out;
    for (const iav_fixture::notice& n : iav_fixture::drain(mw_mmgr_queue_id))
        out.push_back(n.msg);
    return out;
}

bool has(const std::vector<uint32_t>& v, uint32_t code) { return std::find(v.begin(), v.end(), code) != v.end(); }

void start_movie(movie& m)
{
    ASSERT_EQ(set_video_preproc(&m.vpp), 0);
    ASSERT_EQ(rec_setup_encoders(&m.req), 0);
    const rec_start_req_t s = m.start();
    ASSERT_EQ(rec_start_encoders(&s), 0);
}

TEST(rec_engine, a_recording_is_set_up_started_and_stopped_with_its_records)
{
    on_camera("rec_engine_record", [] {
        movie m;
        int pic_w = 0, pic_h = 0;
        sim::harness_dsp().set_encode_tap([&](const sim::dsp_picture& p) {
            pic_w = p.w;
            pic_h = p.h;
        });
        ASSERT_EQ(set_video_preproc(&m.vpp), 0);
        ASSERT_EQ(rec_setup_encoders(&m.req), 0);
        const int obj = int(m.setup[0].h264_obj);
        ASSERT_GT(obj, 0);
        EXPECT_EQ(iavobj_role_obj(IAVOBJ_VID_ENC), obj);
        // The movie information the mux manager reads.
        const rec_movie_info_t& i = m.info[0];
        EXPECT_EQ(i.video_codec, REC_CODEC_H264);
        EXPECT_EQ(i.audio_tag, 0u) << "video only";
        EXPECT_EQ(i.width, 320u);
        EXPECT_EQ(i.height, 240u);
        EXPECT_EQ(i.M, 1);
        EXPECT_EQ(i.N, 15);
        EXPECT_EQ(i.idr_interval, 2u);
        EXPECT_EQ(i.time_scale, 180000u);
        EXPECT_EQ(i.tick, 6006u);
        EXPECT_DOUBLE_EQ(i.frame_dur90k, 3003.0);
        EXPECT_EQ(i.video_obj, uint32_t(obj));
        EXPECT_EQ(i.avg_brate, 400000u);

        const rec_start_req_t s = m.start();
        ASSERT_EQ(rec_start_encoders(&s), 0);
        EXPECT_EQ(m.encoding, 1);
        dly_tsk(3000);
        EXPECT_EQ(iav_get_enc_state(), 1u);
        EXPECT_EQ(sim::harness_dsp().encode_op_mode(), 1u);
        EXPECT_EQ(pic_w, 320);
        EXPECT_EQ(pic_h, 240);
        // The frames in the video object: an IDR every 30, an I every 15, P between, at the rate.
        std::vector<iav_fixture::taken_frame> frames;
        while (iavobj_get(obj)->filled > 0)
            frames.push_back(iav_fixture::take_frame(obj));
        ASSERT_GE(frames.size(), 80u);
        size_t bytes = 0;
        for (size_t k = 0; k < frames.size(); k++) {
            const uint32_t want = k % 30 == 0 ? sim::FRAME_IDR : k % 15 == 0 ? sim::FRAME_I : sim::FRAME_P;
            EXPECT_EQ(frames[k].type, want) << "frame " << k;
            bytes += frames[k].bytes.size();
        }
        const double kbps = bytes * 8.0 / (frames.size() / (30000.0 / 1001)) / 1000;
        EXPECT_GT(kbps, 200);
        EXPECT_LT(kbps, 800);
        // The mux manager hears of them every max(M, 3) frames.
        const std::vector<iav_fixture::notice> notes = iav_fixture::drain(mw_mmgr_queue_id);
        ASSERT_FALSE(notes.empty());
        for (const iav_fixture::notice& n : notes)
            EXPECT_EQ(n.msg, 0x50000000u);
        EXPECT_NEAR(double(notes.size()), frames.size() / 3.0, 2.0);

        const rec_stop_req_t st = m.stop();
        ASSERT_EQ(rec_stop_movie_recorder(&st), 0);
        EXPECT_EQ(m.encoding, 0);
        EXPECT_EQ(iav_get_enc_state(), 0u);
        EXPECT_EQ(m.info[0].video_obj, 0xffffffffu);
        EXPECT_EQ(m.setup[0].h264_obj, 0xffffffffu);
        EXPECT_EQ(iavobj_get(obj), nullptr) << "the object is given back";
        EXPECT_TRUE(events.empty());
        T_RFLG r{};
        ref_flg(ID(mw_rec_core().flag), &r);
        EXPECT_EQ(r.flgptn & 0x7fff, 0x7fffu) << "every lock given back";
    });
}

TEST(rec_engine, a_stop_right_after_the_start_waits_for_one_gop)
{
    on_camera("rec_engine_short", [] {
        movie m;
        start_movie(m);
        const rec_stop_req_t st = m.stop();
        ASSERT_EQ(rec_stop_movie_recorder(&st), 0);
        EXPECT_GE(iav_get_total_h264_encoded(), 15u);
        EXPECT_EQ(iav_get_enc_state(), 0u);
    });
}

TEST(rec_engine, pause_and_resume_with_the_storage_reserve)
{
    // 4 KB on the 32 MB card: its free space minus 1000 KB divides by three.
    fmt_fixture::options filler;
    filler.files = {{"FILL.BIN", std::string(4096, 'x')}};
    on_camera("rec_engine_pause", [] {
        movie m;
        start_movie(m);
        dly_tsk(1000);
        queue_codes();
        // The mux manager has its file open and has drained what came before the pause.
        recorder_set_flags(REC_FLG_FILE0_OPEN | REC_FLG_PAUSE_DRAINED);
        const rec_pause_req_t p{REC_ENC_VIDEO_ONLY, &m.encoding, 0, 1, 0, 15, 0, -1, nullptr};
        // The image pipeline's zoom status: a zoom running holds the pause (refused at the
        // bound, the recording untouched); one used before and ended does not.
        img_dzoom_status() = {.zoom_used = 1, .running = 1, .index = 7};
        const uint32_t t0 = now_ms();
        EXPECT_EQ(rec_pause_movie_recorder(&p), -1);
        EXPECT_GE(now_ms() - t0, REC_ENGINE_WAIT_MS);
        EXPECT_EQ(m.encoding, 1);
        EXPECT_EQ(iav_get_enc_state(), 1u);
        img_dzoom_status().running = 0;
        ASSERT_EQ(rec_pause_movie_recorder(&p), 0);
        EXPECT_EQ(m.encoding, 0);
        EXPECT_EQ(iav_get_enc_state(), 0u);
        EXPECT_TRUE(has(queue_codes(), MMGR_MSG_PAUSE));

        // A card with 1 KB less than three seconds of video and 1000 KB beside: refused, still
        // paused.
        const int free_kb = mw_get_free_space('D');
        ASSERT_GT(free_kb, 1000);
        const uint32_t fits = uint32_t((free_kb - 1000) / 3) << 13;
        ASSERT_EQ((free_kb - 1000) % 3, 0) << "the filler leaves a free space the reserve can equal";
        rec_resume_req_t r{&m.setup[0], &m.enc[0], &m.audio, REC_ENC_VIDEO_ONLY, &m.encoding, 0, -1};
        m.setup[0].average_bitrate = fits + 8192;
        ASSERT_EQ(rec_resume_reserve_kb(fits + 8192), uint32_t(free_kb) + 3);
        printk("-- mark reserve");
        EXPECT_EQ(rec_resume_movie_recorder(&r, 0), -1);
        EXPECT_EQ(events, std::vector<hmsg_t>{REC_EVT_STORAGE_FULL});
        char line[96];
        std::snprintf(line, sizeof line, "rec_resume_movie_recorder reserve size %d freespace %d",
                      int(rec_resume_reserve_kb(fits + 8192)), free_kb);
        const auto l = core_log_after("-- mark reserve");
        EXPECT_NE(std::find(l.begin(), l.end(), line), l.end()) << line;
        EXPECT_EQ(m.encoding, 0);
        EXPECT_FALSE(has(queue_codes(), MMGR_MSG_RESUME));
        dly_tsk(200);
        EXPECT_EQ(iav_get_enc_state(), 0u);

        // Free space exactly the reserve: the recording goes on.
        events.clear();
        m.setup[0].average_bitrate = fits;
        ASSERT_EQ(rec_resume_reserve_kb(fits), uint32_t(free_kb));
        EXPECT_EQ(rec_resume_movie_recorder(&r, 0), 0);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(m.encoding, 1);
        EXPECT_TRUE(has(queue_codes(), MMGR_MSG_RESUME));
        dly_tsk(500);
        EXPECT_EQ(iav_get_enc_state(), 1u);

        // A stopped recording neither pauses nor resumes.
        EXPECT_EQ(rec_resume_movie_recorder(&r, 1), -1);
        const rec_pause_req_t stopped{REC_ENC_VIDEO_ONLY, &m.encoding, 1, 1, 0, 15, 0, -1, nullptr};
        EXPECT_EQ(rec_pause_movie_recorder(&stopped), 0);
        EXPECT_EQ(m.encoding, 1);

        const rec_stop_req_t st = m.stop();
        ASSERT_EQ(rec_stop_movie_recorder(&st), 0);
    }, filler);
}

TEST(rec_engine, real_time_bit_rate_needs_an_encoding_stream)
{
    on_camera("rec_engine_brate", [] {
        EXPECT_EQ(rec_set_video_brate_realtime(2000000, 1000000, 0), -1);
        EXPECT_EQ(rec_set_video_brate_realtime(2000000, 0, 1), -1);
        movie m;
        start_movie(m);
        EXPECT_EQ(rec_set_video_brate_realtime(200000, 400000, m.encoding), 0);
        dly_tsk(100); // the DSP takes it at its next frame
        const auto& applied = sim::harness_dsp().applied();
        EXPECT_NE(std::find(applied.begin(), applied.end(), 0xff0au), applied.end());
        const rec_stop_req_t st = m.stop();
        ASSERT_EQ(rec_stop_movie_recorder(&st), 0);
    });
}

TEST(rec_engine, jpeg_beside_h264_needs_an_encoding_stream_and_binds_the_video_back)
{
    on_camera("rec_engine_mjpeg", [] {
        uint32_t enable = 1;
        printk("-- mark mjpeg");
        EXPECT_EQ(rec_start_mjpeg_capture(0, 1, 0x40000, &enable), -1);
        const auto l = core_log_after("-- mark mjpeg");
        EXPECT_NE(std::find(l.begin(), l.end(), "Must start video recording first!"), l.end());
        ASSERT_EQ(rec_stm_init(), 0);
        movie m;
        start_movie(m);
        const int obj = int(m.info[0].video_obj);
        // The recording's own memory-out notices (storage too slow) go to the movie kind too.
        ASSERT_NE(iavobj_sync(IAVOBJ_VID_ENC), nullptr);
        EXPECT_EQ(iavobj_sync(IAVOBJ_VID_ENC)->mo_queue, rec_stm_get_qid());
        dly_tsk(300); // the encoder busy
        EXPECT_EQ(rec_start_mjpeg_capture(m.encoding, obj, 0x40000, &enable), 0);
        const iavobj_sync_t* sync = iavobj_sync(IAVOBJ_VID_ENC);
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(sync->ft_queue, mw_mmgr_queue_id);
        EXPECT_EQ(sync->ft_frames, 2u);
        EXPECT_EQ(sync->mo_queue, rec_stm_get_qid());
        EXPECT_EQ(sync->mo_param, 0x40000u);
        dly_tsk(200);
        EXPECT_EQ(rec_stop_mjpeg_capture(0x40000, &m.info[0], &enable), 0);
        EXPECT_EQ(enable, 0u);
        EXPECT_EQ(sync->ft_frames, uint32_t(m.info[0].mode));
        EXPECT_EQ(sync->mo_queue, rec_stm_get_qid());
        const rec_stop_req_t st = m.stop();
        ASSERT_EQ(rec_stop_movie_recorder(&st), 0);
        T_RFLG r{};
        ref_flg(ID(mw_rec_core().flag), &r);
        EXPECT_EQ(r.flgptn & 0x7fff, 0x7fffu) << "every lock given back";
    });
}

// The DSP hangs in the middle of a recording: the stop does not wait for it for ever. Within
// the engine's bound it stops the encoder by force, gives the objects back and tells the
// application.
TEST(rec_engine, a_hung_dsp_is_stopped_by_force_within_the_bound)
{
    on_camera("rec_engine_hang", [] {
        movie m;
        start_movie(m);
        dly_tsk(1000);
        const int obj = int(m.info[0].video_obj);
        sim::harness_dsp().inject(sim::dsp_fault::hang);
        dly_tsk(100);
        const uint32_t t0 = now_ms();
        const rec_stop_req_t st = m.stop();
        EXPECT_EQ(rec_stop_movie_recorder(&st), -1);
        EXPECT_LE(now_ms() - t0, REC_ENGINE_WAIT_MS);
        EXPECT_EQ(events, std::vector<hmsg_t>{REC_EVT_IO_ERROR});
        EXPECT_EQ(m.encoding, 0);
        EXPECT_EQ(iavobj_get(obj), nullptr);
        EXPECT_EQ(iav_get_enc_state(), 0u);
        EXPECT_EQ(sim::harness_dsp().encode_op_mode(), 6u) << "the DSP woken into timer mode";
    });
}

// A hang before the first GOP is complete: the wait for N frames ends at the bound too.
TEST(rec_engine, a_dsp_hung_before_one_gop_is_stopped_within_the_bound)
{
    on_camera("rec_engine_hang_early", [] {
        movie m;
        start_movie(m);
        sim::harness_dsp().inject(sim::dsp_fault::hang);
        const uint32_t t0 = now_ms();
        const rec_stop_req_t st = m.stop();
        EXPECT_EQ(rec_stop_movie_recorder(&st), -1);
        EXPECT_LE(now_ms() - t0, REC_ENGINE_WAIT_MS);
        EXPECT_EQ(events, std::vector<hmsg_t>{REC_EVT_IO_ERROR});
        EXPECT_EQ(m.encoding, 0);
    });
}

// The mux manager never gets idle (its stream-0 mark stays taken): the stop gives up on it at the
// bound, releases the encoder's objects and reports the storage error.
TEST(rec_engine, a_mux_manager_that_never_drains_ends_the_stop_at_the_bound)
{
    on_camera("rec_engine_mux_stuck", [] {
        movie m;
        start_movie(m);
        dly_tsk(600);
        const int obj = int(m.info[0].video_obj);
        recorder_clear_flags(REC_FLG_MUX0_IDLE);
        const uint32_t t0 = now_ms();
        const rec_stop_req_t st = m.stop();
        EXPECT_EQ(rec_stop_movie_recorder(&st), -1);
        EXPECT_GE(now_ms() - t0, REC_ENGINE_WAIT_MS);
        EXPECT_LE(now_ms() - t0, REC_ENGINE_WAIT_MS + 1000);
        EXPECT_EQ(events, std::vector<hmsg_t>{REC_EVT_IO_ERROR});
        EXPECT_EQ(m.encoding, 0);
        EXPECT_EQ(iavobj_get(obj), nullptr);
        EXPECT_EQ(iav_get_enc_state(), 0u);
    });
}

} // namespace

// An interval capture's stop waits for the group of pictures to close and the next one to open,
// since the file ends at the last group's first picture; never fewer than the first group.
TEST(rec_engine, interval_stop_completes_the_group)
{
    struct row {
        uint32_t have, N, want;
    };
    const row rows[] = {
        {0, 15, 16}, {1, 15, 16}, {14, 15, 16}, {15, 15, 16}, {16, 15, 16}, {17, 15, 31},
        {25, 15, 31}, {30, 15, 31}, {31, 15, 31}, {32, 15, 46}, {8, 8, 9}, {5, 0, 5},
    };
    for (const row& r : rows)
        EXPECT_EQ(rec_interval_stop_frames(r.have, r.N), r.want) << r.have << " of " << r.N;
}
