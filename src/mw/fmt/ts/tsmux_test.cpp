// The TS muxer: its clock and scheduler on their own, then recordings from the DSP model's encoder
// and sound frames (split by the frame limit, with GPS tracks) read back packet by packet and by
// ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/iav/decfifo.h"
#include "src/mw/fmt/ts/tsdemux.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "tests/support/core_log_lines.h"

namespace fx = fmt_fixture;

namespace {

// ---- the clock and scheduler ----

fmt_movie_t clock_movie(uint32_t vscale, uint32_t height, uint32_t atype)
{
    fmt_movie_t mv{};
    mv.vtype = 1;
    mv.vrate = 90000;
    mv.vscale = vscale;
    mv.height = height;
    mv.mode = 1;
    mv.M = 1;
    mv.atype = atype;
    mv.srate = atype ? 48000 : 0;
    mv.channels = 2;
    mv.frmsz_a = 1024;
    return mv;
}

ctx_fmt_tsmux_t clock_inst(fmt_movie_t& mv, uint32_t ts_rate, bool avchd)
{
    ctx_fmt_tsmux_t c{};
    c.param = TSMUX_TS_PARAM;
    c.param.ts_rate = ts_rate;
    c.new_rec = 1;
    tsmux_setup(&mv, &c, avchd, {tsmux_put_video, tsmux_put_audio, tsmux_put_pat, tsmux_put_pmt, tsmux_put_pcr,
                                 tsmux_put_sit}, 0);
    return c;
}

TEST(tsmux_clock, packet_time_repetition_and_fraction_follow_the_rate_and_picture)
{
    struct clock_case {
        const char* name;
        uint32_t ts_rate, vscale, height;
        bool avchd;
        uint32_t ppi, step, pat, pcr, sit;
    };
    // clang-format off
    const clock_case cases[] = {
        {"TS 18M 360p",     18000000, 3003, 360,  false, 2256, 0,   2700000 - 2 * 2256, 2700000 - 2 * 2256, 27000000 - 2 * 2256},
        {"AVCHD 18M 360p",  18000000, 3003, 360,  true,  2256, 0,   2700000 - 4 * 2256, 2430000,            27000000 - 32 * 2256},
        {"AVCHD 18M 1080i", 18000000, 6006, 1080, true,  2257, 504, 2700000 - 4 * 2257, 2430000,            27000000 - 32 * 2257},
        {"TS 22M 720p",     22000000, 3003, 720,  false, 1846, 504, 2700000 - 2 * 1846, 2700000 - 2 * 1846, 27000000 - 2 * 1846},
    };
    // clang-format on
    for (const clock_case& k : cases) {
        SCOPED_TRACE(k.name);
        fmt_movie_t mv = clock_movie(k.vscale, k.height, FMT_ATYPE_AAC);
        ctx_fmt_tsmux_t c = clock_inst(mv, k.ts_rate, k.avchd);
        EXPECT_EQ(c.packet_period_int, k.ppi);
        EXPECT_EQ(c.frac_step, k.step);
        EXPECT_EQ(c.pat_pes->interval, k.pat);
        EXPECT_EQ(c.pmt_pes->interval, k.pat);
        EXPECT_EQ(c.pcr_pes->interval, k.pcr);
        EXPECT_EQ(c.sit_pes->interval, k.sit);
        for (int i = 0; i < 1000; ++i)
            tsmux_advance_clock(&mv, &c);
        EXPECT_EQ(c.pcr, 1000ull * k.ppi + (k.step ? 504 : 0));
    }
}

TEST(tsmux_clock, the_scheduler_serves_tables_then_the_earlier_stream_with_ties_to_audio)
{
    fmt_movie_t mv = clock_movie(3003, 360, FMT_ATYPE_AAC);
    ctx_fmt_tsmux_t c = clock_inst(mv, 22000000, false);
    // Every table is due at 0: PCR first, then PAT, PMT, SIT.
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        const int s = tsmux_schedule(&c);
        order.push_back(s);
        for (tsmux_table_t* t : {c.pcr_pes, c.pat_pes, c.pmt_pes, c.sit_pes})
            if (t->slot == s)
                t->next_pcr = c.pcr + t->interval;
    }
    EXPECT_EQ(order, (std::vector<int>{c.pcr_pes->slot, c.pat_pes->slot, c.pmt_pes->slot, c.sit_pes->slot}));
    // Both streams due at the same time: the sound goes first; a sound that waits holds nothing back.
    c.video_pes->next_send = c.audio_pes->next_send = 1000;
    c.pcr = 1000;
    EXPECT_EQ(tsmux_schedule(&c), c.audio_pes->slot);
    c.astatus = -3;
    EXPECT_EQ(tsmux_schedule(&c), c.video_pes->slot);
    c.astatus = 0;
    c.audio_pes->next_send = 999;
    c.video_pes->next_send = 998;
    EXPECT_EQ(tsmux_schedule(&c), c.video_pes->slot);
    // Nothing due: an idle slot.
    c.video_pes->next_send = c.audio_pes->next_send = 5000;
    EXPECT_EQ(tsmux_schedule(&c), -1);
    // Without sound the picture is never held back by it.
    fmt_movie_t mv2 = clock_movie(3003, 360, FMT_ATYPE_NONE);
    ctx_fmt_tsmux_t c2 = clock_inst(mv2, 22000000, false);
    EXPECT_EQ(c2.audio_pes, nullptr);
    for (tsmux_table_t* t : {c2.pcr_pes, c2.pat_pes, c2.pmt_pes, c2.sit_pes})
        t->next_pcr = ~0ull;
    c2.pcr = c2.video_pes->next_send;
    EXPECT_EQ(tsmux_schedule(&c2), c2.video_pes->slot);
}

TEST(tsmux_clock, a_full_elementary_buffer_waits_for_the_oldest_decode_time)
{
    fmt_movie_t mv = clock_movie(3003, 360, FMT_ATYPE_NONE);
    ctx_fmt_tsmux_t c = clock_inst(mv, 22000000, false);
    tsmux_stream_t* v = c.video_pes;
    // Decode time long past send_ahead: only the clock bounds the send time.
    mv.vdts = 900000;
    c.pcr = 100;
    tsmux_next_send_time(&mv, v, &c);
    EXPECT_EQ(v->next_send, 900000ull * 300 - c.param.send_ahead);
    // A frame queued for decoding at t, the buffer full: the next packet waits for t.
    v->dts[v->wr] = 5000000000ull;
    v->fsize[v->wr] = 1000;
    v->wr = uint16_t(v->wr + 1);
    v->eb_full = int32_t(v->eb_cap) - 100;
    tsmux_next_send_time(&mv, v, &c);
    EXPECT_EQ(v->next_send, 5000000000ull);
    // The decode leaves the buffer and the wait ends.
    c.pcr = 5000000000ull - c.packet_period_int;
    tsmux_advance_clock(&mv, &c);
    EXPECT_EQ(v->rd, v->wr);
    EXPECT_EQ(v->eb_full, int32_t(v->eb_cap) - 1100);
    // A frame whose decode time is below send_ahead is not sent before the clock (no negative time).
    mv.vdts = 1000;
    c.pcr = 7;
    tsmux_next_send_time(&mv, v, &c);
    EXPECT_EQ(v->next_send, 1000ull * 300);
    // A transport buffer past its threshold delays the packet.
    v->tb_fill = 324 + 100;
    tsmux_next_send_time(&mv, v, &c);
    EXPECT_GT(v->next_send, c.pcr + c.packet_period_int);
}

// ---- transport streams read back ----

struct ts_pkt {
    uint16_t pid;
    bool pusi;
    uint8_t afc, cc;
    bool has_pcr;
    uint64_t pcr;
    size_t at; // file offset
};

std::vector<ts_pkt> parse_ts(const std::string& b, std::string& err)
{
    std::vector<ts_pkt> out;
    if (b.size() % 188) {
        err = "size not whole packets";
        return out;
    }
    for (size_t at = 0; at < b.size(); at += 188) {
        const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
        if (p[0] != 0x47) {
            err = "lost sync at " + std::to_string(at);
            return out;
        }
        ts_pkt k{uint16_t((p[1] & 0x1f) << 8 | p[2]), (p[1] & 0x40) != 0, uint8_t(p[3] >> 4 & 3), uint8_t(p[3] & 15),
                 false, 0, at};
        if ((k.afc & 2) && p[4] >= 7 && (p[5] & 0x10)) {
            const uint64_t base = uint64_t(p[6]) << 25 | uint64_t(p[7]) << 17 | uint64_t(p[8]) << 9 |
                                  uint64_t(p[9]) << 1 | p[10] >> 7;
            k.has_pcr = true;
            k.pcr = base * 300 + ((p[10] & 1u) << 8 | p[11]);
        }
        out.push_back(k);
    }
    return out;
}

struct pmt_t {
    std::map<uint16_t, uint8_t> types; // pid -> stream type
    uint32_t gps = 0;
    bool crc_ok = false;
};

pmt_t read_pmt(const std::string& b, const std::vector<ts_pkt>& pk)
{
    pmt_t m;
    for (const ts_pkt& k : pk) {
        if (k.pid != TS_PID_PMT)
            continue;
        const auto* s = reinterpret_cast<const uint8_t*>(b.data() + k.at + 5);
        const uint32_t len = (s[1] & 0x0f) << 8 | s[2];
        m.crc_ok = fmt_crc32_mpeg2(s, int32_t(len + 3 - 4)) ==
                   (uint32_t(s[len - 1]) << 24 | uint32_t(s[len]) << 16 | uint32_t(s[len + 1]) << 8 | s[len + 2]);
        const uint32_t pil = (s[10] & 0x0f) << 8 | s[11];
        for (uint32_t at = 12 + pil; at + 5 <= len + 3 - 4;) {
            const uint16_t pid = uint16_t((s[at + 1] & 0x1f) << 8 | s[at + 2]);
            m.types[pid] = s[at];
            m.gps += s[at] == TS_GPS_STREAM_TYPE;
            at += 5 + ((s[at + 3] & 0x0f) << 8 | s[at + 4]);
        }
        break;
    }
    return m;
}

// Continuity counters unbroken on every PID that carries payload, PCR gaps within 100 ms, and
// PAT and PMT at least once in every 100 ms of PCR time (one packet time of slack).
void check_packets(const std::vector<ts_pkt>& pk, const std::string& what)
{
    SCOPED_TRACE(what);
    std::map<uint16_t, int> last_cc;
    uint64_t last_pcr = 0, now = 0, last_pat = 0, last_pmt = 0;
    bool seen_pcr = false;
    uint64_t worst_pat = 0, worst_pmt = 0, worst_pcr = 0, first_pcr = 0;
    size_t pats = 0, pmts = 0, pcrs = 0;
    for (const ts_pkt& k : pk) {
        if (k.pid != TS_PID_NULL && (k.afc & 1)) {
            if (auto it = last_cc.find(k.pid); it != last_cc.end()) {
                EXPECT_EQ(k.cc, (it->second + 1) & 15) << "pid " << k.pid << " at " << k.at;
            }
            last_cc[k.pid] = k.cc;
        }
        pats += k.pid == TS_PID_PAT;
        pmts += k.pid == TS_PID_PMT;
        pcrs += k.has_pcr;
        if (k.has_pcr) {
            if (!seen_pcr)
                first_pcr = k.pcr;
            if (seen_pcr) {
                EXPECT_GT(k.pcr, last_pcr);
                worst_pcr = std::max(worst_pcr, k.pcr - last_pcr);
            }
            seen_pcr = true;
            last_pcr = now = k.pcr;
        }
        // Measured between tables that both follow the first PCR.
        if (seen_pcr && k.pid == TS_PID_PAT) {
            if (last_pat)
                worst_pat = std::max(worst_pat, now - last_pat);
            last_pat = now;
        }
        if (seen_pcr && k.pid == TS_PID_PMT) {
            if (last_pmt)
                worst_pmt = std::max(worst_pmt, now - last_pmt);
            last_pmt = now;
        }
    }
    EXPECT_TRUE(seen_pcr);
    EXPECT_LE(worst_pcr, 2700000u);
    // At least one PAT, PMT and PCR in every 100 ms of the file's arrival time.
    const uint64_t tenths = (last_pcr - first_pcr) / 2700000;
    EXPECT_GE(pats + 1, tenths);
    EXPECT_GE(pmts + 1, tenths);
    EXPECT_GE(pcrs, tenths);
    // Every file opens with its tables.
    ASSERT_GE(pk.size(), 3u);
    EXPECT_EQ(pk[0].pid, TS_PID_PAT);
    EXPECT_EQ(pk[1].pid, TS_PID_PMT);
    EXPECT_EQ(pk[2].pid, TS_PID_SIT);
    EXPECT_LE(worst_pat, 2700000u + 2700000u);
    EXPECT_LE(worst_pmt, 2700000u + 2700000u);
}

struct probe_t {
    std::vector<double> vdts, vpts, apts;
    std::vector<bool> vkey;
    std::map<std::string, std::string> codec; // by stream id
};

probe_t probe(const std::string& f)
{
    probe_t r;
    std::istringstream s(fx::sh("ffprobe -v error -show_entries stream=id,codec_name -of csv=p=0 " + f));
    for (std::string l; std::getline(s, l);) {
        const size_t c = l.find(',');
        if (c != std::string::npos)
            r.codec[l.substr(c + 1)] = l.substr(0, c);
    }
    std::istringstream p(fx::sh("ffprobe -v error -show_entries packet=codec_type,pts_time,dts_time,flags -of csv=p=0 " + f));
    for (std::string l; std::getline(p, l);) {
        std::vector<std::string> w;
        std::istringstream ls(l);
        for (std::string x; std::getline(ls, x, ',');)
            w.push_back(x);
        if (w.size() < 4)
            continue;
        if (w[0] == "video") {
            r.vpts.push_back(std::atof(w[1].c_str()));
            r.vdts.push_back(std::atof(w[2].c_str()));
            r.vkey.push_back(w[3].find('K') != std::string::npos);
        } else if (w[0] == "audio") {
            r.apts.push_back(std::atof(w[1].c_str()));
        }
    }
    return r;
}

struct ts_file_result {
    std::string name;
    int process = 0, close = 0;
    uint32_t vcfno = 0, acfno = 0, gps = 0;
    uint64_t first_vdts = 0;
};

// The recorder's part once a file is closed: the stream closed and its writes on the card.
void close_output(fmt_movie_t& mv)
{
    mv.p_source.ops->close(mv.p_source.ctx);
    mv.p_source.ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv.fname));
}

// The recorder's part at a split of a recording that goes on in the next file (its time line
// continued): the old file closed, the next named, its times starting at the old one's next.
int split_file(fmt_movie_t& mv, ctx_format_t* ctx, const std::string& name)
{
    const uint64_t old_vdts = mv.vdts;
    mv.vdts = mv.adts = MAX_TIMESTAMP;
    const int r = fmt_tsmux.close(ctx);
    close_output(mv);
    mv.vdts_off = old_vdts;
    mv.vdts = 0;
    const std::u16string path = fx::card_path(name);
    std::fill(std::begin(mv.fname), std::end(mv.fname), u'\0');
    std::copy(path.begin(), path.end(), mv.fname);
    return r;
}

struct ts_rec_case {
    const char* name;
    fx::sound audio;
    int gps_tracks;
    uint32_t max_sec; // 0: one file
    double seconds;
};

std::vector<ts_file_result> record_ts(const ts_rec_case& rc, fx::recording& rec)
{
    std::vector<ts_file_result> files;
    fmt_movie_t mv{};
    void* idx_buf = nullptr;
    EXPECT_EQ(mw_mpl_get(1, &idx_buf, nullptr, 0x10000), 0);
    const std::string base = std::string("T") + rc.name;
    rec.fill_card_movie(mv, base + "0.TS", idx_buf);
    mv.misc_n = uint8_t(rc.gps_tracks);
    for (int i = 0; i < rc.gps_tracks; ++i)
        mv.misc[i].fourcc = TS_FOURCC_GPS;
    mv.max_sec = rc.max_sec;
    ctx_format_t* ctx = fx::movie_context(mv);
    EXPECT_NE(ctx, nullptr);
    if (!ctx)
        return files;
    ts_file_result f{base + "0.TS"};
    EXPECT_EQ(fmt_tsmux.open(ctx), 0) << testing::PrintToString(core_log_tail(20));
    f.first_vdts = mv.vdts;
    rec.start();
    bool stopped = false;
    for (int waited = 0;; waited += 20) {
        f.process = fmt_tsmux.process(ctx, FMT_OP_FORWARD, 0, 0);
        rec.release_taken(mv);
        if (f.process == -3) {
            f.vcfno = mv.vcfno, f.acfno = mv.acfno, f.gps = rc.gps_tracks ? mv.misc[0].mcfno : 0;
            const std::string next = base + std::to_string(files.size() + 1) + ".TS";
            f.close = split_file(mv, ctx, next);
            files.push_back(f);
            f = ts_file_result{next};
            EXPECT_EQ(fmt_tsmux.open(ctx), 0);
            f.first_vdts = mv.vdts;
            continue;
        }
        if (f.process == -6 || f.process == -1)
            break;
        if (!stopped && waited >= rc.seconds * 1000) {
            rec.stop();
            stopped = true;
        }
        if (waited > rc.seconds * 1000 + 10000) {
            ADD_FAILURE() << "no end";
            break;
        }
        dly_tsk(20);
    }
    f.vcfno = mv.vcfno, f.acfno = mv.acfno, f.gps = rc.gps_tracks ? mv.misc[0].mcfno : 0;
    f.close = fmt_tsmux.close(ctx);
    files.push_back(f);
    EXPECT_EQ(mv.err, 0u);
    close_output(mv);
    mw_stream_ctx_free(mv.p_source.ctx);
    fmt_ctx_release(ctx);
    mw_mpl_rel(1, idx_buf);
    return files;
}

// ---- the player's side ----

struct played_t {
    int open = -1;
    std::string video;                  // the bytes fed to the video ring, in order
    std::vector<fx::fed_block> audio;   // the audio descriptors
    uint32_t vcfno = 0, acfno = 0, width = 0, height = 0, atype = 0, M = 0, N = 0, err = 0;
    std::vector<int> results;
    std::string after_seek;             // what the first call after a seek fed
    uint64_t seek_vpts = 0;
    std::vector<fx::fed_block> gps;     // the first data track's samples
    std::string backward;               // backward play at speed 1 from the end
    int backward_end = 0;               // the state backward play ended in
};

// A TS movie on the card played as the player does: the decoder objects attached, normal play to
// the end n pictures a call, backward play at speed 1 from the end to the start, then a seek
// forward to seek_to and one call from there.
played_t play_ts(const std::string& name, uint64_t seek_to)
{
    played_t r;
    const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 4u << 20, 64);
    const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 1u << 20, 64);
    fmt_movie_t mv{};
    const std::u16string path = fx::card_path(name);
    std::copy(path.begin(), path.end(), mv.fname);
    mv.p_source = {mwst::ops_of(mw_impl_ids().fio_stream_id), mw_stream_ctx_alloc()};
    fx::attach_video(mv, vobj);
    mv.abits = uint32_t(aobj);
    mv.aring_base = iavobj_get_bits_start(aobj);
    mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;
    const int gobj = fx::decoder_object(IAVOBJ_EXT1, 64u << 10, 64);
    fx::attach_misc(mv, 0, gobj, FMT_FOURCC_TEXT);
    ctx_format_t* ctx = fx::movie_context(mv);
    uint32_t rd = iavobj_get_bits_wp(vobj);
    const auto take = [&](std::string& into) {
        const uint32_t wp = iavobj_get_bits_wp(vobj);
        const uint32_t size = mv.vring_limit - mv.vring_base;
        const uint32_t n = (wp + size - rd) % size;
        if (n) {
            const std::vector<uint8_t> b = fx::ring_bytes(vobj, rd, n);
            into.append(b.begin(), b.end());
            iavobj_dsp_update_bits_rp(vobj, n);
            rd = wp;
        }
        decfifo_reset();
        for (auto& d : fx::take_fed(aobj)) {
            if (&into == &r.video)
                r.audio.push_back(std::move(d));
        }
    };
    r.open = fmt_tsdemux.open(ctx);
    if (r.open == 0) {
        for (int calls = 0; calls < 10000; ++calls) {
            const int res = fmt_tsdemux.process(ctx, FMT_OP_FORWARD, 8, 0);
            take(r.video);
            for (auto& g : fx::take_fed(gobj))
                r.gps.push_back(std::move(g));
            r.results.push_back(res);
            if (res < 0 || mv.err || (mv.vdts == MAX_TIMESTAMP && mv.adts == MAX_TIMESTAMP))
                break;
        }
        r.vcfno = mv.vcfno, r.acfno = mv.acfno, r.width = mv.width, r.height = mv.height, r.atype = mv.atype;
        r.M = mv.M, r.N = mv.N, r.err = mv.err;
        // Backward from the end, four pictures a call (a GOP takes several calls).
        fmt_tsdemux.process(ctx, FMT_OP_SEEK_BWD, mw_arg_t(0xffffffffu), 0);
        for (int calls = 0; calls < 200 && mv.vdts != MAX_TIMESTAMP; ++calls) {
            fmt_tsdemux.process(ctx, TSDEMUX_SCAN_BWD | 1, 4, 0);
            take(r.backward);
        }
        r.backward_end = int(mv.feed_state);
        fmt_tsdemux.process(ctx, FMT_OP_SEEK_FWD, mw_arg_t(uint32_t(seek_to)), 0);
        r.seek_vpts = mv.vpts;
        fmt_tsdemux.process(ctx, FMT_OP_FORWARD, 1, 0);
        take(r.after_seek);
        fmt_tsdemux.close(ctx);
    }
    fmt_ctx_release(ctx);
    mw_stream_ctx_free(mv.p_source.ctx);
    iavobj_delete(vobj);
    iavobj_delete(aobj);
    iavobj_delete(gobj);
    return r;
}

std::vector<std::string> md5s(const std::string& cmd)
{
    std::vector<std::string> out;
    std::istringstream in(fx::sh(cmd));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

std::string host_copy(const std::string& name)
{
    const std::string h = fx::temp_path(name);
    fx::sh("rm -f " + h + " && mcopy -n -i " + fx::card_image() + " ::" + name + " " + h);
    return h;
}

} // namespace

// One recording with AAC and two GPS tracks, split by the frame limit into whole GOPs: every file
// is a transport stream ffmpeg reads without an error, with the program the camera writes, every
// frame fed, time stamps continued across the split and the sound beside the picture.
TEST(fmt_tsmux, a_split_recording_with_sound_and_gps_reads_back_whole)
{
    const ts_rec_case rc{"AAC", fx::sound::aac, 2, 2, 2.6};
    std::vector<ts_file_result> files;
    std::vector<std::vector<uint8_t>> coded, sound;
    played_t played;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("tsmux_split", [&] {
        ASSERT_TRUE(fx::start_camera());
        fx::recording_options ro;
        ro.width = 320;
        ro.height = 192;
        ro.audio = rc.audio;
        ro.text_tracks = rc.gps_tracks;
        ro.sound_seconds = 4;
        ro.N = 15;
        fx::recording rec(ro);
        files = record_ts(rc, rec);
        coded = rec.coded();
        sound = rec.audio_frames();
        // A seek between the first file's second and third I pictures (17 and 32 frame times of
        // the demuxer's time line, whose origin lies one frame before the first decode time).
        played = play_ts(files.at(0).name, 20 * 3003);
    }, o);
    ASSERT_GE(files.size(), 2u);
    uint32_t frames = 0;
    double last_vdts = -1, vdelta = 3003.0 / 90000, last_apts = -1;
    for (size_t i = 0; i < files.size(); ++i) {
        const ts_file_result& f = files[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.close, 0);
        EXPECT_EQ(f.process, i + 1 < files.size() ? -3 : -6);
        const std::string h = host_copy(f.name);
        const std::string bytes = fx::read_file(h);
        ASSERT_GT(bytes.size(), 0u) << f.vcfno << " " << f.process;
        std::string err;
        const std::vector<ts_pkt> pk = parse_ts(bytes, err);
        EXPECT_EQ(err, "");
        check_packets(pk, f.name);
        const pmt_t pmt = read_pmt(bytes, pk);
        EXPECT_TRUE(pmt.crc_ok);
        EXPECT_EQ(pmt.types.at(TS_PID_VIDEO), 0x1b);
        EXPECT_EQ(pmt.types.at(TS_PID_AUDIO), 0x0f);
        EXPECT_EQ(pmt.gps, 2u);
        EXPECT_EQ(pmt.types.count(TS_GPS_PID) + pmt.types.count(TS_GPS_PID + 1), 2u);
        EXPECT_EQ(fx::sh("ffmpeg -v error -xerror -i " + h + " -map 0:v -map 0:a -f null -"), "");
        const probe_t p = probe(h);
        EXPECT_EQ(p.codec.count("0x1011") ? p.codec.at("0x1011") : "", "h264");
        EXPECT_EQ(p.codec.count("0x1100") ? p.codec.at("0x1100") : "", "aac");
        // Every frame fed, the file's first an IDR, decode times one frame apart across files.
        ASSERT_EQ(p.vdts.size(), f.vcfno);
        ASSERT_FALSE(p.vkey.empty());
        EXPECT_TRUE(p.vkey[0]);
        EXPECT_EQ(p.apts.size(), f.acfno);
        EXPECT_NEAR(p.vdts[0], double(f.first_vdts) / 90000, 1e-4);
        if (last_vdts >= 0) {
            EXPECT_NEAR(p.vdts[0], last_vdts + vdelta, 1e-4);
        }
        last_vdts = p.vdts.back();
        // The sound goes on across the split without a gap or an overlap.
        if (last_apts >= 0 && !p.apts.empty()) {
            EXPECT_NEAR(p.apts.front(), last_apts + 1024.0 / 48000, 2e-4);
        }
        if (!p.apts.empty())
            last_apts = p.apts.back();
        if (i + 1 < files.size()) {
            EXPECT_EQ(f.vcfno, 45u);
        }
        // The sound starts and ends with the picture, within a frame of each.
        ASSERT_FALSE(p.apts.empty());
        const double v0 = *std::min_element(p.vpts.begin(), p.vpts.end());
        const double v1 = *std::max_element(p.vpts.begin(), p.vpts.end());
        EXPECT_NEAR(p.apts.front(), v0, 0.05);
        EXPECT_NEAR(p.apts.back(), v1, 0.05);
        EXPECT_GT(f.gps, 0u);
        frames += f.vcfno;
        fx::sh("rm -f " + h);
    }
    EXPECT_EQ(frames, coded.size());

    // The first file through the TS demuxer: every picture as ffmpeg decodes the file, every sound
    // frame as the encoder made it, and a seek that lands on the I picture before its target.
    ASSERT_EQ(played.open, 0);
    EXPECT_EQ(played.err, 0u);
    EXPECT_EQ(played.width, 320u);
    EXPECT_EQ(played.height, 192u);
    EXPECT_EQ(played.atype, FMT_ATYPE_AAC);
    EXPECT_EQ(played.M, 1u);
    EXPECT_EQ(played.N, 15u);
    EXPECT_NEAR(double(played.vcfno), 45.0, 1.0);
    const std::string es = fx::temp_path("ts_fed.264");
    fx::write_file(es, played.video);
    const std::string h0 = host_copy(files[0].name);
    const auto want = md5s("ffmpeg -v error -i " + h0 + " -map 0:v -f framemd5 -");
    const auto got = md5s("ffmpeg -v error -i " + es + " -map 0:v -f framemd5 -");
    EXPECT_EQ(want.size(), files[0].vcfno);
    EXPECT_EQ(got, want);
    ASSERT_EQ(played.audio.size(), files[0].acfno);
    for (size_t i = 0; i < played.audio.size() && i < sound.size(); ++i) {
        ASSERT_EQ(played.audio[i].bytes, sound[i]) << "audio frame " << i;
    }
    const std::string gop("\0\0\0\x01\x7a\x01\x01", 7);
    std::vector<size_t> at;
    for (size_t p = played.video.find(gop); p != std::string::npos; p = played.video.find(gop, p + 1))
        at.push_back(p);
    ASSERT_EQ(at.size(), 3u);
    ASSERT_GT(played.after_seek.size(), 22u);
    EXPECT_EQ(played.video.substr(at[1], played.after_seek.size()), played.after_seek);

    // Backward play at speed 1: the GOPs last first, each whole, until the start of the file.
    EXPECT_EQ(played.backward_end, 15 + 1);
    const std::string bs = fx::temp_path("ts_back.264");
    fx::write_file(bs, played.backward);
    std::vector<std::string> want_back;
    for (size_t g = want.size(); g > 0;) {
        const size_t from = g > 15 ? g - 15 : 0;
        want_back.insert(want_back.end(), want.begin() + long(from), want.begin() + long(g));
        g = from;
    }
    EXPECT_EQ(md5s("ffmpeg -v error -i " + bs + " -f framemd5 -"), want_back);

    // The first data track: every sample, as tstools takes the PID's stream out of the file, and
    // as many as ffprobe counts.
    const std::string gps = fx::temp_path("ts_gps.bin");
    fx::sh("ts2es -quiet -pid 0x1600 " + h0 + " " + gps);
    std::string fed_gps;
    for (const fx::fed_block& g : played.gps)
        fed_gps.append(g.bytes.begin(), g.bytes.end());
    EXPECT_GE(played.gps.size(), 15u); // one a 100 ms
    EXPECT_EQ(fed_gps, fx::read_file(gps));
    EXPECT_EQ(fx::sh("ffprobe -v error -select_streams i:0x1600 -count_packets -show_entries "
                     "stream=nb_read_packets -of csv=p=0 " + h0 + " | head -1"),
              std::to_string(played.gps.size()) + "\n");
    fx::sh("rm -f " + es + " " + h0 + " " + bs + " " + gps);
}

// Each sound type in its program map entry and PES form, and a movie without sound: read back by
// ffmpeg without an error, every picture and sound frame there.
TEST(fmt_tsmux, every_sound_type_and_none_reads_back)
{
    struct sound_case {
        ts_rec_case rc;
        uint8_t stream_type; // 0: no audio entry
        const char* codec;
    };
    const sound_case cases[] = {
        {{"AC3", fx::sound::ac3, 0, 0, 1.0}, 0x81, "ac3"},
        {{"PCM", fx::sound::pcm, 0, 0, 1.0}, 0x80, "pcm_bluray"},
        {{"NONE", fx::sound::none, 1, 0, 1.0}, 0, ""},
    };
    std::vector<std::vector<ts_file_result>> files(std::size(cases));
    std::vector<std::string> hosts;
    fx::options o;
    o.card_sectors = 128 * 1024;
    // One camera a recording: the DSP model codes one recording after its boot.
    for (size_t i = 0; i < std::size(cases); ++i) {
        fx::run(std::string("tsmux_sound_") + cases[i].rc.name, [&] {
            ASSERT_TRUE(fx::start_camera());
            fx::recording_options ro;
            ro.width = 320;
            ro.height = 192;
            ro.audio = cases[i].rc.audio;
            ro.text_tracks = cases[i].rc.gps_tracks;
            ro.sound_seconds = 2;
            fx::recording rec(ro);
            files[i] = record_ts(cases[i].rc, rec);
        }, o);
        for (const ts_file_result& f : files[i])
            hosts.push_back(host_copy(f.name));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const sound_case& c = cases[i];
        SCOPED_TRACE(c.rc.name);
        ASSERT_EQ(files[i].size(), 1u);
        const ts_file_result& f = files[i][0];
        EXPECT_EQ(f.process, -6);
        EXPECT_EQ(f.close, 0);
        const std::string h = hosts.at(i);
        const std::string bytes = fx::read_file(h);
        std::string err;
        const std::vector<ts_pkt> pk = parse_ts(bytes, err);
        EXPECT_EQ(err, "");
        check_packets(pk, f.name);
        const pmt_t pmt = read_pmt(bytes, pk);
        EXPECT_TRUE(pmt.crc_ok);
        EXPECT_EQ(pmt.types.count(TS_PID_AUDIO) ? pmt.types.at(TS_PID_AUDIO) : 0, c.stream_type);
        EXPECT_EQ(pmt.gps, uint32_t(c.rc.gps_tracks));
        EXPECT_EQ(fx::sh("ffmpeg -v error -xerror -i " + h + " -f null -"), "");
        const probe_t p = probe(h);
        EXPECT_EQ(p.vdts.size(), f.vcfno);
        EXPECT_GT(f.vcfno, 20u);
        EXPECT_EQ(p.apts.size(), f.acfno);
        if (c.stream_type) {
            EXPECT_EQ(p.codec.count("0x1100") ? p.codec.at("0x1100") : "", c.codec);
            ASSERT_FALSE(p.apts.empty());
            EXPECT_NEAR(p.apts.front(), *std::min_element(p.vpts.begin(), p.vpts.end()), 0.05);
        }
        fx::sh("rm -f " + h);
    }
}
