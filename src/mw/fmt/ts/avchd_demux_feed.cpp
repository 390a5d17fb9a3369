// The AVCHD demuxer's packet walkers: normal play (video, audio and the extra tracks), the
// thumbnail's single IDR picture, the speed-1 scan, and one I picture at a packet for trick play.
// Every walker reads the clip packet by packet (8 header bytes, then the payload), cuts the video
// PES packets into access units (the 6-byte delimiter left out, a GOP header before each IDR
// picture) and commits a picture only when its next PES starts, so a call that runs out of room
// resumes at the same packet without duplicating a byte.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/decfifo.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/ts/avchd_demux.h"
#include "src/mw/fmt/ts/avchd_demux_io.h"
#include "src/mw/fmt/ts/tsmux.h"

// ---- reading ----

avchddemux_file_t::avchddemux_file_t(fmt_stream_ref_t s, const char16_t* name) : s_(s)
{
    if (!s_.ops || !s_.ctx || s_.ops->open(s_.ctx, name, u"r") < 0)
        return;
    open_ = true;
    const int64_t n = s_.ops->get_length(s_.ctx);
    len_ = n < 0 ? 0 : uint64_t(n);
    ok_ = true;
}

avchddemux_file_t::~avchddemux_file_t()
{
    if (open_)
        s_.ops->close(s_.ctx);
}

bool avchddemux_file_t::read_at(uint64_t off, uint32_t n, void* dst)
{
    if (!ok_ || off + n > len_ || s_.ops->seek(s_.ctx, int64_t(off), 0) < 0 ||
        s_.ops->read(s_.ctx, int32_t(n), dst) != int32_t(n))
        ok_ = false;
    return ok_;
}

bool avchddemux_read_packet(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t k, avchddemux_packet_t& p)
{
    const mw_stream_ops_t* o = mv->p_source.ops;
    p.sync = false;
    p.pay_len = 0;
    const uint32_t in_file = mv->fsize / AVCHD_SP;
    if (k >= in_file)
        return false;
    if (k < c->rbuf_first || k >= c->rbuf_first + c->rbuf_n) {
        // Reading on from where the stream stands needs no seek.
        const bool here = c->stream_pkt == k + 1;
        const uint32_t n = std::min(AVCHDDEMUX_READ_PACKETS, in_file - k);
        c->rbuf_n = 0;
        c->stream_pkt = 0;
        if ((!here && o->seek(mv->p_source.ctx, int64_t(k) * AVCHD_SP, 0) < 0) ||
            o->read(mv->p_source.ctx, int32_t(n * AVCHD_SP), c->rbuf) != int32_t(n * AVCHD_SP))
            return false;
        c->rbuf_first = k;
        c->rbuf_n = n;
        c->stream_pkt = k + n + 1;
    }
    std::memcpy(p.b, c->rbuf + size_t(k - c->rbuf_first) * AVCHD_SP, AVCHD_SP);
    const uint8_t* h = p.b + 4;
    if (h[0] != 0x47)
        return true;
    p.sync = true;
    p.pid = uint16_t((h[1] & 0x1f) << 8 | h[2]);
    p.pusi = (h[1] & 0x40) != 0;
    p.afc = uint8_t(h[3] >> 4 & 3);
    p.pay = 8;
    if (p.afc & 2) {
        // An adaptation field longer than the packet leaves nothing to read.
        if (h[4] > 183)
            return true;
        p.pay = 9u + h[4];
    }
    p.pay_len = (p.afc & 1) ? AVCHD_SP - p.pay : 0;
    return true;
}

namespace {

uint64_t ts_of(const uint8_t* p)
{
    return uint64_t(p[0] >> 1 & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 | uint64_t(p[3]) << 7 |
           p[4] >> 1;
}

// Bytes of the audio header that follow an audio PES header.
uint32_t audio_extra(uint32_t atype)
{
    switch (atype) {
    case FMT_ATYPE_AAC: return 7; // ADTS
    case FMT_ATYPE_PCM: return 4;
    default: return 0;
    }
}

} // namespace

uint32_t fmt_avchddemux_get_pts_dts(fmt_movie_t* mv, uint32_t kind, fmt_avchddemux_ctx_t* c, const uint8_t* p,
                                    uint32_t n)
{
    if (n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xbc)
        return 6;
    const uint32_t plen = uint32_t(p[4]) << 8 | p[5];
    const uint32_t flags = p[7] >> 6, hdl = p[8];
    if (flags < 2)
        return 9;
    const uint32_t want = flags == 3 ? 10 : 5;
    // Time stamps that the header does not hold, or that run past the packet, are a marker fault.
    if (hdl < want || 9 + hdl > n || (p[9] >> 4) != flags || (flags == 3 && (p[14] >> 4) != 1)) {
        printk("get_pts_dts_frompes fail");
        mv->err = 1;
        return 0;
    }
    const uint64_t pts = ts_of(p + 9) & 0xffffffffu;
    if (kind == 0) {
        const uint32_t extra = audio_extra(mv->atype);
        if (c) {
            const uint32_t hdr = 3 + hdl + extra;
            c->audio_frame_size = plen > hdr ? plen - hdr : 0;
        }
        const double adur = c ? c->adur : 0.0;
        const double vdur = c ? c->vdur : 0.0;
        mv->adts = uint64_t(double(mv->adts_off) + mv->ano * adur + vdur / 2);
        return 9 + hdl + extra;
    }
    if (c) {
        const uint32_t next = c->stc_cur + 1;
        if (c->stc_n > 1 && next < c->stc_n && mv->feed_state < mv->N && c->stc[next].spn <= mv->pktcnt) {
            c->stc_cur = next;
            c->restart = 1;
        }
        const uint64_t start = c->stc_n ? c->stc[c->stc_cur].start90 : 0;
        const int64_t rel = int64_t(pts) - int64_t(start);
        mv->vdts = uint64_t(double(mv->vdts_off) + (mv->vno + 1.0) * c->vdur);
        mv->vpts = uint64_t(double(mv->vdts_off) + double(std::max<int64_t>(rel, 0)) + c->vdur);
    }
    return 9 + hdl;
}

int fmt_avchddemux_ends_with_eos(const fmt_movie_t* mv)
{
    const uint32_t wp = iavobj_get_bits_wp(int(mv->vbits));
    if (wp == IAVOBJ_BAD_ADDR || mv->vring_limit <= mv->vring_base)
        return 0;
    static constexpr uint8_t EOS[5] = {0, 0, 0, 1, 0x0a};
    const uint32_t size = mv->vring_limit - mv->vring_base;
    if (wp < mv->vring_base || wp >= mv->vring_limit || size < 5)
        return 0;
    uint8_t last[5];
    fmt_ring_read(last, 5, mv->vring_base + (wp - mv->vring_base + size - 5) % size, mv->vring_base, mv->vring_limit);
    if (std::memcmp(last, EOS, 5) != 0)
        return 0;
    return 1;
}

namespace {

enum class walk_kind {
    normal,   // video, audio and the extra tracks
    scan1,    // video and the extra tracks; audio PES starts counted
    thumb,    // video only; audio PES starts counted
    picture,  // one picture from a packet, a GOP header before any I picture
};

// 1 for an IDR slice first, 0 for another slice first, -1 when no slice shows in the bytes.
int is_idr(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const uint8_t t = p[i + 3] & 0x1f;
            if (t == 5)
                return 1;
            if (t == 1)
                return 0;
            i += 2;
        }
    }
    printk("h264_nalu_parse fail");
    return -1;
}

void commit_frame(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t& fed)
{
    if (c->frame_bytes == 0)
        return;
    fmt_demux_commit_picture(mv, c->frame_bytes);
    if (mv->vno == 0)
        c->reserved1 = c->frame_bytes;
    c->last_frame_size = c->frame_bytes;
    c->frame_bytes = 0;
    ++mv->vno;
    ++fed;
}

// Room for n more bytes of the open picture, an end-of-sequence unit and the decoder's gap.
bool video_room(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t n)
{
    if (c->requery || uint64_t(c->frame_bytes) + n + FMT_EOS_NAL_BYTES + 64 > c->space) {
        const int32_t room = iavobj_query_bits_space(int(mv->vbits));
        c->space = room < 0 ? 0 : uint32_t(room);
        c->requery = 0;
    }
    if (uint64_t(c->frame_bytes) + n + FMT_EOS_NAL_BYTES + 64 > c->space) {
        c->requery = 1;
        return false;
    }
    return true;
}

// The video ring's write pointer within one walk: it moves only when a picture is committed, so
// it is read from the decoder object once a picture rather than once a packet (that kernel call
// was most of the feeding's cost).
struct video_wp_t {
    bool known = false;
    uint32_t wp = 0;
};

void put_video(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, video_wp_t& w, const uint8_t* src, uint32_t n)
{
    if (!w.known) {
        w.wp = iavobj_get_bits_wp(int(mv->vbits));
        w.known = true;
    }
    const uint32_t at = fmt_ring_ptr_advance(c->frame_bytes, w.wp, mv->vring_base, mv->vring_limit);
    fmt_ring_write(src, n, at, mv->vring_base, mv->vring_limit);
    c->frame_bytes += n;
}

// The end-of-sequence unit once, when the ring has room for it: false when it has not.
bool close_sequence(fmt_movie_t* mv)
{
    if (iavobj_query_bits_space(int(mv->vbits)) < int32_t(FMT_EOS_NAL_BYTES + 1))
        return false;
    if (!fmt_avchddemux_ends_with_eos(mv))
        fmt_put_eos_nal(mv);
    return true;
}

bool audio_wanted(const fmt_movie_t* mv) { return mv->atype != FMT_ATYPE_NONE && mv->abits != 0; }

// An audio packet of normal play: false when no descriptor is free (the call ends).
bool audio_packet(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, const avchddemux_packet_t& p, uint32_t k)
{
    uint32_t off = p.pay;
    if (p.pusi) {
        c->audio_open = 0;
        c->audio_bytes = 0;
        bits_info_t* d = iavobj_get_desc_wp(int(mv->abits));
        c->audio_cur = k;
        if (!d) {
            if (k >= c->video_cur)
                c->video_cur = k;
            return false;
        }
        const uint32_t h = fmt_avchddemux_get_pts_dts(mv, 0, c, p.b + p.pay, p.pay_len);
        const uint32_t addr = iavobj_get_desc_bitsbuf(int(mv->abits));
        const uint32_t piece = iavobj_registry().aud_dec_piece;
        // A frame the descriptor's piece cannot hold, or a header past the packet, is passed over.
        if (h < 14 || h > p.pay_len || c->audio_frame_size == 0 || addr == IAVOBJ_BAD_ADDR ||
            (piece && c->audio_frame_size > piece))
            return true;
        c->adesc = d;
        c->aaddr = addr;
        c->audio_open = 1;
        off += h;
    }
    if (!c->audio_open || p.pay_len == 0)
        return true;
    const uint32_t n = std::min(AVCHD_SP - off, c->audio_frame_size - c->audio_bytes);
    fmt_ring_write(p.b + off, n, fmt_ring_ptr_advance(c->audio_bytes, c->aaddr, mv->aring_base, mv->aring_limit),
                   mv->aring_base, mv->aring_limit);
    c->audio_bytes += n;
    if (c->audio_bytes >= c->audio_frame_size) {
        const uint32_t end = fmt_ring_ptr_advance(c->audio_frame_size, c->aaddr, mv->aring_base, mv->aring_limit);
        fmt_demux_fill_desc(c->adesc, mv->ano, mv->adts, end, c->audio_frame_size, mv->aring_base, mv->aring_limit,
                            0);
        c->adesc_prev = c->adesc;
        ++mv->ano;
        iavobj_update_desc_wp(int(mv->abits));
        c->audio_cur = k + 1;
        c->audio_open = 0;
        c->audio_bytes = 0;
    }
    return true;
}

// A packet of an extra track: false when no descriptor is free.
bool track_packet(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t i, const avchddemux_packet_t& p, uint32_t k)
{
    return fmt_demux_track_packet(mv, c->tracks[i], mv->misc[i], c->tdesc[i], p.b + p.pay, p.pay_len, p.pusi, k);
}

struct walk_result {
    int fed = 0;
    int code = 1; // the one-picture walk: 1 fed, 0 no room, 2 marker fault
};

// The clip's end: the open picture committed and, except for a single picture, the streams ended.
walk_result at_end(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t fed, walk_kind kind)
{
    walk_result r;
    commit_frame(mv, c, fed);
    r.fed = int(fed);
    c->video_cur = c->end_pkt;
    if (kind == walk_kind::picture) {
        printk("video eos");
        return r;
    }
    // Without room for the end-of-sequence unit the next call comes back here.
    if (iavobj_query_bits_space(int(mv->vbits)) < int32_t(FMT_EOS_NAL_BYTES + 1))
        return r;
    if (kind == walk_kind::normal && c->adesc_prev && (mv->seg_pos == 0 || mv->seg_pos == 3) &&
        (c->adesc_prev->len_type & 7) != 1) {
        c->adesc_prev->len_type = (c->adesc_prev->len_type & ~0xffu) | 1;
        printk("audio eos");
    }
    if (mv->vdts != MAX_TIMESTAMP) {
        printk("video eos");
        close_sequence(mv);
    }
    if (kind != walk_kind::normal)
        printk("audio eos");
    mv->vdts = mv->adts = MAX_TIMESTAMP;
    return r;
}

// The walk from the cursors (or from start for a single picture) until n pictures are committed.
walk_result walk(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t n, walk_kind kind, uint32_t start)
{
    walk_result res;
    if (!mv->vbits || mv->vring_limit <= mv->vring_base) {
        mv->err = 1;
        res.code = 0;
        return res;
    }
    const bool with_audio = kind == walk_kind::normal && audio_wanted(mv);
    const bool with_tracks = kind == walk_kind::normal || kind == walk_kind::scan1;
    uint32_t k = kind == walk_kind::picture ? start : c->video_cur;
    // Sound behind the pictures is read again from its cursor: a frame left open by the last call
    // starts over there (the packets of pictures already fed are passed over).
    if (with_audio && c->audio_cur < c->video_cur)
        k = c->audio_cur;
    uint32_t fed = 0;
    avchddemux_packet_t p;
    video_wp_t wp;
    for (;; ++k) {
        mv->pktcnt = k;
        if (k >= c->end_pkt || !avchddemux_read_packet(mv, c, k, p)) {
            res = at_end(mv, c, fed, kind);
            return res;
        }
        if (!p.sync) {
            printk("AVCHDDEMUX lost sync at packet %d", int(k));
            mv->err = 1;
            res.code = 0;
            return res;
        }
        if (p.pay_len == 0)
            continue;
        if (p.pid == TS_PID_VIDEO) {
            if (k < c->video_cur) {
                c->video_reached = 0;
                continue;
            }
            c->video_reached = 1;
            uint32_t off = p.pay;
            if (p.pusi) {
                if (c->frame_bytes) {
                    commit_frame(mv, c, fed);
                    wp.known = false;
                    c->video_cur = k;
                    if (fed >= n) {
                        res.fed = int(fed);
                        return res;
                    }
                }
                const uint32_t h = fmt_avchddemux_get_pts_dts(mv, 1, c, p.b + off, p.pay_len);
                if (h == 0) {
                    res.fed = int(fed);
                    res.code = 2;
                    return res;
                }
                off += h;
                uint8_t type = 0;
                if (off + c->aud_len <= AVCHD_SP && p.b[off] == 0 && p.b[off + 1] == 0 && p.b[off + 2] == 0 &&
                    p.b[off + 3] == 1 && (p.b[off + 4] & 0x1f) == 9) {
                    type = p.b[off + 5];
                    off += c->aud_len;
                }
                const bool ipic = type == 0x10;
                const int idr = ipic ? is_idr(p.b + off, std::min<uint32_t>(178, AVCHD_SP - off)) : 0;
                const bool header = idr == 1 || (ipic && kind == walk_kind::picture);
                // Room for the whole packet first, so that a picture refused here starts again
                // with nothing of it counted.
                if (!video_room(mv, c, (header ? FMT_GOP_HEADER_BYTES : 0) + AVCHD_SP - off)) {
                    c->video_cur = k;
                    res.fed = int(fed);
                    res.code = 0;
                    return res;
                }
                if (ipic) {
                    if (idr == 1) {
                        if (kind == walk_kind::picture)
                            c->idr_mark = c->tbl_count;
                        if (kind == walk_kind::normal || c->restart) {
                            c->gop_probe = fmt_avchddemux_gop_probe(mv, c);
                            c->restart = 0;
                        }
                    } else {
                        c->gop_probe = 0;
                    }
                    c->iframe_vno = mv->vno;
                    if (kind != walk_kind::picture)
                        ++c->iidr_cnt;
                }
                if (header) {
                    fmt_put_gop_header(mv, 0, 1, mv->M & 0xff, mv->N & 0xff, mv->vpts);
                    c->frame_bytes = FMT_GOP_HEADER_BYTES;
                }
                put_video(mv, c, wp, p.b + off, AVCHD_SP - off);
                continue;
            }
            if (c->frame_bytes == 0)
                continue;
            if (mv->mode == 2 && p.pay_len >= 9 && p.b[off] == 0 && p.b[off + 1] == 0 && p.b[off + 2] == 0 &&
                p.b[off + 3] == 1 && (p.b[off + 4] & 0x1f) == 9)
                off += 6; // the second field's delimiter
            if (!video_room(mv, c, AVCHD_SP - off)) {
                c->video_cur = k;
                res.fed = int(fed);
                res.code = 0;
                return res;
            }
            put_video(mv, c, wp, p.b + off, AVCHD_SP - off);
            continue;
        }
        if (kind == walk_kind::picture)
            continue;
        if (p.pid == TS_PID_AUDIO) {
            if (with_audio) {
                if (k >= c->audio_cur && !audio_packet(mv, c, p, k)) {
                    res.fed = int(fed);
                    return res;
                }
            } else if (p.pusi && k >= c->video_cur) {
                ++mv->ano;
            }
            continue;
        }
        if (!with_tracks || k < c->video_cur)
            continue;
        for (uint32_t i = 0; i < c->ntracks; ++i) {
            if (p.pid == c->tracks[i].pid && !track_packet(mv, c, i, p, k)) {
                res.fed = int(fed);
                return res;
            }
        }
    }
}

} // namespace

int fmt_avchddemux_feed(fmt_movie_t* mv, uint32_t n, fmt_avchddemux_ctx_t* c)
{
    return walk(mv, c, n, walk_kind::normal, 0).fed;
}

int fmt_avchddemux_feed_idr(fmt_movie_t* mv, uint32_t n, fmt_avchddemux_ctx_t* c)
{
    return walk(mv, c, n, walk_kind::thumb, 0).fed;
}

namespace {

// The I picture at the packet-count table's entry (or where the last call ran out of room).
int feed_iframe(fmt_movie_t* mv, fmt_avchddemux_ctx_t* c, uint32_t entry)
{
    const uint32_t pkt = c->frame_bytes ? c->video_cur : c->table[entry];
    if (!c->frame_bytes)
        c->video_cur = pkt;
    const uint32_t vno = mv->vno;
    const walk_result r = walk(mv, c, 1, walk_kind::picture, pkt);
    mv->vno = vno;
    if (r.code != 1)
        return r.code;
    return r.fed > 0 ? 1 : 0;
}

void end_both(fmt_movie_t* mv)
{
    printk("video eos");
    close_sequence(mv);
    mv->vdts = mv->adts = MAX_TIMESTAMP;
}

int forward_iframes(fmt_movie_t* mv, uint32_t n, uint32_t j, fmt_avchddemux_ctx_t* c)
{
    const bool jumps = j != 0;
    const uint32_t idr = std::max<uint32_t>(mv->idr_interval, 1);
    mv->ano = 0;
    uint32_t fed = 0;
    for (uint32_t guard = 0; fed < n && guard < 2 * n + 4; ++guard) {
        if (mv->vdts == MAX_TIMESTAMP)
            break;
        if (c->tbl_cursor >= c->tbl_count) {
            if (c->tbl_at_end) {
                end_both(mv);
                break;
            }
            if (fmt_avchddemux_build_fw_pktcnt_table(mv, AVCHDDEMUX_TABLE_BYTES, c) < 0 || c->tbl_count == 0)
                break;
            continue;
        }
        const int r = feed_iframe(mv, c, c->tbl_cursor);
        if (r == 0)
            break;
        if (r == 2) {
            if (!jumps)
                break;
            const uint32_t back = std::min(c->tbl_cursor, idr - 1);
            c->tbl_cursor -= back;
            c->iidr_cnt -= std::min(c->iidr_cnt, back);
            continue;
        }
        ++fed;
        const uint32_t step = jumps && c->idr_mark ? idr * j : 1;
        c->tbl_cursor += step;
        c->iidr_cnt += step;
        mv->vno += (jumps && c->idr_mark ? j * idr : 1) * mv->N;
        if (!jumps)
            close_sequence(mv);
        if (c->tbl_at_end && c->tbl_cursor >= c->tbl_count) {
            end_both(mv);
            break;
        }
    }
    return int(fed);
}

int backward_iframes(fmt_movie_t* mv, uint32_t n, uint32_t j, fmt_avchddemux_ctx_t* c)
{
    const bool jumps = j != 0;
    const uint32_t idr = std::max<uint32_t>(mv->idr_interval, 1);
    mv->ano = 0;
    uint32_t fed = 0;
    for (uint32_t guard = 0; fed < n && guard < 2 * n + 4; ++guard) {
        if (mv->vdts == MAX_TIMESTAMP)
            break;
        const uint32_t least = jumps ? 1 : 0;
        if (c->tbl_count <= least && !c->tbl_at_end) {
            c->iidr_cnt = c->window_bound;
            if (fmt_avchddemux_build_bw_pktcnt_table(mv, AVCHDDEMUX_TABLE_BYTES, c) < 0)
                break;
            continue;
        }
        if (c->tbl_count == 0) {
            end_both(mv);
            break;
        }
        const uint32_t step = jumps && c->idr_mark ? idr * j : 1;
        if (jumps && c->tbl_at_end && c->tbl_count <= (j - 1) * idr + 1 && fed) {
            end_both(mv);
            break;
        }
        const int r = feed_iframe(mv, c, c->tbl_count - 1);
        if (r != 1)
            break;
        ++fed;
        close_sequence(mv);
        c->ipic_time = mv->vpts;
        const uint32_t s = std::min(step, c->tbl_count);
        c->tbl_count -= s;
        c->tbl_cursor = c->tbl_count;
        c->iidr_cnt -= std::min(c->iidr_cnt, s);
        mv->vno -= std::min<uint32_t>(mv->vno, (jumps && c->idr_mark ? j * idr : 1) * mv->N);
        if (c->tbl_at_end && c->tbl_count == 0) {
            end_both(mv);
            break;
        }
    }
    return int(fed);
}

} // namespace

int fmt_avchddemux_forward(fmt_movie_t* mv, uint32_t n, uint32_t s, fmt_avchddemux_ctx_t* c)
{
    const uint32_t N = std::max<uint32_t>(mv->N, 1), idr = std::max<uint32_t>(mv->idr_interval, 1);
    if (s == 1)
        return walk(mv, c, n, walk_kind::scan1, 0).fed;
    if (s == N && c->table) {
        mv->feed_state = 2;
        return forward_iframes(mv, n, 0, c);
    }
    if (s >= N * idr && c->table) {
        mv->feed_state = 3;
        return forward_iframes(mv, n, (s / (N * idr)) & 0xff, c);
    }
    // The frame-skipping speeds between are not served.
    return 0;
}

int fmt_avchddemux_backward(fmt_movie_t* mv, uint32_t n, uint32_t s, fmt_avchddemux_ctx_t* c)
{
    const uint32_t N = std::max<uint32_t>(mv->N, 1), idr = std::max<uint32_t>(mv->idr_interval, 1);
    if (!c->table)
        return 0;
    if (s == N) {
        mv->feed_state = N + 2;
        return backward_iframes(mv, n, 0, c);
    }
    if (s >= N * idr) {
        mv->feed_state = N + 3;
        return backward_iframes(mv, n, (s / (N * idr)) & 0xff, c);
    }
    return 0;
}

void fmt_avchddemux_resume_audio(fmt_movie_t* mv, uint64_t target, uint64_t t, fmt_avchddemux_ctx_t* c)
{
    const uint32_t vno = mv->vno;
    const uint64_t vpts = mv->vpts, vdts = mv->vdts;
    mv->pktcnt = c->audio_cur;
    const double frames = c->adur > 0 && t > mv->adts_off ? double(t - mv->adts_off) / c->adur : 0.0;
    mv->ano = uint32_t(std::max(0.0, frames - mv->mode + 1));
    printk("resume_a p_movie->ano=%d", int(mv->ano));
    if (mv->ano > 2) {
        // The I picture at or before the time, then the picture that reaches it: the sound
        // starts at that picture's packet.
        const uint32_t stc = c->stc_cur;
        fmt_avchddemux_time_search(mv, target, c);
        c->stc_cur = stc;
        avchddemux_packet_t p;
        uint32_t k = mv->pktcnt;
        for (; k < c->end_pkt && avchddemux_read_packet(mv, c, k, p) && p.sync; ++k) {
            if (p.pid != TS_PID_VIDEO || !p.pusi || !p.pay_len)
                continue;
            if (fmt_avchddemux_get_pts_dts(mv, 1, c, p.b + p.pay, p.pay_len) >= 14 && double(mv->vpts) + 200 > double(t))
                break;
        }
        mv->pktcnt = std::min(k, c->end_pkt);
        printk("resume_a p_movie->vpts=%lld", (long long)mv->vpts);
        printk("resume_a be p_movie->pktcnt=%d", int(mv->pktcnt));
        c->gop_probe = 0;
    }
    c->audio_cur = mv->pktcnt;
    c->audio_open = 0;
    c->audio_bytes = 0;
    mv->vno = vno;
    mv->vpts = vpts;
    mv->vdts = vdts;
}
