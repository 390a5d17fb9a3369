// The TS muxer on frames put into encoder objects by hand (no DSP, no card writes): the packets'
// exact filling at the sizes where the stuffing changes form, frames across the ring's end, null
// stuffing, the frame limit at an IDR picture, a movie without sound and a failing stream.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace fx = fmt_fixture;

namespace {

using bytes = std::vector<uint8_t>;

// Video frame sizes around the first packet's room (184 - 19 bytes of PES header = 165): a frame
// that fits with stuffing, one that fills it, and rests of 183 (a lone length byte) and 182 (a
// length byte and the flags); larger ones that span packets and, in a 40 KB ring, its end.
constexpr uint32_t SIZES[] = {160, 165, 165 + 183, 165 + 182, 5000, 164, 166, 9000, 2000, 6000,
                              165 + 184, 400, 7000, 3000, 100};

struct run_t {
    std::vector<int> results;
    int close = 0;
    uint32_t vcfno = 0, acfno = 0, err = 0;
    bytes out;
    bytes video_es, audio_es; // what the frames held, in order
};

struct opts_t {
    bool audio = true;
    bool stuffing = false;
    uint32_t max_sec = 0;
    int32_t fail_after = -1; // the stream takes at most this many bytes a call from the first flush on
    uint32_t gops = 3;
    bool empty_gps = false;  // a GPS track whose object never gets a sample
    bool close_running = false; // closed while both streams still run
    const mw_format_impl_t* fmt = &fmt_tsmux;
};

bytes frame_bytes(uint32_t n, uint32_t seed)
{
    bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed * 31 + i * 7);
    // The encoder's access unit delimiter leads each picture.
    const uint8_t aud[6] = {0, 0, 0, 1, 9, 0x10};
    for (uint32_t i = 0; i < 6 && i < n; ++i)
        b[i] = aud[i];
    return b;
}

run_t mux(const opts_t& o)
{
    run_t r;
    const int vobj = fx::encoder_object(IAVOBJ_VID_ENC, 40u << 10, 256);
    const int aobj = o.audio ? fx::encoder_object(IAVOBJ_AUD_ENC, 16u << 10, 256) : 0;
    fmtst::vec_stream s;
    fmt_movie_t mv{};
    fx::attach_video(mv, vobj);
    mv.vtype = 1;
    mv.width = 320, mv.height = 192;
    mv.vrate = 90000, mv.vscale = 3003, mv.vtimescale = 90000;
    mv.M = 1, mv.N = 15, mv.idr_interval = 1, mv.mode = 1;
    mv.brate = mv.est_brate = 1000000;
    mv.limit = 4000000;
    mv.max_sec = o.max_sec;
    if (o.audio) {
        mv.abits = uint32_t(aobj);
        mv.aring_base = iavobj_get_bits_start(aobj);
        mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;
        mv.atype = FMT_ATYPE_AAC;
        mv.srate = 48000, mv.channels = 2, mv.frmsz_a = 1024;
    }
    const int gobj = o.empty_gps ? fx::encoder_object(IAVOBJ_EXT1, 16u << 10, 64) : 0;
    if (gobj) {
        fx::attach_misc(mv, 0, gobj, TS_FOURCC_GPS);
        mv.misc[0].mdelta = 9000;
        mv.misc_n = 1;
    }
    mv.fname[0] = u'x';
    mv.p_source = {&fmtst::vec_stream_ops, &s.ctx};
    ctx_format_t* ctx = fx::movie_context(mv);
    EXPECT_EQ(o.fmt->open(ctx), 0);
    if (o.stuffing) {
        EXPECT_EQ(o.fmt->set(ctx, MW_FMT_SET_TS_STUFFING, 1), 0);
    }
    if (o.fail_after >= 0)
        s.cap = o.fail_after;
    uint32_t v = 0, a = 0;
    for (uint32_t g = 0; g <= o.gops; ++g) {
        if (g < o.gops) {
            std::vector<fx::frame> vf, af;
            for (uint32_t i = 0; i < 15; ++i, ++v) {
                const bytes b = frame_bytes(SIZES[v % std::size(SIZES)], v);
                r.video_es.insert(r.video_es.end(), b.begin(), b.end());
                vf.push_back({b, v * 3003, v % 15 == 0 ? 1u : 3u});
            }
            for (uint32_t i = 0; i < 23 && o.audio; ++i, ++a) {
                const bytes b = frame_bytes(200 + a % 50, 1000 + a);
                r.audio_es.insert(r.audio_es.end(), b.begin(), b.end());
                af.push_back({b, a * 1920, 0});
            }
            fx::put_frames(vobj, vf);
            if (o.audio)
                fx::put_frames(aobj, af);
        } else {
            fx::put_end(vobj);
            if (o.audio)
                fx::put_end(aobj);
        }
        for (;;) {
            const int res = o.fmt->process(ctx, FMT_OP_FORWARD, 0, 0);
            fx::release_taken(mv, vobj, aobj);
            r.results.push_back(res);
            if (res != 0 && res != -2)
                break;
            if (res == -2)
                break;
        }
        if (r.results.back() == -6 || r.results.back() == -3 || r.results.back() == -1 || r.results.back() < -6)
            break;
    }
    r.vcfno = mv.vcfno, r.acfno = mv.acfno, r.err = mv.err;
    if (r.results.back() != -6 && !o.close_running)
        mv.vdts = mv.adts = MAX_TIMESTAMP;
    r.close = o.fmt->close(ctx);
    fmt_ctx_release(ctx);
    r.out = s.data;
    for (int obj : {vobj, aobj, gobj})
        if (obj)
            iavobj_delete(obj);
    return r;
}

struct pid_stream {
    bytes es;             // PES payloads, PES headers (and the sound's own header) taken out
    std::vector<uint8_t> cc;
    std::map<int, int> af_len; // adaptation field lengths seen, with their counts
};

std::map<uint16_t, pid_stream> demux(const bytes& b, uint32_t audio_extra)
{
    std::map<uint16_t, pid_stream> out;
    for (size_t at = 0; at + 188 <= b.size(); at += 188) {
        const uint8_t* p = b.data() + at;
        EXPECT_EQ(p[0], 0x47);
        const uint16_t pid = uint16_t((p[1] & 0x1f) << 8 | p[2]);
        pid_stream& s = out[pid];
        s.cc.push_back(p[3] & 15);
        uint32_t off = 4;
        if (p[3] & 0x20) {
            s.af_len[p[4]]++;
            off += 1u + p[4];
        }
        if (!(p[3] & 0x10) || pid == TS_PID_NULL || pid < 0x1000 || off > 188)
            continue;
        if (p[1] & 0x40) {
            off += 9u + p[off + 8];
            if (pid == TS_PID_AUDIO)
                off += audio_extra;
        }
        s.es.insert(s.es.end(), p + off, p + 188);
    }
    return out;
}

} // namespace

TEST(fmt_tsmux_packets, frames_come_back_whole_from_the_packets)
{
    std::vector<run_t> runs;
    fx::run("tsmux_packets", [&] {
        ASSERT_TRUE(fx::start_camera());
        runs.push_back(mux({}));
        runs.push_back(mux({.stuffing = true}));
    });
    ASSERT_EQ(runs.size(), 2u);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i ? "stuffing" : "plain");
        const run_t& r = runs[i];
        EXPECT_EQ(r.results.back(), -6);
        EXPECT_EQ(r.close, 0);
        EXPECT_EQ(r.vcfno, 45u);
        EXPECT_EQ(r.out.size() % 188, 0u);
        auto pids = demux(r.out, 7);
        EXPECT_TRUE(pids[TS_PID_VIDEO].es == r.video_es);
        // Every sound frame up to the picture's end is there, whole.
        ASSERT_LE(pids[TS_PID_AUDIO].es.size(), r.audio_es.size());
        EXPECT_TRUE(std::equal(pids[TS_PID_AUDIO].es.begin(), pids[TS_PID_AUDIO].es.end(), r.audio_es.begin()));
        EXPECT_GE(r.acfno, 60u);
        // The stuffing forms: a lone length byte (rest 183) and a length with its flags (rest 182).
        EXPECT_GT(pids[TS_PID_VIDEO].af_len[0], 0);
        EXPECT_GT(pids[TS_PID_VIDEO].af_len[1], 0);
        EXPECT_GT(pids[TS_PID_VIDEO].af_len[183 - 19 - 160], 0);
        for (uint16_t pid : {TS_PID_VIDEO, TS_PID_AUDIO, TS_PID_PAT, TS_PID_PMT}) {
            const std::vector<uint8_t>& cc = pids[pid].cc;
            for (size_t k = 1; k < cc.size(); ++k)
                ASSERT_EQ(cc[k], (cc[k - 1] + 1) & 15) << "pid " << pid << " packet " << k;
        }
        if (i == 0) {
            EXPECT_EQ(pids.count(TS_PID_NULL), 0u);
        } else {
            // Idle slots become null packets, all with one continuity counter.
            ASSERT_GT(pids[TS_PID_NULL].cc.size(), 100u);
            for (uint8_t c : pids[TS_PID_NULL].cc)
                ASSERT_EQ(c, pids[TS_PID_NULL].cc[0]);
        }
    }
}

TEST(fmt_tsmux_packets, limits_missing_sound_and_write_failures_answer_as_the_recorder_expects)
{
    std::vector<run_t> runs;
    fx::run("tsmux_limits", [&] {
        ASSERT_TRUE(fx::start_camera());
        runs.push_back(mux({.max_sec = 1}));
        runs.push_back(mux({.audio = false}));
        runs.push_back(mux({.fail_after = 1000}));
        runs.push_back(mux({.empty_gps = true}));
        // Closed in the middle three times over: each close gives its instance back (two exist).
        for (int i = 0; i < 3; ++i)
            runs.push_back(mux({.max_sec = 1, .close_running = true}));
    });
    ASSERT_EQ(runs.size(), 7u);
    // The frame limit (one second: one GOP of 15) ends the file before the next IDR picture.
    EXPECT_EQ(runs[0].results.back(), -3);
    EXPECT_EQ(runs[0].vcfno, 15u);
    EXPECT_EQ(runs[0].close, 0);
    // Without sound the picture goes alone; a call that finds no frame answers -2, the end -6.
    EXPECT_EQ(runs[1].results.back(), -6);
    EXPECT_NE(std::find(runs[1].results.begin(), runs[1].results.end(), -2), runs[1].results.end());
    EXPECT_EQ(runs[1].vcfno, 45u);
    EXPECT_EQ(runs[1].acfno, 0u);
    auto pids = demux(runs[1].out, 0);
    EXPECT_EQ(pids.count(TS_PID_AUDIO), 0u);
    EXPECT_TRUE(pids[TS_PID_VIDEO].es == runs[1].video_es);
    // A stream that takes fewer bytes than asked: process answers the error, the movie is marked
    // and the close, which has the file short of packets, answers -1 as well.
    EXPECT_EQ(runs[2].results.back(), -1);
    EXPECT_EQ(runs[2].err, 1u);
    EXPECT_LT(runs[2].close, 0);
    // A GPS track with nothing to send does not hold the movie back.
    EXPECT_EQ(runs[3].results.back(), -6);
    EXPECT_EQ(runs[3].vcfno, 45u);
    // A close while the streams run answers -1 (the recorder still closes its file) and frees the
    // instance: the next open finds one.
    for (int i = 4; i < 7; ++i) {
        EXPECT_EQ(runs[size_t(i)].results.back(), -3);
        EXPECT_EQ(runs[size_t(i)].close, -1);
    }
}

TEST(fmt_tsmux_packets, settings_and_format_questions)
{
    fx::run("tsmux_settings", [&] {
        EXPECT_EQ(fmt_tsmux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.TS")), 1);
        EXPECT_EQ(fmt_tsmux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.m2ts")), 1);
        EXPECT_EQ(fmt_tsmux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.MTS")), -1);
        EXPECT_EQ(fmt_tsmux.func(FMT_FUNC_CAPS, 0), FMT_CAP_MUXER);
        EXPECT_EQ(fmt_tsmux.func(FMT_FUNC_HEADER_BYTES, 0), 0x400);
        EXPECT_EQ(fmt_tsmux.func(FMT_FUNC_IDX_FILES, 0), -1);
        EXPECT_EQ(fmt_tsmux.func(0xb30001ffu, 0), -1);
        const mw_format_impl_t* demux = fmt_impl_of("tsdemux");
        ASSERT_NE(demux, nullptr);
        EXPECT_EQ(demux->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.ts")), 0);
        EXPECT_EQ(demux->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A.MP4")), -1);
        EXPECT_EQ(demux->func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(u"d:\\A")), -1);
        EXPECT_EQ(demux->func(FMT_FUNC_CAPS, 0), FMT_CAP_DEMUXER);
        EXPECT_EQ(fmt_impl_of("tsmux"), &fmt_tsmux);
        // The rates: a transport rate of 0 would leave no packet time, and is refused.
        const uint32_t zero[9] = {0, 3, 13000000, 20000000, 2000000, 3000000, 80000, 80000, 80000};
        EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_PARAM, reinterpret_cast<mw_arg_t>(zero)), -1);
        const uint32_t words[9] = {12000000, 3, 13000000, 10000000, 2000000, 3000000, 80000, 80000, 80000};
        EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_SET_TS_PARAM, reinterpret_cast<mw_arg_t>(words)), 0);
        EXPECT_EQ(G_tavo_fmt_ts.mux_param.ts_rate, 12000000u);
        // The GPS stream's PID and type, each within its range.
        EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_TS_GPS_PID, 0x1fff), 0);
        EXPECT_EQ(G_tavo_fmt_ts.gps_pid, TS_GPS_PID);
        EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_TS_GPS_PID, 0x1700), 0);
        EXPECT_EQ(G_tavo_fmt_ts.gps_pid, 0x1700);
        EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_TS_GPS_TAGID, 0x7f), 0);
        EXPECT_EQ(G_tavo_fmt_ts.gps_stream_type, TS_GPS_STREAM_TYPE);
        EXPECT_EQ(fmt_tsmux.set(nullptr, MW_FMT_TS_GPS_TAGID, 0xa1), 0);
        EXPECT_EQ(G_tavo_fmt_ts.gps_stream_type, 0xa1);
        EXPECT_EQ(fmt_tsmux.set(nullptr, 0xb3008001u, 0), -1);
        EXPECT_EQ(fmt_tsmux.get(nullptr, MW_FMT_GET_TS_INIT_DTS, 0) >= 0, true);
    });
}

// The real-time muxer: every packet slot filled (nulls where nothing is due), so a packet's place
// in the stream tells its time: each PCR equals its packet's slot; the frames come back whole.
TEST(fmt_tsmux_packets, the_real_time_stream_fills_every_slot_at_its_rate)
{
    std::vector<run_t> runs;
    fx::run("rttsmux", [&] {
        ASSERT_TRUE(fx::start_camera());
        runs.push_back(mux({.fmt = &fmt_rttsmux}));
        runs.push_back(mux({.audio = false, .fmt = &fmt_rttsmux}));
    });
    ASSERT_EQ(runs.size(), 2u);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i ? "no sound" : "sound");
        const run_t& r = runs[i];
        EXPECT_EQ(r.results.back(), -6);
        EXPECT_EQ(r.close, 0);
        EXPECT_EQ(r.vcfno, 45u);
        ASSERT_EQ(r.out.size() % 188, 0u);
        auto pids = demux(r.out, 7);
        EXPECT_TRUE(pids[TS_PID_VIDEO].es == r.video_es);
        EXPECT_GT(pids[TS_PID_NULL].cc.size(), 100u);
        // 22 Mbit/s, 320 x 192: a packet time of 27 MHz x 1504 / 22000000 = 1845 ticks.
        const uint32_t ppi = 1845;
        size_t pcrs = 0;
        uint64_t last = 0;
        for (size_t k = 0; k < r.out.size() / 188; ++k) {
            const uint8_t* p = r.out.data() + k * 188;
            if (!((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)))
                continue;
            const uint64_t base = uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 | uint64_t(p[9]) << 1 |
                                  p[10] >> 7;
            const uint64_t pcr = base * 300 + ((p[10] & 1u) << 8 | p[11]);
            ASSERT_NEAR(double(pcr), double(k) * ppi, 2.0) << "packet " << k;
            ++pcrs;
            last = pcr;
        }
        // A PCR (with its tables) every 100 ms of the stream, the last one within 100 ms of its
        // end: packets = rate x time / 1504.
        const double end = double(r.out.size() / 188) * ppi;
        EXPECT_GE(end, double(last));
        EXPECT_LE(end, double(last) + 2700000 + ppi);
        EXPECT_GE(pcrs, size_t(last / 2700000));
    }
}

// The frame-rate code of the HDMV descriptors and the clip information follows the frame rate,
// whatever time base the recorder counts it in.
TEST(fmt_tsmux_packets, frame_rate_codes_whatever_the_time_base)
{
    struct Case {
        uint32_t rate, ticks, code;
    } const cases[] = {
        {90000, 3003, 4},  {180000, 6006, 4}, {30000, 1001, 4}, {90000, 3000, 4},  // 29.97, 30
        {180000, 3003, 7}, {90000, 1501, 7},  {60000, 1001, 7}, {90000, 1500, 7},  // 59.94, 60
        {90000, 3600, 3},  {90000, 1800, 6},  {24000, 1001, 1}, {90000, 3750, 2},  // 25, 50, 23.976, 24
        {90000, 4500, 0},  {0, 3003, 0},      {90000, 0, 0},                       // 20, nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(fmt_ts_frame_rate_code(c.rate, c.ticks), c.code) << c.rate << "/" << c.ticks;
}
