// The packet writers of every TS muxer: each call appends exactly one 188-byte MPEG-2 TS packet to
// the shared assembly buffer (PAT, PMT, SIT, PCR, null, or the next packet of a video, audio or GPS
// PES). When a packet is due is the scheduler's matter; the muxer flushes the buffer when full.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace {

constexpr uint32_t END_OF_STREAM = 0xffffff;
constexpr uint32_t FRAME_IDR = 1;

ctx_fmt_tsmux_t* inst_of(ctx_format_t* ctx) { return static_cast<ctx_fmt_tsmux_t*>(ctx->inst); }

// The next packet's place in temp_buf; the packet is counted in once written.
uint8_t* packet_at() { return G_tavo_fmt_ts.temp_buf + G_tavo_fmt_ts.temp_buf_pos; }
void packet_done(fmt_movie_t* mv)
{
    G_tavo_fmt_ts.temp_buf_pos += TS_PACKET;
    ++mv->pktcnt;
}

void put_ts_header(uint8_t* p, bool pusi, uint16_t pid, uint8_t afc_cc)
{
    p[0] = 0x47;
    p[1] = uint8_t((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = uint8_t(pid);
    p[3] = afc_cc;
}

// A section packet: header, pointer field, the section with its CRC, 0xFF to the end.
void put_section(uint16_t pid, uint8_t cc, const uint8_t* section, uint32_t n)
{
    uint8_t* p = packet_at();
    put_ts_header(p, true, pid, uint8_t(0x10 | (cc & 0x0f)));
    p[4] = 0;
    fmt_ts_put_bytes(section, p + 5, n);
    fmt_ts_put_be32(p + 5 + n, fmt_crc32_mpeg2(section, int32_t(n)));
    std::memset(p + 9 + n, 0xff, TS_PACKET - 9 - n);
}

// After a table packet: its counter, the movie's packet count, and the next due time.
int table_done(fmt_movie_t* mv, ctx_fmt_tsmux_t* c, tsmux_table_t* t)
{
    ++t->cc;
    ++t->pkts;
    packet_done(mv);
    t->next_pcr = c->pcr + t->interval;
    return 0;
}

void put_pts(uint8_t* p, uint8_t prefix, uint64_t v)
{
    v &= 0x1ffffffffull;
    p[0] = uint8_t(prefix << 4 | ((v >> 29) & 0x0e) | 1);
    p[1] = uint8_t(v >> 22);
    p[2] = uint8_t(((v >> 14) & 0xfe) | 1);
    p[3] = uint8_t(v >> 7);
    p[4] = uint8_t(((v << 1) & 0xfe) | 1);
}

uint8_t aspect_byte(const fmt_movie_t* mv) { return uint8_t((mv->ar_x == 16 ? 3 : 2) << 4 | 0x0f); }

// The LPCM descriptor's and clip information's presentation type and sampling code.
uint8_t lpcm_format(const fmt_movie_t* mv)
{
    const uint32_t pt = mv->channels == 1 ? 1 : mv->channels == 2 ? 3 : 6;
    const uint32_t sc = mv->srate == 48000 ? 1 : mv->srate == 96000 ? 4 : 5;
    return uint8_t(pt << 4 | sc);
}

uint8_t ac3_rate_code(uint32_t srate)
{
    switch (srate) {
    case 32000: return 0x44;
    case 44100: return 0x24;
    default: return 0x04;
    }
}

// One packet of a PES: the TS header, an adaptation field of stuffing when what is left is short,
// the PES header (first packet only), then frame bytes from the ring (across its end). Answers the
// frame bytes the packet carries.
uint32_t pes_packet(bool pusi, uint16_t pid, uint8_t b1_extra, uint8_t cc, const uint8_t* hdr, uint32_t hlen,
                    uint32_t pos, uint32_t left, uint32_t base, uint32_t limit)
{
    uint8_t* p = packet_at();
    const uint32_t room = TS_PAYLOAD - hlen;
    const uint32_t take = std::min(left, room);
    put_ts_header(p, pusi, pid, uint8_t(0x10 | (cc & 0x0f)));
    p[1] |= b1_extra;
    uint32_t at = 4;
    if (take < room) {
        const uint32_t af = 183 - hlen - take;
        p[3] |= 0x20;
        p[at++] = uint8_t(af);
        if (af >= 1) {
            p[at++] = 0x00;
            std::memset(p + at, 0xff, af - 1);
            at += af - 1;
        }
    }
    fmt_ts_put_bytes(hdr, p + at, hlen);
    at += hlen;
    if (take)
        fmt_ring_read(p + at, take, pos, base, limit);
    return take;
}

// The next packet of a stream's PES: the frame's bytes move on, the decoder's buffer fills by
// them, the counters count the packet.
void stream_packet(fmt_movie_t* mv, tsmux_stream_t* s, bool pusi, uint16_t pid, uint8_t b1_extra, const uint8_t* hdr,
                   uint32_t hlen, uint32_t base, uint32_t limit)
{
    const uint32_t took = pes_packet(pusi, pid, b1_extra, s->cc, hdr, hlen, s->data_pos, s->left, base, limit);
    s->data_pos = fmt_ring_ptr_advance(took, s->data_pos, base, limit);
    s->left -= took;
    s->eb_full += int32_t(took);
    ++s->cc;
    ++s->pkts;
    packet_done(mv);
}

// The frame's size in the decode-time ring, with its decode time (27 MHz).
void queue_frame(tsmux_stream_t* s, uint64_t dts90, uint32_t size)
{
    s->dts[s->wr % TS_RING] = dts90 * 300;
    s->fsize[s->wr % TS_RING] = size;
    s->wr = uint16_t((s->wr + 1) % TS_RING);
}

void stream_ended(tsmux_stream_t* s, uint64_t& ts)
{
    ts = MAX_TIMESTAMP;
    s->next_send = TS_NEVER;
}

// The next video descriptor of this recording's class that no earlier packet took, looked for from
// where the last one was found in this call (the ones before it stay in the object, taken, until
// the recorder removes them); n is its place.
// With data the frame found is made readable; the ones passed over never are.
bits_info_t* find_video(const fmt_movie_t* mv, const ctx_fmt_tsmux_t* c, uint32_t& at, bool data = true)
{
    const uint32_t last = c->look_ahead ? c->look_ahead : 0x7fffffffu;
    for (uint32_t n = std::max<uint32_t>(c->vscan, 1); n <= last; ++n) {
        bits_info_t* d = iavobj_peek_next_desc(int(mv->vbits), n);
        if (!d || (d->len_type >> 8) == 0)
            return nullptr;
        if (d->pts != IAVOBJ_TAKEN_PTS && fmt_check_frame_desc(d) == mv->vstream_id) {
            at = n;
            return data ? iavobj_peek_next_frame(int(mv->vbits), n) : d;
        }
    }
    return nullptr;
}

int64_t out_pos(const fmt_movie_t* mv)
{
    const int64_t p = mv->p_source.ops && mv->p_source.ops->get_pos ? mv->p_source.ops->get_pos(mv->p_source.ctx) : 0;
    return (p < 0 ? 0 : p) + G_tavo_fmt_ts.temp_buf_pos;
}

} // namespace

uint16_t tsmux_gps_pid(const ctx_fmt_tsmux_t* c, const tsmux_gps_t& t)
{
    // One PID a track: two tracks on one PID would break each other's continuity counters and
    // leave a reader unable to tell their samples apart.
    return uint16_t((G_tavo_fmt_ts.gps_pid + (&t - c->misc)) & 0x1fff);
}

void fmt_ts_put_bytes(const void* src, uint8_t* dst, uint32_t n)
{
    if (n)
        std::memcpy(dst, src, n);
}
void fmt_ts_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void fmt_ts_put_be16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void fmt_ts_put_byte(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); }

int fmt_ts_flush(fmt_movie_t* mv)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    const uint32_t n = g.temp_buf_pos;
    g.temp_buf_pos = 0;
    if (n == 0)
        return 0;
    const int32_t w = mv->p_source.ops->write(mv->p_source.ctx, int32_t(n), g.temp_buf);
    if (w == int32_t(n))
        return 0;
    return w < 0 ? w : -1;
}

uint32_t fmt_ts_frame_rate_code(uint32_t rate, uint32_t ticks)
{
    if (rate == 0 || ticks == 0)
        return 0;
    // The rate in thousandths of a frame a second, whatever the time base. A camera's 30 and 60
    // are coded as the broadcast 29.97 and 59.94, the only ones the format has at those speeds.
    const uint64_t mhz = (uint64_t(rate) * 1000 + ticks / 2) / ticks;
    struct band {
        uint64_t lo, hi;
        uint32_t code;
    };
    constexpr band BANDS[] = {{23970, 23980, 1}, {23990, 24010, 2}, {24990, 25010, 3}, {29960, 30010, 4},
                              {49990, 50010, 6}, {59930, 60010, 7}};
    for (const band& b : BANDS)
        if (mhz >= b.lo && mhz <= b.hi)
            return b.code;
    return 0;
}

uint32_t fmt_ts_video_format_code(const fmt_movie_t* mv)
{
    const uint32_t h = mv->height;
    if (mv->mode == 1)
        return h == 480 ? 3 : h == 720 ? 5 : h == 576 ? 7 : (h == 1080 || h == 1088) ? 6 : 0;
    return h == 480 ? 1 : h == 576 ? 2 : (h == 1080 || h == 1088) ? 4 : 0;
}

uint32_t tsmux_pes_header(const fmt_movie_t* mv, uint32_t stream_id, uint32_t payload, uint64_t pts, uint64_t dts,
                          uint8_t* o)
{
    o[0] = 0, o[1] = 0, o[2] = 1, o[3] = uint8_t(stream_id);
    o[6] = 0x85;
    const auto length = [&](uint32_t extra) { fmt_ts_put_be16(o + 4, std::min<uint32_t>(payload + extra, 0xffff)); };
    switch (stream_id) {
    case 0xe0: {
        o[4] = o[5] = 0;
        // A DTS within 499 ticks of the PTS is left out.
        if (uint32_t(dts - pts + 499) <= 998) {
            o[7] = 0x80, o[8] = 5;
            put_pts(o + 9, 2, pts);
            return 14;
        }
        o[7] = 0xc0, o[8] = 10;
        put_pts(o + 9, 3, pts);
        put_pts(o + 14, 1, dts);
        return 19;
    }
    case 0xfd:
        length(11);
        o[7] = 0x81, o[8] = 8;
        put_pts(o + 9, 2, pts);
        o[14] = 0x0f, o[15] = 0x81, o[16] = 0x71;
        return 17;
    case 0xc0: {
        length(18);
        o[7] = 0x81, o[8] = 8;
        put_pts(o + 9, 2, pts);
        o[14] = 0x0f, o[15] = 0x81, o[16] = 0x71;
        const uint32_t l = payload + 7;
        const int sfi = fmt_aac_rate_index(mv->srate);
        o[17] = 0xff;
        o[18] = 0xf9;
        o[19] = uint8_t(0x40 | (uint32_t(sfi < 0 ? 3 : sfi) << 2) | ((mv->channels >> 2) & 1));
        o[20] = uint8_t(((mv->channels & 3) << 6) | ((l >> 11) & 3));
        o[21] = uint8_t(l >> 3);
        o[22] = uint8_t(l << 5);
        o[23] = 0x00;
        return 24;
    }
    default: // 0xbd: a GPS sample, or LPCM (whose 4-byte frame header the payload counts)
        break;
    }
    o[7] = 0x80, o[8] = 5;
    put_pts(o + 9, 2, pts);
    length(8);
    return 14;
}

uint32_t tsmux_pmt_section(const fmt_movie_t* mv, const ctx_fmt_tsmux_t* c, uint8_t* o, uint32_t room)
{
    uint32_t n = 0;
    const auto put = [&](std::initializer_list<uint8_t> b) {
        for (uint8_t x : b)
            if (n < room)
                o[n++] = x;
    };
    put({0x02, 0xb0, 0x00, 0x00, 0x01, 0xc1, 0x00, 0x00, 0xf0, 0x01, 0xf0, 0x0c});
    put({0x05, 0x04, 'H', 'D', 'M', 'V', 0x88, 0x04, 0x0f, 0xff, 0xfc, 0xfc});
    const bool caption = false;
    if (mv->vtype) {
        // A field-coded stream is coded by its field rate.
        const uint32_t ticks = mv->mode == 2 ? mv->vscale / 2 : mv->vscale;
        const auto vf = uint8_t(fmt_ts_video_format_code(mv) << 4 | fmt_ts_frame_rate_code(mv->vrate, ticks));
        put({0x1b, 0xf0, 0x11, 0xf0, uint8_t(caption ? 26 : 18)});
        put({0x05, 0x10, 'H', 'D', 'M', 'V', 0xff, 0x1b, vf, aspect_byte(mv), uint8_t(mv->M), uint8_t(mv->N),
             uint8_t(mv->gop_phase), uint8_t(mv->idr_interval), 0, 0, 0, 0});
    }
    switch (mv->atype) {
    case FMT_ATYPE_AC3:
        put({0x81, 0xf1, 0x00, 0xf0, 0x0e, 0x05, 0x04, 'A', 'C', '-', '3'});
        put({0x81, 0x06, ac3_rate_code(mv->srate), 0x28, uint8_t(mv->channels << 1), 0x00, 0x0f, 0x00});
        break;
    case FMT_ATYPE_PCM:
        put({0x80, 0xf1, 0x00, 0xf0, 0x0a, 0x05, 0x08, 'H', 'D', 'M', 'V', 0xff, 0x80, lpcm_format(mv), 0x7f});
        break;
    case FMT_ATYPE_AAC: put({0x0f, 0xf1, 0x00, 0xf0, 0x00}); break;
    default: break;
    }
    const fmt_ts_state_t& g = G_tavo_fmt_ts;
    for (const tsmux_gps_t& t : c->misc) {
        if (!t.in_use)
            continue;
        if (mv->misc[t.track].fourcc != TS_FOURCC_GPS) {
            printk("nuknown misc format ID");
            continue;
        }
        const uint8_t tag = uint8_t(g.gps_stream_type);
        const uint16_t pid = tsmux_gps_pid(c, t);
        put({tag, uint8_t(0xe0 | (pid >> 8)), uint8_t(pid), 0xf0, 0x0a, tag, 0x08});
        put({uint8_t(t.period >> 24), uint8_t(t.period >> 16), uint8_t(t.period >> 8), uint8_t(t.period)});
        put({'g', 'p', 's', ' '});
    }
    // section_length counts from after itself to the CRC's end.
    const uint32_t len = n + 4 - 3;
    o[1] = uint8_t(0xb0 | (len >> 8));
    o[2] = uint8_t(len);
    return n;
}

uint32_t avchdmux_pmt_section(const fmt_movie_t* mv, uint8_t* o, uint32_t room)
{
    uint32_t n = 0;
    const auto put = [&](std::initializer_list<uint8_t> b) {
        for (uint8_t x : b)
            if (n < room)
                o[n++] = x;
    };
    put({0x02, 0xb0, 0x00, 0x00, 0x01, 0xc1, 0x00, 0x00, 0xf0, 0x01, 0xf0, 0x0c});
    put({0x05, 0x04, 'H', 'D', 'M', 'V', 0x88, 0x04, 0x0f, 0xff, 0xfc, 0xfc});
    const auto vf = uint8_t(fmt_ts_video_format_code(mv) << 4 | fmt_ts_frame_rate_code(mv->vrate, mv->vscale));
    put({0x1b, 0xf0, 0x11, 0xf0, 10, 0x05, 0x08, 'H', 'D', 'M', 'V', 0xff, 0x1b, vf, aspect_byte(mv)});
    if (mv->atype == FMT_ATYPE_AC3) {
        put({0x81, 0xf1, 0x00, 0xf0, 0x0e, 0x05, 0x04, 'A', 'C', '-', '3'});
        put({0x81, 0x06, ac3_rate_code(mv->srate), 0x28, uint8_t(mv->channels << 1), 0x00, 0x0f, 0x00});
    } else if (mv->atype == FMT_ATYPE_PCM) {
        put({0x80, 0xf1, 0x00, 0xf0, 0x0a, 0x05, 0x08, 'H', 'D', 'M', 'V', 0xff, 0x80, lpcm_format(mv), 0x7f});
    }
    const uint32_t len = n + 4 - 3;
    o[1] = uint8_t(0xb0 | (len >> 8));
    o[2] = uint8_t(len);
    return n;
}

int avchdmux_put_pmt(fmt_movie_t* mv, ctx_format_t* ctx)
{
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    uint8_t sec[TS_PAYLOAD - 5];
    const uint32_t n = avchdmux_pmt_section(mv, sec, sizeof sec);
    put_section(TS_PID_PMT, c->pmt_pes->cc, sec, n);
    return table_done(mv, c, c->pmt_pes);
}

int tsmux_put_pat(fmt_movie_t* mv, ctx_format_t* ctx)
{
    static constexpr uint8_t PAT[] = {0x00, 0xb0, 0x11, 0x00, 0x00, 0xc1, 0x00, 0x00,
                                      0x00, 0x00, 0xe0, 0x1f, 0x00, 0x01, 0xe1, 0x00};
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    put_section(TS_PID_PAT, c->pat_pes->cc, PAT, sizeof PAT);
    return table_done(mv, c, c->pat_pes);
}

int tsmux_put_sit(fmt_movie_t* mv, ctx_format_t* ctx)
{
    static constexpr uint8_t SIT[] = {0x7f, 0xf0, 0x19, 0xff, 0xff, 0xc1, 0x00, 0x00, 0xf0, 0x0a, 0x63, 0x08,
                                      0xc0, 0xaf, 0xc8, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x01, 0x80, 0x00};
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    put_section(TS_PID_SIT, c->sit_pes->cc, SIT, sizeof SIT);
    return table_done(mv, c, c->sit_pes);
}

int tsmux_put_pmt(fmt_movie_t* mv, ctx_format_t* ctx)
{
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    uint8_t sec[TS_PAYLOAD - 5];
    const uint32_t n = tsmux_pmt_section(mv, c, sec, sizeof sec);
    put_section(TS_PID_PMT, c->pmt_pes->cc, sec, n);
    return table_done(mv, c, c->pmt_pes);
}

int tsmux_put_pcr(fmt_movie_t* mv, ctx_format_t* ctx)
{
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    uint8_t* p = packet_at();
    put_ts_header(p, false, TS_PID_PCR, 0x20);
    p[4] = 0xb7;
    p[5] = 0x10;
    const uint64_t base = (c->pcr / 300) & 0x1ffffffffull;
    const auto ext = uint32_t(c->pcr % 300);
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t((base & 1) << 7 | 0x7e | (ext >> 8));
    p[11] = uint8_t(ext);
    std::memset(p + 12, 0xff, TS_PACKET - 12);
    c->pcr_pes->pkts++;
    packet_done(mv);
    c->pcr_pes->next_pcr = c->pcr + c->pcr_pes->interval;
    return 0;
}

void tsmux_put_null(uint8_t cc)
{
    uint8_t* p = packet_at();
    put_ts_header(p, false, TS_PID_NULL, uint8_t(0x10 | (cc & 0x0f)));
    std::memset(p + 4, 0xff, TS_PAYLOAD);
    G_tavo_fmt_ts.temp_buf_pos += TS_PACKET;
}

int tsmux_put_video(fmt_movie_t* mv, ctx_format_t* ctx)
{
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    tsmux_stream_t* s = c->video_pes;
    uint8_t hdr[32];
    uint32_t hlen = 0;
    bool pusi = false;
    if (s->pes_start) {
        uint32_t at = 0;
        bits_info_t* d = find_video(mv, c, at);
        if (!d)
            return -3;
        const uint32_t size = d->len_type >> 8;
        if (size == END_OF_STREAM) {
            stream_ended(s, mv->vdts);
            return -1;
        }
        const uint32_t type = d->len_type & 7;
        const bool field = (d->len_type & 0x80) != 0;
        if (!s->second_field) {
            // The limits end a file only before an IDR, and never before its first picture.
            if (type == FRAME_IDR && mv->vcfno > 0 &&
                (mv->vcfno >= mv->max_vcfno ||
                 ((mv->limit & 0x7fffffffu) && uint64_t(out_pos(mv)) / 1024 >= (mv->limit & 0x7fffffffu)))) {
                mv->max_vcfno = ~0u;
                mv->limit |= 0x80000000u;
                return -4;
            }
            // A recording's first picture is its time origin, whatever its stamp (0 included); the
            // files that continue it keep that origin.
            if (mv->vcfno == 0 && c->new_rec)
                mv->first_pts = d->pts;
            c->idr_started = type == FRAME_IDR && mv->vcfno > 0;
            const uint64_t pts = uint64_t(fmt_mux_calc_pts(mv, d->pts) + int64_t(c->vdts_ini));
            s->pts = pts;
            s->spn = mv->pktcnt;
            if (c->pkt_size == 192 && !c->have_intime) {
                // The clip's in-time (45 kHz): the first picture's PTS less its reordering.
                const double in = double(pts) - (mv->M > 1 ? (mv->M - 1) * mv->vdelta : 0.0);
                c->clip.intime = uint32_t(std::max(0.0, in) / 2);
                c->have_intime = 1;
            }
            hlen = tsmux_pes_header(mv, 0xe0, 0, pts, mv->vdts, hdr);
            pusi = true;
        }
        d->pts = IAVOBJ_TAKEN_PTS;
        c->vscan = at + 1;
        s->data_pos = d->start_addr;
        s->left = size;
        s->pic_info = type << 16 | (field ? 1 : 0);
        // The descriptor after it marking the end: the sound ends with the picture (AVCHD).
        uint32_t next_at = 0;
        if (c->pkt_size == 192) {
            if (const bits_info_t* next = find_video(mv, c, next_at, false); next && (next->len_type >> 8) == END_OF_STREAM)
                c->video_ending = 1;
        }
        queue_frame(s, mv->vdts, size);
        s->pes_start = 0;
    }
    stream_packet(mv, s, pusi, TS_PID_VIDEO, 0, hdr, hlen, mv->vring_base, mv->vring_limit);
    if (s->left == 0) {
        s->pes_start = 1;
        if ((s->pic_info & 1) && !s->second_field) {
            // The first field of a pair: the second continues this PES.
            s->second_field = 1;
            s->field_toggle ^= 1;
        } else {
            if (s->second_field)
                s->field_toggle ^= 1;
            s->second_field = 0;
            tsmux_frame_done(mv, s, c);
        }
    }
    return 0;
}

int tsmux_put_audio(fmt_movie_t* mv, ctx_format_t* ctx)
{
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    tsmux_stream_t* s = c->audio_pes;
    uint8_t hdr[32];
    uint32_t hlen = 0;
    if (s->pes_start) {
        bits_info_t* d = iavobj_peek_next_frame(int(mv->abits), mv->apeek + 1);
        if (!d)
            return -3;
        const uint32_t size = d->len_type >> 8;
        if (size == END_OF_STREAM) {
            stream_ended(s, mv->adts);
            return -1;
        }
        if (size == 0)
            return -3;
        switch (mv->atype) {
        case FMT_ATYPE_AC3: hlen = tsmux_pes_header(mv, 0xfd, size, mv->adts, mv->adts, hdr); break;
        case FMT_ATYPE_AAC: hlen = tsmux_pes_header(mv, 0xc0, size, mv->adts, mv->adts, hdr); break;
        default: {
            // LPCM: the PES with its 4-byte frame header (size, channels and rate, 16 bits).
            hlen = tsmux_pes_header(mv, 0xbd, size + 4, mv->adts, mv->adts, hdr);
            fmt_ts_put_be16(hdr + hlen, size);
            hdr[hlen + 2] = lpcm_format(mv);
            hdr[hlen + 3] = 0x60;
            hlen += 4;
            break;
        }
        }
        s->data_pos = d->start_addr;
        s->left = size;
        s->spn = mv->pktcnt;
        queue_frame(s, mv->adts, size);
        s->pes_start = 0;
    }
    // Every AC-3 packet carries transport_priority.
    const uint8_t prio = mv->atype == FMT_ATYPE_AC3 ? 0x20 : 0;
    stream_packet(mv, s, hlen != 0, TS_PID_AUDIO, prio, hdr, hlen, mv->aring_base, mv->aring_limit);
    if (s->left == 0) {
        s->pes_start = 1;
        tsmux_frame_done(mv, s, c);
    }
    return 0;
}

int tsmux_put_gps(fmt_movie_t* mv, ctx_format_t* ctx)
{
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    tsmux_gps_t* t = nullptr;
    for (tsmux_gps_t& g : c->misc)
        if (g.in_use && g.slot == c->cur_slot)
            t = &g;
    if (!t) {
        printk("GPS track maybe not register in TS");
        return -1;
    }
    fmt_misc_track_t& m = mv->misc[t->track];
    uint8_t hdr[32];
    uint32_t hlen = 0;
    if (t->pes_start) {
        bits_info_t* d = nullptr;
        for (uint32_t n = 1;; ++n) {
            d = iavobj_peek_next_frame(int(t->bits), n);
            if (!d || (d->len_type >> 8) == 0)
                return -3;
            if (d->pts != IAVOBJ_TAKEN_PTS)
                break;
        }
        const uint32_t size = d->len_type >> 8;
        if (size == END_OF_STREAM) {
            t->next_pcr = TS_NEVER;
            return -1;
        }
        hlen = tsmux_pes_header(mv, 0xbd, size, t->pts, t->pts, hdr);
        printk("pes_size %d %x %x %x", int(size), unsigned(d->start_addr), unsigned(t->pts), unsigned(t->period));
        d->pts = IAVOBJ_TAKEN_PTS;
        t->data_pos = d->start_addr;
        t->left = size;
        t->pes_start = 0;
    }
    const uint32_t took =
        pes_packet(hlen != 0, tsmux_gps_pid(c, *t), 0, t->cc, hdr, hlen, t->data_pos, t->left, m.ring_base, m.ring_limit);
    t->data_pos = fmt_ring_ptr_advance(took, t->data_pos, m.ring_base, m.ring_limit);
    t->left -= took;
    ++t->cc;
    ++t->pkts;
    packet_done(mv);
    if (t->left == 0) {
        t->pes_start = 1;
        t->pts += t->period90;
        t->next_pcr += t->period;
        ++t->frames[0];
        ++t->frames[1];
        ++m.mcfno;
        m.mpts = t->pts;
    } else {
        t->next_pcr += c->packet_period_int;
    }
    return 0;
}
