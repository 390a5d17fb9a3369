// The ISO demuxer's feeders: one video sample turned from length-prefixed NAL units into start
// codes in the decoder's ring (behind a GOP header and the parameter sets for a key frame), one
// audio frame into a descriptor's piece, the audio end of stream, and the thumbnail frame.
#include <algorithm>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_demux_io.h"

namespace {

constexpr uint8_t START[4] = {0, 0, 0, 1};
constexpr uint32_t PTS_MASK = 0x7fffffffu;

bool bad_pos(uint32_t p) { return p == 0 || p == FMT_RING_BAD; }

uint32_t ring_size(const fmt_movie_t* m) { return m->vring_limit > m->vring_base ? m->vring_limit - m->vring_base : 0; }

// A key frame's GOP-header flag: set for a backward group below speed N, unless the first key frame
// after a seek sits where its group would not be whole.
uint32_t gop_flag_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, int dir, uint32_t speed)
{
    if (!(dir == ISODEMUX_DIR_BW && speed < m->N))
        return 0;
    if (m->feed_state != 0)
        return 1;
    uint32_t a = 0, b = 0, b2 = 0, cc = 0;
    fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
    fmt_isodemux_get_k_range(c, m, &b2, &cc, c->k + 1);
    const int64_t M = m->M, N = m->N, v = m->vno, vc = m->vcfno;
    const int64_t A = a, B = b, C = cc;
    if ((C - B) % M != 0 && B - v - 1 <= N)
        return 0;
    if ((B - A) % M != 0 && (B - v - N == 2 || vc - v - 1 <= N))
        return 0;
    if ((B - A) % M == 0 && (B - v - (N + M) == 1 || vc - v - M <= N))
        return 0;
    return 1;
}

uint32_t gop_flag_i(fmt_isodemux_ctx_t* c, fmt_movie_t* m, int dir, uint32_t speed)
{
    if (!(dir == ISODEMUX_DIR_BW && speed < m->N))
        return 0;
    uint32_t a = 0, b = 0, b2 = 0, cc = 0;
    fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
    fmt_isodemux_get_k_range(c, m, &b2, &cc, c->k + 1);
    const int64_t M = m->M, N = m->N, v = m->vno, vc = m->vcfno;
    const int64_t B = b, C = cc;
    if (B - v - (N + M) == 1 || C - v - (N + M) == 1 || ((C - B) % M != 0 && B - v - 1 <= N) || vc - v - M <= N)
        return 0;
    return 1;
}

void fifo_push(const fmt_movie_t* m, uint32_t from, uint32_t bytes)
{
    if (m->cabac == 0 && bytes)
        decfifo_push(from, fmt_ring_ptr_advance(bytes - 1, from, m->vring_base, m->vring_limit), 1);
}

// The bytes a key frame's parameter sets take in the ring: none for a twin's frames, which carry
// their own.
uint32_t ps_bytes(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m)
{
    return c->twin ? 0 : m->sps_len + m->pps_len + 8;
}

// A sample of size bytes from the source into the ring at pos: length-prefixed units turned into
// start codes, or a twin's start-code frame as it stands. The end position, or 0.
uint32_t copy_sample(const fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size,
                     uint32_t pos)
{
    if (c->twin)
        return size ? fmt_read_stream(ops, s, size, pos, m->vring_base, m->vring_limit) : pos;
    uint32_t remain = size;
    return fmt_isodemux_read_frame(m, ops, s, &remain, pos, m->vring_base, m->vring_limit);
}

// Header, parameter sets and sample from the write position; -1 when the sample's copy failed.
int feed_key(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size, uint64_t pts,
             uint32_t g)
{
    const uint32_t wp = iavobj_get_bits_wp(int(m->vbits));
    fmt_put_gop_header(m, 0, g, m->M, m->N, pts);
    if (!c->twin)
        fmt_isodemux_put_sps_pps(c, m, 1);
    const uint32_t head = FMT_GOP_HEADER_BYTES + ps_bytes(c, m);
    const uint32_t at = fmt_ring_ptr_advance(head, wp, m->vring_base, m->vring_limit);
    const uint32_t end = copy_sample(c, m, ops, s, size, at);
    if (bad_pos(end) || m->err)
        return -1;
    const uint32_t total = head + size;
    iavobj_update_bits_wp(int(m->vbits), total);
    fifo_push(m, wp, total);
    return 0;
}

} // namespace

bool isodemux_ring_has_room(const fmt_movie_t* m, uint32_t size)
{
    const int32_t room = iavobj_query_bits_space(int(m->vbits));
    return room >= 0 && uint64_t(room) >= uint64_t(m->sps_len) + m->pps_len + size + 35;
}

bool isodemux_fits_ring(fmt_movie_t* m, uint32_t size, uint32_t vno)
{
    // An empty ring offers its size less the decoder's gap: a larger sample would wait for room
    // forever.
    if (uint64_t(m->sps_len) + m->pps_len + size + 35 + 64 <= ring_size(m))
        return true;
    printk("ISODEMUX: frame %u of %u bytes does not fit the video ring, invalid", unsigned(vno), unsigned(size));
    m->err = 1;
    return false;
}

uint32_t fmt_isodemux_read_frame(fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t* remain, uint32_t pos,
                                 uint32_t base, uint32_t limit)
{
    const auto refuse = [&](uint32_t len, uint32_t at) {
        printk("ISODEMUX read_frame(): Detected run time err when reading frame. vno %d, slice size %x, remained "
               "frm size %x, ptr %x",
               int(m->vno), unsigned(len), unsigned(*remain), unsigned(at));
        m->err = 1;
        return 0u;
    };
    if (*remain == 0)
        return pos;
    // The whole sample in one transfer, then each unit's 4-byte length turned into a start code
    // where it stands: one trip through the file system a picture, not two for every unit.
    const uint32_t end = fmt_read_stream(ops, s, *remain, pos, base, limit);
    if (bad_pos(end))
        return refuse(0, pos);
    uint32_t at = pos;
    while (*remain != 0) {
        uint8_t b[4] = {0, 0, 0, 0};
        if (*remain >= 4)
            fmt_ring_read(b, 4, at, base, limit);
        const uint32_t len = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        if (len == 0 || uint64_t(len) + 4 > *remain)
            return refuse(len, at);
        fmt_ring_write(START, 4, at, base, limit);
        at = fmt_ring_ptr_advance(len + 4, at, base, limit);
        *remain -= len + 4;
    }
    return end;
}

int fmt_isodemux_put_sps_pps(fmt_isodemux_ctx_t* c, fmt_movie_t* m, int reserve)
{
    uint32_t p = iavobj_get_bits_wp(int(m->vbits));
    if (reserve)
        p = fmt_ring_ptr_advance(FMT_GOP_HEADER_BYTES, p, m->vring_base, m->vring_limit);
    p = fmt_ring_write(START, 4, p, m->vring_base, m->vring_limit);
    p = fmt_ring_write(c->sps, c->sps_len, p, m->vring_base, m->vring_limit);
    p = fmt_ring_write(START, 4, p, m->vring_base, m->vring_limit);
    fmt_ring_write(c->pps, c->pps_len, p, m->vring_base, m->vring_limit);
    return 0;
}

int fmt_isodemux_feed_idr(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size,
                          uint64_t pts, int dir, uint32_t speed)
{
    if (c->twin && c->twin->check_idr && dir == ISODEMUX_DIR_FW && c->twin->check_idr(c, m, pts) < 0)
        return -1;
    if (feed_key(c, m, ops, s, size, pts, gop_flag_idr(c, m, dir, speed)) < 0) {
        printk("ISODEMUX feed_idr(): Detect error in read frame");
        return -1;
    }
    return 0;
}

int fmt_isodemux_feed_i(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size,
                        uint64_t pts, int dir, uint32_t speed)
{
    int r = 0;
    if (m->feed_state == 0)
        r = feed_key(c, m, ops, s, size, pts, gop_flag_i(c, m, dir, speed));
    else if (dir == ISODEMUX_DIR_FW && speed == m->N && (m->width == 1920 || m->is_msmp4))
        r = feed_key(c, m, ops, s, size, pts, 0);
    else
        r = fmt_isodemux_feed_p_b(c, m, ops, s, size) < 0 ? -1 : 0;
    if (r < 0) {
        printk("ISODEMUX feed_i(): Detect error in read frame");
        return -1;
    }
    return 0;
}

int fmt_isodemux_feed_p_b(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size)
{
    const uint32_t wp = iavobj_get_bits_wp(int(m->vbits));
    const uint32_t end = copy_sample(c, m, ops, s, size, wp);
    if (bad_pos(end) || m->err) {
        printk("ISODEMUX feed_p_b(): Detect error in read frame");
        return -1;
    }
    iavobj_update_bits_wp(int(m->vbits), size);
    fifo_push(m, wp, size);
    return 0;
}

int fmt_isodemux_feed_audio(fmt_isodemux_ctx_t*, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint32_t size,
                            int force_end)
{
    bits_info_t* d = iavobj_get_desc_wp(int(m->abits));
    if (!d)
        return -1;
    const uint32_t addr = iavobj_get_desc_bitsbuf(int(m->abits));
    const uint32_t piece = iavobj_registry().aud_dec_piece;
    if (addr == IAVOBJ_BAD_ADDR || (piece && size > piece)) {
        printk("ISODEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", unsigned(addr));
        m->err = 1;
        return -1;
    }
    if (size && bad_pos(fmt_read_stream(ops, s, size, addr, m->aring_base, m->aring_limit))) {
        printk("ISODEMUX feed_audio(): Detected run time err when feeding audio. ptr %x", unsigned(addr));
        m->err = 1;
        return -1;
    }
    const bool end = force_end || (m->ano + 1 == m->acfno && (m->seg_pos == 0 || m->seg_pos == 2 || m->seg_pos == 3));
    d->frame_num = m->ano;
    d->pts = uint32_t(m->adts) & PTS_MASK;
    d->start_addr = addr;
    d->len_type = size << 8 | (end ? 1u : 0u);
    if (end) {
        printk("ISODEMUX feed_audio(): feed audio eos!!");
        fmt_isodemux_cfg().a_eos_fed = 1;
    }
    return iavobj_update_desc_wp(int(m->abits)) < 0 ? -1 : 0;
}

int fmt_isodemux_feed_audio_eos(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s)
{
    // The audio decoder frees descriptors in its own task: wait for one by sleeping, and not for
    // ever, as a decoder that stopped would hold the player here.
    uint32_t waited = 0;
    while (!iavobj_get_desc_wp(int(m->abits))) {
        if (waited >= ISODEMUX_EOS_WAIT_MS) {
            printk("ISODEMUX feed_audio_eos(): cannot feed audio");
            return -1;
        }
        dly_tsk(10);
        waited += 10;
    }
    if (fmt_isodemux_feed_audio(c, m, ops, s, 0, 1) < 0) {
        printk("ISODEMUX feed_audio_eos(): cannot feed audio");
        return -1;
    }
    return 0;
}

int fmt_isodemux_idr_thumb(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, uint64_t time,
                           uint32_t type)
{
    uint32_t size = 0, off = 0;
    if (time == 0) {
        size = c->first_vsize;
        off = c->first_voff;
    } else {
        if (!m->idx_buf) {
            const uint64_t t = time > m->vdts_off ? time - m->vdts_off : 0;
            const uint64_t v = m->vdelta > 0 ? uint64_t(double(t) / m->vdelta) : 0;
            m->vno = uint32_t(std::min<uint64_t>(v, m->vcfno - 1));
            if (fmt_isodemux_init_mem(c, m, m->p_idx.ops, m->p_idx.ctx, ISODEMUX_DIR_BW) < 0)
                return -1;
        }
        if (fmt_isodemux_time_search(c, m, m->p_idx.ops, m->p_idx.ctx, time, ISODEMUX_DIR_BW) < 0)
            return -1;
        fmt_isodemux_point_to_prev_target_frame_type(c, m, type);
        size = isodemux_size(isodemux_v_word(c, m, m->vno));
        off = isodemux_v_off(c, m, m->vno);
    }
    m->first_vsize = size + ps_bytes(c, m);
    if (!isodemux_fits_ring(m, size, m->vno))
        return -1;
    iso_rd rd(ops, s);
    if (!rd.seek(off)) {
        printk("fmt_isodemux_idr_thumb() p_source->seek fail %d", rd.last());
        m->err = 1;
        return 0;
    }
    printk("pos: idr vno %d, 0x%x size: %d", int(m->vno), unsigned(off), int(size));
    fmt_pad_bits_wp(int(m->vbits), 32);
    const uint32_t wp = iavobj_get_bits_wp(int(m->vbits));
    if (!c->twin)
        fmt_isodemux_put_sps_pps(c, m, 0);
    const uint32_t at = fmt_ring_ptr_advance(ps_bytes(c, m), wp, m->vring_base, m->vring_limit);
    if (bad_pos(copy_sample(c, m, ops, s, size, at))) {
        printk("ISODEMUX idr thumb(): cannot read frame, mark as invalid.");
        return -1;
    }
    if (m->cabac == 1) {
        iavobj_update_bits_wp(int(m->vbits), ps_bytes(c, m) + size);
        fmt_pad_bits_wp(int(m->vbits), 32);
    }
    return 0;
}
