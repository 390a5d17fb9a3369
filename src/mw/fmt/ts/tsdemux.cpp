// The TS demuxer's module front, its parse of a file and its feeding of the decoder.
//
// The file is read packet by packet (the position is always pktcnt x 188). A packet whose sync
// byte, adaptation field or PES header does not fit is skipped; a file that never shows a sync
// byte, a program map or a video PES at its start gets the error flag and feeds nothing.
#include "src/mw/fmt/ts/tsdemux.h"

#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/decfifo.h"
#include "src/mw/fmt/fmt_demux_module.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_services.h"

namespace {

constexpr uint32_t PKT = 188;
constexpr uint32_t PTS_MASK = 0x7fffffffu;
constexpr uint32_t SPS_BUF = 1000;
// How far the first scan looks for the program map, the first picture and the sound's facts.
constexpr uint32_t SCAN_PACKETS = 20000;

using module_t = fmt_demux_module_t<tsdemux_ctx_t>;
module_t fmt_tsdemux_global;
constexpr const char* TAG = "tsdemux";

fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->rec); }

// One packet as read from the file: where its payload starts and how long it is.
struct packet_t {
    uint8_t b[PKT];
    uint16_t pid = 0;
    bool pusi = false, ok = false;
    uint8_t afc = 0;
    uint32_t pay = 0, pay_len = 0;
};

bool read_packet(fmt_movie_t* mv, uint32_t k, packet_t& p)
{
    const mw_stream_ops_t* o = mv->p_source.ops;
    p.ok = false;
    if ((uint64_t(k) + 1) * PKT > mv->fsize)
        return false;
    if (o->seek(mv->p_source.ctx, int64_t(k) * PKT, 0) < 0 || o->read(mv->p_source.ctx, PKT, p.b) != int32_t(PKT))
        return false;
    if (p.b[0] != 0x47)
        return true;
    p.pid = uint16_t((p.b[1] & 0x1f) << 8 | p.b[2]);
    p.pusi = (p.b[1] & 0x40) != 0;
    p.afc = uint8_t(p.b[3] >> 4 & 3);
    p.pay = 4;
    if (p.afc & 2) {
        // An adaptation field longer than the packet can hold: the packet is skipped.
        if (p.b[4] > 183)
            return true;
        p.pay = 5u + p.b[4];
    }
    p.pay_len = (p.afc & 1) ? PKT - p.pay : 0;
    p.ok = true;
    return true;
}

struct pes_t {
    bool ok = false;
    uint32_t hlen = 6;     // 6 when no PES starts here
    uint32_t plen = 0;     // PES_packet_length
    uint32_t hdl = 0;      // PES_header_data_length
    bool has_pts = false, has_dts = false;
    uint64_t pts = 0, dts = 0;
};

uint64_t get_ts(const uint8_t* p)
{
    return uint64_t(p[0] >> 1 & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 | uint64_t(p[3]) << 7 |
           p[4] >> 1;
}

pes_t read_pes(const uint8_t* p, uint32_t n)
{
    pes_t h;
    if (n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xbc)
        return h;
    h.plen = uint32_t(p[4]) << 8 | p[5];
    h.hdl = p[8];
    if (9 + h.hdl > n)
        return h;
    const uint8_t flags = p[7];
    if ((flags & 0x80) && h.hdl >= 5) {
        h.has_pts = true;
        h.pts = get_ts(p + 9);
        if ((flags & 0x40) && h.hdl >= 10) {
            h.has_dts = true;
            h.dts = get_ts(p + 14);
        }
    }
    h.hlen = 9 + h.hdl;
    h.ok = true;
    return h;
}

// The bytes that follow the PES header in the first packet of an audio PES of that type.
uint32_t audio_extra(uint32_t atype)
{
    switch (atype) {
    case FMT_ATYPE_AAC: return 7; // the ADTS header
    case FMT_ATYPE_PCM: return 4; // the LPCM frame header
    default: return 0;
    }
}

tsdemux_ctx_t* inst_of(ctx_format_t* ctx) { return fmt_tsdemux_global.of(ctx); }

// ---- the parse ----

struct parse_t {
    uint8_t sps_buf[SPS_BUF];
    uint32_t sps_len = 0;
    uint32_t video_pkts = 0;
    bool sps_done = false;
    bool pmt = false, video = false, audio_known = false;
    uint32_t rate_code = 0; // the program map's frame-rate code
};

// The program map's entries: GOP fields, sound, data tracks; bounded by the section and packet.
void read_pmt(fmt_movie_t* mv, tsdemux_ctx_t* c, const packet_t& p, parse_t& st, uint32_t k)
{
    const uint8_t* s = p.b + p.pay;
    uint32_t n = p.pay_len;
    if (n < 1 || 1u + s[0] >= n)
        return;
    n -= 1u + s[0];
    s += 1u + s[0];
    if (n < 12 || s[0] != 0x02)
        return;
    const uint32_t sec = (uint32_t(s[1] & 0x0f) << 8 | s[2]) + 3;
    if (sec < 16 || sec > n)
        return;
    const uint32_t end = sec - 4; // the CRC
    const uint32_t pil = uint32_t(s[10] & 0x0f) << 8 | s[11];
    uint32_t at = 12 + pil;
    bool video = false;
    while (at + 5 <= end) {
        const uint8_t type = s[at];
        const uint16_t pid = uint16_t((s[at + 1] & 0x1f) << 8 | s[at + 2]);
        const uint32_t es = uint32_t(s[at + 3] & 0x0f) << 8 | s[at + 4];
        const uint32_t d0 = at + 5;
        // Descriptors that would run past the section are not read.
        if (d0 + es > end)
            break;
        if (pid == TS_PID_VIDEO && type == 0x1b) {
            video = true;
            for (uint32_t d = d0; d + 2 <= d0 + es && d + 2 + s[d + 1] <= d0 + es; d += 2u + s[d + 1]) {
                if (s[d] == 0x05 && s[d + 1] >= 12 && std::memcmp(s + d + 2, "HDMV", 4) == 0) {
                    st.rate_code = s[d + 8] & 0x0f;
                    mv->ar_x = s[d + 9] == 0x3f ? 16 : 4;
                    mv->M = s[d + 10];
                    mv->N = s[d + 11];
                    mv->gop_phase = s[d + 12];
                    mv->idr_interval = s[d + 13];
                    const uint32_t maker = es > 18 ? (es - 18) & 0xff : 0;
                    if (mv->uitem_pos == 0 && maker)
                        mv->uitem_pos = k * PKT + 40 + pil;
                    mv->uitem_size = maker;
                }
            }
        } else if (pid == TS_PID_AUDIO) {
            if (type == 0x81) {
                mv->atype = FMT_ATYPE_AC3;
                for (uint32_t d = d0; d + 2 <= d0 + es && d + 2 + s[d + 1] <= d0 + es; d += 2u + s[d + 1]) {
                    if (s[d] == 0x81 && s[d + 1] >= 3) {
                        static constexpr uint32_t RATE[3] = {48000, 44100, 32000};
                        const uint32_t code = s[d + 2] >> 5;
                        mv->srate = code < 3 ? RATE[code] : 0;
                        mv->channels = s[d + 4] >> 1;
                    }
                }
                st.audio_known = true;
            } else if (type == 0x0f) {
                mv->atype = FMT_ATYPE_AAC;
            } else if (type == 0x80) {
                mv->atype = FMT_ATYPE_PCM;
            } else {
                mv->atype = FMT_ATYPE_NONE;
                mv->srate = 1;
                st.audio_known = true;
            }
        } else if (c->ntracks < TSDEMUX_TRACKS) {
            // A data track: its PID and, from its descriptor, its sample period.
            tsdemux_track_t& t = c->tracks[c->ntracks++];
            t = tsdemux_track_t{};
            t.pid = pid;
            if (type != 0x90 && type != 0x91 && es >= 6) {
                const uint32_t period = uint32_t(s[d0 + 2]) << 24 | uint32_t(s[d0 + 3]) << 16 |
                                        uint32_t(s[d0 + 4]) << 8 | s[d0 + 5];
                t.tick = period / 300;
            }
        } else {
            printk("track's amount is run out of define");
        }
        at = d0 + es;
    }
    if (!video) {
        printk("wait audio data ");
        return;
    }
    if (!mv->atype)
        st.audio_known = true;
    st.pmt = true;
    c->pmt_pkt = k;
    mv->misc_n = uint8_t(std::min<uint32_t>(c->ntracks, FMT_MISC_MAX));
}

// The first video packets' elementary bytes, for the SPS.
void collect_sps(const packet_t& p, parse_t& st)
{
    uint32_t off = p.pay;
    if (p.pusi) {
        const pes_t h = read_pes(p.b + p.pay, p.pay_len);
        if (!h.ok)
            return;
        off += h.hlen;
    }
    const uint32_t n = std::min<uint32_t>(PKT - off, SPS_BUF - st.sps_len);
    std::memcpy(st.sps_buf + st.sps_len, p.b + off, n);
    st.sps_len += n;
    if (++st.video_pkts >= 5 || (p.afc & 2))
        st.sps_done = true;
}

int parse_sps(fmt_movie_t* mv, tsdemux_ctx_t* c, parse_t& st)
{
    h264_sps_t sps{};
    h264_pps_t pps{};
    h264_slice_info_t slice{};
    uint8_t sgid[8];
    pps.slice_group_id = sgid;
    pps.slice_group_id_size = sizeof sgid;
    uint32_t au = 0;
    fmt_h264_parse_nalus(st.sps_buf, st.sps_len, &sps, &pps, &slice, &au);
    if (!sps.valid) {
        printk("fmt_tsdemux_tsinfo_parse: no SPS");
        return -1;
    }
    const bool fields = sps.frame_mbs_only_flag == 0;
    mv->mode = fields ? 2 : 1;
    mv->width = (sps.pic_width_in_mbs_minus1 + 1) * 16;
    const uint32_t h = (sps.pic_height_in_map_units_minus1 + 1) * (fields ? 32 : 16);
    const uint32_t crop = sps.frame_crop_bottom_offset * (fields ? 4 : 2);
    mv->height = h > crop ? h - crop : h;
    if (sps.timing_info_present_flag && sps.time_scale) {
        c->tick = uint32_t(180000ull * sps.num_units_in_tick / sps.time_scale) * (fields ? 1 : 2);
    } else {
        // An SPS without timing: the program map's frame-rate code tells the rate.
        static constexpr uint32_t BY_CODE[8] = {0, 0, 0, 7200, 6006, 0, 3600, 3003};
        c->tick = BY_CODE[st.rate_code & 7] * 2;
        if (!c->tick) {
            printk("bitstream error for sps.vui_param.time_scale=%d", int(sps.time_scale));
            return -1;
        }
    }
    printk("fps:%d  tick:%d  scale:%d", int(c->tick ? 180000 / c->tick : 0), int(sps.num_units_in_tick),
           int(sps.time_scale));
    return 0;
}

// The primary picture type of a video PES's access unit delimiter (0x10 I, 0x50 B, other P);
// 0 when the PES does not start with one.
uint8_t pic_type(const packet_t& p, const pes_t& h)
{
    const uint32_t at = p.pay + h.hlen;
    if (at + 6 > PKT)
        return 0;
    const uint8_t* a = p.b + at;
    if (a[0] != 0 || a[1] != 0 || a[2] != 0 || a[3] != 1 || (a[4] & 0x1f) != 9)
        return 0;
    return a[5];
}

// 1 exactly when the PES after the one at k is a P picture and the next a B picture.
uint8_t detect_ipb(fmt_movie_t* mv, uint32_t k)
{
    packet_t p;
    uint32_t pos = 0;
    for (uint32_t n = k; n < k + 2000 && read_packet(mv, n, p); ++n) {
        if (!p.ok || p.pid != TS_PID_VIDEO || !p.pusi)
            continue;
        const pes_t h = read_pes(p.b + p.pay, p.pay_len);
        const uint8_t t = pic_type(p, h);
        if (pos == 1 && t == 0x10)
            continue;
        if (pos == 1 && t == 0x50)
            return 0;
        if (pos == 2)
            return t == 0x50 ? 1 : 0;
        if (pos >= 1 && t != 0x10 && t != 0x50)
            pos = pos == 1 ? 2 : pos;
        else if (pos == 0)
            pos = 1;
    }
    return 0;
}

int parse_streams(fmt_movie_t* mv, tsdemux_ctx_t* c)
{
    parse_t st;
    packet_t p;
    bool first = false;
    bool sound_seen = false; // the first sound PES's time, the sound's own origin
    uint64_t sound_pts = 0;
    uint32_t k = 0;
    for (; k < SCAN_PACKETS && read_packet(mv, k, p); ++k) {
        if (p.b[0] != 0x47) {
            if (k == 0) {
                printk("fmt_tsdemux_tsinfo_parse Not SYNC byte!");
                return -1;
            }
            continue;
        }
        if (!p.ok)
            continue;
        if (p.pid == TS_PID_PMT && p.pusi && !st.pmt)
            read_pmt(mv, c, p, st, k);
        else if (p.pid == TS_PID_VIDEO && (p.afc & 1)) {
            if (!st.sps_done)
                collect_sps(p, st);
            if (p.pusi && !first) {
                const pes_t h = read_pes(p.b + p.pay, p.pay_len);
                if (h.ok && h.has_pts) {
                    first = true;
                    mv->first_pts = h.has_dts ? h.dts : h.pts;
                }
            }
        } else if (p.pid == TS_PID_AUDIO && p.pusi && (p.afc & 1)) {
            const pes_t h = read_pes(p.b + p.pay, p.pay_len);
            if (!sound_seen && h.ok && h.has_pts) {
                sound_seen = true;
                sound_pts = h.pts;
            }
            if (st.audio_known)
                continue;
            const uint32_t at = p.pay + h.hlen;
            if (h.ok && at + 4 <= PKT && mv->atype == FMT_ATYPE_AAC && p.b[at] == 0xff && (p.b[at + 1] & 0xf0) == 0xf0) {
                static constexpr uint32_t RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                       22050, 16000, 12000, 11025, 8000,  7350};
                const uint32_t sfi = p.b[at + 2] >> 2 & 0x0f;
                mv->srate = sfi < 13 ? RATES[sfi] : 0;
                if (!mv->srate)
                    printk("uniidr_vnow sample rate");
                mv->channels = uint32_t(p.b[at + 2] & 1) << 2 | p.b[at + 3] >> 6;
                st.audio_known = true;
            } else if (h.ok && at + 4 <= PKT && mv->atype == FMT_ATYPE_PCM) {
                const uint8_t f = p.b[at + 2];
                const uint32_t hi = f >> 4, lo = f & 0x0f;
                mv->channels = hi <= 3 ? 2 : hi <= 7 ? 4 : hi <= 9 ? 6 : 8;
                mv->srate = lo == 1 ? 48000 : lo == 4 ? 96000 : lo == 5 ? 192000 : 0;
                st.audio_known = true;
            }
        }
        if (st.pmt && first && st.sps_done && st.audio_known && (sound_seen || mv->atype == FMT_ATYPE_NONE))
            break;
    }
    if (!st.pmt || !first) {
        printk("fmt_tsdemux_parse_streams: no program map or no video");
        return -1;
    }
    if (parse_sps(mv, c, st) < 0)
        return -1;
    c->vdur = c->tick * 90000.0 / 180000.0;
    if (c->vdur <= 0)
        return -1;
    c->gop_probe = detect_ipb(mv, 0);
    const uint64_t reorder = c->gop_probe ? uint64_t(c->vdur) : uint64_t(std::max<uint32_t>(mv->M, 1) * c->vdur);
    mv->first_pts = mv->first_pts > reorder ? mv->first_pts - reorder : 0;
    c->aorigin = mv->vdts_off + (sound_pts > mv->first_pts ? sound_pts - mv->first_pts : 0);
    // The last picture's time: packets read backwards from the end, never below the first.
    uint64_t last = mv->first_pts;
    for (uint32_t n = mv->fsize / PKT; n-- > 0;) {
        if (!read_packet(mv, n, p) || !p.ok || p.pid != TS_PID_VIDEO || !p.pusi)
            continue;
        const pes_t h = read_pes(p.b + p.pay, p.pay_len);
        if (h.ok && h.has_pts) {
            last = h.has_dts ? h.dts : h.pts;
            break;
        }
    }
    mv->vcfno = last > mv->first_pts ? uint32_t(double(last - mv->first_pts) / c->vdur) : 0;
    return 0;
}

double audio_duration(fmt_movie_t* mv)
{
    if (mv->srate <= 1) {
        mv->atype = FMT_ATYPE_NONE;
        return 0.0;
    }
    switch (mv->atype) {
    case FMT_ATYPE_AC3: mv->frmsz_a = 1536; return double(138240000u / mv->srate);
    case FMT_ATYPE_AAC: mv->frmsz_a = 1024; return double(92160000u / mv->srate);
    case FMT_ATYPE_PCM: return mv->srate >= 240 ? double(90000u / (mv->srate / 240)) : 0.0;
    case FMT_ATYPE_NONE: return 0.0;
    default: printk("non-define audio data codec type"); return 0.0;
    }
}

// ---- feeding ----

void idx_add(tsdemux_ctx_t* c, uint32_t pkt, uint64_t vpts)
{
    const uint32_t slot = c->idr_seq % TSDEMUX_IDX_ENTRIES;
    if (!(c->idx_flag[slot] & 1)) {
        c->idx_pkt[slot] = pkt;
        c->idx_pts[slot] = uint32_t(vpts);
        c->idx_flag[slot] = 1;
    }
}

// The ordinal of the latest table entry whose time is not above target, or -1 (empty table).
int64_t idx_seek_back(tsdemux_ctx_t* c, uint64_t target)
{
    if (c->idr_seq == 0)
        return -1;
    int64_t k = int64_t(c->idr_seq) - 1;
    const int64_t low = int64_t(c->window_start);
    // Entries past the position (passed before a seek back) are the file's later I frames: a
    // target beyond the position lands on the last of them not above it.
    while (k + 1 < low + int64_t(TSDEMUX_IDX_ENTRIES) && (c->idx_flag[(k + 1) % TSDEMUX_IDX_ENTRIES] & 1) &&
           c->idx_pts[(k + 1) % TSDEMUX_IDX_ENTRIES] <= uint32_t(target))
        ++k;
    while (k > low && (c->idx_flag[(k - 1) % TSDEMUX_IDX_ENTRIES] & 1) &&
           c->idx_pts[k % TSDEMUX_IDX_ENTRIES] > uint32_t(target))
        --k;
    if (k > low && !(c->idx_flag[(k - 1) % TSDEMUX_IDX_ENTRIES] & 1) &&
        c->idx_pts[k % TSDEMUX_IDX_ENTRIES] > uint32_t(target))
        printk("out of index table");
    return (c->idx_flag[k % TSDEMUX_IDX_ENTRIES] & 1) ? k : -1;
}

void commit_frame(fmt_movie_t* mv, tsdemux_ctx_t* c, uint32_t& fed)
{
    if (c->frame_bytes == 0)
        return;
    fmt_demux_commit_picture(mv, c->frame_bytes);
    c->frame_bytes = 0;
    ++mv->vno;
    ++fed;
}

// n bytes into the picture being assembled, after a check for room (one end-of-sequence unit and
// the decoder's gap kept free).
bool put_video(fmt_movie_t* mv, tsdemux_ctx_t* c, const uint8_t* src, uint32_t n)
{
    const int32_t room = iavobj_query_bits_space(int(mv->vbits));
    c->bits_free = room < 0 ? 0 : uint32_t(room);
    if (uint64_t(c->frame_bytes) + n + FMT_EOS_NAL_BYTES + 64 > c->bits_free)
        return false;
    const uint32_t at =
        fmt_ring_ptr_advance(c->frame_bytes, iavobj_get_bits_wp(int(mv->vbits)), mv->vring_base, mv->vring_limit);
    fmt_ring_write(src, n, at, mv->vring_base, mv->vring_limit);
    c->frame_bytes += n;
    return true;
}

bool audio_wanted(const fmt_movie_t* mv) { return mv->atype != FMT_ATYPE_NONE && mv->abits != 0; }

// all: pictures, sound and data tracks; scan1: the same at speed 1 of forward trick play; i_only:
// I pictures; gop: one segment of backward play (its I picture and the pictures the speed picks
// up to the next I picture, video only); by_m, by_phase: forward trick play's pictures at speed
// gop_m and at the speeds that keep some B pictures (video only); audio_only: count sound frames
// ahead of the pictures, which stay where they are.
enum class feed_kind { all, scan1, i_only, gop, by_m, by_phase, audio_only };

// Trick play's choice of the picture d frames behind the I picture that starts its GOP, at speed n
// with q = gop_m / n - 1. The first picture behind the I picture goes exactly when the probe found
// the GOP opening I P B; the others are chosen by their place in the gop_m pattern.
bool trick_pick(const fmt_movie_t* mv, const tsdemux_ctx_t* c, feed_kind kind, int q, uint32_t d)
{
    if (d == 0)
        return true;
    if (d == 1 && c->gop_probe && kind != feed_kind::gop)
        return true;
    const uint32_t m = std::max<uint32_t>(mv->M, 1);
    bool pick;
    if (kind == feed_kind::by_m) {
        pick = m == 3 ? d % 3 == 0 : (d & (m - 1)) == 0;
    } else {
        pick = kind == feed_kind::gop && q == int(m) - 1;
        const uint32_t ph = d & (m - 1);
        pick = pick || ph == 0;
        if (q == 1 || q == 2)
            pick = pick || ph == (mv->gop_phase ? 1u : 2u);
        if (q == 2)
            pick = pick || (mv->gop_phase ? ph == 2 || ph == 5 : ph == 4 || ph == 6);
    }
    // The pictures right behind the I picture may lean on the GOP before it, which trick play did
    // not feed: they go only when the probe found them coded without it.
    return pick && (d >= m || c->gop_probe);
}

// Whether a walk of that kind feeds the picture d frames behind its GOP's I picture.
bool walk_pick(const fmt_movie_t* mv, const tsdemux_ctx_t* c, feed_kind kind, int q, uint32_t d, uint8_t type)
{
    switch (kind) {
    case feed_kind::all: return true;
    case feed_kind::i_only: return type == 0x10;
    // The B pictures that lean on a GOP before whose last reference picture was not fed (after
    // trick play or a seek) are passed over.
    case feed_kind::scan1: return !c->lead_skip || c->gop_probe || d == 0 || d >= std::max<uint32_t>(mv->M, 1);
    default: return trick_pick(mv, c, kind, q, d);
    }
}

// The end of the file: the last picture committed, the sound's and the picture's ends marked.
int at_end(fmt_movie_t* mv, tsdemux_ctx_t* c, uint32_t fed, uint32_t k)
{
    if (uint64_t(k) * PKT == mv->fsize || mv->fsize / PKT == k)
        commit_frame(mv, c, fed);
    const int32_t room = iavobj_query_bits_space(int(mv->vbits));
    if (room > int32_t(FMT_EOS_NAL_BYTES)) {
        if (c->adesc_prev && (c->adesc_prev->len_type & 0xff) == 0 && (mv->seg_pos == 0 || mv->seg_pos == 3)) {
            c->adesc_prev->len_type |= 1;
            printk("audio eos");
        }
        if (mv->vdts != MAX_TIMESTAMP) {
            printk("video eos");
            fmt_put_eos_nal(mv);
        }
        c->video_resume_pkt = k;
        mv->vdts = mv->adts = MAX_TIMESTAMP;
    }
    return int(fed);
}

// Forward feeding of up to count pictures (0: to the end of the file).
int forward(fmt_movie_t* mv, tsdemux_ctx_t* c, uint32_t count, feed_kind kind, int q = 0)
{
    if (mv->vdts == MAX_TIMESTAMP)
        return 0;
    const bool sound_only = kind == feed_kind::audio_only;
    const bool with_audio = (kind == feed_kind::all || kind == feed_kind::scan1 || sound_only) && audio_wanted(mv);
    const bool with_tracks = kind == feed_kind::all || kind == feed_kind::scan1;
    uint32_t k = c->video_resume_pkt;
    // The sound catches up first (after a resumption it may start at the file's first packet).
    if (sound_only || (with_audio && c->audio_resume_pkt < c->video_resume_pkt && !c->video_reached))
        k = c->audio_resume_pkt;
    uint32_t fed = 0, sound_fed = 0;
    bool skipping = false; // an I-only walk passes a picture over
    packet_t p;
    for (;; ++k) {
        mv->pktcnt = k;
        if (!read_packet(mv, k, p)) {
            if (sound_only)
                return int(sound_fed); // the pictures' walk marks the end
            if (kind != feed_kind::gop)
                return at_end(mv, c, fed, k);
            // The file's last segment ends with the file; the streams go on backwards.
            commit_frame(mv, c, fed);
            c->seg_open = 0;
            c->video_resume_pkt = k;
            return int(fed);
        }
        if (!p.ok || !(p.afc & 1))
            continue;
        if (p.pid == TS_PID_VIDEO && !sound_only) {
            if (k < c->video_resume_pkt) {
                c->video_reached = 0;
                continue;
            }
            c->video_reached = 1;
            uint32_t off = p.pay;
            if (p.pusi) {
                commit_frame(mv, c, fed);
                if (count && fed >= count) {
                    c->video_resume_pkt = k;
                    return int(fed);
                }
                const pes_t h = read_pes(p.b + p.pay, p.pay_len);
                if (!h.ok || !h.has_pts) {
                    skipping = true;
                    continue;
                }
                const uint64_t t = h.pts;
                mv->vdts = mv->vdts_off + uint64_t(c->vdur) * (mv->vno + 1);
                mv->vpts = mv->vdts_off + (t > mv->first_pts ? t - mv->first_pts : 0);
                const uint8_t type = pic_type(p, h);
                off += h.hlen + (type ? c->aud_len : 0);
                if (kind == feed_kind::gop && type == 0x10 && k != c->seg_pkt) {
                    c->seg_open = 0;
                    c->video_resume_pkt = k;
                    return int(fed);
                }
                if (type == 0x10) {
                    c->iidr_vno = int32_t(mv->vno);
                    c->lead_skip = c->ref_gap;
                }
                skipping = !walk_pick(mv, c, kind, q, mv->vno - uint32_t(c->iidr_vno), type);
                if (type != 0x50)
                    c->ref_gap = skipping;
                if (skipping) {
                    ++mv->vno;
                    continue;
                }
                if (type == 0x10) {
                    const uint32_t idr = std::max<uint32_t>(mv->idr_interval, 1);
                    if (c->iidr_cnt % idr == 0) {
                        if (c->first_after_seek) {
                            c->gop_probe = detect_ipb(mv, k);
                            c->first_after_seek = 0;
                        }
                        const int32_t room = iavobj_query_bits_space(int(mv->vbits));
                        if (room < int32_t(FMT_GOP_HEADER_BYTES + FMT_EOS_NAL_BYTES + 64 + PKT)) {
                            c->video_resume_pkt = k;
                            return int(fed);
                        }
                        fmt_put_gop_header(mv, 0, 0, mv->M, mv->N, mv->vpts);
                        c->frame_bytes = FMT_GOP_HEADER_BYTES;
                    } else {
                        c->gop_probe = 0;
                        c->first_after_seek = 0;
                    }
                    idx_add(c, k, mv->vpts);
                    ++c->idr_seq;
                    ++c->iidr_cnt;
                }
            } else if (skipping) {
                continue;
            } else if (mv->mode != 0 && p.pay_len >= 6 && p.b[off] == 0 && p.b[off + 1] == 0 && p.b[off + 2] == 0 &&
                       p.b[off + 3] == 1 && (p.b[off + 4] & 0x1f) == 9) {
                // The delimiter of a pair's second field.
                off += 6;
            }
            if (off > PKT)
                continue;
            if (!put_video(mv, c, p.b + off, PKT - off)) {
                if (p.pusi)
                    c->frame_bytes = 0;
                c->buffer_full = 1;
                c->video_resume_pkt = k;
                return int(fed);
            }
            continue;
        }
        if (p.pid == TS_PID_AUDIO && with_audio) {
            if (k < c->audio_resume_pkt)
                continue;
            uint32_t off = p.pay;
            if (p.pusi) {
                c->audio_resume_pkt = k;
                c->audio_open = 0;
                bits_info_t* d = iavobj_get_desc_wp(int(mv->abits));
                if (!d) {
                    if (sound_only)
                        return int(sound_fed);
                    c->video_resume_pkt = std::max(c->video_resume_pkt, k);
                    return int(fed);
                }
                const pes_t h = read_pes(p.b + p.pay, p.pay_len);
                const uint32_t extra = audio_extra(mv->atype);
                const uint32_t addr = iavobj_get_desc_bitsbuf(int(mv->abits));
                const uint32_t piece = iavobj_registry().aud_dec_piece;
                // A PES length below its own header, or a frame larger than a descriptor's piece:
                // the frame is skipped.
                if (!h.ok || !h.has_pts || h.plen < 3 + h.hdl + extra || h.hlen + extra > p.pay_len ||
                    addr == IAVOBJ_BAD_ADDR || (piece && h.plen - 3 - h.hdl - extra > piece))
                    continue;
                const uint64_t at = mv->vdts_off + (h.pts > mv->first_pts ? h.pts - mv->first_pts : 0);
                if (c->audio_from_set) {
                    // Resumed sound: the frames that end before the picture's time are passed over,
                    // the first one fed is numbered by its time.
                    if (c->adur > 0 && double(at) + c->adur <= double(c->audio_from))
                        continue;
                    c->audio_from_set = 0;
                    if (c->adur > 0)
                        mv->ano = uint32_t(double(at > c->aorigin ? at - c->aorigin : 0) / c->adur + 0.5);
                }
                c->audio_frame_size = h.plen - 3 - h.hdl - extra;
                c->audio_bytes = 0;
                c->adesc = d;
                c->aaddr = addr;
                c->audio_open = 1;
                mv->adts = at;
                off += h.hlen + extra;
            }
            if (!c->audio_open)
                continue;
            const uint32_t n = std::min(PKT - off, c->audio_frame_size - c->audio_bytes);
            fmt_ring_write(p.b + off, n, fmt_ring_ptr_advance(c->audio_bytes, c->aaddr, mv->aring_base, mv->aring_limit),
                           mv->aring_base, mv->aring_limit);
            c->audio_bytes += n;
            if (c->audio_bytes >= c->audio_frame_size) {
                const uint32_t end =
                    fmt_ring_ptr_advance(c->audio_frame_size, c->aaddr, mv->aring_base, mv->aring_limit);
                fmt_demux_fill_desc(c->adesc, mv->ano, mv->adts, end, c->audio_frame_size, mv->aring_base,
                                    mv->aring_limit, 0);
                iavobj_update_desc_wp(int(mv->abits));
                c->adesc_prev = c->adesc;
                c->audio_open = 0;
                ++mv->ano;
                c->audio_resume_pkt = k + 1;
                if (sound_only && ++sound_fed >= count)
                    return int(sound_fed);
            }
            continue;
        }
        if (!with_tracks || k < c->video_resume_pkt)
            continue;
        for (uint32_t i = 0; i < c->ntracks && i < FMT_MISC_MAX; ++i) {
            if (p.pid == c->tracks[i].pid &&
                !fmt_demux_track_packet(mv, c->tracks[i], mv->misc[i], c->tdesc[i], p.b + p.pay, p.pay_len, p.pusi, k)) {
                c->video_resume_pkt = k;
                return int(fed);
            }
        }
    }
}

// Trick play near the end of the file: both streams end once.
void end_streams(fmt_movie_t* mv)
{
    if (mv->vdts != MAX_TIMESTAMP) {
        printk("video eos");
        if (iavobj_query_bits_space(int(mv->vbits)) > int32_t(FMT_EOS_NAL_BYTES))
            fmt_put_eos_nal(mv);
    }
    mv->vdts = mv->adts = MAX_TIMESTAMP;
}

// The sound resumes at the frame that holds time t (a pause, a seek or trick play ended): it is
// looked for from the I picture a second before t, as the sound may run ahead of the pictures in
// the file; the pictures go on where they are.
void resume_audio(fmt_movie_t* mv, tsdemux_ctx_t* c, uint64_t t)
{
    const uint64_t from = t > 90000 ? t - 90000 : 0;
    const int64_t k = idx_seek_back(c, from);
    const uint32_t slot = k < 0 ? 0 : uint32_t(k % TSDEMUX_IDX_ENTRIES);
    c->audio_resume_pkt = k < 0 || c->idx_pts[slot] > from ? 0 : c->idx_pkt[slot];
    c->audio_from = t;
    c->audio_from_set = 1;
    c->video_reached = 0;
    c->audio_bytes = 0;
    c->audio_open = 0;
    if (mv->vdts == MAX_TIMESTAMP || !audio_wanted(mv) || c->adur <= 0)
        return;
    mv->adts = 0;
    // Sound ready before the pictures go on: up to where it had been fed, or 16 frames when that
    // is nearer (and the file has them).
    const uint32_t before = mv->ano;
    const auto from_t = uint32_t(double(t > c->aorigin ? t - c->aorigin : 0) / c->adur);
    const uint32_t upto = before < from_t + 16 && from_t + 16 < mv->acfno ? from_t + 16 : before;
    if (upto > from_t)
        forward(mv, c, upto - from_t, feed_kind::audio_only);
}

// Positions both streams at the latest I frame at or before target.
void seek_to(fmt_movie_t* mv, tsdemux_ctx_t* c, uint64_t target)
{
    mv->pts_off = target;
    printk("p_movie->pts_off = %lld", (long long)target);
    const int64_t k = idx_seek_back(c, target);
    if (k < 0) {
        c->video_resume_pkt = c->audio_resume_pkt = 0;
        mv->vno = 0;
        c->idr_seq = c->iidr_cnt = 0;
    } else {
        const uint32_t slot = uint32_t(k % TSDEMUX_IDX_ENTRIES);
        c->video_resume_pkt = c->audio_resume_pkt = c->idx_pkt[slot];
        mv->pktcnt = c->idx_pkt[slot];
        mv->vpts = c->idx_pts[slot];
        printk("after resume p_movie->vpts = %lld", (long long)mv->vpts);
        printk("after resume p_movie->pktcnt = %d", int(mv->pktcnt));
        const double rel = double(mv->vpts > mv->vdts_off ? mv->vpts - mv->vdts_off : 0);
        const auto v = int64_t((rel - c->vdur) / c->vdur);
        mv->vno = uint32_t(std::max<int64_t>(0, v - (mv->M > 1 ? mv->M - 1 : 0)));
        c->idr_seq = c->iidr_cnt = uint32_t(k);
    }
    c->iidr_vno = int32_t(mv->vno);
    c->iidr_end = int32_t(mv->vno + mv->N) - 1;
    c->seg_open = 0;
    for (tsdemux_track_t& t : c->tracks) {
        t.pkt = c->video_resume_pkt;
        t.expected = t.received = 0;
    }
    c->gop_probe = 0;
    c->frame_bytes = c->audio_bytes = 0;
    c->audio_open = 0;
    c->audio_from_set = 0;
    c->ref_gap = 1;
    c->video_reached = 0;
    c->first_after_seek = 1;
    mv->vdts = mv->vdts_off + uint64_t(c->vdur) * mv->vno;
    mv->adts = 0;
    printk(" p_temp->iidr_cnt=%d;", int(c->iidr_cnt));
}

// Backward play of I pictures: each call feeds the I picture before the last one fed.
int backward_i(fmt_movie_t* mv, tsdemux_ctx_t* c, uint32_t count)
{
    uint32_t fed = 0;
    for (uint32_t i = 0; i < std::max<uint32_t>(count, 1); ++i) {
        if (c->idr_seq <= c->window_start || !(c->idx_flag[(c->idr_seq - 1) % TSDEMUX_IDX_ENTRIES] & 1)) {
            mv->feed_state = mv->N + 2;
            mv->vdts = mv->adts = MAX_TIMESTAMP;
            return int(fed);
        }
        const uint32_t k = c->idr_seq - 1;
        c->video_resume_pkt = c->idx_pkt[k % TSDEMUX_IDX_ENTRIES];
        c->idr_seq = c->iidr_cnt = k;
        c->frame_bytes = 0;
        const uint64_t keep_vdts = mv->vdts;
        const int r = forward(mv, c, 1, feed_kind::i_only);
        mv->vdts = keep_vdts;
        c->idr_seq = c->iidr_cnt = k;
        if (r <= 0)
            return int(fed);
        fed += uint32_t(r);
        if (iavobj_query_bits_space(int(mv->vbits)) > int32_t(FMT_EOS_NAL_BYTES))
            fmt_put_eos_nal(mv);
        mv->feed_state = mv->N + 2;
    }
    return int(fed);
}

// Backward play of whole GOPs: the segment of the latest table entry is fed forward (the pictures
// the speed picks), closed by an end-of-sequence unit, and the next segment is the GOP before it.
// A call that runs out of room goes on with the same segment next time.
int backward_gops(fmt_movie_t* mv, tsdemux_ctx_t* c, uint32_t count, int q)
{
    uint32_t fed = 0;
    while (fed < std::max<uint32_t>(count, 1)) {
        if (!c->seg_open) {
            if (c->idr_seq <= c->window_start || !(c->idx_flag[(c->idr_seq - 1) % TSDEMUX_IDX_ENTRIES] & 1)) {
                // The start of the file has been passed.
                mv->feed_state = mv->N + 1;
                mv->vdts = mv->adts = MAX_TIMESTAMP;
                return int(fed);
            }
            const uint32_t k = c->idr_seq - 1;
            c->video_resume_pkt = c->seg_pkt = c->idx_pkt[k % TSDEMUX_IDX_ENTRIES];
            c->idr_seq = c->iidr_cnt = c->seg_seq = k;
            c->frame_bytes = 0;
            c->seg_open = 1;
        }
        const uint64_t keep_vdts = mv->vdts;
        const int r = forward(mv, c, 0, feed_kind::gop, q);
        mv->vdts = keep_vdts;
        if (r > 0)
            fed += uint32_t(r);
        if (c->seg_open)
            return int(fed); // no room: the segment goes on next call
        c->idr_seq = c->iidr_cnt = c->seg_seq;
        if (iavobj_query_bits_space(int(mv->vbits)) > int32_t(FMT_EOS_NAL_BYTES))
            fmt_put_eos_nal(mv);
        mv->feed_state = mv->N + 1;
        if (r <= 0)
            return int(fed);
    }
    return int(fed);
}

int parse_first(fmt_movie_t* mv, tsdemux_ctx_t* c)
{
    mv->vcfno = 0;
    if (parse_streams(mv, c) < 0) {
        mv->err = 1;
        return -1;
    }
    mv->parsed = mv->valid = 1;
    mv->vrate = 180000;
    mv->vscale = c->tick;
    mv->vdelta = c->vdur;
    mv->pktcnt = 0;
    c->idr_seq = 0;
    c->adur = audio_duration(mv);
    mv->adelta = c->adur;
    mv->acfno = c->adur != 0.0 ? uint32_t(mv->vcfno * c->vdur / c->adur) : 0;
    printk("%d   %d  vcfno=%d   acfno%d", int(mv->height), int(mv->width), int(mv->vcfno), int(mv->acfno));
    return 0;
}

} // namespace

void fmt_demux_fill_desc(bits_info_t* d, uint32_t number, uint64_t pts, uint32_t wp, uint32_t size, uint32_t base,
                         uint32_t limit, uint32_t end_mark)
{
    const uint32_t ring = limit - base;
    uint32_t start = wp - size;
    if (wp < base + size && ring) {
        printk("ring process");
        start = limit - (base + size - wp);
    }
    d->frame_num = number;
    d->pts = uint32_t(pts) & PTS_MASK;
    d->start_addr = start;
    d->len_type = size << 8 | (end_mark & 0xff);
}

uint32_t fmt_demux_read_data_pes_header(fmt_movie_t*, tsdemux_track_t* t, uint32_t frame_count, uint64_t origin,
                                        const uint8_t* p, uint32_t n)
{
    const pes_t h = read_pes(p, n);
    if (!h.ok)
        return 6;
    t->expected = h.plen > 8 ? h.plen - 8 : 0;
    if (h.has_pts && !h.has_dts)
        t->pts = origin + uint64_t(t->tick) * (frame_count + 1);
    else if (h.has_dts)
        printk("special misc dts!=pts, need to check");
    return h.hlen;
}

bool fmt_demux_track_packet(fmt_movie_t* mv, tsdemux_track_t& t, fmt_misc_track_t& m, bits_info_t*& desc,
                            const uint8_t* pay, uint32_t n, bool pusi, uint32_t k)
{
    if (!m.bits || m.ring_limit <= m.ring_base || k < t.pkt)
        return true;
    uint32_t off = 0;
    if (pusi) {
        desc = iavobj_get_desc_wp(int(m.bits));
        if (!desc)
            return false;
        t.pkt = k;
        t.received = 0;
        t.expected = 0;
        const uint32_t h = fmt_demux_read_data_pes_header(mv, &t, m.mno, m.mpts_ini, pay, n);
        // A sample longer than the track's whole ring could never be taken: passed over.
        if (h > n || t.expected > m.ring_limit - m.ring_base) {
            t.expected = 0;
            return true;
        }
        off = h;
    }
    if (!t.expected || t.received >= t.expected || !desc)
        return true;
    const uint32_t len = std::min(n - off, t.expected - t.received);
    const int32_t room = iavobj_query_bits_space(int(m.bits));
    if (room < int32_t(t.expected + 1)) {
        t.pkt = t.received ? t.pkt : k;
        return false;
    }
    const uint32_t wp = iavobj_get_bits_wp(int(m.bits));
    fmt_ring_write(pay + off, len, fmt_ring_ptr_advance(t.received, wp, m.ring_base, m.ring_limit), m.ring_base,
                   m.ring_limit);
    t.received += len;
    if (t.received == t.expected) {
        const uint32_t end = fmt_ring_ptr_advance(t.expected, wp, m.ring_base, m.ring_limit);
        fmt_demux_fill_desc(desc, m.mno, t.pts, end, t.expected, m.ring_base, m.ring_limit, 0);
        ++m.mno;
        iavobj_update_bits_wp(int(m.bits), t.expected);
        iavobj_update_desc_wp(int(m.bits));
        t.pkt = k + 1;
        t.expected = t.received = 0;
    }
    return true;
}

namespace {

int tsdemux_init() { return fmt_tsdemux_global.init(TAG); }
int tsdemux_set(ctx_format_t*, uint32_t, mw_arg_t) { return fmt_tsdemux_global.refuse(); }
int tsdemux_get(ctx_format_t*, uint32_t, mw_arg_t) { return fmt_tsdemux_global.refuse(); }

int tsdemux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    tsdemux_ctx_t* c = fmt_tsdemux_global.claim(TAG);
    if (!c)
        return -1;
    printk("fmt_tsdemux_open filename:%s", fmt_demux_name(mv->fname));
    if (!mv->p_source.ops || mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"r") < 0) {
        printk("TSDEMUX open(): cannot open real file %s", fmt_demux_name(mv->fname));
        // The instance goes back: a file that cannot be opened must not block the next one.
        fmt_tsdemux_global.release(c);
        return -1;
    }
    ctx->inst = c;
    mv->vno = mv->ano = mv->pktcnt = 0;
    mv->vpts = mv->vdts = mv->adts = 0;
    mv->feed_state = 0;
    const int64_t len = mv->p_source.ops->get_length(mv->p_source.ctx);
    mv->fsize = len < 0 ? 0 : uint32_t(std::min<int64_t>(len, 0xffffffff));
    mv->vrate = 180000;
    mv->parsed = mv->valid = mv->err = 0;
    c->video_reached = 1;
    c->first_after_seek = 1;
    c->aud_len = 6;
    return 0;
}

int tsdemux_close(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    if (mv->p_source.ops)
        mv->p_source.ops->close(mv->p_source.ctx);
    fmt_tsdemux_global.release(fmt_tsdemux_global.of(ctx));
    ctx->inst = nullptr;
    printk("fmt_tsdemux_close filename:%s", fmt_demux_name(mv->fname));
    return 0;
}

int tsdemux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t a, mw_arg_t b)
{
    if (!ctx || !ctx->rec)
        return 0;
    tsdemux_ctx_t* c = inst_of(ctx);
    if (!c)
        return 0;
    fmt_movie_t* mv = movie_of(ctx);
    const uint64_t arg = uint64_t(uint32_t(a)) | uint64_t(uint32_t(b)) << 32;
    if (!mv->parsed) {
        if (mv->err || parse_first(mv, c) < 0)
            return 0;
    }
    const uint32_t fields = mv->mode == 2 ? 2 : 1;
    switch (mode) {
    case FMT_OP_THUMB: {
        fmt_pad_bits_wp(int(mv->vbits), 32);
        const int r = forward(mv, c, 1, feed_kind::i_only);
        fmt_pad_bits_wp(int(mv->vbits), 32);
        c->video_resume_pkt = c->audio_resume_pkt = 0;
        mv->pktcnt = 0;
        c->idr_seq = 0;
        return r < 0 ? r : 0;
    }
    case FMT_OP_FORWARD: {
        mv->feed_state = 0;
        const int r = forward(mv, c, uint32_t(arg), feed_kind::all);
        c->first_after_seek = 0;
        return r * int(fields);
    }
    case FMT_OP_AUDIO_FROM:
        printk("resume_pts = %lld", (long long)arg);
        resume_audio(mv, c, arg);
        return 0;
    case TSDEMUX_SYNC_FWD:
        if (arg == mv->N || arg == uint64_t(mv->N) * mv->idr_interval)
            printk("No support");
        c->video_resume_pkt = c->audio_resume_pkt = mv->pktcnt;
        return 0;
    case FMT_OP_SEEK_FWD:
    case FMT_OP_SEEK_BWD:
        if (mode == FMT_OP_SEEK_BWD)
            c->idr_seq_saved = c->idr_seq;
        else if (mv->feed_state > mv->N && c->idr_seq_saved > c->idr_seq)
            // Back from backward play: the table's entries past its position are still there.
            c->idr_seq = c->iidr_cnt = c->idr_seq_saved;
        if (c->idr_seq > TSDEMUX_IDX_ENTRIES && c->window_start < c->idr_seq - TSDEMUX_IDX_ENTRIES)
            c->window_start = c->idr_seq - TSDEMUX_IDX_ENTRIES;
        seek_to(mv, c, arg);
        if (mode == FMT_OP_SEEK_BWD) {
            // Backward GOP play starts with the GOP sought, then takes the table's entries back.
            c->seg_open = 1;
            c->seg_pkt = c->video_resume_pkt;
            c->seg_seq = c->idr_seq;
            printk("BW_TIME_SEARCH resume pts %d", int(arg));
        }
        return 0;
    case FMT_OP_FEED_EOS:
        if (iavobj_query_bits_space(int(mv->vbits)) > int32_t(FMT_EOS_NAL_BYTES))
            fmt_put_eos_nal(mv);
        mv->vdts = mv->adts = MAX_TIMESTAMP;
        printk("FMT_OP_FEED_EOS");
        return 0;
    default: break;
    }
    if ((mode & 0xffff0000u) == TSDEMUX_SCAN_FWD) {
        // The first row that holds: speed 1, gop_m, the speeds that keep some B pictures, a GOP
        // or more. The stream ends once fewer pictures remain than the row's tail.
        const uint32_t n = mode & 0xffff, m = std::max<uint32_t>(mv->M, 1);
        const int q = n ? int(m / n) - 1 : -1;
        feed_kind kind = feed_kind::scan1;
        uint32_t tail = 0;
        if (n == 1) {
            // every picture, the sound and the data tracks
        } else if (n == m) {
            kind = feed_kind::by_m;
            tail = m;
        } else if (q == 1 || q == 2) {
            kind = feed_kind::by_phase;
            tail = m - 1;
        } else if (mv->N && n >= mv->N) {
            kind = feed_kind::i_only;
            tail = m;
        } else {
            return 0;
        }
        if (kind != feed_kind::i_only)
            mv->feed_state = 1;
        const int r = forward(mv, c, uint32_t(arg), kind, q);
        if (tail && r > 0 && uint64_t(r) >= arg && uint64_t(mv->vno) + tail > mv->vcfno)
            end_streams(mv);
        c->first_after_seek = 0;
        return r * int(fields);
    }
    if ((mode & 0xffff0000u) == TSDEMUX_SCAN_BWD) {
        const uint32_t n = mode & 0xffff;
        if (!n || !mv->M || !mv->N)
            return 0;
        const int q = int(mv->M / n) - 1;
        if ((q >= 0 && q <= 2) || q == int(mv->M) - 1)
            return backward_gops(mv, c, uint32_t(arg), q) * int(mv->mode ? fields : 1);
        if (n >= mv->N)
            return backward_i(mv, c, uint32_t(arg)) * int(mv->mode ? fields : 1);
        return 0;
    }
    return 0;
}

int tsdemux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const auto* name = reinterpret_cast<const char16_t*>(arg);
        if (!name)
            return -1;
        const char16_t* e = fmt_get_extension(name);
        return e && e[0] && fmt_snd_ext_is(name, u"TS") == 0 ? 0 : -1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_DEMUXER;
    default: return fmt_func_unknown("TSDEMUX", "fmt_tsdemux_func", cmd);
    }
}

} // namespace

void fmt_tsdemux_forget() { fmt_tsdemux_global = module_t{}; }

const mw_format_impl_t fmt_tsdemux = {
    .init = tsdemux_init, .set = tsdemux_set, .get = tsdemux_get, .open = tsdemux_open,
    .close = tsdemux_close, .process = tsdemux_process, .func = tsdemux_func,
};
