// The AVCHD clip's EP map and its clip information file. The sections are built in the shared
// assembly buffer with the big-endian byte writers and go to the clip-information stream; the EP
// entries come from memory or, for a map that spilled, back from the temporary index file.
#include "src/mw/fmt/ts/avchd_clpi.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_api_file.h"

namespace {

const mw_index_ops_t* idx_ops(const fmt_movie_t* mv) { return static_cast<const mw_index_ops_t*>(mv->idx_ops); }
ctx_index_t* idx_ctx(const fmt_movie_t* mv) { return static_cast<ctx_index_t*>(mv->idx); }
bool has_index(const fmt_movie_t* mv) { return mv->idx_ops && mv->idx && idx_ops(mv)->write && idx_ops(mv)->read; }

int idx_write(fmt_movie_t* mv, uint32_t pos, uint32_t n, const void* src)
{
    if (n == 0)
        return 0;
    if (!has_index(mv) || idx_ops(mv)->write(idx_ctx(mv), pos, n, src) < 0)
        return -1;
    if (idx_ops(mv)->sync)
        idx_ops(mv)->sync(idx_ctx(mv));
    return 0;
}

// The bytes of the sections, appended to the assembly buffer.
struct out_t {
    uint32_t start = G_tavo_fmt_ts.temp_buf_pos;
    uint8_t* at() const { return G_tavo_fmt_ts.temp_buf + G_tavo_fmt_ts.temp_buf_pos; }
    void be32(uint32_t v) { fmt_ts_put_be32(at(), v), G_tavo_fmt_ts.temp_buf_pos += 4; }
    void be16(uint32_t v) { fmt_ts_put_be16(at(), v), G_tavo_fmt_ts.temp_buf_pos += 2; }
    void byte(uint32_t v) { fmt_ts_put_byte(at(), v), G_tavo_fmt_ts.temp_buf_pos += 1; }
    void text(const char* s, uint32_t n) { fmt_ts_put_bytes(s, at(), n), G_tavo_fmt_ts.temp_buf_pos += n; }
    void zeros(uint32_t n) { std::memset(at(), 0, n), G_tavo_fmt_ts.temp_buf_pos += n; }
    uint32_t length() const { return G_tavo_fmt_ts.temp_buf_pos - start; }
};

uint32_t coarse_n(const avchd_clip_t* c) { return c->ep.c_total; }
uint32_t fine_n(const avchd_clip_t* c) { return c->ep.f_total; }

uint8_t width_code(uint32_t w)
{
    switch (w) {
    case 1920: return 1;
    case 1440: return 2;
    case 1280: return 3;
    case 720: return 4;
    default: printk("out of define width. Pls tell me"); return 0;
    }
}

// n bytes of EP entries: from memory, or in pieces read back from the temporary index file.
int write_entries(avchd_clip_t* c, fmt_movie_t* mv, const uint8_t* mem, uint32_t file_at, uint32_t n)
{
    const fmt_stream_ref_t& s = c->clpi;
    if (!c->ep.spilled)
        return n == 0 || s.ops->write(s.ctx, int32_t(n), mem) == int32_t(n) ? 0 : -1;
    uint8_t* piece = G_tavo_fmt_ts.temp_buf;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min<uint32_t>(n - done, AVCHD_EP_BUF_BYTES);
        if (idx_ops(mv)->read(idx_ctx(mv), file_at + done, k, piece) < 0 ||
            s.ops->write(s.ctx, int32_t(k), piece) != int32_t(k))
            return -1;
        done += k;
    }
    return 0;
}

} // namespace

// The clip information file: the clip's name with the extension CPI, in the AVCHD tree's
// CLIPINF folder when the clip is in its STREAM folder (players look for it there), beside the
// clip otherwise.
void avchd_clpi_name_of(const char16_t (&fname)[FMT_NAME_CHARS], char16_t (&out)[FMT_NAME_CHARS])
{
    std::copy(std::begin(fname), std::end(fname), out);
    out[FMT_NAME_CHARS - 1] = 0;
    int dot = -1;
    for (int i = 0; i < FMT_NAME_CHARS && out[i]; ++i)
        if (out[i] == u'.')
            dot = i;
    if (dot < 0 || dot + 4 >= FMT_NAME_CHARS)
        return;
    out[dot + 1] = u'C', out[dot + 2] = u'P', out[dot + 3] = u'I', out[dot + 4] = 0;
    const std::u16string_view name(out);
    constexpr std::u16string_view stream = u"\\BDMV\\STREAM\\", clipinf = u"\\BDMV\\CLIPINF\\";
    const size_t at = name.rfind(stream);
    if (at == std::u16string_view::npos || name.size() + 1 + 1 > FMT_NAME_CHARS)
        return;
    std::u16string moved(name.substr(0, at));
    moved.append(clipinf).append(name.substr(at + stream.size()));
    std::copy(moved.begin(), moved.end(), out);
    out[moved.size()] = 0;
}

int avchd_ep_add(avchd_clip_t* c, fmt_movie_t* mv, uint64_t pts, uint32_t spn, uint32_t pktcnt)
{
    avchd_ep_t& e = c->ep;
    const auto p = uint32_t(pts >> 19) & 0x3fff;
    const uint32_t s = spn & ~0x1ffffu;
    // Full blocks go to the temporary index file before the next entry; a block that cannot go
    // keeps the buffer full and the entry is refused.
    if (e.c_buffered == AVCHD_EP_ENTRIES) {
        if (idx_write(mv, e.coarse_wr, AVCHD_EP_COARSE_BYTES, e.buf) < 0)
            return -1;
        e.coarse_wr += AVCHD_EP_COARSE_BYTES;
        e.c_buffered = 0;
        e.spilled = 1;
    }
    if (e.f_buffered == AVCHD_EP_ENTRIES) {
        if (idx_write(mv, e.fine_wr, AVCHD_EP_FINE_BYTES, e.buf + AVCHD_EP_COARSE_BYTES) < 0)
            return -1;
        e.fine_wr += AVCHD_EP_FINE_BYTES;
        e.f_buffered = 0;
        e.spilled = 1;
    }
    if (p != e.last_pts || s != e.last_spn) {
        uint8_t* w = e.buf + e.c_buffered * 8;
        fmt_ts_put_be32(w, (e.f_total << 14) | p);
        fmt_ts_put_be32(w + 4, spn);
        ++e.c_buffered;
        ++e.c_total;
        e.last_pts = p;
        e.last_spn = s;
    }
    // The I picture's size tells its end code.
    const uint64_t size = (uint64_t(pktcnt) - spn + 1) * 192;
    static constexpr uint32_t ENDS[] = {0x20000, 0x40000, 0x60000, 0x90000, 0xe0000, 0x140000};
    uint32_t code = 7;
    for (uint32_t i = 0; i < std::size(ENDS); ++i) {
        if (size < ENDS[i]) {
            code = i + 1;
            break;
        }
    }
    fmt_ts_put_be32(e.buf + AVCHD_EP_COARSE_BYTES + e.f_buffered * 4,
                    code << 28 | (uint32_t(pts >> 9) & 0x7ff) << 17 | (spn & 0x1ffff));
    ++e.f_buffered;
    ++e.f_total;
    e.last_i_spn[1] = e.last_i_spn[0];
    e.last_i_spn[0] = spn;
    return 0;
}

void avchd_ep_layout(avchd_clip_t* c, uint32_t entries)
{
    c->ep.coarse_wr = AVCHD_IDX_COARSE_AT;
    c->ep.fine_at = c->ep.fine_wr = (2 * 2048 + entries * 8) & ~2047u;
}

int avchd_ep_flush(avchd_clip_t* c, fmt_movie_t* mv)
{
    avchd_ep_t& e = c->ep;
    if (idx_write(mv, e.coarse_wr, e.c_buffered * 8, e.buf) < 0 ||
        idx_write(mv, e.fine_wr, e.f_buffered * 4, e.buf + AVCHD_EP_COARSE_BYTES) < 0)
        return -1;
    return 0;
}

int fmt_ts_flush_clpi(avchd_clip_t* c)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    const uint32_t n = g.temp_buf_pos;
    g.temp_buf_pos = 0;
    if (n == 0)
        return 0;
    const int32_t w = c->clpi.ops->write(c->clpi.ctx, int32_t(n), g.temp_buf);
    return w == int32_t(n) ? 0 : (w < 0 ? w : -1);
}

uint32_t avchd_put_clipinfo(const avchd_clip_t* c, const fmt_movie_t*)
{
    out_t o;
    o.be32(176);
    o.be16(0);
    o.byte(1); // Clip_stream_type
    o.byte(1); // application_type: a movie
    o.be32(0);
    o.be32(c->ts_rec_rate / 8);
    o.be32(c->pktcnt_amount);
    o.zeros(128);
    o.be16(30);
    o.byte(0x80);
    o.text("HDMV", 4);
    o.zeros(25);
    return o.length();
}

uint32_t avchd_put_seqinfo(const fmt_movie_t*, uint32_t start, uint32_t end, uint32_t S, uint32_t first_spn)
{
    out_t o;
    o.be32(14 * S + 8);
    o.be16(1);      // one ATC sequence
    o.be32(0);      // SPN_ATC_start
    o.byte(S);
    o.byte(0);      // offset_STC_id
    for (uint32_t i = 0; i < S; ++i) {
        o.be16(TS_PID_PCR);
        o.be32(i == 0 ? 0 : first_spn);
        o.be32(start);
        o.be32(end);
    }
    printk("startpts %d endpts  %d", int(start), int(end));
    return o.length();
}

uint32_t avchd_put_proginfo(const avchd_clip_t* c, const fmt_movie_t* mv, uint32_t streams)
{
    out_t o;
    o.be32(58);
    o.be16(1);           // one program sequence
    o.be32(0);           // SPN_program_sequence_start
    o.be16(TS_PID_PMT);
    o.byte(streams);
    o.byte(0);
    o.be16(TS_PID_VIDEO);
    o.byte(21);
    o.byte(0x1b);
    o.byte(fmt_ts_video_format_code(mv) << 4 | fmt_ts_frame_rate_code(mv->vrate, mv->vscale));
    o.byte(uint32_t(mv->ar_x == 16 ? 3 : 2) << 4 | uint32_t(c->caption & 0x7f) << 1);
    o.zeros(18);
    o.be16(TS_PID_AUDIO);
    o.byte(21);
    o.byte(mv->atype == FMT_ATYPE_PCM ? 0x80 : 0x81);
    const uint32_t pt = mv->channels == 1 ? 1 : mv->channels == 2 ? 3 : 6;
    const uint32_t sc = mv->srate == 48000 ? 1 : mv->srate == 96000 ? 4 : 5;
    o.byte(pt << 4 | sc);
    o.text("eng", 3);
    o.zeros(16);
    return o.length();
}

uint32_t avchd_put_cpi(const avchd_clip_t* c)
{
    out_t o;
    const uint32_t C = coarse_n(c), F = fine_n(c);
    o.be32(8 * C + 4 * F + 20);
    o.be16(1); // CPI type 1: an EP map
    o.be16(1); // one stream PID entry
    o.be16(TS_PID_VIDEO);
    // 10 reserved bits, EP_stream_type (4), coarse entries (16), fine entries (18).
    const uint64_t w = uint64_t(1) << 34 | uint64_t(C & 0xffff) << 18 | (F & 0x3ffff);
    o.be16(uint32_t(w >> 32));
    o.be32(uint32_t(w));
    o.be32(14);        // the stream's EP map, from the EP map's start
    o.be32(8 * C + 4); // the fine table, from the stream's EP map
    return o.length();
}

uint32_t avchd_put_extdata(const fmt_movie_t* mv)
{
    out_t o;
    uint16_t maker_id = 0, maker_code = 0;
    VMP_dmf_get_maker_id(VMP_KIND_MOVIE, &maker_id);
    VMP_dmf_get_maker_code(VMP_KIND_MOVIE, &maker_code);
    o.be32(90);
    o.be32(24);
    o.be32(1);
    o.be16(0x1000);
    o.be16(0x0100);
    o.be32(24);
    o.be32(70);
    o.text("CLEX", 4);
    o.be32(0);
    o.be32(48);
    o.zeros(28);
    o.be32(4);
    o.be16(maker_id);
    o.be16(maker_code);
    o.be32(18);
    o.byte(0);
    o.byte(1);
    o.byte(1);
    o.byte(0);
    o.be16(TS_PID_VIDEO);
    o.byte(11);
    o.byte(0x1b);
    o.byte(width_code(mv->width));
    o.byte(77); // H.264 Main profile
    o.byte(0);
    o.byte(mv->height < 720 ? 30 : 40);
    o.be32(0);
    o.be16(0);
    return o.length();
}

int avchd_write_clpi(avchd_clip_t* c, fmt_movie_t* mv, uint32_t S)
{
    const fmt_stream_ref_t& s = c->clpi;
    const auto fail = [&] {
        c->err_state = 2;
        G_tavo_fmt_ts.temp_buf_pos = 0;
        return -1;
    };
    if (!s.ops || s.ops->open(s.ctx, c->clpi_name, u"w") < 0)
        return fail();
    mv->vdelta = mv->vrate ? mv->vscale * 90000.0 / mv->vrate : 0.0;
    const uint32_t C = coarse_n(c), F = fine_n(c);
    // A map that spilled must come back whole from the temporary index file.
    if (c->ep.spilled && (!has_index(mv) || avchd_ep_flush(c, mv) < 0)) {
        s.ops->close(s.ctx);
        return fail();
    }
    G_tavo_fmt_ts.temp_buf_pos = 0;
    out_t o;
    o.text("HDMV", 4);
    o.text("0100", 4);
    o.be32(CLPI_SEQINFO_AT);
    o.be32(CLPI_PROGINFO_AT);
    o.be32(CLPI_CPI_AT);
    o.be32(364 + 8 * C + 4 * F);
    o.be32(368 + 8 * C + 4 * F);
    o.zeros(12);
    avchd_put_clipinfo(c, mv);
    // The camera's recording parameters, which its demuxer reads back.
    o.byte(mv->M);
    o.byte(mv->N);
    o.byte(mv->gop_phase);
    o.be32(mv->idr_interval);
    o.be32(mv->brate);
    o.be32(c->rate2);
    o.be32(c->reserved1);
    o.be32(mv->vcfno);
    o.be32(mv->acfno);
    o.be32(c->reserved2);
    o.byte(c->config);
    avchd_put_seqinfo(mv, c->intime, c->outtime, S, 0);
    avchd_put_proginfo(c, mv, 2);
    avchd_put_cpi(c);
    printk(" coarse number pcfno= %d", int(C));
    printk(" fine number kcfno= %d", int(F));
    bool ok = fmt_ts_flush_clpi(c) == 0;
    ok = ok && write_entries(c, mv, c->ep.buf, AVCHD_IDX_COARSE_AT, C * 8) == 0;
    ok = ok && write_entries(c, mv, c->ep.buf + AVCHD_EP_COARSE_BYTES, c->ep.fine_at, F * 4) == 0;
    ok = ok && fmt_put_be32(s.ops, s.ctx, 0) == 4; // ClipMark
    if (ok) {
        avchd_put_extdata(mv);
        ok = fmt_ts_flush_clpi(c) == 0;
    }
    if (s.ops->close(s.ctx) < 0)
        ok = false;
    return ok ? 0 : fail();
}
