// The AVCHD demuxer as the player drives it: a clip recorded by the AVCHD muxer played, sought and
// scanned, its pictures and sound checked against ffmpeg's reading of the same clip; a long
// synthetic clip (7000 entry points, its clip information from the muxer's own writer) scanned
// across the 6400-entry windows of the packet-count table; and hostile clips and clip information
// files, which raise the error flag or play what they can without a read out of range.
#include <gtest/gtest.h>

#include <libbluray/bluray.h>
#include <libbluray/clpi_data.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/aplist.h"
#include "src/mw/dmf/aplist_test_util.h"
#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/avchd_test_movie.h"
#include "src/mw/fmt/ts/avchd_demux_rig.h"
#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/fmt/ts/avchd_divide.h"
#include "src/mw/fmt/ts/avchd_edit.h"
#include "src/mw/fmt/ts/ts_mark_edit.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream_test_util.h"
#include "tests/support/core_log_lines.h"

namespace fx = fmt_fixture;

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t GOP_HEADER_TYPE = 0x7a;

bytes read_card(const std::string& name)
{
    fx::stream s(fx::card_path(name), u"r");
    if (!s.ok())
        return {};
    const fmt_stream_ref_t r = s.ref();
    const int64_t n = r.ops->get_length(r.ctx);
    bytes b(size_t(std::max<int64_t>(n, 0)));
    if (!b.empty() && r.ops->read(r.ctx, int32_t(b.size()), b.data()) != int32_t(b.size()))
        b.clear();
    return b;
}

void write_host(const std::string& path, const bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

std::vector<std::string> lines_of(const std::string& s, bool last_field)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(last_field ? line.substr(line.rfind(',') + 1) : line);
    }
    return out;
}

// The pictures of a fed video stream: the bytes between GOP headers and end-of-sequence units are
// the access units; a fed stream is split where each call ended (one picture a call).
bool starts_with_gop_header(const bytes& b) { return b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && b[4] == GOP_HEADER_TYPE; }
bytes without_gop_header_and_eos(bytes b)
{
    if (starts_with_gop_header(b))
        b.erase(b.begin(), b.begin() + FMT_GOP_HEADER_BYTES);
    static const bytes eos = {0, 0, 0, 1, 0x0a};
    if (b.size() >= 5 && std::equal(eos.begin(), eos.end(), b.end() - 5))
        b.resize(b.size() - 5);
    return b;
}
size_t count_eos(const bytes& b)
{
    size_t n = 0;
    for (size_t i = 0; i + 5 <= b.size(); ++i)
        n += b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && b[i + 4] == 0x0a;
    return n;
}

// ---- a synthetic clip: one source packet a picture, an IDR slice carrying its number ----

void put_pts(uint8_t* o, uint64_t pts)
{
    o[0] = uint8_t(0x21 | ((pts >> 29) & 0x0e));
    o[1] = uint8_t(pts >> 22);
    o[2] = uint8_t(((pts >> 14) & 0xfe) | 1);
    o[3] = uint8_t(pts >> 7);
    o[4] = uint8_t(((pts << 1) & 0xfe) | 1);
}

constexpr uint64_t SYN_START = 90000;
constexpr uint32_t SYN_N = 15;
uint64_t syn_pts(uint32_t i) { return SYN_START + uint64_t(i) * SYN_N * 3003; }

bytes synth_mts(uint32_t pictures)
{
    bytes b;
    uint32_t k = 0;
    const auto packet = [&](uint16_t pid, bool pusi, const bytes& payload) {
        uint8_t p[192];
        std::fill(std::begin(p), std::end(p), 0xff);
        const uint32_t ats = k * 100;
        p[0] = uint8_t(ats >> 24 & 0x3f), p[1] = uint8_t(ats >> 16), p[2] = uint8_t(ats >> 8), p[3] = uint8_t(ats);
        p[4] = 0x47, p[5] = uint8_t((pusi ? 0x40 : 0) | pid >> 8), p[6] = uint8_t(pid), p[7] = uint8_t(0x10 | (k & 15));
        std::copy(payload.begin(), payload.begin() + long(std::min<size_t>(payload.size(), 184)), p + 8);
        b.insert(b.end(), std::begin(p), std::end(p));
        ++k;
    };
    // The program map: video only.
    packet(TS_PID_PMT, true, {0x00, 0x02, 0xb0, 0x12, 0x00, 0x01, 0xc1, 0x00, 0x00, 0xf0, 0x01, 0xf0, 0x00, 0x1b,
                              0xf0, 0x11, 0xf0, 0x00, 0, 0, 0, 0});
    for (uint32_t i = 0; i < pictures; ++i) {
        bytes pl = {0, 0, 1, 0xe0, 0, 0, 0x80, 0x80, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 0x65};
        put_pts(pl.data() + 9, syn_pts(i));
        for (int s = 24; s >= 0; s -= 8)
            pl.push_back(uint8_t(i >> s));
        packet(TS_PID_VIDEO, true, pl);
    }
    while (k % 32)
        packet(TS_PID_NULL, false, {});
    return b;
}

// The picture number a synthetic picture carries after its slice header byte.
int64_t syn_number(const bytes& fed)
{
    const bytes b = without_gop_header_and_eos(fed);
    // 00 00 00 01 65 then four bytes of the number.
    if (b.size() < 9 || b[4] != 0x65)
        return -1;
    return int64_t(uint32_t(b[5]) << 24 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 8 | b[8]);
}

// The clip information of a synthetic clip from the muxer's writer (its map spilled to a
// temporary index file when it is long), read back from the card.
bytes synth_cpi(uint32_t pictures, const std::string& name, bool fields = false)
{
    fmt_movie_t mv{};
    mv.vtype = 1;
    mv.width = fields ? 1440 : 1280, mv.height = fields ? 1080 : 720, mv.mode = fields ? 2 : 1;
    mv.vrate = 180000, mv.vscale = 6006;
    mv.ar_x = 16;
    mv.M = 1, mv.N = SYN_N, mv.idr_interval = 1;
    mv.vcfno = pictures * SYN_N;
    void* buf = nullptr;
    EXPECT_EQ(mw_mpl_get(1, &buf, nullptr, AVCHD_EP_BUF_BYTES), 0);
    avchd_clip_t clip;
    clip.ep.buf = static_cast<uint8_t*>(buf);
    avchd_ep_layout(&clip, pictures + 16);
    const bool spill = pictures > AVCHD_EP_ENTRIES;
    if (spill) {
        mv.idx_ops = &idx_temp_ops;
        mv.idx = mw_index_alloc_context();
        const std::u16string tmp = fx::card_path(name + ".TMP");
        EXPECT_GE(idx_temp_ops.open(static_cast<ctx_index_t*>(mv.idx), tmp.c_str(), 2048 + (pictures + 16) * 12), 0);
    }
    for (uint32_t i = 0; i < pictures; ++i)
        EXPECT_EQ(avchd_ep_add(&clip, &mv, syn_pts(i), i + 1, i + 1), 0);
    const std::u16string path = fx::card_path(name + ".CPI");
    std::copy(path.begin(), path.end(), clip.clpi_name);
    clip.clpi = {mwst::ops_of(mw_impl_ids().fio_stream_id), mw_stream_ctx_alloc()};
    clip.intime = uint32_t(SYN_START / 2);
    clip.outtime = uint32_t(syn_pts(pictures) / 2);
    clip.pktcnt_amount = uint32_t(synth_mts(0).size() / 192) + pictures + 64; // more than the file holds
    clip.ts_rec_rate = 18000000;
    EXPECT_EQ(avchd_write_clpi(&clip, &mv, 1), 0);
    mw_stream_ctx_free(clip.clpi.ctx);
    if (spill) {
        idx_temp_ops.close(static_cast<ctx_index_t*>(mv.idx));
        mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
    }
    mw_mpl_rel(1, buf);
    return read_card(name + ".CPI");
}

void put32(bytes& b, size_t at, uint32_t v)
{
    if (at + 4 <= b.size())
        b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}

} // namespace

// A clip of 7000 I pictures: forward I-picture play from the start crosses the table's 6400-entry
// window and ends after the last picture; backward play from the last entry crosses it the other
// way down to the first picture; a forward scan after a short backward one (whose table was sized
// by a few entries) still gets a table that holds its whole window; IDR jumps step two entries.
TEST(avchd_demux, a_long_clip_scans_both_ways_across_the_table_windows)
{
    constexpr uint32_t PICS = 7000;
    std::vector<int64_t> fwd, bwd, after_short_bwd, bwd_again, jumps;
    uint32_t first_window = 0, first_bound = 0, first_at_end = 9, short_table = 0, grown_window = 0;
    bool fwd_ended = false, bwd_ended = false;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("avchd_demux_long", [&] {
        ASSERT_TRUE(fx::start_camera());
        const bytes mts = synth_mts(PICS);
        const bytes cpi = synth_cpi(PICS, "LONG");
        ASSERT_FALSE(cpi.empty());
        const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 1u << 20, 64);
        const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 64u << 10, 64);
        const auto scan = [&](avchd_rig& p, uint32_t mode, std::vector<int64_t>& out, size_t most) {
            while (out.size() < most) {
                const int n = p.process(mode, 1);
                if (n <= 0)
                    break;
                out.push_back(syn_number(p.video));
                if (p.mv.vdts == MAX_TIMESTAMP)
                    break;
            }
        };
        {
            avchd_rig p(mts, cpi, vobj, aobj);
            ASSERT_EQ(p.open_result, 0);
            p.process(FMT_OP_SEEK_FWD, 0);
            ASSERT_EQ(p.mv.err, 0u);
            scan(p, AVCHDDEMUX_SCAN_FWD | SYN_N, fwd, 1);
            first_window = p.inst()->tbl_count;
            first_bound = p.inst()->window_bound;
            first_at_end = p.inst()->tbl_at_end;
            scan(p, AVCHDDEMUX_SCAN_FWD | SYN_N, fwd, PICS + 5);
            fwd_ended = p.mv.vdts == MAX_TIMESTAMP;
        }
        {
            avchd_rig p(mts, cpi, vobj, aobj);
            p.process(FMT_OP_SEEK_BWD, syn_pts(PICS - 1) - SYN_START + 3003);
            scan(p, AVCHDDEMUX_SCAN_BWD | SYN_N, bwd, PICS + 5);
            bwd_ended = p.mv.vdts == MAX_TIMESTAMP;
        }
        {
            avchd_rig p(mts, cpi, vobj, aobj);
            p.process(FMT_OP_SEEK_BWD, syn_pts(20) - SYN_START + 3003);
            scan(p, AVCHDDEMUX_SCAN_BWD | SYN_N, after_short_bwd, 3);
            short_table = p.inst()->table_cap;
            p.process(FMT_OP_SEEK_FWD, syn_pts(6000) - SYN_START + 3003);
            scan(p, AVCHDDEMUX_SCAN_FWD | SYN_N, after_short_bwd, 4);
            grown_window = p.inst()->tbl_count;
            scan(p, AVCHDDEMUX_SCAN_FWD | SYN_N, after_short_bwd, 3 + 1000);
            p.process(FMT_OP_SEEK_FWD, syn_pts(100) - SYN_START + 3003);
            scan(p, AVCHDDEMUX_SCAN_FWD | (2 * SYN_N), jumps, 4);
            // A backward seek in backward play, before the window of the last backward scan,
            // starts a window at the picture found.
            p.process(FMT_OP_SEEK_BWD, syn_pts(6900) - SYN_START + 3003);
            scan(p, AVCHDDEMUX_SCAN_BWD | SYN_N, bwd_again, 1);
            p.process(FMT_OP_SEEK_BWD, syn_pts(100) - SYN_START + 3003);
            scan(p, AVCHDDEMUX_SCAN_BWD | SYN_N, bwd_again, 4);
        }
    }, o);
    EXPECT_EQ(first_window, 6400u);
    EXPECT_EQ(first_bound, 6400u);
    EXPECT_EQ(first_at_end, 0u);
    ASSERT_EQ(fwd.size(), size_t(PICS));
    for (uint32_t i = 0; i < PICS; ++i)
        ASSERT_EQ(fwd[i], int64_t(i)) << i;
    EXPECT_TRUE(fwd_ended);
    ASSERT_EQ(bwd.size(), size_t(PICS));
    for (uint32_t i = 0; i < PICS; ++i)
        ASSERT_EQ(bwd[i], int64_t(PICS - 1 - i)) << i;
    EXPECT_TRUE(bwd_ended);
    // The backward table was sized by the 21 entries behind its picture; the forward window of
    // the last 1000 entries needs a larger one.
    EXPECT_LT(short_table, 1000u);
    EXPECT_EQ(grown_window, 1000u);
    ASSERT_EQ(after_short_bwd.size(), 1003u);
    EXPECT_EQ((std::vector<int64_t>(after_short_bwd.begin(), after_short_bwd.begin() + 3)),
              (std::vector<int64_t>{20, 19, 18}));
    for (uint32_t i = 0; i < 1000; ++i)
        ASSERT_EQ(after_short_bwd[3 + i], int64_t(6000 + i)) << i;
    EXPECT_EQ(bwd_again, (std::vector<int64_t>{6900, 100, 99, 98}));
    EXPECT_EQ(jumps, (std::vector<int64_t>{100, 102, 104, 106}));
}

// Hostile clips and clip information files: the error flag where nothing can be played, what can
// be played otherwise, never a read out of range (make test-san).
TEST(avchd_demux, hostile_clips_and_clip_information_play_what_they_can)
{
    struct hostile_case {
        const char* name;
        void (*spoil)(bytes& mts, bytes& cpi);
        bool error;
        bool plays;
    };
    // clang-format off
    const hostile_case cases[] = {
        {"as written", [](bytes&, bytes&) {}, false, true},
        {"fine count raised past the file", [](bytes&, bytes& c) { c[CLPI_CPI_AT + 8 + 5] = 0xff; c[CLPI_CPI_AT + 8 + 6] = 0xff; c[CLPI_CPI_AT + 8 + 7] = 0xff; }, true, false},
        {"coarse count raised", [](bytes&, bytes& c) { c[CLPI_CPI_AT + 8 + 3] = 0x3f; c[CLPI_CPI_AT + 8 + 4] = 0xff; }, true, false},
        {"EP map start past the file", [](bytes&, bytes& c) { put32(c, CLPI_CPI_AT + 8 + 8, 0x7fffff00); }, true, false},
        {"source packets raised", [](bytes&, bytes& c) { put32(c, 40 + 16, 0xfffffff0); }, false, true},
        {"coarse SPNs past the clip", [](bytes&, bytes& c) { for (size_t at = CLPI_CPI_AT + 24; at + 8 <= CLPI_CPI_AT + 24 + 8; at += 8) put32(c, at + 4, 0x7ff00000); }, false, true},
        {"Clip_stream_type 2", [](bytes&, bytes& c) { c[46] = 2; }, true, false},
        {"200 STC sequences", [](bytes&, bytes& c) { c[CLPI_SEQINFO_AT + 10] = 200; }, true, false},
        {"section offsets past the file", [](bytes&, bytes& c) { put32(c, 8, 0xfffffff0); put32(c, 12, 0xfffffff0); }, true, false},
        {"clip information cut short", [](bytes&, bytes& c) { c.resize(300); }, true, false},
        {"a 10-packet clip", [](bytes& m, bytes&) { m.resize(10 * 192); }, false, true},
        {"a clip too short for its program map and pictures", [](bytes& m, bytes&) { m.resize(3 * 192); }, true, false},
        {"first sync byte lost", [](bytes& m, bytes&) { m[4] = 0; }, true, false},
        {"adaptation length 200", [](bytes& m, bytes&) { for (size_t k = 6; k * 192 < m.size(); k += 2) { m[k * 192 + 7] |= 0x30; m[k * 192 + 8] = 200; } }, false, true},
        {"video PES header length past the packet", [](bytes& m, bytes&) { for (size_t k = 1; k * 192 < m.size(); ++k) m[k * 192 + 8 + 8] = 0xff; }, true, false},
        {"empty clip", [](bytes& m, bytes&) { m.clear(); }, true, false},
    };
    // clang-format on
    std::vector<avchd_rig_result> got;
    fx::run("avchd_demux_hostile", [&] {
        ASSERT_TRUE(fx::start_camera());
        const bytes mts = synth_mts(40);
        const bytes cpi = synth_cpi(40, "HOST");
        ASSERT_FALSE(cpi.empty());
        const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 256u << 10, 64);
        const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 64u << 10, 64);
        for (const hostile_case& c : cases) {
            bytes m = mts, i = cpi;
            c.spoil(m, i);
            got.push_back(avchd_rig_play(m, i, vobj, aobj));
        }
    });
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].open, 0);
        EXPECT_EQ(got[i].err != 0, cases[i].error);
        EXPECT_EQ(got[i].fed > 0, cases[i].plays) << got[i].fed;
    }
    EXPECT_EQ(got[0].fed, 40u);
    EXPECT_EQ(got[10].fed, 9u);
}

namespace {

// The test's card image removed however the test ends.
struct card_gone {
    ~card_gone() { std::remove(fx::card_image().c_str()); }
};

// The muxer fed until the recording ends (stopped after two seconds); at its frame or size
// limit (-3) split decides: true when it opened the next file and the feeding goes on.
void feed_recording(fx::recording& rec, fmt_movie_t& mv, ctx_format_t* ctx, const std::function<bool()>& split = {})
{
    rec.start();
    bool stopped = false;
    for (int waited = 0;; waited += 20) {
        const int r = fmt_avchdmux.process(ctx, FMT_OP_FORWARD, 0, 0);
        rec.release_taken(mv);
        if (r == -3 && split && split())
            continue;
        if (r == -6 || r == -1 || r == -3)
            break;
        if (!stopped && waited >= 2000) {
            rec.stop();
            stopped = true;
        }
        ASSERT_LT(waited, 15000) << "no end";
        dly_tsk(20);
    }
}

// The clip's stream closed and waited for, as the recorder does after the muxer's close.
void close_clip_stream(fmt_movie_t& mv)
{
    mv.p_source.ops->close(mv.p_source.ctx);
    mv.p_source.ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv.fname));
}

// Everything the recording's movie record and context hold given back.
void release_recording(fmt_movie_t& mv, ctx_format_t* ctx)
{
    mw_stream_ctx_free(mv.p_source.ctx);
    if (mv.p_idx.ctx)
        mw_stream_ctx_free(mv.p_idx.ctx);
    mw_index_free_context(static_cast<ctx_index_t*>(mv.idx));
    fmt_ctx_release(ctx);
    mw_mpl_rel(1, reinterpret_cast<void*>(mv.idx_buf));
}

// A clip recorded by the AVCHD muxer from the DSP model's encoder with AC-3, and its clip
// information, read back from the card.
void record_clip(bytes& mts, bytes& cpi)
{
    fx::recording rec(avchd_test::clip_options());
    fmt_movie_t mv{};
    ctx_format_t* ctx = avchd_test::clip_context(rec, mv);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(fmt_avchdmux.open(ctx), 0);
    feed_recording(rec, mv, ctx);
    ASSERT_EQ(fmt_avchdmux.close(ctx), 0);
    close_clip_stream(mv);
    release_recording(mv, ctx);
    mts = read_card("C0.MTS");
    cpi = read_card("C0.CPI");
}

// The clip's I pictures as its packets show them: {picture number in coding order, packet, PTS}.
struct ipic_t {
    uint32_t number, pkt;
    uint64_t pts;
};
std::vector<ipic_t> i_pictures(const bytes& m)
{
    std::vector<ipic_t> out;
    uint32_t pics = 0;
    for (size_t k = 0; (k + 1) * 192 <= m.size(); ++k) {
        const uint8_t* p = m.data() + k * 192 + 4;
        if (p[0] != 0x47 || ((p[1] & 0x1f) << 8 | p[2]) != TS_PID_VIDEO || !(p[1] & 0x40))
            continue;
        const uint8_t* pes = p + 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        const uint8_t* aud = pes + 9 + pes[8];
        if (aud + 6 <= p + 188 && aud[4] == 0x09 && aud[5] == 0x10) {
            const uint64_t pts = uint64_t(pes[9] >> 1 & 7) << 30 | uint64_t(pes[10]) << 22 | uint64_t(pes[11] >> 1) << 15 |
                                 uint64_t(pes[12]) << 7 | pes[13] >> 1;
            out.push_back({pics, uint32_t(k), pts});
        }
        // The clip's last packet carries the end-of-stream unit on the video PID.
        if (aud + 6 <= p + 188 && aud[4] == 0x09)
            ++pics;
    }
    return out;
}

// A recorded clip and its I pictures: at least three, so a clip can be cut between two of them.
void record_clip_with_i_pictures(bytes& mts, bytes& cpi, std::vector<ipic_t>& ipics)
{
    record_clip(mts, cpi);
    ipics = i_pictures(mts);
    ASSERT_GE(ipics.size(), 3u);
}

} // namespace

// Normal play feeds every picture and every sound frame ffmpeg reads from the clip, each once,
// with one end-of-sequence unit and one audio end mark; seeks land at the entry point at or
// before the time (time 0, exactly at entry times, between them, after the last); I-picture scans
// feed exactly the I pictures ffprobe lists, forward and backward, each closed as a sequence.
TEST(avchd_demux, a_recorded_clip_plays_seeks_and_scans_as_ffmpeg_reads_it)
{
    bytes mts, cpi, all_video, video_by_7;
    std::vector<bytes> pictures, audio;
    std::vector<uint32_t> audio_types;
    std::vector<ipic_t> ipics;
    struct seek_got {
        uint64_t t;
        uint32_t want; // index into ipics
        uint32_t pkt;
        bytes first;
    };
    std::vector<seek_got> seeks;
    std::vector<bytes> scan_fwd, scan_bwd;
    bytes thumb;
    uint32_t thumb_pkt = 1;
    std::string date_text, time_text;
    uint64_t resume_t = 0;
    bytes resumed;
    double adur = 0;
    uint32_t fed_total = 0, err = 9, duration_ms = 0;
    bool scan_fwd_ended = false, scan_bwd_ended = false;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("avchd_demux_rec", [&] {
        ASSERT_TRUE(fx::start_camera());
        record_clip(mts, cpi);
        ASSERT_FALSE(mts.empty());
        ASSERT_FALSE(cpi.empty());
        ipics = i_pictures(mts);
        ASSERT_GE(ipics.size(), 3u);
        const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 1u << 20, 64);
        const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 256u << 10, 64);
        {
            avchd_rig p(mts, cpi, vobj, aobj);
            ASSERT_EQ(p.open_result, 0);
            for (int calls = 0; calls < 2000; ++calls) {
                const int n = p.process(FMT_OP_FORWARD, 1);
                all_video.insert(all_video.end(), p.video.begin(), p.video.end());
                if (n > 0) {
                    fed_total += uint32_t(n);
                    pictures.push_back(p.video);
                }
                if (p.mv.err || (p.mv.vdts == MAX_TIMESTAMP && n <= 0))
                    break;
            }
            // Feeding after the end adds nothing.
            p.process(FMT_OP_FORWARD, 4);
            all_video.insert(all_video.end(), p.video.begin(), p.video.end());
            err = p.mv.err;
            audio = p.audio;
            audio_types = p.audio_types;
        }
        {
            // Several pictures a call, as the player asks: the same stream.
            avchd_rig p(mts, cpi, vobj, aobj);
            ASSERT_EQ(p.open_result, 0);
            for (int calls = 0; calls < 2000; ++calls) {
                const int n = p.process(FMT_OP_FORWARD, 7);
                video_by_7.insert(video_by_7.end(), p.video.begin(), p.video.end());
                if (p.mv.err || (p.mv.vdts == MAX_TIMESTAMP && n <= 0))
                    break;
            }
        }
        avchd_rig p(mts, cpi, vobj, aobj);
        // The clip's name on the card: its time stamp gives the recording's start.
        const std::u16string card_name = fx::card_path("C0.MTS");
        std::fill(std::begin(p.mv.fname), std::end(p.mv.fname), u'\0');
        std::copy(card_name.begin(), card_name.end(), p.mv.fname);
        p.process(1);
        duration_ms = p.mv.limit;
        date_text = p.mv.date_text;
        time_text = p.mv.time_text;
        const double vdur = p.mv.vdelta;
        const uint64_t start = p.inst()->stc[0].start90;
        const auto t_of = [&](size_t i) { return uint64_t(double(ipics[i].pts - start) + vdur); };
        // An entry point's own time: its PTS to 512 ticks.
        const auto t_ep = [&](size_t i) { return uint64_t(double((ipics[i].pts & ~uint64_t(0x1ff)) - start) + vdur); };
        const size_t last = ipics.size() - 1;
        const std::pair<uint64_t, uint32_t> targets[] = {
            {0, 0}, {t_ep(1), 1}, {t_ep(last), uint32_t(last)}, {t_of(2) + 1500, 2}, {t_ep(last) - 1, uint32_t(last - 1)},
            {t_of(last) + 900000, uint32_t(last)},
        };
        for (const auto& [t, want] : targets) {
            p.process(FMT_OP_SEEK_FWD, t);
            const uint32_t pkt = p.mv.pktcnt;
            p.process(FMT_OP_FORWARD, 1);
            seeks.push_back({t, want, pkt, p.video});
        }
        p.process(FMT_OP_SEEK_FWD, 0);
        for (int i = 0; i < 100 && p.mv.vdts != MAX_TIMESTAMP; ++i) {
            if (p.process(AVCHDDEMUX_SCAN_FWD | p.mv.N, 1) <= 0)
                break;
            scan_fwd.push_back(p.video);
        }
        scan_fwd_ended = p.mv.vdts == MAX_TIMESTAMP;
        p.process(FMT_OP_SEEK_BWD, t_of(last));
        for (int i = 0; i < 100 && p.mv.vdts != MAX_TIMESTAMP; ++i) {
            if (p.process(AVCHDDEMUX_SCAN_BWD | p.mv.N, 1) <= 0)
                break;
            scan_bwd.push_back(p.video);
        }
        scan_bwd_ended = p.mv.vdts == MAX_TIMESTAMP;
        // The sound restarted at a time: normal play from there feeds the sound frames from it.
        p.process(FMT_OP_SEEK_FWD, t_ep(2));
        p.process(FMT_OP_FORWARD, 1);
        resume_t = t_ep(2) + uint64_t(10 * vdur);
        p.process(FMT_OP_AUDIO_FROM, resume_t);
        p.audio.clear();
        p.process(FMT_OP_FORWARD, 12);
        if (!p.audio.empty())
            resumed = p.audio.front();
        adur = p.mv.adelta;
        p.process(FMT_OP_THUMB, t_ep(1));
        thumb = p.video;
        thumb_pkt = p.mv.pktcnt;
    }, o);
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(err, 0u);
    const std::string f = fx::temp_path("avchd_demux_C0.MTS"), es = f + ".fed.264";
    write_host(f, mts);
    write_host(es, all_video);
    // Every picture, decoded, as ffmpeg decodes the clip.
    const auto want = lines_of(fx::sh("ffmpeg -v error -i " + f + " -map 0:v -f framemd5 -"), true);
    const auto got = lines_of(fx::sh("ffmpeg -v error -i " + es + " -map 0:v -f framemd5 -"), true);
    EXPECT_EQ(fed_total, want.size());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(video_by_7 == all_video);
    EXPECT_EQ(count_eos(all_video), 1u);
    EXPECT_EQ(all_video.size() >= 5 && all_video.back() == 0x0a, true);
    // Every sound frame, byte for byte, the last one marked.
    bytes fed_audio;
    for (const bytes& a : audio)
        fed_audio.insert(fed_audio.end(), a.begin(), a.end());
    write_host(f + ".fed.ac3", fed_audio);
    EXPECT_EQ(fx::sh("md5sum < " + f + ".fed.ac3"), fx::sh("ffmpeg -v error -i " + f + " -map 0:a -c copy -f ac3 - | md5sum"));
    ASSERT_FALSE(audio_types.empty());
    EXPECT_EQ(std::count(audio_types.begin(), audio_types.end(), 1u), 1);
    EXPECT_EQ(audio_types.back(), 1u);
    // The I pictures are where ffprobe sees them, and the clip information's entry points.
    const auto types = lines_of(fx::sh("ffprobe -v error -select_streams v -show_frames -show_entries frame=pict_type -of csv=p=0 " + f), false);
    std::vector<uint32_t> probe_i;
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i].rfind("I", 0) == 0)
            probe_i.push_back(uint32_t(i));
    std::vector<uint32_t> clip_i;
    for (const ipic_t& p : ipics)
        clip_i.push_back(p.number);
    EXPECT_EQ(clip_i, probe_i);
    write_host(f + ".cpi", cpi);
    CLPI_CL* cl = bd_read_clpi((f + ".cpi").c_str());
    ASSERT_NE(cl, nullptr);
    ASSERT_EQ(size_t(cl->cpi.entry[0].num_ep_fine), ipics.size());
    bd_free_clpi(cl);
    // Seeks.
    for (const seek_got& s : seeks) {
        SCOPED_TRACE(s.t);
        EXPECT_EQ(s.pkt, ipics[s.want].pkt);
        EXPECT_TRUE(starts_with_gop_header(s.first));
        ASSERT_LT(ipics[s.want].number, pictures.size());
        EXPECT_EQ(without_gop_header_and_eos(s.first), without_gop_header_and_eos(pictures[ipics[s.want].number]));
    }
    // Scans: each fed picture an I picture in turn, closed by an end-of-sequence unit.
    ASSERT_EQ(scan_fwd.size(), ipics.size());
    for (size_t i = 0; i < scan_fwd.size(); ++i) {
        EXPECT_TRUE(starts_with_gop_header(scan_fwd[i])) << i;
        EXPECT_EQ(count_eos(scan_fwd[i]), 1u) << i;
        EXPECT_EQ(without_gop_header_and_eos(scan_fwd[i]), without_gop_header_and_eos(pictures[ipics[i].number])) << i;
    }
    EXPECT_TRUE(scan_fwd_ended);
    ASSERT_EQ(scan_bwd.size(), ipics.size());
    for (size_t i = 0; i < scan_bwd.size(); ++i) {
        const size_t k = ipics.size() - 1 - i;
        EXPECT_EQ(count_eos(scan_bwd[i]), 1u) << i;
        EXPECT_EQ(without_gop_header_and_eos(scan_bwd[i]), without_gop_header_and_eos(pictures[ipics[k].number])) << i;
    }
    EXPECT_TRUE(scan_bwd_ended);
    // The sound after a restart: a frame of the clip within a picture's time of the restart.
    {
        const auto at = std::find(audio.begin(), audio.end(), resumed);
        ASSERT_NE(at, audio.end());
        const double t = double(at - audio.begin()) * adur;
        EXPECT_NEAR(t, double(resume_t), 2 * 3003.0 + adur) << (at - audio.begin());
    }
    // The clip's length the file information reports: its pictures' time as ffprobe reads it.
    const double probed = std::atof(
        fx::sh("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 " + f).c_str());
    EXPECT_NEAR(double(duration_ms), probed * 1000, 3003.0 / 90) << probed;
    // The recording's start as the player shows it.
    EXPECT_EQ(date_text.size(), 11u) << date_text;
    EXPECT_EQ(time_text.size(), 9u) << time_text;
    EXPECT_EQ(date_text.substr(4, 1) + date_text.substr(7, 1), "--") << date_text;
    EXPECT_EQ(time_text.substr(2, 1) + time_text.substr(5, 1), "::") << time_text;
    // The thumbnail: the IDR picture at the time behind its GOP header, the clip rewound.
    const bytes want_thumb = without_gop_header_and_eos(pictures[ipics[1].number]);
    const auto at = std::search(thumb.begin(), thumb.end(), want_thumb.begin(), want_thumb.end());
    ASSERT_NE(at, thumb.end());
    ASSERT_GE(at - thumb.begin(), long(FMT_GOP_HEADER_BYTES));
    EXPECT_TRUE(starts_with_gop_header(bytes(at - FMT_GOP_HEADER_BYTES, at)));
    EXPECT_EQ(thumb_pkt, 0u);
    if (!HasFailure())
        fx::sh("rm -f " + f + " " + es + " " + f + ".fed.ac3 " + f + ".cpi");
}

// The format's front as the registry wires it: the names it claims, its kind, one instance at a
// time, modes that do nothing, one end-of-sequence unit for two end requests; a field-coded clip
// counts two fields a picture.
TEST(avchd_demux, the_front_claims_clip_names_holds_one_clip_and_ends_the_stream_once)
{
    struct name_case {
        const char16_t* name;
        int want;
    };
    const name_case names[] = {{u"d:\\A.MTS", 0}, {u"d:\\a.mts", 0}, {u"d:\\A.M2TS", 0}, {u"d:\\A.M2T", 0},
                               {u"d:\\A.TS", -1}, {u"d:\\A.MP4", -1}, {u"d:\\MTS", -1}};
    std::vector<int> claimed;
    const mw_format_impl_t* impl = nullptr;
    int caps = 0, unknown = 0, second_open = 0, set = 0, get = 0, mode7 = -1;
    uint32_t vno_before = 0, vno_after = 1;
    size_t eos = 0;
    int field_fed = 0;
    fx::run("avchd_demux_front", [&] {
        ASSERT_TRUE(fx::start_camera());
        impl = fmt_impl_of("avchddemux");
        for (const name_case& n : names)
            claimed.push_back(fmt_avchddemux.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(n.name)));
        caps = fmt_avchddemux.func(FMT_FUNC_CAPS, 0);
        unknown = fmt_avchddemux.func(0xb3000199u, 0);
        const bytes mts = synth_mts(20);
        const bytes cpi = synth_cpi(20, "FRONT");
        const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 256u << 10, 64);
        const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 64u << 10, 64);
        avchd_rig p(mts, cpi, vobj, aobj);
        ASSERT_EQ(p.open_result, 0);
        {
            avchd_rig q(mts, cpi, vobj, aobj);
            second_open = q.open_result;
        }
        set = fmt_avchddemux.set(nullptr, 0, 0);
        get = fmt_avchddemux.get(nullptr, 0, 0);
        p.process(FMT_OP_FORWARD, 3);
        vno_before = p.mv.vno;
        mode7 = p.process(7, 5);
        vno_after = p.mv.vno;
        p.process(FMT_OP_FEED_EOS);
        bytes fed = p.video;
        p.process(FMT_OP_FEED_EOS);
        fed.insert(fed.end(), p.video.begin(), p.video.end());
        eos = count_eos(fed);
    });
    // A field-coded clip counts two fields a picture, in normal play and in scans.
    int field_scan = 0;
    fx::run("avchd_demux_fields", [&] {
        ASSERT_TRUE(fx::start_camera());
        const bytes mts = synth_mts(20);
        const bytes cpi = synth_cpi(20, "FIELDS", true);
        const int vobj = fx::decoder_object(IAVOBJ_VID_DEC, 256u << 10, 64);
        const int aobj = fx::decoder_object(IAVOBJ_AUD_DEC, 64u << 10, 64);
        avchd_rig f(mts, cpi, vobj, aobj);
        field_fed = f.process(FMT_OP_FORWARD, 3);
        f.process(FMT_OP_SEEK_FWD, 0);
        field_scan = f.process(AVCHDDEMUX_SCAN_FWD | SYN_N, 2);
    });
    EXPECT_EQ(field_fed, 6);
    EXPECT_EQ(field_scan, 4);
    EXPECT_EQ(impl, &fmt_avchddemux);
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(claimed[i], names[i].want) << i;
    EXPECT_EQ(caps, FMT_CAP_DEMUXER);
    EXPECT_EQ(unknown, -1);
    EXPECT_EQ(second_open, -1);
    EXPECT_EQ(set, -1);
    EXPECT_EQ(get, -1);
    EXPECT_EQ(mode7, 0);
    EXPECT_EQ(vno_after, vno_before);
    EXPECT_EQ(eos, 1u);
}

namespace {

// The clip's duration as ffprobe reads it, and whether ffmpeg decodes it without a word.
double probe_seconds(const std::string& f)
{
    return std::atof(fx::sh("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f).c_str());
}
bool decodes_cleanly(const std::string& f)
{
    return fx::sh("ffmpeg -nostdin -v error -i " + f + " -map 0 -f null - 2>&1").empty();
}
struct clpi_counts {
    bool parsed = false;
    uint32_t packets = 0, fine = 0, first_spn = 0;
};
clpi_counts clpi_of(const std::string& f)
{
    clpi_counts c;
    CLPI_CL* cl = bd_read_clpi(f.c_str());
    if (!cl)
        return c;
    c.parsed = cl->cpi.num_stream_pid == 1;
    c.packets = cl->clip.num_source_packets;
    if (c.parsed) {
        c.fine = cl->cpi.entry[0].num_ep_fine;
        c.first_spn = c.fine ? cl->cpi.entry[0].fine[0].spn_ep : 0;
    }
    bd_free_clpi(cl);
    return c;
}

edtmgr_ctx_t divide_list(const std::u16string& name, uint32_t mark, int32_t entries)
{
    edtmgr_ctx_t e{};
    e.n_entries = entries;
    std::copy(name.begin(), name.end(), e.names[0]);
    e.mark_a = mark;
    return e;
}

} // namespace

// A recording split by the muxer's frame limit: the clip ends at its limit with its clip
// information, and the next file opens on the same time line and ends whole too, as the mux
// task chains them.
TEST(avchd_split, the_file_after_a_split_opens_and_closes_whole)
{
    int splits = 0, reopened = 9, last_close = 9;
    std::vector<std::string> log;
    bytes c0, c1, i0, i1;
    const card_gone gone;
    fx::run("avchd_split", [&] {
        ASSERT_TRUE(fx::start_camera());
        fx::recording rec(avchd_test::clip_options());
        fmt_movie_t mv{};
        ctx_format_t* ctx = avchd_test::clip_context(rec, mv);
        ASSERT_NE(ctx, nullptr);
        mv.max_sec = 1;
        // As the camera records: the clip information goes through a stream of the clip's kind.
        mw_stream_ctx_free(mv.p_idx.ctx);
        mv.p_idx = {};
        ASSERT_EQ(fmt_avchdmux.open(ctx), 0);
        feed_recording(rec, mv, ctx, [&] {
            if (splits++ > 0)
                return false;
            const uint64_t old_vdts = mv.vdts;
            mv.vdts = mv.adts = MAX_TIMESTAMP;
            EXPECT_EQ(fmt_avchdmux.close(ctx), 0);
            close_clip_stream(mv);
            const std::u16string next = fx::card_path("C1.MTS"), tmp = fx::card_path("C1.TMP");
            std::fill(std::begin(mv.fname), std::end(mv.fname), u'\0');
            std::copy(next.begin(), next.end(), mv.fname);
            std::fill(std::begin(mv.idx_fname), std::end(mv.idx_fname), u'\0');
            std::copy(tmp.begin(), tmp.end(), mv.idx_fname);
            mv.vdts_off = old_vdts;
            mv.vdts = mv.adts = 0;
            mv.max_sec = 0;
            reopened = fmt_avchdmux.open(ctx);
            log = core_log_tail(40);
            return reopened == 0;
        });
        if (reopened == 0)
            last_close = fmt_avchdmux.close(ctx);
        close_clip_stream(mv);
        release_recording(mv, ctx);
        c0 = read_card("C0.MTS"), c1 = read_card("C1.MTS"), i0 = read_card("C0.CPI"), i1 = read_card("C1.CPI");
    });
    std::string tail;
    for (const std::string& l : log)
        tail += l + "\n";
    EXPECT_EQ(splits, 1);
    ASSERT_EQ(reopened, 0) << tail;
    EXPECT_EQ(last_close, 0);
    EXPECT_FALSE(c0.empty());
    EXPECT_FALSE(c1.empty());
    ASSERT_GE(i0.size(), 278u);
    ASSERT_GE(i1.size(), 278u);
    // The second clip goes on where the first ends: its presentation starts at the first's end.
    const auto at = [](const bytes& b, size_t k) { return uint32_t(b[k]) << 24 | uint32_t(b[k + 1]) << 16 | uint32_t(b[k + 2]) << 8 | b[k + 3]; };
    EXPECT_GT(at(i1, 270), at(i0, 270));
    EXPECT_NEAR(double(at(i1, 270)), double(at(i0, 274)), 45000.0 / 10);
}

// A recorded clip divided by the file editor at a mark: part A, under the clip's names, holds the
// source's packets up to the entry point at or before the mark, part B the rest behind a head of tables, both whole
// aligned units that ffmpeg decodes without a word, their durations adding up within a GOP, each
// with clip information libbluray reads whose entry points land on I pictures. A mark before the
// second I picture, an empty edit list and a part's name already taken change nothing.
TEST(avchd_divide, a_clip_becomes_two_playable_clips_at_the_i_picture_before_the_mark)
{
    bytes mts, cpi, a, b, a_cpi, b_cpi, after_refused;
    int early = 9, empty = 9, name_taken = 9, divided = 9;
    std::vector<ipic_t> ipics;
    uint32_t mark = 0;
    fx::options o;
    o.card_sectors = 128 * 1024;
    const card_gone gone;
    fx::run("avchd_divide", [&] {
        ASSERT_TRUE(fx::start_camera());
        ASSERT_NO_FATAL_FAILURE(record_clip_with_i_pictures(mts, cpi, ipics));
        const std::u16string name = fx::card_path("C0.MTS");
        // The play timeline starts at the clip's presentation start; entry points keep their
        // times to 512 ticks.
        ASSERT_GE(cpi.size(), 274u);
        const uint64_t start = 2 * (uint64_t(cpi[270]) << 24 | uint64_t(cpi[271]) << 16 | uint64_t(cpi[272]) << 8 | cpi[273]);
        // Just before the second I picture shows: nothing to put in part A.
        edtmgr_ctx_t e = divide_list(name, uint32_t(ipics[1].pts - start - 512), 1);
        early = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        e = divide_list(name, 0, 0);
        empty = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        // A part's name already taken on the card: refused before anything changes.
        ff_file_t* taken = ff_fopen(fx::card_path("CB.MTS").c_str(), u"w");
        ASSERT_NE(taken, nullptr);
        ff_fclose(taken);
        e = divide_list(name, uint32_t(ipics[2].pts - start), 1);
        name_taken = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        ff_remove(fx::card_path("CB.MTS").c_str());
        after_refused = read_card("C0.MTS");
        // Between the last two I pictures: the division falls on the second-to-last.
        const size_t k = ipics.size() - 2;
        mark = uint32_t((ipics[k].pts + ipics[k + 1].pts) / 2 - start);
        e = divide_list(name, mark, 2);
        divided = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        // Part A keeps the clip's names; no file of the division's own names stays.
        a = read_card("C0.MTS");
        b = read_card("CB.MTS");
        a_cpi = read_card("C0.CPI");
        b_cpi = read_card("CB.CPI");
        EXPECT_TRUE(read_card("CA.MTS").empty());
        EXPECT_TRUE(read_card("CA.CPI").empty());
    }, o);
    EXPECT_EQ(early, -3);
    EXPECT_EQ(empty, -1);
    EXPECT_EQ(name_taken, -1);
    EXPECT_EQ(after_refused, mts);
    ASSERT_EQ(divided, 0);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const uint32_t cut = ipics[ipics.size() - 2].pkt;
    // A: the source's packets before the cut, then null packets to the unit's end.
    EXPECT_EQ(a.size() % (32 * 192), 0u);
    ASSERT_GE(a.size(), size_t(cut) * 192);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + size_t(cut) * 192, mts.begin()));
    for (size_t p = size_t(cut) * 192; p < a.size(); p += 192)
        EXPECT_EQ((a[p + 5] & 0x1f) << 8 | a[p + 6], TS_PID_NULL);
    // B: the head, then the source's packets from the cut on.
    EXPECT_EQ(b.size() % (32 * 192), 0u);
    const size_t rest = mts.size() - size_t(cut) * 192;
    ASSERT_GE(b.size(), rest);
    const std::string f = fx::temp_path("avchd_divide_");
    write_host(f + "src.MTS", mts);
    write_host(f + "A.MTS", a);
    write_host(f + "B.MTS", b);
    write_host(f + "src.CPI", cpi);
    write_host(f + "A.CPI", a_cpi);
    write_host(f + "B.CPI", b_cpi);
    EXPECT_TRUE(decodes_cleanly(f + "A.MTS"));
    EXPECT_TRUE(decodes_cleanly(f + "B.MTS"));
    const double gop = double(ipics[1].pts - ipics[0].pts) / 90000;
    EXPECT_NEAR(probe_seconds(f + "A.MTS") + probe_seconds(f + "B.MTS"), probe_seconds(f + "src.MTS"), gop);
    const clpi_counts cs = clpi_of(f + "src.CPI"), ca = clpi_of(f + "A.CPI"), cb = clpi_of(f + "B.CPI");
    ASSERT_TRUE(cs.parsed && ca.parsed && cb.parsed);
    EXPECT_EQ(ca.packets, a.size() / 192);
    EXPECT_EQ(cb.packets, b.size() / 192);
    EXPECT_EQ(ca.fine, ipics.size() - 2);
    EXPECT_EQ(cb.fine, 2u);
    EXPECT_EQ(ca.fine + cb.fine, cs.fine);
    // B's first entry point is its first I picture, right behind the head.
    const size_t head = cb.first_spn;
    ASSERT_EQ(b.size() - head * 192 - rest < 32u * 192, true);
    EXPECT_TRUE(std::equal(mts.begin() + size_t(cut) * 192, mts.end(), b.begin() + head * 192));
    const auto pid = [&](size_t i) { return (b[i * 192 + 5] & 0x1f) << 8 | b[i * 192 + 6]; };
    EXPECT_EQ(pid(0), TS_PID_PAT);
    EXPECT_EQ(pid(1), TS_PID_PMT);
    EXPECT_EQ(pid(2), TS_PID_SIT);
    EXPECT_EQ(pid(3), TS_PID_PCR);
    // The head's clock runs with its arrival times up to the stream's next PCR.
    const auto pcr_of = [&](size_t i) {
        const uint8_t* p = b.data() + i * 192 + 10;
        return (uint64_t(p[0]) << 25 | uint64_t(p[1]) << 17 | uint64_t(p[2]) << 9 | uint64_t(p[3]) << 1 | p[4] >> 7) * 300 +
               ((uint32_t(p[4] & 1) << 8) | p[5]);
    };
    const auto atc_of = [&](size_t i) {
        const uint8_t* p = b.data() + i * 192;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    size_t next = head;
    while (next < b.size() / 192 && !(pid(next) == TS_PID_PCR && (b[next * 192 + 9] & 0x10)))
        ++next;
    ASSERT_LT(next, b.size() / 192);
    EXPECT_EQ(pcr_of(next) - pcr_of(3), uint64_t((atc_of(next) - atc_of(3)) & 0x3fffffffu));
    for (const char* s : {"src.MTS", "A.MTS", "B.MTS", "src.CPI", "A.CPI", "B.CPI"})
        std::remove((f + s).c_str());
}

namespace {

bytes read_path(const std::u16string& path)
{
    const size_t at = path.find(u'\\');
    std::string name;
    for (char16_t c : path.substr(at + 1))
        name += char(c);
    return read_card(name);
}

bool write_path(const std::u16string& path, const bytes& b)
{
    ff_file_t* f = ff_fopen(path.c_str(), u"w");
    if (!f)
        return false;
    const bool ok = ff_fwrite(b.data(), 1, uint32_t(b.size()), f) == int(b.size());
    return ff_fclose(f) == 0 && ok;
}

// The media-file manager and the play lists of an AVCHD camera, as its start-up binds them, on
// the fixture's card.
void bind_avchd_database()
{
    dmf_front_reset();
    avchd_db_reset();
    static mw_dmf_reg_t word{AVCHD_DMF_ID};
    ASSERT_GE(mw_dmf_cmd(MW_DMF_REGISTER, reinterpret_cast<mw_arg_t>(&avchd_dmf_ops), reinterpret_cast<mw_arg_t>(&word)), 0);
    aplist_reset();
    vmp_plist_set_impls({&tplist_ops.head, &aplist_ops.head});
    ASSERT_EQ(VMP_plist_init(1, nullptr, nullptr, nullptr, 4), 0);
    static dcf_root_cfg_t cfg{};
    std::copy_n(u"DCIM", 5, cfg.dcim);
    std::copy_n(u"BDMV", 5, cfg.dir_prefix);
    std::copy_n(u"TAVOA", 6, cfg.file_prefix);
    ASSERT_EQ(VMP_config_dmf(DMF_STYPE_AVCHD, VMP_KIND_MOVIE, &cfg), 0);
    ASSERT_EQ(dmf_vrtype_map[DMF_VR_MOVIE], DMF_BIND_AVCHD);
}

// A recorded clip with its I pictures and whole clip information, and the database bound to the
// card: the start of every division of the database's clips.
void record_clip_for_database(bytes& mts, bytes& cpi, std::vector<ipic_t>& ipics)
{
    ASSERT_NO_FATAL_FAILURE(record_clip_with_i_pictures(mts, cpi, ipics));
    ASSERT_GE(cpi.size(), 340u);
    bind_avchd_database();
}

} // namespace

// A clip of the AVCHD database divided by the file editor: the first part keeps the clip's
// number, the second becomes the database's next clip with its clip information and joins the
// play list as a scene of its own right behind the first, whose OUT time ends at the cut. The tree
// reads in libbluray with one clip more, both parts decode cleanly, their durations add up within
// a GOP, and the card checks clean.
TEST(avchd_divide, a_divided_clip_of_the_database_becomes_the_next_clip_of_its_play_list)
{
    bytes mts, cpi, mpl_before, mpl, a, b;
    std::u16string clip, clip_cpi, second, plist_path;
    int divided = 9;
    std::vector<ipic_t> ipics;
    fx::options o;
    o.card_sectors = 128 * 1024;
    const card_gone gone;
    fx::run("avchd_divide_db", [&] {
        ASSERT_TRUE(fx::start_camera());
        ASSERT_NO_FATAL_FAILURE(record_clip_for_database(mts, cpi, ipics));
        // The recording as the recorder makes it: a clip of the database, added to its play list.
        char16_t name[FMT_NAME_CHARS] = {}, cpi_name[FMT_NAME_CHARS] = {}, plist[64] = {};
        ASSERT_GE(dmf_create_file(DMF_VR_MOVIE, u"TS", name, FMT_NAME_CHARS, uint32_t(cpi[296] >> 4) << 16), 0);
        ASSERT_GE(VMP_dmf_get_cor_file(DMF_VR_MOVIE, 2, name, reinterpret_cast<mw_arg_t>(cpi_name), FMT_NAME_CHARS), 0);
        clip = name, clip_cpi = cpi_name;
        ASSERT_TRUE(write_path(clip, mts));
        ASSERT_TRUE(write_path(clip_cpi, cpi));
        ASSERT_EQ(mw_playlist_cmd(0xbd000037u, reinterpret_cast<mw_arg_t>(plist), 64), 0);
        plist_path = plist;
        ASSERT_EQ(VMP_plist_cmd_2f(reinterpret_cast<mw_arg_t>(plist), reinterpret_cast<mw_arg_t>(name), 1, 1, 0), 0);
        mpl_before = read_path(plist_path);
        const uint64_t start = 2 * (uint64_t(cpi[270]) << 24 | uint64_t(cpi[271]) << 16 | uint64_t(cpi[272]) << 8 | cpi[273]);
        const size_t k = ipics.size() - 2;
        edtmgr_ctx_t e = divide_list(clip, uint32_t((ipics[k].pts + ipics[k + 1].pts) / 2 - start), 1);
        divided = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        // The database's next clip holds the second part; no file of the division's names stays.
        ASSERT_GE(clip.size(), 9u);
        second = clip.substr(0, clip.size() - 9) + u"00001.MTS";
        a = read_path(clip);
        b = read_path(second);
        mpl = read_path(plist_path);
        char16_t part_b[FMT_NAME_CHARS];
        ASSERT_TRUE(avchd_part_name(clip.c_str(), u'B', part_b, FMT_NAME_CHARS));
        EXPECT_TRUE(read_path(part_b).empty());
        avchd_db_reset();
        aplist_reset();
    }, o);
    ASSERT_EQ(divided, 0);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // libbluray reads the tree off the card: the play list has one clip more.
    const std::string dir = fx::temp_path("avchd_divide_db_tree");
    fx::sh("rm -rf " + dir + " && mkdir -p " + dir);
    fx::sh("mcopy -s -i " + fx::card_image() + " ::PRIVATE " + dir + " 2>&1");
    const std::string titles = fx::sh("bd_list_titles -a " + dir + "/PRIVATE/AVCHD 2>&1");
    EXPECT_NE(titles.find("clips:   2"), std::string::npos) << titles;
    const std::string stream = dir + "/PRIVATE/AVCHD/BDMV/STREAM/";
    EXPECT_TRUE(decodes_cleanly(stream + "00000.MTS"));
    EXPECT_TRUE(decodes_cleanly(stream + "00001.MTS"));
    const std::string f = fx::temp_path("avchd_divide_db_");
    write_host(f + "src.MTS", mts);
    const double gop = double(ipics[1].pts - ipics[0].pts) / 90000;
    EXPECT_NEAR(probe_seconds(stream + "00000.MTS") + probe_seconds(stream + "00001.MTS"), probe_seconds(f + "src.MTS"), gop);
    const clpi_counts ca = clpi_of(dir + "/PRIVATE/AVCHD/BDMV/CLIPINF/00000.CPI"),
                      cb = clpi_of(dir + "/PRIVATE/AVCHD/BDMV/CLIPINF/00001.CPI");
    EXPECT_TRUE(ca.parsed && cb.parsed);
    EXPECT_EQ(cb.packets, b.size() / 192);
    // The play items: the first part's OUT is the second's IN, a new scene (connection 1).
    const auto items = [](const bytes& m) { return aplist_helpers::items_of(std::string(m.begin(), m.end())); };
    const std::vector<aplist_helpers::file_item> was = items(mpl_before), now = items(mpl);
    ASSERT_EQ(was.size(), 1u);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].clip, 0);
    EXPECT_EQ(now[1].clip, 1);
    EXPECT_EQ(now[0].in, was[0].in);
    EXPECT_EQ(now[0].out, now[1].in);
    EXPECT_LT(now[0].out, was[0].out);
    EXPECT_EQ(now[1].out, was[0].out);
    EXPECT_EQ(now[1].cc, 1);
    EXPECT_TRUE(dmfcard::fsck_clean(fx::card_image()));
    fx::sh("rm -rf " + dir);
    std::remove((f + "src.MTS").c_str());
}

// A scene the recorder wrote as three clips, divided at a mark in its second: the mark is found
// on the scene's time line, the second clip is divided, and its second part heads a new scene
// with the third clip behind it, renumbered on from the new part so that the database finds the
// new scene's segments in order. The tree still reads in libbluray, every clip decodes cleanly,
// and the card checks clean.
TEST(avchd_divide, a_mark_in_a_later_segment_divides_it_and_the_segments_after_it_follow)
{
    bytes mts, cpi, mpl;
    std::u16string clip, plist_path, seg_of_b;
    int divided = 9, b_segments = 9, beyond = 9;
    std::vector<ipic_t> ipics;
    std::vector<std::u16string> gone_names;
    fx::options o;
    o.card_sectors = 128 * 1024;
    const card_gone gone;
    fx::run("avchd_divide_segments", [&] {
        ASSERT_TRUE(fx::start_camera());
        ASSERT_NO_FATAL_FAILURE(record_clip_for_database(mts, cpi, ipics));
        // Three clips of one scene, as a recording split twice leaves them.
        char16_t plist[64] = {};
        for (int k = 0; k < 3; ++k) {
            char16_t name[FMT_NAME_CHARS] = {}, cpi_name[FMT_NAME_CHARS] = {};
            ASSERT_GE(dmf_create_file(DMF_VR_MOVIE, u"TS", name, FMT_NAME_CHARS, (uint32_t(cpi[296] >> 4) << 16) + (k ? 1 : 0)), 0);
            if (k == 0) {
                ASSERT_EQ(mw_playlist_cmd(0xbd000037u, reinterpret_cast<mw_arg_t>(plist), 64), 0);
                plist_path = plist;
            }
            ASSERT_GE(VMP_dmf_get_cor_file(DMF_VR_MOVIE, 2, name, reinterpret_cast<mw_arg_t>(cpi_name), FMT_NAME_CHARS), 0);
            ASSERT_TRUE(write_path(name, mts));
            ASSERT_TRUE(write_path(cpi_name, cpi));
            ASSERT_EQ(VMP_plist_cmd_2f(reinterpret_cast<mw_arg_t>(plist), reinterpret_cast<mw_arg_t>(name), k ? 0 : 1, k ? 6 : 1, 0), 0);
            if (k == 0)
                clip = name;
        }
        ASSERT_EQ(dmf_get_segment_num(DMF_VR_MOVIE, clip.c_str()), 3);
        const uint64_t start = 2 * (uint64_t(cpi[270]) << 24 | uint64_t(cpi[271]) << 16 | uint64_t(cpi[272]) << 8 | cpi[273]);
        const uint64_t end = 2 * (uint64_t(cpi[274]) << 24 | uint64_t(cpi[275]) << 16 | uint64_t(cpi[276]) << 8 | cpi[277]);
        // Past the scene's end: refused before anything changes.
        edtmgr_ctx_t e = divide_list(clip, uint32_t(3 * (end - start)), 1);
        beyond = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        const size_t k = ipics.size() - 2;
        e = divide_list(clip, uint32_t((end - start) + (ipics[k].pts + ipics[k + 1].pts) / 2 - start), 1);
        divided = fmt_avchd_file_edit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        mpl = read_path(plist_path);
        const std::u16string base = clip.substr(0, clip.size() - 9);
        char16_t seg[FMT_NAME_CHARS] = {};
        b_segments = dmf_get_segment_num(DMF_VR_MOVIE, (base + u"00003.MTS").c_str());
        if (dmf_get_split_file(DMF_VR_MOVIE, (base + u"00003.MTS").c_str(), seg, FMT_NAME_CHARS, 1) >= 0)
            seg_of_b = seg;
        avchd_db_reset();
        aplist_reset();
    }, o);
    EXPECT_EQ(beyond, -3);
    ASSERT_EQ(divided, 0);
    EXPECT_EQ(b_segments, 2);
    ASSERT_GE(seg_of_b.size(), 9u);
    EXPECT_EQ(seg_of_b.substr(seg_of_b.size() - 9), u"00004.MTS");
    // Clips 0 and 1 (part A) stay a scene; part B (3) heads the new one with the third clip (4).
    const std::vector<aplist_helpers::file_item> now = aplist_helpers::items_of(std::string(mpl.begin(), mpl.end()));
    ASSERT_EQ(now.size(), 4u);
    const int want[4][2] = {{0, 1}, {1, 6}, {3, 1}, {4, 6}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(now[i].clip, want[i][0]) << i;
        EXPECT_EQ(now[i].cc, want[i][1]) << i;
    }
    EXPECT_EQ(now[1].out, now[2].in);
    const std::string dir = fx::temp_path("avchd_divide_seg_tree");
    fx::sh("rm -rf " + dir + " && mkdir -p " + dir);
    fx::sh("mcopy -s -i " + fx::card_image() + " ::PRIVATE " + dir + " 2>&1");
    const std::string titles = fx::sh("bd_list_titles -a " + dir + "/PRIVATE/AVCHD 2>&1");
    EXPECT_NE(titles.find("clips:   4"), std::string::npos) << titles;
    const std::string stream = dir + "/PRIVATE/AVCHD/BDMV/STREAM/";
    for (const char* c : {"00000", "00001", "00003", "00004"})
        EXPECT_TRUE(decodes_cleanly(stream + c + ".MTS")) << c;
    // The third clip moved whole; the old number holds nothing.
    EXPECT_EQ(fx::sh("cmp " + stream + "00000.MTS " + stream + "00004.MTS && echo same"), "same\n");
    EXPECT_EQ(fx::sh("stat -c %s " + stream + "00002.MTS 2>/dev/null || echo 0"), "0\n");
    EXPECT_TRUE(dmfcard::fsck_clean(fx::card_image()));
    fx::sh("rm -rf " + dir);
}

// The division's plan: the head in front of part B for the cluster sizes a card may have, the
// parts' names, the video format codes, and clip information too damaged to divide.
TEST(avchd_divide, the_head_the_names_and_the_codes_of_the_parts)
{
    struct head_case {
        uint32_t cut, cluster, r, k, packets;
    };
    // clang-format off
    const head_case heads[] = {
        {1000, 32768, 28160, 2, 488},  // r large enough, two clusters for whole packets
        {512,  32768, 0,     3, 512},  // the cut at a cluster's start
        {3,    32768, 576,   3, 515},  // r too small for the four tables
        {100,  4096,  2816,  1, 36},
        {64,   512,   0,     3, 8},
    };
    // clang-format on
    for (const head_case& h : heads) {
        avchd_head_plan_t p;
        ASSERT_TRUE(avchd_divide_head_plan(h.cut, h.cluster, p)) << h.cut;
        EXPECT_EQ(p.r, h.r) << h.cut;
        EXPECT_EQ(p.k, h.k) << h.cut;
        EXPECT_EQ(p.packets, h.packets) << h.cut;
        EXPECT_EQ(p.t, p.k * h.cluster + p.r) << h.cut;
        EXPECT_GE(p.packets, 4u) << h.cut;
    }
    avchd_head_plan_t p;
    EXPECT_FALSE(avchd_divide_head_plan(10, 0, p));
    EXPECT_FALSE(avchd_divide_head_plan(10, 100, p));
    char16_t out[16];
    EXPECT_TRUE(avchd_part_name(u"D:\\00001.MTS", u'A', out, 16));
    EXPECT_EQ(std::u16string(out), u"D:\\0000A.MTS");
    EXPECT_TRUE(avchd_part_name(u"a.b\\C0.CPI", u'B', out, 16));
    EXPECT_EQ(std::u16string(out), u"a.b\\CB.CPI");
    EXPECT_FALSE(avchd_part_name(u"D:\\NODOT", u'A', out, 16));
    EXPECT_FALSE(avchd_part_name(u"D:\\.MTS", u'A', out, 16));
    EXPECT_FALSE(avchd_part_name(u"D:\\a.b\\NODOT", u'A', out, 16));
    EXPECT_FALSE(avchd_part_name(u"D:\\LONGNAME00.MTS", u'A', out, 16));
    struct code_case {
        uint32_t height, scan, code;
    };
    const code_case codes[] = {{480, 2, 1}, {480, 1, 3}, {480, 0, 0xffff}, {576, 0, 2}, {720, 1, 5},
                               {1080, 2, 4}, {1088, 1, 6}, {1080, 0, 0xffff}, {240, 1, 0xffff}};
    for (const code_case& c : codes)
        EXPECT_EQ(avchd_video_format_code(c.height, c.scan), c.code) << c.height << " " << c.scan;
    // Clip information that is not one, or whose counts run past the file.
    avchd_cpi_view_t v;
    EXPECT_EQ(avchd_cpi_read({}, v), -1);
    std::vector<uint8_t> junk(400, 0xff);
    EXPECT_EQ(avchd_cpi_read(junk, v), -1);
    std::memcpy(junk.data(), "HDMV0100", 8);
    EXPECT_EQ(avchd_cpi_read(junk, v), -1);
    avchd_cut_t cut;
    EXPECT_EQ(avchd_divide_find_cut(avchd_cpi_view_t{}, 0, 100, cut), -1);
}

// The mark division's point: the I picture at or before the time (its exact PTS, though entry
// points keep times to 512 ticks), the first one for a time inside the first GOP; the operation
// passes the play list's answers back and never changes the clip; the editor claims AVCHD and TS
// clips by name.
TEST(avchd_mark_divide, the_mark_goes_on_the_i_picture_at_or_before_the_time)
{
    bytes mts, after;
    std::vector<ipic_t> ipics;
    std::vector<std::pair<uint64_t, int>> points; // {PTS found, answer}
    std::vector<uint64_t> times;
    int divided = 9, empty = 9, other = 9, missing = 9;
    std::vector<int> claims;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("avchd_mark_divide", [&] {
        ASSERT_TRUE(fx::start_camera());
        bytes cpi;
        ASSERT_NO_FATAL_FAILURE(record_clip_with_i_pictures(mts, cpi, ipics));
        const std::u16string name = fx::card_path("C0.MTS");
        times = {ipics[0].pts - 3000, ipics[0].pts + 10, ipics[1].pts - 1, ipics[1].pts, ipics[1].pts + 1,
                 ipics.back().pts + 90000};
        for (uint64_t t : times) {
            uint64_t pts = 0;
            const int r = ts_mark_point(name.c_str(), t, pts);
            points.push_back({pts, r});
        }
        uint64_t pts = 0;
        missing = ts_mark_point(fx::card_path("NONE.MTS").c_str(), 0, pts);
        edtmgr_ctx_t e = divide_list(name, uint32_t(ipics[1].pts - ipics[0].pts), 2);
        divided = fmt_tsmarkedit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        other = fmt_tsmarkedit.process(nullptr, FMT_EDIT_RECOVER, reinterpret_cast<mw_arg_t>(&e), 0);
        e = divide_list(name, 0, 0);
        empty = fmt_tsmarkedit.process(nullptr, FMT_EDIT_DIVIDE, reinterpret_cast<mw_arg_t>(&e), 0);
        after = read_card("C0.MTS");
        for (const char16_t* n : {u"d:\\A.MTS", u"d:\\A.M2TS", u"d:\\a.ts", u"d:\\A.MP4", u"d:\\A"})
            claims.push_back(fmt_tsmarkedit.func(FMT_FUNC_ACCEPTS, reinterpret_cast<mw_arg_t>(n)));
        claims.push_back(fmt_tsmarkedit.func(FMT_FUNC_CAPS, 0));
        claims.push_back(fmt_tsmarkedit.func(0xb3000199u, 0));
    }, o);
    const std::vector<size_t> want = {0, 0, 0, 1, 1, ipics.size() - 1};
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(points[i].second, 0) << i;
        EXPECT_EQ(points[i].first, ipics[want[i]].pts) << i;
    }
    EXPECT_EQ(missing, -1);
    // The clip is in no AVCHD play list: the play list's refusal reaches the editor, the clip
    // unchanged.
    EXPECT_LT(divided, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(empty, -1);
    EXPECT_EQ(after, mts);
    EXPECT_EQ(claims, (std::vector<int>{0, 0, 0, -1, -1, 4, -1}));
}
