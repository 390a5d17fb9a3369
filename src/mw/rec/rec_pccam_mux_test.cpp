// PCCAMMUX, the PC camera's mux manager: a stream from its first frames to its end through the
// mux-manager task into a card file or a memory stream, the stream that cannot open (no card, a
// muxer that refuses) ended as at its end, and the motion-JPEG set-up from the pipeline's records.
#include <gtest/gtest.h>

#include "src/mw/rec/rec_mux_test_world.h"
#include "src/mw/rec/rec_mux_util.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/rec/rec_pccam.h"

using namespace mux_world;

namespace {

constexpr uint32_t NO_MON = 0xff;

// A PC-camera instance on the world's pool, its monitors off.
mw_pccam_inst_t camera_on(world& w)
{
    mw_pccam_inst_t p{};
    p.mux_pool = w.pool;
    std::fill(std::begin(p.monitor), std::end(p.monitor), NO_MON);
    return p;
}

fx::recording_options silent_recording()
{
    fx::recording_options o = small_recording();
    o.audio = fx::sound::none;
    return o;
}

// The H.264 stream's parameters: the recording's, written raw by the capture writer.
rec_movie_info_t h264_info(const fx::recording& rec, const world& w, int32_t stream)
{
    rec_movie_info_t i = info_of(rec, w.idx_id, 0, 0);
    i.format_id = uint32_t(mw_impl_ids().dummy_mux_id);
    i.stream_impl = i.companion_impl = uint32_t(stream);
    const char16_t ext[5] = u"264";
    std::copy(std::begin(ext), std::end(ext), i.ext);
    return i;
}

std::vector<std::string> streams_on_card()
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(fx::card_image()))
        if (p.size() > 4 && p.substr(p.size() - 4) == ".264")
            out.push_back(p.substr(2));
    return out;
}

std::u16string name_of(const mw_mmgr_inst_t* in)
{
    return static_cast<const mmgr_movie_ctx_t*>(in->ctx)->movie.fname;
}

} // namespace

// Start, first frames, end of stream: recorder bit 0x10000 held from the start to the end,
// instance bits 0x10000 at the open and 0x20000 at the end, the context given back, and a file
// ffprobe reads as H.264 at the recorded size.
TEST(rec_pccam_mux, an_h264_stream_into_a_card_file)
{
    fx::options opt;
    opt.card_sectors = 64 * 1024;
    std::string file;
    fx::run("pccammux_h264", [&] {
        world w;
        w.start(pccammux_func);
        mw_pccam_inst_t p = camera_on(w);
        fx::recording rec(silent_recording());
        const rec_movie_info_t info = h264_info(rec, w, mw_impl_ids().aio_stream_id);
        ASSERT_EQ(pccammux_init_h264(&info, p), 0);
        mw_mmgr_inst_t* in = &w.pool->inst[0];
        ASSERT_TRUE(in->active);
        ASSERT_EQ(iavobj_set_notify(mw_mmgr_queue_id, rec.video_object(), 10), 0);
        rec.start();
        send(MMGR_MSG_START);
        EXPECT_EQ(in->state, MMGR_ST_ARMED);
        EXPECT_EQ(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE, 0u);
        // A second start while armed changes nothing.
        send(MMGR_MSG_ARM_MJPEG);
        EXPECT_EQ(in->start_cmd, MMGR_MSG_START);
        dly_tsk(2000);
        EXPECT_EQ(in->state, MMGR_ST_WRITING);
        EXPECT_EQ(w.inst_bits() & (PCCAM_INST_STREAM_OPEN | PCCAM_INST_STREAM_CLOSED), PCCAM_INST_STREAM_OPEN);
        EXPECT_EQ(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE, 0u);
        rec.stop();
        dly_tsk(1000);
        EXPECT_TRUE(w.inst_bits() & PCCAM_INST_STREAM_CLOSED);
        EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE);
        EXPECT_FALSE(in->active);
        EXPECT_TRUE(w.contexts_free());
        EXPECT_TRUE(rec_harness::stm_log().empty());
        const std::vector<std::string> files = streams_on_card();
        ASSERT_EQ(files.size(), 1u);
        file = files[0];
    }, opt);
    EXPECT_TRUE(fstest::ok(fx::sh("fsck.fat -n " + fx::card_image())));
    const std::string f = host_copy(file, "pccam.264");
    EXPECT_EQ(fx::sh("ffprobe -v error -f h264 -show_entries stream=codec_name,width,height -of csv=p=0 " + f),
              "h264,320,180\n");
    const std::string frames = fx::sh("ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + f);
    EXPECT_NEAR(std::stod(frames), 2.0 * 30000 / 1001, 12.0) << frames;
    std::remove(f.c_str());
}

// A stream that cannot open ends as at its end: nothing left open or held, no file, the pipe's
// bits raised, and the next start works once the cause is gone. A stream that is no card file
// never asks for room and carries the fixed name.
TEST(rec_pccam_mux, a_stream_that_cannot_open_ends_and_the_next_one_runs)
{
    struct open_case {
        const char* name;
        const char* printed; // null: the stream opens
    };
    const open_case cases[] = {
        {"no_card", "PCCAMMUX: No storage present"},
        {"muxer_refuses", "PCCAMMUX: muxer open failed"},
        {"memory_stream_without_card", nullptr},
    };
    fx::options opt;
    opt.card_sectors = 64 * 1024;
    fx::run("pccammux_open", [&] {
        world w;
        w.start(pccammux_func);
        ASSERT_EQ(mw_async_op_init(), 0); // the task that deletes files in the background
        mw_pccam_inst_t p = camera_on(w);
        fx::recording rec(silent_recording());
        rec.start();
        dly_tsk(300);
        for (const open_case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string what = c.name;
            const bool memory = what == "memory_stream_without_card";
            rec_movie_info_t info = h264_info(rec, w, memory ? mw_impl_ids().mem_stream_id : mw_impl_ids().aio_stream_id);
            if (what == "muxer_refuses")
                info.format_id = uint32_t(mw_impl_ids().mp4_mux_id); // wants an index store; kind 0xff has none
            mw_set_active_drive(what == "muxer_refuses" ? 3 : -1);
            clr_flg(w.inst_flag, 0);
            ASSERT_EQ(pccammux_init_h264(&info, p), 0);
            mw_mmgr_inst_t* in = &w.pool->inst[0];
            EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
            EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 5, 0), 0);
            EXPECT_TRUE(w.inst_bits() & PCCAM_INST_STREAM_OPEN);
            if (c.printed) {
                EXPECT_TRUE(mw_printed(c.printed, 200));
                if (what == "no_card") {
                    // No name and no muxer open: the stream ended at the room check.
                    EXPECT_FALSE(mw_printed("PCCAMMUX: no file name", 50));
                    EXPECT_FALSE(mw_printed("PCCAMMUX: muxer open failed", 50));
                }
                EXPECT_TRUE(w.inst_bits() & PCCAM_INST_STREAM_CLOSED);
                EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE);
                EXPECT_FALSE(in->active);
            } else {
                EXPECT_EQ(in->state, MMGR_ST_WRITING);
                EXPECT_EQ(name_of(in), u"TAVB0001.264");
                EXPECT_GT(static_cast<mmgr_movie_ctx_t*>(in->ctx)->movie.vcfno, 0u);
                EXPECT_EQ(w.inst_bits() & PCCAM_INST_STREAM_CLOSED, 0u);
            }
        }
        // The memory stream runs on to the encoder's end.
        ASSERT_EQ(iavobj_set_notify(mw_mmgr_queue_id, rec.video_object(), 10), 0);
        rec.stop();
        dly_tsk(3000); // the card loses a deleted name in the background
        EXPECT_TRUE(w.inst_bits() & PCCAM_INST_STREAM_CLOSED);
        EXPECT_TRUE(w.contexts_free());
    }, opt);
    EXPECT_EQ(streams_on_card(), std::vector<std::string>{});
    EXPECT_TRUE(fstest::ok(fx::sh("fsck.fat -n " + fx::card_image())));
}

// The motion-JPEG set-up from the pipeline's records: the rate code's frame ticks, the mismatch
// with the instance's rate, the sound by the encoder type and mode, the storage reserve.
TEST(rec_pccam_mux, mjpeg_setup_follows_the_rate_code_the_sound_type_and_the_mode)
{
    struct mjpeg_case {
        const char* name;
        uint8_t rate_code;
        uint32_t instance_rate;
        uint8_t audio_type;
        uint32_t mode;
        uint32_t ticks;     // 0: no picture
        uint8_t mismatch;
        uint32_t channels, srate; // 0: no sound
    };
    const mjpeg_case cases[] = {
        {"code_1_ntsc_half", 1, 15, REC_AUDIO_AAC, PCCAM_MJPEG_AV, 6006, 1, 2, 48000},
        {"code_3_aac_half_rate", 3, 3, REC_AUDIO_AAC_HALF, PCCAM_MJPEG_AV, 3003, 0, 2, 24000},
        {"code_30_mono_half", 30, 30, REC_AUDIO_AAC_HALF_MONO, PCCAM_MJPEG_AV, 6000, 0, 1, 24000},
        {"picture_only", 25, 30, REC_AUDIO_AAC, PCCAM_MJPEG_VIDEO, 7200, 1, 0, 0},
        {"sound_only", 30, 30, REC_AUDIO_PCM, PCCAM_MJPEG_AUDIO, 0, 0, 2, 48000},
    };
    fx::run("pccammux_mjpeg", [&] {
        world w;
        w.start(pccammux_func);
        mw_pccam_inst_t p = camera_on(w);
        p.mjpeg_stream = uint32_t(mw_impl_ids().mem_stream_id);
        video_preproc_t pre{};
        pre.encode_w = 640;
        pre.encode_h = 480;
        for (const mjpeg_case& c : cases) {
            SCOPED_TRACE(c.name);
            jpeg_enc_cfg_t jpeg{};
            jpeg.frame_rate = c.rate_code;
            rec_audio_enc_cfg_t audio{};
            audio.encoder_type = c.audio_type;
            audio.channels = 2;
            audio.sample_rate = 48000;
            ASSERT_EQ(pccammux_init_mjpeg(&pre, &jpeg, &audio, uint32_t(mw_impl_ids().dummy_mux_id),
                                          {c.mode, c.instance_rate, 0, &p}),
                      0);
            mw_mmgr_inst_t* in = &w.pool->inst[0];
            ASSERT_TRUE(in->active);
            const auto& m = *static_cast<const mmgr_movie_ctx_t*>(in->ctx);
            EXPECT_EQ(m.fps_mismatch, c.mismatch);
            EXPECT_EQ(m.movie.limit, PCCAMMUX_MJPEG_SIZE_LIMIT_KB);
            if (c.ticks) {
                EXPECT_EQ(m.movie.vtype, PCCAMMUX_MJPEG_CODEC);
                EXPECT_EQ(m.time_scale, 180000u);
                EXPECT_EQ(m.ticks, c.ticks);
                EXPECT_EQ(m.movie.width, 640u);
                EXPECT_EQ(m.storage_reserve_kb, c.rate_code * 640u * 480u / 512);
            } else {
                EXPECT_EQ(m.movie.vtype, 0u);
                EXPECT_EQ(m.movie.vdts, MAX_TIMESTAMP);
            }
            if (c.srate) {
                EXPECT_EQ(m.movie.atype, uint32_t(FMT_ATYPE_PCM));
                EXPECT_EQ(m.movie.channels, c.channels);
                EXPECT_EQ(m.movie.srate, c.srate);
            } else {
                EXPECT_EQ(m.movie.atype, 0u);
                EXPECT_EQ(m.audio_to_drop, MMGR_NO_AUDIO_DROP);
            }
            EXPECT_EQ(m.index_flag, 1u);
            auto& held = *static_cast<mmgr_movie_ctx_t*>(in->ctx);
            mmgr_util::release_stream(held.movie.p_source);
            mmgr_util::release_index(held);
            mmgr_util::release_format(in);
            EXPECT_EQ(pccammux_rel_context(in), 0);
        }
        EXPECT_TRUE(w.contexts_free());
        // A context of another type is refused.
        mw_mmgr_inst_t* img = mw_mmgr_get_image_context(w.pool);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(pccammux_rel_context(img), -1);
        EXPECT_TRUE(mw_printed("ctx_type error at rel_movie_context", 50));
        rel_image_context(img);
    });
}
