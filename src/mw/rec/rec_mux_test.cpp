// The movie mux manager on a card: frames from the DSP's objects into the ISO muxer through the
// "Recorder Mux Manager" task, files named by the DCF, splits at the length limit, the pre-record
// trimming, and the failures a recording meets (no room, a muxer that will not open, no names, a
// card pulled out while writing).
#include <gtest/gtest.h>

#include "src/mw/rec/rec_mux_test_world.h"

using namespace mux_world;

// A split-mode-3 recording with a 2 s length limit: chained files, each starting with an IDR, each
// about 2 s long, h264 and AAC that ffprobe reads, and a card fsck.fat finds clean.
TEST(rec_mux, a_split_recording_leaves_files_that_players_read)
{
    fx::options opt;
    opt.card_sectors = 128 * 1024;
    std::vector<std::string> files;
    fx::run("mux_split", [&] {
        world w;
        w.start();
        fx::recording rec(small_recording());
        const rec_movie_info_t info = info_of(rec, w.idx_id, MMGR_SPLIT_RESTART, 2);
        mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(iavobj_set_notify(mw_mmgr_queue_id, rec.video_object(), 10), 0);
        rec.start();
        send(MMGR_MSG_START);
        EXPECT_EQ(in->state, MMGR_ST_ARMED);
        EXPECT_EQ(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE, 0u);
        dly_tsk(5200);
        rec.stop();
        dly_tsk(1500);
        // The end of the stream closed the last file and gave everything back.
        EXPECT_TRUE(w.inst_bits() & MMGR_INST_DONE);
        EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE);
        EXPECT_TRUE(w.contexts_free());
        EXPECT_TRUE(rec_harness::stm_log().empty());
        // No play list is configured: each append fails, is logged, and the recording goes on.
        EXPECT_TRUE(mw_printed("MMGR: play list append of", 4000));
        files = movies_on_card();
        EXPECT_EQ(count(g_app, MMGR_APP_AUTO_SPLIT), files.size() - 1);
    }, opt);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(fstest::ok(fx::sh("fsck.fat -n " + fx::card_image()))) << fx::sh("fsck.fat -n " + fx::card_image());
    double total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string f = host_copy(files[i], "split" + std::to_string(i) + ".mp4");
        // codec, size, rate, channels and length of each stream, then the file's length.
        const std::vector<std::string> info = lines(fx::sh(
            "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels,duration:format=duration "
            "-of csv=p=0 " + f));
        ASSERT_EQ(info.size(), 3u) << fx::sh("ffprobe -v error -show_streams " + f);
        const auto field = [](const std::string& l, int n) {
            std::string s = l;
            for (int i = 0; i < n; ++i)
                s = s.substr(s.find(',') + 1);
            return s.substr(0, s.find(','));
        };
        EXPECT_EQ(info[0].substr(0, info[0].rfind(',')), "h264,320,180");
        EXPECT_EQ(info[1].substr(0, info[1].rfind(',')), "aac,48000,2");
        // Sound and picture end together: within one AAC frame (1024 samples at 48 kHz).
        EXPECT_NEAR(std::stod(field(info[0], 3)), std::stod(field(info[1], 3)), 1024.0 / 48000 + 0.001);
        const double dur = std::stod(info[2]);
        EXPECT_EQ(fx::sh("ffmpeg -v error -xerror -i " + f + " -f null -"), "");
        const std::vector<std::string> first =
            lines(fx::sh("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=key_frame,pict_type -of csv=p=0 " + f));
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0], "1,I");
        total += dur;
        if (i + 1 < files.size()) {
            EXPECT_NEAR(dur, 2.0, 0.5 + 0.05); // one GOP of 15 frames
        }
        std::remove(f.c_str());
    }
    EXPECT_NEAR(total, 5.2, 0.6);
}

// The pre-record trimming keeps at most the pre-record time plus one IDR period, without
// sleeping under the recorder mutex: 5 s at 29.97 frames a second, IDR every 60 frames, 300
// frames buffered: two IDR periods go, 180 frames stay.
TEST(rec_mux, pre_record_trimming_keeps_five_seconds_and_one_idr_period)
{
    fx::run("mux_prerec", [] {
        world w;
        w.start();
        w.pool->rec.prerec_on = 1;
        w.pool->rec.prerec_ms = 5000;
        const int video = fx::encoder_object(IAVOBJ_VID_ENC, 1 << 20, 512);
        const int audio = fx::encoder_object(IAVOBJ_AUD_ENC, 1 << 18, 512);
        std::vector<fx::frame> f;
        for (uint32_t i = 0; i < 300; ++i)
            f.push_back({std::vector<uint8_t>(32, uint8_t(i)), i * 3003, i % 60 == 0 ? 1u : 3u});
        fx::put_frames(video, f);
        std::vector<fx::frame> a(300, fx::frame{std::vector<uint8_t>(8, 1), 0, 0});
        fx::put_frames(audio, a);
        rec_movie_info_t info{};
        info.format_id = uint32_t(mw_impl_ids().mp4_mux_id);
        info.video_codec = REC_CODEC_H264;
        info.N = 15, info.M = 1, info.idr_interval = 4;
        info.time_scale = 180000, info.tick = 6006;
        info.video_obj = uint32_t(video);
        info.audio_tag = FMT_ATYPE_AAC, info.audio_rate = 48000, info.audio_channels = 2, info.audio_samples = 1024;
        info.audio_obj = uint32_t(audio);
        info.stream_impl = info.companion_impl = uint32_t(mw_impl_ids().aio_stream_id);
        info.index_kind = uint8_t(w.idx_id);
        mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
        ASSERT_NE(in, nullptr);

        // Another task asks for the recorder mutex a millisecond after the start is taken: the
        // trim does not hold it that long.
        static UD waited_ms;
        static ID mutex;
        waited_ms = ~UD(0);
        mutex = w.mutex;
        const ID rival = sim::harness_task(70, [](VP_INT) {
            dly_tsk(1);
            const UD t0 = now_ms();
            loc_mtx(mutex);
            waited_ms = now_ms() - t0;
            unl_mtx(mutex);
        });
        ASSERT_GT(rival, 0);
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_START, 0, 0);
        dly_tsk(300);
        EXPECT_LE(waited_ms, 1u); // a sleep per dropped frame would hold it 120 ms
        EXPECT_EQ(in->state, MMGR_ST_ARMED);
        const auto& m = *static_cast<mmgr_movie_ctx_t*>(in->ctx);
        EXPECT_EQ(m.dropped_frames, 120u);
        EXPECT_EQ(uint32_t(iavobj_get(video)->filled), 180u); // the release step gave them back
        EXPECT_EQ(iavobj_peek_next_frame(video, 1)->len_type & 7, 1u);
        // Audio goes with the dropped video: 120 x 3003 / 1920 ticks.
        EXPECT_EQ(uint32_t(iavobj_get(audio)->filled), 300u - 187u);
        EXPECT_EQ(m.audio_to_drop, 0u);
    });
}

struct trim_case {
    const char* name;
    uint32_t prerec_ms;
    uint32_t idr_interval;   // in GOPs of 15 frames; 0 codes an IDR at every GOP, as 1 does
    uint32_t idr_every;      // frames between the buffer's I frames
    uint32_t leading_p;      // P frames before the first I frame (a buffer cut mid-GOP)
    uint32_t marked;         // frames already dropped at the head (not counted again)
    uint32_t frames;         // frames from the first I frame on
    uint32_t dropped;        // what the trim drops
};

// The trimming on synthetic descriptors at 29.97 frames a second (30 counted): whole IDR periods
// go from the oldest while more than the pre-record time stays; what stays starts on an I frame.
TEST(rec_mux, pre_record_trimming_drops_whole_idr_periods_beyond_the_pre_record_time)
{
    const trim_case cases[] = {
        {"issue: 300 frames, IDR every 60", 5000, 4, 60, 0, 0, 300, 120},
        {"IDR interval 0: every GOP", 5000, 0, 15, 0, 0, 300, 135},
        {"no more than the time", 5000, 4, 60, 0, 0, 150, 0},
        {"exactly one period beyond", 5000, 4, 60, 0, 0, 210, 0},
        {"cut mid-GOP: the P frames go too", 5000, 4, 60, 10, 0, 300, 130},
        {"earlier drops not counted", 5000, 4, 60, 0, 30, 300, 120},
        {"no pre-record time", 0, 4, 60, 0, 0, 300, 0},
    };
    fx::run("mux_prerec_table", [&] {
        world w;
        w.start();
        w.pool->rec.prerec_on = 1;
        for (const trim_case& c : cases) {
            SCOPED_TRACE(c.name);
            w.pool->rec.prerec_ms = c.prerec_ms;
            const int video = fx::encoder_object(IAVOBJ_VID_ENC, 1 << 20, 1024);
            std::vector<fx::frame> f;
            const uint32_t total = c.marked + c.leading_p + c.frames;
            for (uint32_t i = 0; i < total; ++i) {
                const bool counted = i >= c.marked + c.leading_p;
                const bool idr = counted && (i - c.marked - c.leading_p) % c.idr_every == 0;
                f.push_back({std::vector<uint8_t>(16, uint8_t(i)), i * 3003, idr ? 1u : 3u});
            }
            fx::put_frames(video, f);
            for (uint32_t i = 1; i <= c.marked; ++i)
                iavobj_peek_next_frame(video, i)->pts = MMGR_TAKEN_MARK;
            rec_movie_info_t info{};
            info.format_id = uint32_t(mw_impl_ids().mp4_mux_id);
            info.video_codec = REC_CODEC_H264;
            info.N = 15, info.M = 1, info.idr_interval = c.idr_interval;
            info.time_scale = 180000, info.tick = 6006;
            info.video_obj = uint32_t(video);
            info.stream_impl = info.companion_impl = uint32_t(mw_impl_ids().aio_stream_id);
            info.index_kind = uint8_t(w.idx_id);
            mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
            ASSERT_NE(in, nullptr);

            EXPECT_EQ(mmgr_prerec_trim(in), c.dropped);
            uint32_t kept = 0;
            int first = -1;
            for (uint32_t i = 1; i <= total; ++i) {
                const bits_info_t* d = iavobj_peek_next_frame(video, i);
                ASSERT_NE(d, nullptr);
                if (d->pts == MMGR_TAKEN_MARK)
                    continue;
                if (first < 0)
                    first = int(d->len_type & 7);
                ++kept;
            }
            EXPECT_EQ(kept, total - c.marked - c.dropped);
            if (c.dropped) {
                EXPECT_EQ(first, 1); // an I frame heads what stays
            }
            send(MMGR_MSG_RELEASE);
            EXPECT_TRUE(w.contexts_free());
            iavobj_delete(video);
        }
    });
}

struct failure_case {
    const char* name;
    int result;              // the handler result of the failing message
    uint32_t rec_event;      // a recorder event posted through the front (0: none)
    const char* printed;
};

// Start failures: each gives the error result and its event, and leaves both movie contexts free,
// so the next recording starts.
TEST(rec_mux, start_failures_give_their_result_and_keep_every_context)
{
    const failure_case cases[] = {
        {"full_card", MMGR_ERR_STORAGE, 0, "MMGR: No storage present"},
        {"muxer_open", MMGR_ERR_MUXER, MMGR_REC_EV_FILE_FAIL, "MMGR: muxer open failed"},
        {"no_names", MMGR_ERR_NAME, 0, "detect_dmf_fail_in_video_rec"},
        {"bad_stream_id", MMGR_ERR_STORAGE, 0, "Unknown stream id 7"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::options opt;
        opt.card_sectors = 64 * 1024;
        fx::run(std::string("mux_fail_") + c.name, [&] {
            world w;
            w.start();
            fx::recording_options ro = small_recording();
            fx::recording rec(ro);
            rec_movie_info_t info = info_of(rec, w.idx_id, MMGR_SPLIT_RESTART, 2);
            const std::string what = c.name;
            std::u16string filler;
            if (what == "full_card") {
                // The card filled up to its last cluster.
                filler = fx::card_path("FILL.BIN");
                fx::stream s(filler, u"w");
                ASSERT_TRUE(s.ok());
                const std::vector<uint8_t> block(64 * 1024, 0x5a);
                const fmt_stream_ref_t r = s.ref();
                while (r.ops->write(r.ctx, int32_t(block.size()), block.data()) == int32_t(block.size())) {
                }
                while (r.ops->write(r.ctx, 512, block.data()) == 512) {
                }
            } else if (what == "muxer_open") {
                info.audio_tag = FMT_ATYPE_PCM; // an MP4 holds no PCM: the muxer refuses to open
            } else if (what == "no_names") {
                dmf_front_reset(); // no media-file manager instance for the drive
            } else if (what == "bad_stream_id") {
                info.stream_id = 7;
            }
            if (what == "full_card")
                rec.start();
            // Two starts fail alike; neither keeps a context.
            for (int attempt = 0; attempt < 2; ++attempt) {
                rec_harness::stm_log().clear();
                rec_harness::front_log().clear();
                mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
                ASSERT_NE(in, nullptr) << "attempt " << attempt;
                EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
                EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 5, 0), c.result);
                EXPECT_TRUE(mw_printed(c.printed, 200));
                EXPECT_EQ(rec_harness::stm_log(), (std::vector<rec_harness::event>{{MMGR_EV_HANDLER_ERROR, 0, 1}}));
                if (c.rec_event) {
                    EXPECT_EQ(rec_harness::front_log(), (std::vector<rec_harness::event>{{c.rec_event, 0, 1}}));
                }
                EXPECT_TRUE(w.inst_bits() & MMGR_INST_DONE);
                EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE);
                clr_flg(w.inst_flag, 0);
            }
            EXPECT_TRUE(w.contexts_free());
            if (what == "full_card") {
                // With room again, a start opens its file.
                ASSERT_EQ(ff_remove(filler.c_str()), 0);
                mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
                ASSERT_NE(in, nullptr);
                EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
                dly_tsk(500);
                EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 5, 0), 0);
                EXPECT_EQ(in->state, MMGR_ST_WRITING);
                EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_STREAM0_FILE);
                rec.stop();
            }
        }, opt);
    }
}

// The card pulled out while a file is written: the muxer's I/O failure gives 0x81, the
// recording's contexts are given back, and the next recording finds both movie contexts.
TEST(rec_mux, a_card_pulled_out_mid_write_ends_the_recording_with_an_io_error)
{
    fx::run("mux_eject", [] {
        world w;
        w.start();
        fx::recording rec(small_recording());
        const rec_movie_info_t info = info_of(rec, w.idx_id, MMGR_SPLIT_RESTART, 0);
        mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
        ASSERT_NE(in, nullptr);
        rec.start();
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
        int r = 0;
        for (int i = 0; i < 10 && r == 0; ++i) {
            dly_tsk(200);
            r = mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0);
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(in->state, MMGR_ST_WRITING);
        fstest::eject();
        for (int i = 0; i < 20 && r == 0; ++i) {
            dly_tsk(200);
            r = mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0);
        }
        EXPECT_EQ(r, MMGR_ERR_IO);
        EXPECT_TRUE(w.inst_bits() & MMGR_INST_DONE);
        EXPECT_TRUE(w.contexts_free());
        rec.stop();
    });
}

namespace {

// The ISO muxer as registered, except that it asks for a companion file beside each movie (as a
// format with an information file does).
mw_format_impl_t g_with_companion{};
const mw_format_impl_t* g_iso_ops = nullptr;
int companion_func(uint32_t cmd, mw_arg_t a) { return cmd == FMT_FUNC_COMPANION ? 0 : g_iso_ops->func(cmd, a); }
int companion_init() { return 0; } // the ISO muxer's own start-up ran at registration

int32_t register_companion_format()
{
    mw_format_impl_t* iso = nullptr;
    EXPECT_EQ(mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(mw_impl_ids().mp4_mux_id), reinterpret_cast<mw_arg_t>(&iso)), 0);
    if (!iso)
        return -1;
    g_iso_ops = iso;
    g_with_companion = *iso;
    g_with_companion.init = companion_init;
    g_with_companion.func = companion_func;
    int32_t id = -1;
    EXPECT_EQ(mw_format_cmd(FMT_CMD_REGISTER, reinterpret_cast<mw_arg_t>(&g_with_companion), reinterpret_cast<mw_arg_t>(&id)), 0);
    return id;
}

std::string narrow(const char16_t* w)
{
    std::string out;
    for (; *w; ++w)
        out.push_back(char(*w));
    return out;
}

} // namespace

// The corresponding name of a new movie file: asked for only when the format keeps a companion,
// and then the movie's own name with the companion's extension.
TEST(rec_mux, a_format_with_a_companion_gets_it_named_after_the_new_file)
{
    struct companion_case {
        const char* name;
        bool companion;
        const char* want_ext; // of the corresponding name; nullptr: none asked for
    };
    const companion_case cases[] = {
        {"iso muxer", false, nullptr},
        {"with companion", true, ".IFO"},
    };
    for (const companion_case& c : cases) {
        SCOPED_TRACE(c.name);
        fx::run(std::string("mux_cor_") + (c.companion ? "with" : "without"), [&] {
            world w;
            w.start();
            fx::recording rec(small_recording());
            rec_movie_info_t info = info_of(rec, w.idx_id, MMGR_SPLIT_RESTART, 0);
            if (c.companion) {
                const int32_t id = register_companion_format();
                ASSERT_GE(id, 0);
                info.format_id = uint32_t(id);
            }
            mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
            ASSERT_NE(in, nullptr);
            rec.start();
            EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
            dly_tsk(500);
            EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0), 0);
            EXPECT_EQ(in->state, MMGR_ST_WRITING);
            const auto& m = *static_cast<const mmgr_movie_ctx_t*>(in->ctx);
            const std::string file = narrow(m.movie.fname), cor = narrow(m.cor_name);
            ASSERT_GT(file.size(), 4u);
            if (c.want_ext)
                EXPECT_EQ(cor, file.substr(0, file.size() - 4) + c.want_ext);
            else
                EXPECT_EQ(cor, "");
            rec.stop();
        });
    }
}

struct limit_case {
    const char* name;
    uint32_t split_mode;
    uint32_t length_s;
    bool ask_split;            // 0x40030051 after a second instead of a length limit
    uint8_t split_count;       // preset split count (mode 2's limit of 64)
    int first_error;           // the first error result seen (0: none)
    size_t splits;             // application split events
    uint32_t rec_event;        // the recorder event of a limit without splitting (0: none)
    size_t files;              // movie files left on the card
};

// What the muxer's limits do in each split mode: mode 3 and mode 2 go on in a new file and say
// so; without splitting the limit is reported and the file goes on; mode 2 gives up after 64
// splits; a split asked for ends the file at its next GOP start.
TEST(rec_mux, the_muxer_limits_split_or_report_by_split_mode)
{
    const limit_case cases[] = {
        {"restart", MMGR_SPLIT_RESTART, 1, false, 1, 0, 3, 0, 4},
        {"chain", MMGR_SPLIT_CHAIN, 1, false, 1, 0, 3, 0, 4},
        {"no_split", 0, 1, false, 1, 0, 0, MMGR_REC_EV_INDEX_LIMIT, 1},
        {"chain_65th", MMGR_SPLIT_CHAIN, 1, false, 64, MMGR_ERR_MUXER, 0, 0, 1},
        {"asked", MMGR_SPLIT_RESTART, 0, true, 1, 0, 1, 0, 2},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t files = 0;
        fx::run(std::string("mux_limit_") + c.name, [&] {
            world w;
            w.start();
            fx::recording rec(small_recording());
            const rec_movie_info_t info = info_of(rec, w.idx_id, c.split_mode, c.length_s);
            mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
            ASSERT_NE(in, nullptr);
            static_cast<mmgr_movie_ctx_t*>(in->ctx)->split_count = c.split_count;
            rec.start();
            EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
            int error = 0;
            // About 3.5 s of recording by the clock, however long the card takes to write: three
            // 1 s limits pass, a fourth does not.
            const UD started = now_ms();
            for (int i = 0; now_ms() - started < 3500 && error == 0; ++i) {
                dly_tsk(200);
                if (c.ask_split && i == 5)
                    mw_mmgr_dispatch(MMGR_MSG_SPLIT, 0, 0);
                error = mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0);
            }
            rec.stop();
            for (int i = 0; i < 20 && error == 0 && in->active; ++i) {
                error = mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, MMGR_DRAIN, 0);
                dly_tsk(100);
            }
            EXPECT_EQ(error, c.first_error);
            EXPECT_EQ(count(g_app, MMGR_APP_AUTO_SPLIT), c.splits);
            std::vector<rec_harness::event> want;
            if (c.rec_event)
                want.push_back({c.rec_event, 0, 1});
            EXPECT_EQ(rec_harness::front_log(), want);
            EXPECT_TRUE(w.contexts_free());
            files = movies_on_card().size();
        });
        EXPECT_EQ(files, c.files);
        EXPECT_TRUE(fstest::ok(fx::sh("fsck.fat -n " + fx::card_image())));
    }
}

// Frames in a paused or idle context: a pause drains into the open file and keeps it; frames
// then are ignored; a stop while paused gives everything back; a drain before any start only
// marks the pre-recording as drained.
TEST(rec_mux, pause_stop_and_drain_follow_the_context_state)
{
    fx::run("mux_pause", [] {
        world w;
        w.start();
        fx::recording rec(small_recording());
        const rec_movie_info_t info = info_of(rec, w.idx_id, MMGR_SPLIT_RESTART, 0);
        mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
        ASSERT_NE(in, nullptr);
        recorder_clear_flags(MMGR_FLAG_PREREC_DRAINED);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, MMGR_DRAIN, 0), 0);
        EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_PREREC_DRAINED);
        EXPECT_EQ(in->state, MMGR_ST_IDLE);
        // A stop before the start: the kind hears the mux manager is done.
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_STOP, 0, 0), 0);
        EXPECT_TRUE(w.inst_bits() & MMGR_INST_DONE);
        clr_flg(w.inst_flag, 0);

        rec.start();
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
        dly_tsk(600);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0), 0);
        EXPECT_EQ(in->state, MMGR_ST_WRITING);
        rec.stop(); // the DSP ends the stream as a pause does
        recorder_clear_flags(MMGR_FLAG_PAUSE_DRAINED);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_PAUSE, 0, 0), 0);
        EXPECT_EQ(in->state, MMGR_ST_CLOSING);
        EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_PAUSE_DRAINED);
        EXPECT_EQ(rec_harness::flags() & MMGR_FLAG_STREAM0_FILE, 0u); // taken while paused
        EXPECT_TRUE(in->active);
        const uint32_t written = static_cast<mmgr_movie_ctx_t*>(in->ctx)->movie.vcfno;
        EXPECT_GT(written, 0u);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0), 0);
        EXPECT_EQ(static_cast<mmgr_movie_ctx_t*>(in->ctx)->movie.vcfno, written);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_STOP, 0, 0), 0);
        EXPECT_FALSE(in->active);
        EXPECT_TRUE(w.inst_bits() & MMGR_INST_DONE);
        EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_STREAM0_IDLE);
        EXPECT_TRUE(w.contexts_free());
        EXPECT_TRUE(rec_harness::stm_log().empty());
    });
}

namespace {

// What a task that waits for the mux manager's done mark finds on the card the moment it wakes.
struct done_watch {
    ID flag = 0;
    const char16_t* name = nullptr;
    bool woke = false;
    int open_files = -1;
    uint64_t size = 0;
};
done_watch g_watch;

void watch_done(VP_INT)
{
    FLGPTN p = 0;
    if (wai_flg(g_watch.flag, MMGR_INST_DONE, TWF_ORW, &p) == E_OK) {
        g_watch.woke = true;
        g_watch.open_files = ff_open_count();
        ff_stat_t st{};
        if (ff_fstat(g_watch.name, &st) == 0)
            g_watch.size = st.size;
    }
    ext_tsk();
}

} // namespace

// A stop while paused tears the context down with its file still open: the done mark comes only
// after the file is closed, so a task woken by it at once (above the mux manager's priority)
// finds no file open and the file at its final size.
TEST(rec_mux, the_done_mark_of_a_teardown_follows_the_file_close)
{
    fx::run("mux_done_order", [] {
        world w;
        w.start();
        fx::recording rec(small_recording());
        const rec_movie_info_t info = info_of(rec, w.idx_id, MMGR_SPLIT_RESTART, 0);
        mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
        ASSERT_NE(in, nullptr);
        const int files_before = ff_open_count();
        rec.start();
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_START, 0, 0), 0);
        dly_tsk(600);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 6, 0), 0);
        rec.stop();
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_PAUSE, 0, 0), 0);
        ASSERT_EQ(in->state, MMGR_ST_CLOSING);
        const std::u16string name = static_cast<mmgr_movie_ctx_t*>(in->ctx)->movie.fname;
        g_watch = done_watch{.flag = w.inst_flag, .name = name.c_str()};
        clr_flg(w.inst_flag, 0);
        const T_CTSK t{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = watch_done, .itskpri = 1, .stksz = 4096,
                       .stk = nullptr};
        ASSERT_GT(acre_tsk(&t), 0);
        dly_tsk(1);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_STOP, 0, 0), 0);
        dly_tsk(1);
        ASSERT_TRUE(g_watch.woke);
        EXPECT_EQ(g_watch.open_files, files_before);
        ff_stat_t st{};
        ASSERT_EQ(ff_fstat(name.c_str(), &st), 0);
        EXPECT_GT(st.size, 0u);
        EXPECT_EQ(g_watch.size, st.size);
    });
}

namespace {

// The picture muxer this firmware does not carry yet, as far as the mux manager sees it: open,
// one picture per process call written into the stream as it lies in the object, close. The
// process answer is the test's.
int g_refuse = 0; // pictures the muxer refuses (-2) before it takes one
int pic_open(ctx_format_t*) { return 0; }
int pic_close(ctx_format_t*) { return 0; }
int pic_process(ctx_format_t* ctx, uint32_t, mw_arg_t, mw_arg_t)
{
    auto* img = static_cast<fmt_image_t*>(ctx->rec);
    const char bytes[] = "\xff\xd8picture\xff\xd9";
    if (img->stream.ops->write(img->stream.ctx, int32_t(sizeof bytes - 1), bytes) != int32_t(sizeof bytes - 1))
        return -1;
    if (g_refuse > 0) {
        --g_refuse;
        return -2;
    }
    return 0;
}
int pic_func(uint32_t, mw_arg_t) { return -1; }
int pic_init() { return 0; }
const mw_format_impl_t PICTURE_FORMAT{pic_init, nullptr, nullptr, pic_open, pic_close, pic_process, pic_func};

int32_t register_picture_format()
{
    int32_t id = -1;
    EXPECT_EQ(mw_format_cmd(FMT_CMD_REGISTER, reinterpret_cast<mw_arg_t>(&PICTURE_FORMAT), reinterpret_cast<mw_arg_t>(&id)), 0);
    return id;
}

mmgr_image_req_t picture_request(int obj, int32_t fmt, uint8_t kind, uint8_t count)
{
    mmgr_image_req_t r{};
    r.bits = obj;
    r.width = 640, r.height = 360;
    r.thm_width = 160, r.thm_height = 120;
    r.format_id = uint16_t(fmt);
    r.stream_id = uint8_t(mw_impl_ids().fio_stream_id);
    r.kind = kind;
    r.count = count;
    const char16_t ext[5] = u"JPG";
    std::copy(std::begin(ext), std::end(ext), r.ext);
    return r;
}

const mmgr_image_req_t* ptr(const mmgr_image_req_t& r)
{
    static mmgr_image_req_t kept;
    kept = r;
    return &kept;
}

size_t jpegs_on_card()
{
    size_t n = 0;
    for (const std::string& p : dmfcard::mdir_all(fx::card_image()))
        n += p.size() > 4 && p.substr(p.size() - 4) == ".JPG";
    return n;
}

} // namespace

// Pictures on image contexts: a photo of two pictures becomes two files and the context goes
// back with its events; a picture the card cannot hold is refused (with its event unless
// silent); a picture in a movie ends at an empty descriptor without a file and gives its context
// back at the end descriptor; a still-MJPEG picture the muxer refuses is deleted, not counted.
TEST(rec_mux, pictures_are_written_refused_or_dropped_as_the_shot_says)
{
    fx::options small_card;
    small_card.card_sectors = 16 * 1024; // a picture larger than the room still has a 24-bit length
    fx::run("mux_pictures", [&] {
        world w;
        w.start();
        const int32_t fmt = register_picture_format();
        ASSERT_GE(fmt, 0);

        // A photo of two pictures.
        int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 << 18, 64);
        ASSERT_EQ(mmgr_init_photo(w.pool, ptr(picture_request(obj, fmt, MMGR_PIC_JPEG, 2))), 0);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_ARM_PHOTO, 0, 0), 0);
        fx::put_frames(obj, {{std::vector<uint8_t>(3000, 1), 0, 2}, {std::vector<uint8_t>(2000, 2), 0, 2}});
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 2, 0), 0);
        EXPECT_EQ(rec_harness::front_log(), (std::vector<rec_harness::event>{{MMGR_REC_EV_PICTURE_DONE, 0, 1}}));
        EXPECT_EQ(count(g_app, MMGR_APP_PICTURE_IDLE), 1u);
        EXPECT_TRUE(w.inst_bits() & MMGR_INST_PIC_DONE);
        EXPECT_EQ(w.pool->image_used[0], 0);

        // A picture larger than the room left: refused with its event, then silently.
        for (const bool silent : {false, true}) {
            rec_harness::front_log().clear();
            obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 << 18, 64);
            const uint8_t kind = uint8_t(MMGR_PIC_JPEG | (silent ? 0x80 : 0));
            ASSERT_EQ(mmgr_init_photo(w.pool, ptr(picture_request(obj, fmt, kind, 1))), 0);
            EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_ARM_PHOTO, 0, 0), 0);
            const auto free_kb = uint32_t(mw_get_cur_freespace());
            // free < size / 1024 + 1024 refuses: one KB past what the card holds.
            const uint32_t too_big = (free_kb - 1024 + 1) * 1024;
            const iavobj_t* o = iavobj_get(obj);
            const bits_info_t big{1, 0, o->bits_start, (too_big << 8) | 2};
            iavobj_put_frame_desc(obj, &big);
            fx::put_end(obj);
            EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 1, 0), 0);
            EXPECT_TRUE(mw_printed("encoded jpeg size > freespace!"));
            std::vector<rec_harness::event> want;
            if (!silent)
                want = {{MMGR_REC_EV_NO_ROOM, 0, 1}, {MMGR_REC_EV_PICTURE_DONE, 0, 1}};
            EXPECT_EQ(rec_harness::front_log(), want);
            EXPECT_EQ(w.pool->image_used[0], 0);
        }

        // A picture in a movie: an empty descriptor ends the message, the end gives it back.
        obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 << 18, 64);
        ASSERT_EQ(mmgr_init_piv(w.pool, ptr(picture_request(obj, fmt, MMGR_PIC_JPEG, 1))), 0);
        w.pool->rec.piv_active = 1;
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_ARM_PIV, 0, 0), 0);
        EXPECT_EQ(rec_harness::flags() & MMGR_FLAG_IMAGE_IDLE, 0u);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_PIV_READY, 1, 0), 0); // nothing filled yet
        EXPECT_EQ(w.pool->image_used[0], 1);
        fx::put_end(obj);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_PIV_READY, 1, 0), 0);
        EXPECT_EQ(w.pool->image_used[0], 0);
        EXPECT_EQ(w.pool->rec.piv_active, 0);
        EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_IMAGE_IDLE);

        // Still MJPEG: the refused picture is deleted and not counted; the next one completes it.
        rec_harness::front_log().clear();
        obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 << 18, 64);
        ASSERT_EQ(mmgr_init_still_mjpeg(w.pool, ptr(picture_request(obj, fmt, MMGR_PIC_JPEG, 1)), 1), 0);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_ARM_MJPEG, 0, 0), 0);
        fx::put_frames(obj, {{std::vector<uint8_t>(1000, 3), 0, 2}, {std::vector<uint8_t>(1000, 4), 0, 2}});
        g_refuse = 1;
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_MJPEG_READY, 2, 0), 0);
        EXPECT_EQ(g_refuse, 0);
        // Both pictures reached the muxer: the refused one did not count.
        EXPECT_EQ(count(g_app, MMGR_APP_MJPEG_WRITTEN), 2u);
        dly_tsk(500); // the deletion's file operations end
        EXPECT_EQ(w.pool->image_used[0], 0);
        EXPECT_EQ(rec_harness::front_log(), (std::vector<rec_harness::event>{{MMGR_REC_EV_MJPEG_DONE, 0, 1}}));
    }, small_card);
    EXPECT_EQ(jpegs_on_card(), 3u); // two photos and one MJPEG picture
    EXPECT_TRUE(fstest::ok(fx::sh("fsck.fat -n " + fx::card_image())));
}

// The DSP ends a still a frame after its last picture. The shot's memory goes back (and the
// recorder hears the picture done, letting the next capture start) only once that end is in the
// object, past a screen-nail pair the shot does not write; else the end would be counted into the
// next capture's object.
TEST(rec_mux, a_shot_gives_its_memory_back_only_after_the_dsp_ended_it)
{
    fx::run("mux_shot_end", [&] {
        world w;
        w.start();
        const int32_t fmt = register_picture_format();
        ASSERT_GE(fmt, 0);
        const int obj = fx::encoder_object(IAVOBJ_PIC_ENC, 1 << 18, 64);
        ASSERT_EQ(mmgr_init_photo(w.pool, ptr(picture_request(obj, fmt, MMGR_PIC_JPEG_THM, 1))), 0);
        send(MMGR_MSG_ARM_PHOTO);
        rec_harness::front_log().clear();
        // The main picture and its thumbnail, then the screen-nail and its thumbnail.
        fx::put_frames(obj, {{std::vector<uint8_t>(3000, 1), 0, 2},
                             {std::vector<uint8_t>(500, 2), 0, 2},
                             {std::vector<uint8_t>(1500, 3), 0, 2},
                             {std::vector<uint8_t>(500, 4), 0, 2}});
        send(MMGR_MSG_VIDEO_READY, 4);
        dly_tsk(100);
        EXPECT_TRUE(rec_harness::front_log().empty()) << "picture done before the DSP ended the still";
        EXPECT_EQ(w.pool->image_used[0], 1);
        fx::put_end(obj);
        dly_tsk(100);
        EXPECT_EQ(rec_harness::front_log(), (std::vector<rec_harness::event>{{MMGR_REC_EV_PICTURE_DONE, 0, 1}}));
        EXPECT_EQ(w.pool->image_used[0], 0);
    });
    EXPECT_EQ(jpegs_on_card(), 1u);
}

// B pictures (M 4, the recorder's default GOP): the DSP hands over I, P, B, B, B, ... and the
// first picture is stamped 0. The file's decode times rise strictly, each presentation time is at
// or after its decode time, the first picture shown is the I picture at 0, and ffmpeg reads the
// file without a complaint.
TEST(rec_mux, b_pictures_get_rising_decode_times_and_their_composition_offsets)
{
    fx::options opt;
    opt.card_sectors = 128 * 1024;
    std::vector<std::string> files;
    fx::run("mux_m4", [&] {
        world w;
        w.start();
        fx::recording_options o = small_recording();
        o.M = 4;
        o.N = 16;
        fx::recording rec(o);
        const rec_movie_info_t info = info_of(rec, w.idx_id, MMGR_SPLIT_RESTART, 0);
        mw_mmgr_inst_t* in = mmgr_init_movie(w.pool, &info, {});
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(iavobj_set_notify(mw_mmgr_queue_id, rec.video_object(), 10), 0);
        rec.start();
        dly_tsk(300);
        const bits_info_t* first = iavobj_peek_next_frame(rec.video_object(), 1);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->pts, 0u) << "the case needs a first stamp of 0";
        send(MMGR_MSG_START);
        dly_tsk(2700);
        rec.stop();
        dly_tsk(1500);
        EXPECT_TRUE(w.inst_bits() & MMGR_INST_DONE);
        files = movies_on_card();
    }, opt);
    ASSERT_EQ(files.size(), 1u);
    const std::string f = host_copy(files[0], "m4.mp4");
    EXPECT_EQ(fx::sh("ffmpeg -v error -xerror -i " + f + " -f null - 2>&1"), "");
    const std::vector<std::string> packets =
        lines(fx::sh("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " + f));
    ASSERT_GT(packets.size(), 60u);
    long long last_dts = 0, min_pts = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(packets[i]);
        const long long pts = std::stoll(packets[i]);
        const long long dts = std::stoll(packets[i].substr(packets[i].find(',') + 1));
        if (i > 0) {
            EXPECT_GT(dts, last_dts);
        }
        EXPECT_GE(pts, dts);
        min_pts = i == 0 ? pts : std::min(min_pts, pts);
        last_dts = dts;
    }
    EXPECT_EQ(min_pts, 0);
    const std::vector<std::string> shown =
        lines(fx::sh("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=pict_type,pts -of csv=p=0 " + f));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0], "0,I"); // pts, picture type
    std::remove(f.c_str());
}

// A picture in a movie travels in the stream's object between the coded frames: the context
// leaves the coded-frame notices to the movie context, writes only the JPEG picture (marking it
// for the movie context to give back in its turn, the coded frames untouched), and after its one
// picture goes back with the recorder's picture flag cleared.
TEST(rec_mux, a_picture_in_a_movie_is_taken_from_between_the_stream_frames)
{
    fx::run("mux_piv_stream", [&] {
        world w;
        w.start();
        const int32_t fmt = register_picture_format();
        ASSERT_GE(fmt, 0);
        const int video = fx::encoder_object(IAVOBJ_VID_ENC, 1 << 20, 512);
        uint8_t busy = 1;
        w.pool->rec.piv_busy = &busy;
        w.pool->rec.piv_active = 1;
        ASSERT_EQ(mmgr_init_piv(w.pool, ptr(picture_request(video, fmt, MMGR_PIC_JPEG, 1))), 0);
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_ARM_PIV, 0, 0), 0);
        constexpr uint32_t IDR = 1, P = 3, JPEG = 5;
        fx::put_frames(video, {{std::vector<uint8_t>(4000, 1), 0, IDR},
                               {std::vector<uint8_t>(900, 2), 3003, P},
                               {std::vector<uint8_t>(2500, 3), 3003, JPEG},
                               {std::vector<uint8_t>(800, 4), 6006, P}});
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_VIDEO_READY, 3, 0), 0);
        EXPECT_EQ(jpegs_on_card(), 0u) << "coded frames are not pictures";
        EXPECT_EQ(w.pool->image_used[0], 1);

        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_PIV_READY, 1, 0), 0);
        EXPECT_EQ(jpegs_on_card(), 1u);
        EXPECT_EQ(w.pool->image_used[0], 0);
        EXPECT_EQ(busy, 0);
        EXPECT_EQ(w.pool->rec.piv_active, 0);
        EXPECT_TRUE(rec_harness::flags() & MMGR_FLAG_IMAGE_IDLE);
        ASSERT_EQ(iavobj_get(video)->filled, 4);
        for (uint32_t i = 1; i <= 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(iavobj_peek_next_frame(video, i)->pts == MMGR_TAKEN_MARK, i == 3);
        }
        // A second notice finds no context armed: nothing more is written.
        EXPECT_EQ(mw_mmgr_dispatch(MMGR_MSG_PIV_READY, 1, 0), 0);
        EXPECT_EQ(jpegs_on_card(), 1u);
    });
}
