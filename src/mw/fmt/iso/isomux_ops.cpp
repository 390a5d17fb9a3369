// The ISO muxer's working operations. open sizes the index temporary file and writes the header
// cluster; process writes the encoder's frames straight into the mdat, in time order, and collects
// the sample tables in 1024-entry blocks that go to the index temporary file; close cuts the tail
// back to a GOP, builds the moov and places it by inserting clusters after the first one.
//
// Twice per IDR period process makes what is on the card rebuildable: the movie is flushed and
// synced, the partial table blocks and both images are written and the index file is synced (the
// full blocks alone would leave up to 1024 frames and whatever the card's cache held). Once before
// each IDR, which closes the period (and may split the file there), and once as soon as the IDR's
// own group is written with the sound and text up to it: a rebuild keeps whole groups up to the
// last key frame listed, so with the first sync alone the last period listed, the one the IDR
// closed, would be dropped and a power cut would lose up to two periods.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

constexpr uint32_t TAKEN = 0xc0000001u;
constexpr uint32_t END_OF_STREAM = 0xffffff;
constexpr uint64_t SECONDS_1904_TO_1970 = 2082844800ull;
constexpr uint32_t FRAME_IDR = 1, FRAME_I = 2;

fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->rec); }
ctx_fmt_isomux_t* iso_of(ctx_format_t* ctx) { return static_cast<ctx_fmt_isomux_t*>(ctx->inst); }
uint8_t* buf_of(const fmt_movie_t* mv) { return reinterpret_cast<uint8_t*>(mv->idx_buf); }
const mw_index_ops_t* idx_ops(const fmt_movie_t* mv) { return static_cast<const mw_index_ops_t*>(mv->idx_ops); }
ctx_index_t* idx_ctx(const fmt_movie_t* mv) { return static_cast<ctx_index_t*>(mv->idx); }
fmt_isomux_out_t sink(const fmt_movie_t* mv) { return {mv->p_source.ops, mv->p_source.ctx}; }
int64_t sink_pos(const fmt_movie_t* mv) { return mv->p_source.ops->get_pos(mv->p_source.ctx); }

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---- the index temporary file ----

int idx_write(const fmt_movie_t* mv, uint32_t pos, uint32_t n, const void* src)
{
    if (n == 0)
        return 0;
    return idx_ops(mv)->write(idx_ctx(mv), pos, n, src) < 0 ? -1 : 0;
}

// n bytes of a memory block at its region's cursor; advance moves the cursor (a full block),
// otherwise the bytes are written ahead of it (the per-IDR partial block, rewritten whole later).
int write_block(ctx_fmt_isomux_t* c, const fmt_movie_t* mv, uint32_t& cur, uint32_t start, uint32_t buf_off,
                uint32_t n, bool advance)
{
    if (uint64_t(cur) + n > fmt_isomux_region_end(c, start, c->idx_end)) {
        printk("ISOMUX: index region full at %u", unsigned(cur));
        return -1;
    }
    if (idx_write(mv, cur, n, buf_of(mv) + buf_off) < 0)
        return -1;
    if (advance)
        cur += n;
    return 0;
}

// Both images: the movie record at 0, the context at 0x600. cur_ahead replaces the context's
// cursors in the image (the partial blocks written ahead of them count).
int write_images(const ctx_fmt_isomux_t* c, const fmt_movie_t* mv, const ctx_fmt_isomux_t& image_ctx)
{
    uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
    uint8_t ctx_image[ISO_IDX_CTX_SIZE];
    (void)c;
    fmt_movie_image_put(*mv, movie_image);
    fmt_isomux_ctx_image_put(image_ctx, ctx_image);
    if (idx_write(mv, ISO_IDX_MOVIE_AT, sizeof movie_image, movie_image) < 0 ||
        idx_write(mv, ISO_IDX_CTX_AT, sizeof ctx_image, ctx_image) < 0)
        return -1;
    return 0;
}

int idx_sync(const fmt_movie_t* mv)
{
    const mw_index_ops_t* o = idx_ops(mv);
    return o->sync ? (o->sync(idx_ctx(mv)) < 0 ? -1 : 0) : 0;
}

// The movie's bytes so far on the card.
int sync_movie(const fmt_movie_t* mv)
{
    const mw_stream_ops_t* o = mv->p_source.ops;
    if (!o->func)
        return 0;
    return o->func(MW_STREAM_FN_FLUSH, reinterpret_cast<mw_arg_t>(mv->p_source.ctx)) < 0 ? -1 : 0;
}

// The full video block (with the key and composition entries, the misc entries and the snapshot).
int flush_video_block(ctx_fmt_isomux_t* c, fmt_movie_t* mv)
{
    const uint32_t vb = ISO_BLOCK_ENTRIES * 4;
    if (write_block(c, mv, c->cur[RGN_VSIZE], c->rgn_start[RGN_VSIZE], ISO_BUF_VSIZE, vb, true) < 0 ||
        write_block(c, mv, c->cur[RGN_VOFF], c->rgn_start[RGN_VOFF], ISO_BUF_VOFF, vb, true) < 0 ||
        write_block(c, mv, c->cur[RGN_CTTS], c->rgn_start[RGN_CTTS], ISO_BUF_CTTS, vb * 2, true) < 0)
        return -1;
    mv->vno = 0;
    if (write_block(c, mv, c->cur[RGN_KEY], c->rgn_start[RGN_KEY], ISO_BUF_KEY, c->kidx_n * 4, true) < 0)
        return -1;
    c->kidx_n = 0;
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        const uint32_t n = mv->misc[i].mno * 4;
        if (write_block(c, mv, c->misc_size_cur[i], c->misc_size_start[i], iso_buf_misc_size(i), n, true) < 0 ||
            write_block(c, mv, c->misc_off_cur[i], c->misc_off_start[i], iso_buf_misc_off(i), n, true) < 0)
            return -1;
        mv->misc[i].mno = 0;
    }
    if (write_images(c, mv, *c) < 0 || idx_sync(mv) < 0)
        return -1;
    c->idx_flushed = c->snap_written = 1;
    return 0;
}

int flush_audio_block(ctx_fmt_isomux_t* c, fmt_movie_t* mv)
{
    const uint32_t ab = ISO_BLOCK_ENTRIES * 4;
    if (write_block(c, mv, c->cur[RGN_ASIZE], c->rgn_start[RGN_ASIZE], ISO_BUF_ASIZE, ab, true) < 0 ||
        write_block(c, mv, c->cur[RGN_AOFF], c->rgn_start[RGN_AOFF], ISO_BUF_AOFF, ab, true) < 0)
        return -1;
    mv->ano = 0;
    c->idx_flushed = 1;
    return idx_sync(mv);
}

// A misc track's block filled before the video's: it goes on its own (a track sampled faster than
// half the frame rate would otherwise run past its 512 entries).
int flush_misc_block(ctx_fmt_isomux_t* c, fmt_movie_t* mv, uint32_t i)
{
    const uint32_t n = mv->misc[i].mno * 4;
    if (write_block(c, mv, c->misc_size_cur[i], c->misc_size_start[i], iso_buf_misc_size(i), n, true) < 0 ||
        write_block(c, mv, c->misc_off_cur[i], c->misc_off_start[i], iso_buf_misc_off(i), n, true) < 0)
        return -1;
    mv->misc[i].mno = 0;
    c->idx_flushed = 1;
    return 0;
}

// Every table's entries so far written ahead of the cursors, with images whose cursors count them.
int sync_point(ctx_fmt_isomux_t* c, fmt_movie_t* mv)
{
    if (sync_movie(mv) < 0)
        return -1;
    ctx_fmt_isomux_t img = *c;
    const auto ahead = [&](uint32_t& img_cur, uint32_t& cur, uint32_t start, uint32_t off, uint32_t n) {
        if (write_block(c, mv, cur, start, off, n, false) < 0)
            return false;
        img_cur = cur + n;
        return true;
    };
    bool ok = ahead(img.cur[RGN_ASIZE], c->cur[RGN_ASIZE], c->rgn_start[RGN_ASIZE], ISO_BUF_ASIZE, mv->ano * 4) &&
              ahead(img.cur[RGN_AOFF], c->cur[RGN_AOFF], c->rgn_start[RGN_AOFF], ISO_BUF_AOFF, mv->ano * 4) &&
              ahead(img.cur[RGN_VSIZE], c->cur[RGN_VSIZE], c->rgn_start[RGN_VSIZE], ISO_BUF_VSIZE, mv->vno * 4) &&
              ahead(img.cur[RGN_VOFF], c->cur[RGN_VOFF], c->rgn_start[RGN_VOFF], ISO_BUF_VOFF, mv->vno * 4) &&
              ahead(img.cur[RGN_CTTS], c->cur[RGN_CTTS], c->rgn_start[RGN_CTTS], ISO_BUF_CTTS, mv->vno * 8) &&
              ahead(img.cur[RGN_KEY], c->cur[RGN_KEY], c->rgn_start[RGN_KEY], ISO_BUF_KEY, c->kidx_n * 4);
    for (uint32_t i = 0; ok && i < mv->misc_n; ++i) {
        const uint32_t n = mv->misc[i].mno * 4;
        ok = ahead(img.misc_size_cur[i], c->misc_size_cur[i], c->misc_size_start[i], iso_buf_misc_size(i), n) &&
             ahead(img.misc_off_cur[i], c->misc_off_cur[i], c->misc_off_start[i], iso_buf_misc_off(i), n);
    }
    img.idx_flushed = img.snap_written = 1;
    if (!ok || write_images(c, mv, img) < 0 || idx_sync(mv) < 0)
        return -1;
    c->idx_flushed = c->snap_written = 1;
    return 0;
}

// ---- reading the bitstream rings ----

void ring_copy(uint8_t* dst, uint32_t pos, uint32_t n, uint32_t base, uint32_t limit)
{
    const auto* b = static_cast<const uint8_t*>(dram_virt(base));
    const uint32_t ring = limit - base;
    // In at most two pieces: up to the ring's end, then from its start.
    for (uint32_t off = (pos - base) % ring; n > 0;) {
        const uint32_t piece = std::min(n, ring - off);
        std::memcpy(dst, b + off, piece);
        dst += piece;
        n -= piece;
        off = 0;
    }
}

int write_fail(fmt_movie_t* mv, int r)
{
    printk("fmt_isomux_process(): Detect write error.");
    mv->err = 1;
    return r < 0 ? r : -1;
}

// The movie's bytes on their way to the stream during one process call. Every write of the file
// stream is a request to the file-system task, so the samples' pieces (length words, delimiters,
// SEI units, slices, sound and text frames) gather here and go out together, up to the buffer's
// size; a piece larger than the buffer follows straight from its ring. What gathered is handed on
// before anything that must find the stream whole (a sync point, a table block with its images, a
// split) and at the end of the call, so between calls nothing waits here. The recorder's mux task
// is the only writer. The module's DRAM buffer is the one the card's DMA reads in place; the
// fallback outside DRAM costs the driver a bounce of every two sectors.
class movie_out {
  public:
    explicit movie_out(const fmt_isomux_out_t& o) : o_(o)
    {
        if (uint8_t* g = fmt_isomux_cfg().gather)
            buf_ = g;
    }
    bool bytes(const uint8_t* p, uint32_t n)
    {
        if (n_ + n > SIZE && !flush())
            return false;
        if (n > SIZE)
            return wrote(o_.ops->write(o_.ctx, int32_t(n), p) == int32_t(n));
        std::memcpy(buf_ + n_, p, n);
        n_ += n;
        return true;
    }
    bool be32(uint32_t v)
    {
        uint8_t w[4];
        put_be32(w, v);
        return bytes(w, 4);
    }
    // n bytes of a ring from pos, across its end.
    bool ring(uint32_t pos, uint32_t n, uint32_t base, uint32_t limit)
    {
        if (fmt_ring_ptr_advance(0, pos, base, limit) == FMT_RING_BAD)
            return wrote(false);
        if (n_ + n > SIZE && !flush())
            return false;
        if (n > SIZE)
            return wrote(fmt_write_stream(o_.ops, o_.ctx, n, pos, base, limit) >= 0);
        ring_copy(buf_ + n_, pos, n, base, limit);
        n_ += n;
        return true;
    }
    bool flush()
    {
        const uint32_t n = n_;
        n_ = 0;
        return n == 0 || wrote(o_.ops->write(o_.ctx, int32_t(n), buf_) == int32_t(n));
    }
    // Where the next byte lands in the file: the stream's position past what waits here.
    int64_t pos() const
    {
        const int64_t p = o_.ops->get_pos(o_.ctx);
        return p < 0 ? p : p + n_;
    }
    bool failed() const { return failed_; }
    // What gathered is dropped (the movie failed; its bytes would land after a failed write).
    void drop() { n_ = 0; }

  private:
    bool wrote(bool ok)
    {
        failed_ = failed_ || !ok;
        return ok;
    }
    static constexpr uint32_t SIZE = ISOMUX_GATHER_SIZE;
    static inline uint8_t fallback_[SIZE];
    fmt_isomux_out_t o_;
    uint32_t n_ = 0;
    uint8_t* buf_ = fallback_;
    bool failed_ = false;
};

// A field as length-prefixed NAL units: the delimiter, each SEI, then the slice with pad bytes.
int write_field(movie_out& out, fmt_movie_t* mv, const bits_info_t* d, uint32_t size, uint32_t k, uint32_t pad)
{
    const uint32_t base = mv->vring_base, limit = mv->vring_limit;
    uint8_t head[6];
    ring_copy(head, d->start_addr, 6, base, limit);
    if (!out.be32(2) || !out.bytes(head + 4, 2))
        return write_fail(mv, -1);
    uint32_t pos = fmt_ring_ptr_advance(k + 6, d->start_addr, base, limit);
    uint32_t e = 0;
    for (uint32_t s; (s = fmt_ring_get_sei_size(pos, base, limit)) > 4 && k + e + s + 10 <= size;) {
        if (!out.be32(s - 4) || !out.ring(fmt_ring_ptr_advance(4, pos, base, limit), s - 4, base, limit))
            return write_fail(mv, -1);
        pos = fmt_ring_ptr_advance(s, pos, base, limit);
        e += s;
    }
    const uint32_t slice = size - k - e - 10;
    pos = fmt_ring_ptr_advance(4, pos, base, limit);
    static constexpr uint8_t ZERO[4] = {};
    if (!out.be32(slice + pad) || !out.ring(pos, slice, base, limit) || !out.bytes(ZERO, pad))
        return write_fail(mv, -1);
    return 0;
}

struct found_t {
    bits_info_t* d = nullptr;
    uint32_t n = 0;
    int r = 0; // 0 found, else the result process returns
};

// The next untaken descriptor of the video stream from descriptor `from` on.
found_t find_video(fmt_movie_t* mv, uint32_t from, uint32_t last, uint32_t count)
{
    for (uint32_t n = from; n <= last; ++n) {
        bits_info_t* d = iavobj_peek_next_frame(int(mv->vbits), n);
        if (!d) {
            if (n == 1) {
                printk("ISOMUX peek fail. request fno = %d", int(count));
                return {nullptr, n, -1};
            }
            return {nullptr, n, -2};
        }
        if ((d->len_type >> 8) == 0)
            return {nullptr, n, -2};
        if (fmt_check_frame_desc(d) == mv->vstream_id && d->pts != TAKEN)
            return {d, n, 0};
    }
    return {nullptr, last, -2};
}

void take_checkpoint(ctx_fmt_isomux_t* c, const fmt_movie_t* mv)
{
    fmt_isomux_ckpt_t& k = c->ckpt;
    k.acfno = mv->acfno + 1;
    k.ano = mv->ano + 1;
    k.vcfno = mv->vcfno + 1;
    k.vno = mv->vno + 1;
    k.kcfno = c->kcfno;
    k.kidx_n = c->kidx_n;
    for (int i = 0; i < ISOMUX_MISC_MAX; ++i) {
        k.misc_idx_n[i] = mv->misc[i].mno;
        k.misc_count[i] = mv->misc[i].mcfno;
        k.misc_size_cur[i] = c->misc_size_cur[i];
        k.misc_off_cur[i] = c->misc_off_cur[i];
    }
    std::memcpy(k.cur, c->cur, sizeof k.cur);
}

// A split ends the file before an IDR: its last GOP is whole, and close must keep it (the
// checkpoint of that GOP's start would drop all but its first frames from both files).
int split_at(ctx_fmt_isomux_t* c, fmt_movie_t* mv, int result)
{
    take_checkpoint(c, mv);
    fmt_isomux_ckpt_t& k = c->ckpt;
    k.acfno = mv->acfno;
    k.ano = mv->ano;
    k.vcfno = mv->vcfno;
    k.vno = mv->vno;
    mv->limit |= 0x80000000u;
    return result;
}

// The frames the rebuild's walk needs listed to keep the group of key frame f (1-based): the
// frame M - 1 after it, inside a whole group of M (by the file's GOP phase).
uint32_t frames_to_keep_group(const fmt_movie_t* mv, uint32_t f)
{
    const uint32_t m = std::max<uint32_t>(mv->M, 1);
    const uint32_t j = f - 1 + m;
    for (uint32_t vn = j + 1;; ++vn) {
        const uint32_t whole = mv->gop_phase == 0 ? vn - vn % m : vn - (m + vn - 1) % m;
        if (whole >= j)
            return vn;
    }
}

// One video frame (or field pair). 1 when a frame was written, 0 at the end of the stream, else
// the result process returns.
int video_step(ctx_fmt_isomux_t* c, fmt_movie_t* mv, movie_out& out, uint32_t& t, uint32_t last, uint32_t count)
{
    found_t f = find_video(mv, t + 1, last, count);
    if (f.r)
        return f.r;
    bits_info_t* d = f.d;
    const uint32_t type = d->len_type & 7;
    const bool pair = (d->len_type & 0x80) != 0;
    uint32_t size = d->len_type >> 8;
    if (size == END_OF_STREAM) {
        printk(" Isomux met EOS %d %x %d stream_id=%d", int(type), unsigned(size), 0, int(mv->vstream_id));
        mv->vdts = MAX_TIMESTAMP;
        return 0;
    }
    // The file's first frame gives the time origin, whatever its stamp: a first stamp of 0 (an
    // encoder that counts from its start) is no "not yet", or the next frame, a P ahead of its
    // B pictures, would become the origin and every time after it would shift.
    if (mv->first_pts == 0 && mv->vcfno == 0)
        mv->first_pts = d->pts;
    // Every sample before this frame is written, so the sound and text up to the last IDR's group
    // are too. An IDR here syncs below.
    if (c->group_sync_at != 0 && mv->vcfno >= c->group_sync_at) {
        c->group_sync_at = 0;
        if (type != FRAME_IDR && (!out.flush() || sync_point(c, mv) < 0))
            return write_fail(mv, -1);
    }
    // A file always takes its first IDR: a split before it would leave an empty file and ask for
    // the next one at once, without end.
    if (type == FRAME_IDR && mv->vcfno > 0) {
        if (!out.flush())
            return write_fail(mv, -1);
        const double next = double(mv->vpts) + (mv->M + 1) * mv->vdelta - double(mv->pts_off);
        // A negative difference (the offset ahead of the time) is no 32-bit overflow.
        if (next >= 0 && (uint64_t(next) >> 32) & 1) {
            mv->max_vcfno = ~0u;
            return split_at(c, mv, -5);
        }
        if (mv->vcfno >= mv->max_vcfno) {
            mv->max_vcfno = ~0u;
            return split_at(c, mv, -4);
        }
        if (mv->limit <= uint64_t(out.pos()) / 1024)
            return split_at(c, mv, -3);
        if (sync_point(c, mv) < 0)
            return write_fail(mv, -1);
    }
    mv->vpts = uint64_t(fmt_mux_calc_pts(mv, d->pts)) & 0xffffffffull;
    const auto p0 = int32_t(uint32_t(mv->vpts) - uint32_t(mv->pts_off));
    if (type == FRAME_IDR || type == FRAME_I)
        c->gop_start = mv->vcfno;
    if (c->gop_start + mv->M - 1 == mv->vcfno) {
        take_checkpoint(c, mv);
        // Without B pictures the IDR is its own group's checkpoint frame: the checkpoint keeps the
        // picture, so it keeps the sync sample the IDR is listed as below.
        if (type == FRAME_IDR) {
            ++c->ckpt.kcfno;
            ++c->ckpt.kidx_n;
        }
    }
    bits_info_t* d2 = nullptr;
    uint32_t size2 = 0;
    if (pair) {
        found_t g = find_video(mv, f.n + 1, last + 1, count);
        if (g.r)
            return g.r;
        size2 = g.d->len_type >> 8;
        if (size2 == END_OF_STREAM) {
            mv->vdts = MAX_TIMESTAMP;
            return 0;
        }
        d2 = g.d;
    }
    if (size + size2 == 0)
        return -2;
    if (mv->vcfno == 0)
        c->stts_alt = mv->vscale == 3003 && mv->vtimescale == 90000;
    // The composition offset.
    const int32_t bias = mv->pts_mode == 0 ? int32_t(std::ceil(mv->vdelta)) : int32_t((mv->M >> 1) * mv->vdelta);
    int64_t p = p0;
    if (mv->vscale == 3003 && mv->vrate == 180000)
        p = ((p + 751) * 2 / 3003) * 3003 / 2;
    const int64_t off = (mv->vcfno < mv->M && p < 0) ? bias - int64_t(uint32_t(mv->vdts))
                                                      : p - int64_t(uint32_t(mv->vdts)) + bias;
    uint8_t* buf = buf_of(mv);
    put_be32(buf + ISO_BUF_CTTS + mv->vno * 8, 1);
    put_be32(buf + ISO_BUF_CTTS + mv->vno * 8 + 4, uint32_t(int32_t(double(off) * mv->vtimescale / 90000.0)));
    const auto start = uint32_t(out.pos());
    std::memcpy(buf + ISO_BUF_VOFF + mv->vno * 4, &start, 4);
    // Parameter sets of a key frame: kept from the file's first, measured on the others.
    uint32_t k = 0;
    if (type == FRAME_IDR || type == FRAME_I) {
        uint8_t head[512];
        const uint32_t n = std::min<uint32_t>(size > 6 ? size - 6 : 0, sizeof head);
        ring_copy(head, fmt_ring_ptr_advance(6, d->start_addr, mv->vring_base, mv->vring_limit), n, mv->vring_base,
                  mv->vring_limit);
        uint16_t sfill = 0, pfill = 0;
        k = fmt_extract_sps_pps(&c->sps_len, &c->pps_len, c->sps, c->pps, head, &sfill, &pfill, n, sizeof c->sps);
        if (c->sps_len && !c->sps_pad && !c->pps_pad && (sfill || pfill)) {
            c->sps_pad = int16_t(sfill);
            c->pps_pad = int16_t(pfill);
        }
    }
    // A field too short for its delimiter and slice start code is no frame this layout can carry.
    if (size < k + 10) {
        printk("fmt_isomux_process(): frame of %u bytes too short", unsigned(size));
        mv->err = 1;
        return -1;
    }
    const bool pad_v = (c->align & ISOMUX_ALIGN_VIDEO) != 0;
    const uint32_t pad1 = pad_v ? (4 - (size - k) % 4) % 4 : 0;
    const uint32_t pad2 = pad_v && d2 ? (4 - size2 % 4) % 4 : 0;
    const uint32_t s = size - k + pad1 + size2 + pad2;
    if (int r = write_field(out, mv, d, size, k, pad1); r < 0)
        return r;
    d->pts = TAKEN;
    ++t;
    if (d2) {
        if (size2 < 10) {
            mv->err = 1;
            return -1;
        }
        if (int r = write_field(out, mv, d2, size2, 0, pad2); r < 0)
            return r;
        d2->pts = TAKEN;
        ++t;
    }
    put_be32(buf + ISO_BUF_VSIZE + mv->vno * 4, s);
    if (mv->vcfno == 0)
        mv->first_vsize = s;
    ++mv->vcfno;
    ++mv->vno;
    ++mv->vframes;
    if (type == FRAME_IDR) {
        put_be32(buf + ISO_BUF_KEY + c->kidx_n * 4, mv->vcfno);
        ++c->kidx_n;
        ++c->kcfno;
        c->group_sync_at = frames_to_keep_group(mv, mv->vcfno);
    }
    mv->vdts = uint32_t(double(mv->vcfno) * mv->vdelta);
    return 1;
}

int audio_step(ctx_fmt_isomux_t* c, fmt_movie_t* mv, movie_out& out, uint32_t& t, uint32_t count)
{
    bits_info_t* d = iavobj_peek_next_frame(int(mv->abits), mv->apeek + 1);
    if (!d) {
        printk("ISOMUX peek fail. request fno = %d", int(count));
        return -1;
    }
    if (mv->vdts == MAX_TIMESTAMP) {
        mv->adts = MAX_TIMESTAMP;
        return 0;
    }
    const uint32_t size = d->len_type >> 8;
    if (size == 0)
        return -2;
    if (size == END_OF_STREAM) {
        mv->adts = MAX_TIMESTAMP;
        return 0;
    }
    uint8_t* buf = buf_of(mv);
    const auto start = uint32_t(out.pos());
    std::memcpy(buf + ISO_BUF_AOFF + mv->ano * 4, &start, 4);
    const uint32_t pad = (c->align & ISOMUX_ALIGN_AUDIO) ? (4 - size % 4) % 4 : 0;
    static constexpr uint8_t ZERO[4] = {};
    if (!out.ring(d->start_addr, size, mv->aring_base, mv->aring_limit) || !out.bytes(ZERO, pad))
        return write_fail(mv, -1);
    ++mv->apeek;
    put_be32(buf + ISO_BUF_ASIZE + mv->ano * 4, size + pad);
    ++mv->ano;
    ++mv->acfno;
    if (mv->srate)
        mv->adts = uint64_t(uint32_t(double(mv->acfno) * mv->frmsz_a * 90000.0 / mv->srate)) + mv->adts_shift;
    if (mv->vtype == 0)
        ++t;
    return 0;
}

int misc_step(ctx_fmt_isomux_t* c, fmt_movie_t* mv, movie_out& out, uint32_t i, uint32_t last)
{
    fmt_misc_track_t& m = mv->misc[i];
    bits_info_t* d = nullptr;
    for (uint32_t n = 1; n <= last; ++n) {
        d = iavobj_peek_next_frame(int(m.bits), n);
        if (!d) {
            printk("ISOMUX peek fail.");
            return -1;
        }
        // Past the filled records the object answers with the slot consumed last (no length,
        // possibly marked taken): nothing more is queued, and scanning on would spin to `last`.
        if ((d->len_type >> 8) == 0)
            return -2;
        if (d->pts != TAKEN)
            break;
        d = nullptr;
    }
    if (!d) {
        printk("no my gps data, please check ext(gps) setting");
        return -2;
    }
    if (mv->vdts == MAX_TIMESTAMP) {
        m.mpts = MAX_TIMESTAMP;
        return 0;
    }
    const uint32_t size = d->len_type >> 8;
    if (size == 0)
        return -2;
    if (size == END_OF_STREAM) {
        m.mpts = MAX_TIMESTAMP;
        return 0;
    }
    if (m.mno >= ISO_MISC_BLOCK_ENTRIES && (!out.flush() || flush_misc_block(c, mv, i) < 0))
        return write_fail(mv, -1);
    uint8_t* buf = buf_of(mv);
    const auto start = uint32_t(out.pos());
    std::memcpy(buf + iso_buf_misc_off(i) + m.mno * 4, &start, 4);
    uint32_t entry = size;
    if (c->text_mode == 1) {
        const uint8_t len[2] = {uint8_t(size >> 8), uint8_t(size)};
        if (size > 0xffff || !out.bytes(len, 2))
            return write_fail(mv, -1);
        entry += 2;
    }
    if (!out.ring(d->start_addr, size, m.ring_base, m.ring_limit))
        return write_fail(mv, -1);
    d->pts = TAKEN;
    put_be32(buf + iso_buf_misc_size(i) + m.mno * 4, entry);
    ++m.mno;
    ++m.mcfno;
    m.mpts += m.mdelta;
    return 0;
}

bool g_each_sample = false;

// The samples of one process call in time order, through `out`; process's result.
int process_steps(ctx_fmt_isomux_t* c, fmt_movie_t* mv, movie_out& out, uint32_t count)
{
    const uint32_t last = count ? count * 3 / 2 : 0x7fffffffu;
    uint32_t t = 0;
    const uint32_t start = mv->vcfno;
    while (!(mv->vdts == MAX_TIMESTAMP && mv->adts == MAX_TIMESTAMP)) {
        if (t > last)
            return int(mv->vcfno - start);
        // A table block goes with images that count its samples: their bytes go first.
        if ((mv->vno == ISO_BLOCK_ENTRIES || mv->ano == ISO_BLOCK_ENTRIES) && !out.flush())
            return write_fail(mv, -1);
        if (mv->vno == ISO_BLOCK_ENTRIES && flush_video_block(c, mv) < 0)
            return write_fail(mv, -1);
        if (mv->ano == ISO_BLOCK_ENTRIES && flush_audio_block(c, mv) < 0)
            return write_fail(mv, -1);
        uint64_t when = mv->vdts <= mv->adts ? mv->vdts : mv->adts;
        int track = mv->vdts <= mv->adts ? -1 : -2;
        for (uint32_t i = 0; i < mv->misc_n; ++i) {
            if (mv->misc[i].mpts < when) {
                when = mv->misc[i].mpts;
                track = int(i);
            }
        }
        int r;
        if (track == -1)
            r = video_step(c, mv, out, t, last + 1, count);
        else if (track == -2)
            r = audio_step(c, mv, out, t, count);
        else
            r = misc_step(c, mv, out, uint32_t(track), last + 1);
        if (r < 0)
            return r;
        if (g_each_sample && !out.flush())
            return write_fail(mv, -1);
    }
    return -6;
}


bool audio_describable(uint32_t type, uint32_t atype)
{
    switch (atype) {
    case FMT_ATYPE_NONE:
    case FMT_ATYPE_IMA_ADPCM:
    case FMT_ATYPE_AAC: return true;
    case FMT_ATYPE_PCM: return type == ISOMUX_MOV;
    default: return false;
    }
}

int open_fail(fmt_movie_t* mv, int r)
{
    (void)mv;
    return r;
}

} // namespace

int fmt_isomux_open(ctx_format_t* ctx, uint32_t type)
{
    fmt_isomux_cfg_t& cfg = fmt_isomux_cfg();
    if (!ctx || !ctx->rec || !cfg.inited)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_isomux_t* c = fmt_mux_pool_take(cfg.mtx, std::span(cfg.pool, cfg.n_ctx));
    if (!c) {
        printk("TAVO isomux has too many instances");
        return -1;
    }
    fmt_mux_open_undo undo(ctx, mv, cfg.mtx, c);
    ctx->inst = c;
    c->type = type;
    // A sound this container has no description for would give a moov no reader accepts (PCM in
    // MP4 or 3GP has no sample-size case): refused here, before anything is written.
    if (!audio_describable(type, mv->atype)) {
        printk("fmt_isomux_open(): audio type 0x%x not supported in this file type", unsigned(mv->atype));
        return -1;
    }
    if (!mv->idx_ops || !mv->idx || !mv->idx_buf || !mv->p_source.ops || mv->misc_n > ISOMUX_MISC_MAX ||
        !mv->vrate || !mv->vscale || (mv->atype && (!mv->frmsz_a || !mv->srate))) {
        printk("fmt_isomux_open(): bad movie record");
        return -1;
    }
    c->cut_gop = cfg.cut_gop;
    c->cut_msec = cfg.cut_msec;
    c->align = cfg.align;
    c->udta_size = cfg.udta_size;
    c->maker_ver_major = cfg.maker_ver_major;
    c->maker_ver_minor = cfg.maker_ver_minor;
    c->text_mode = cfg.text_mode;
    mv->thm_size = cfg.thm_size;
    mv->vtimescale = cfg.timescale;
    c->maker_size = c->maker_ver_major ? 128 : c->maker_ver_minor ? 40 : 36;
    fmt_mux_reset_state(mv);
    if (mv->vscale == 0x1992)
        fmt_set_sps_parse_opt(1, 0x443);
    mv->vdelta = mv->vscale * 1.0 * 90000.0 / mv->vrate;
    mv->adelta = mv->srate ? mv->frmsz_a * 1.0 * 90000.0 / mv->srate : 1.0;

    rtc_tm_t tm{};
    rtc_get_time(&tm);
    std::snprintf(mv->date_text, sizeof mv->date_text, "%.4d-%.2d-%.2d", int(tm.year), int(tm.mon + 1),
                  int(tm.mday));
    mv->date_text[10] = 0;
    c->ctime = c->mtime = uint64_t(rtc_tm_to_sec(&tm)) + SECONDS_1904_TO_1970;

    fmt_isomux_rates_t r{};
    r.m = mv->mode > 1 ? 2 : 1;
    const double speed = mv->speed > 0 ? mv->speed : 1.0;
    const auto ticks = uint32_t(mv->vscale * (1.0 / speed));
    if (!ticks)
        return -1;
    r.fps = (mv->vrate + mv->vscale / 2) / ticks;
    // Rounded up: a rate rounded down would let a long recording's audio run past its region.
    r.af = mv->atype ? (mv->srate + mv->frmsz_a - 1) / mv->frmsz_a : 0;
    const uint64_t gop = uint64_t(mv->idr_interval) * mv->N;
    r.kps = (gop && gop <= r.fps) ? uint32_t(r.fps / gop + 1) : 1;
    r.misc_n = mv->misc_n;
    uint32_t ms = 0;
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        const uint32_t dur = mv->misc[i].mdelta;
        if (!dur) {
            printk("fmt_isomux_open(): misc track %u has no sample duration", unsigned(i));
            return -1;
        }
        r.mps[i] = (dur + 89999) / dur;
        ms += r.mps[i];
    }
    const int drive = mw_get_active_drive_idx();
    const int free_kb = drive < 0 ? 0 : mw_get_free_space('A' + drive);
    if (drive < 0 || free_kb <= 0) {
        printk("No card?");
        return -1;
    }
    const uint32_t per_kb = std::max<uint32_t>(1, mv->est_brate >> 13);
    uint64_t dur;
    if (mv->limit == 0) {
        printk("fmt_isomux_open(): p_movie->limit==0. Calculate the duration by freespace.");
        dur = uint32_t(free_kb) / per_kb;
    } else {
        dur = std::min<uint64_t>(mv->limit & 0x7fffffffu, uint32_t(free_kb)) / per_kb;
    }
    dur += dur / 8;
    const uint64_t per_sec = (uint64_t(r.fps) * (2 * r.m + 2) + r.af * 2 + r.kps + ms * 2) * 4;
    uint64_t want = std::min<uint64_t>(dur * per_sec + mv->misc_n * 0x1000ull + 0x3800, 0x7fffffff);
    mv->max_vcfno = uint32_t(std::min<double>(double(dur) * mv->vrate / ticks, 4294967295.0));
    if (mv->max_vcfno == 0) {
        printk("ISOMUX: max_vcfno=%d", int(mv->max_vcfno));
        return -1;
    }
    const mw_index_ops_t* io = idx_ops(mv);
    const int32_t avail = io->open(idx_ctx(mv), mv->idx_fname, int32_t(want));
    undo.index = true;
    if (avail <= int32_t((mv->misc_n * 2 + 7) * 0x800)) {
        printk("ISOMUX: Index buffer too small: %d", int(avail));
        return -1;
    }
    const uint64_t d2 = (uint64_t(avail) - mv->misc_n * 0x1000ull - 0x3800) / per_sec;
    if (d2 <= 4) {
        printk("ISOMUX: Duration too small: %d", int(d2));
        return -1;
    }
    if (mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w") < 0) {
        char name[FMT_NAME_CHARS + 1] = {};
        for (int i = 0; i < FMT_NAME_CHARS && mv->fname[i]; ++i)
            name[i] = char(mv->fname[i]);
        printk("fmt_isomux_open() cannot open file %s", name);
        return -1;
    }
    undo.file = true;
    const uint32_t end = fmt_isomux_layout(*c, r, uint32_t(d2));
    c->idx_end = std::min<uint32_t>(end, uint32_t(avail));
    if (end < want) {
        mv->max_vcfno = uint32_t(double(d2 - 5) * mv->vrate / ticks);
        if (mv->max_vcfno == 0) {
            printk("ISOMUX: max_vcfno=%d", int(mv->max_vcfno));
            return -1;
        }
        want = end;
    }
    mv->reserve_kb = uint32_t((mv->brate >> 13) * 5 + want / 1024);
    if (mv->max_sec)
        mv->max_vcfno = std::min(mv->max_vcfno, uint32_t(double(mv->max_sec) * mv->vrate / mv->vscale));
    std::memcpy(c->cur, c->rgn_start, sizeof c->cur);
    std::memcpy(c->misc_size_cur, c->misc_size_start, sizeof c->misc_size_cur);
    std::memcpy(c->misc_off_cur, c->misc_off_start, sizeof c->misc_off_cur);
    if (mv->rdbuf_enable == 1) {
        const int avail_iav = mw_mpl_chk(MW_MPL_DSP);
        const uint32_t size = avail_iav >= 0x40020 ? 0x40000 : uint32_t(std::max(avail_iav - 32, 0)) & ~0x7ffu;
        void* p = nullptr;
        void* raw = nullptr;
        if (size == 0 || mw_mpl_get(MW_MPL_DSP, &p, &raw, size) != 0)
            return -1;
        mv->rdbuf = reinterpret_cast<uintptr_t>(p);
        mv->rdbuf_h = reinterpret_cast<uintptr_t>(raw);
        mv->rdbuf_size = size;
        undo.rdbuf = true;
    }
    if (mv->gop_phase == 0 && mv->prerec == 0)
        mv->pts_off = uint64_t(-int64_t((mv->M - 1) * mv->vdelta));
    c->tags = type == ISOMUX_MOV ? fmt_movmux_tags() : fmt_mp4mux_tags();
    if (type == ISOMUX_MOV || type == ISOMUX_MP4 || type == ISOMUX_3GP) {
        if (const int w = fmt_isomux_put_header(type, sink(mv), 0); w < 0) {
            printk("fmt_isomux_open(): Detect write error.");
            mv->err = 1;
            return w;
        }
    }
    c->data_start = uint32_t(sink_pos(mv));
    printk("ISO muxer[%d] takes %d ms to open the index file (size=%d duration=%d) %d %d storage_freespace= %d "
           "vdelta %f",
           int(c->slot), 0, int(avail), int(d2), int(r.fps), int(r.af), free_kb, mv->vdelta);
    printk("fmt_isomux_open done");
    undo.keep();
    return open_fail(mv, 0);
}

void fmt_isomux_write_each_sample(bool on) { g_each_sample = on; }

int fmt_isomux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t count_arg, mw_arg_t)
{
    if (!ctx || !ctx->rec)
        return -1;
    ctx_fmt_isomux_t* c;
    {
        fmt_isomux_lock lock;
        c = iso_of(ctx);
    }
    fmt_movie_t* mv = movie_of(ctx);
    if (!c)
        return -1;
    if (mode != FMT_OP_FORWARD) {
        printk("fmt_isomux_process(): mode != FMT_OP_FORWARD");
        return -1;
    }
    if (mv->vdts == MAX_TIMESTAMP && mv->adts == MAX_TIMESTAMP)
        return -6;
    if (mv->misc_n > ISOMUX_MISC_MAX) {
        printk("fmt_isomux_process(): INDEX_BUFFER is not big enough!!!");
        return -1;
    }
    movie_out out(sink(mv));
    const int r = process_steps(c, mv, out, uint32_t(count_arg));
    // A failed write leaves the stream where no later byte belongs; anything else hands on what
    // gathered, so that between calls the stream holds every sample the tables count.
    if (out.failed())
        out.drop();
    else if (!out.flush())
        return write_fail(mv, -1);
    return r;
}

int fmt_isomux_close(ctx_format_t* ctx, uint32_t type)
{
    fmt_isomux_cfg_t& cfg = fmt_isomux_cfg();
    if (!cfg.inited)
        return -1;
    fmt_isomux_lock lock;
    printk("closing mp4..");
    fmt_set_sps_parse_opt(0, 0);
    if (!ctx || !ctx->inst || !ctx->rec) {
        printk("fmt_isomux_close ctx is NULL");
        return -1;
    }
    ctx_fmt_isomux_t* c = iso_of(ctx);
    fmt_movie_t* mv = movie_of(ctx);
    const mw_index_ops_t* io = idx_ops(mv);
    int result = 0;
    bool rdbuf_gone = false;
    [&] {
        if (mv->vdts != MAX_TIMESTAMP || mv->adts != MAX_TIMESTAMP) {
            printk("ISOMUX: vdts %llx adts %llx != MAX_TIMESTAMP", (unsigned long long)mv->vdts,
                   (unsigned long long)mv->adts);
            result = -1;
            return;
        }
        // Back to the last GOP checkpoint.
        bool skip[RGN_COUNT] = {};
        bool skip_misc[ISOMUX_MISC_MAX] = {};
        // The tables' ends as the index file holds them once the rest is written (a skipped rest is
        // already there, in the block flushed after the checkpoint): the insertion's note carries them.
        uint32_t held[RGN_COUNT] = {};
        uint32_t held_misc[ISOMUX_MISC_MAX] = {};
        if (c->cut_gop && c->ckpt.vcfno) {
            const fmt_isomux_ckpt_t& k = c->ckpt;
            // The checkpoint counts the audio frame after it; one that was never written has no entry.
            const bool a_over = k.acfno > mv->acfno;
            mv->acfno = k.acfno - (a_over ? 1 : 0);
            mv->ano = k.ano - (a_over && k.ano ? 1 : 0);
            mv->vcfno = k.vcfno;
            mv->vno = k.vno;
            c->kcfno = k.kcfno;
            c->kidx_n = k.kidx_n;
            for (int i = 0; i < ISOMUX_MISC_MAX; ++i) {
                mv->misc[i].mno = k.misc_idx_n[i];
                mv->misc[i].mcfno = k.misc_count[i];
                if (c->misc_size_cur[i] != k.misc_size_cur[i] || c->misc_off_cur[i] != k.misc_off_cur[i]) {
                    c->misc_size_cur[i] = k.misc_size_cur[i];
                    c->misc_off_cur[i] = k.misc_off_cur[i];
                    skip_misc[i] = true;
                }
            }
            for (int i = 0; i < RGN_COUNT; ++i) {
                if (c->cur[i] != k.cur[i]) {
                    c->cur[i] = k.cur[i];
                    skip[i] = true;
                }
            }
        }
        if (c->idx_flushed) {
            struct rest_t {
                int rgn;
                uint32_t n;
            };
            const rest_t rest[] = {{RGN_ASIZE, mv->atype ? mv->ano * 4 : 0}, {RGN_AOFF, mv->atype ? mv->ano * 4 : 0},
                                   {RGN_VSIZE, mv->vno * 4},                 {RGN_VOFF, mv->vno * 4},
                                   {RGN_KEY, c->kidx_n * 4},                 {RGN_CTTS, mv->vno * 8}};
            bool ok = true;
            for (const rest_t& x : rest) {
                held[x.rgn] = x.n;
                if (!skip[x.rgn] && ok)
                    ok = write_block(c, mv, c->cur[x.rgn], c->rgn_start[x.rgn], ISO_BUF_OF[x.rgn], x.n, false) == 0;
            }
            for (uint32_t i = 0; i < mv->misc_n && ok; ++i) {
                const uint32_t n = mv->misc[i].mno * 4;
                held_misc[i] = n;
                if (!skip_misc[i])
                    ok = write_block(c, mv, c->misc_size_cur[i], c->misc_size_start[i], iso_buf_misc_size(i), n,
                                     false) == 0 &&
                         write_block(c, mv, c->misc_off_cur[i], c->misc_off_start[i], iso_buf_misc_off(i), n,
                                     false) == 0;
            }
            if (!ok) {
                printk("fmt_isomux_close(): Detect index write error");
                mv->err = 1;
                result = -1;
                return;
            }
        }
        // The tail cut.
        if (cfg.cut_msec && mv->cut_enable && mv->M) {
            auto cn = uint32_t(cfg.cut_msec * 90 / mv->vdelta + mv->M);
            cn -= cn % mv->M;
            const uint32_t rr = (mv->vcfno + (mv->gop_phase ? mv->M - 1 : 0)) % mv->M;
            const auto half = uint32_t(45000.0 / mv->vdelta);
            if (mv->vcfno > cn + rr + half) {
                const uint32_t nv = mv->vcfno - (cn + rr);
                printk("===>Cut last %d msec, vcfno %d -> %d", int(cfg.cut_msec), int(mv->vcfno), int(nv));
                mv->vcfno = nv;
                uint32_t nk = 1;
                if (mv->idr_interval) {
                    nk = 0;
                    for (uint32_t i = c->kcfno; i-- > 0;) {
                        uint8_t e[4];
                        if (!c->idx_flushed) {
                            std::memcpy(e, buf_of(mv) + ISO_BUF_KEY + i * 4, 4);
                        } else if (io->read(idx_ctx(mv), c->rgn_start[RGN_KEY] + i * 4, 4, e) < 0) {
                            printk("fmt_isomux_close(): detect index read error.");
                            printk("fmt_isomux_close(): Detect write error");
                            mv->err = 1;
                            result = -1;
                            return;
                        }
                        const uint32_t sample = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
                        if (sample <= nv) {
                            printk("===>Cut last %d msec, kcfno %d -> %d, key frm %d", int(cfg.cut_msec),
                                   int(c->kcfno), int(i + 1), int(sample));
                            nk = i + 1;
                            break;
                        }
                    }
                }
                printk("===>Cut last %d msec, kcfno %d -> %d", int(cfg.cut_msec), int(c->kcfno), int(nk));
                c->kcfno = nk;
                if (mv->atype) {
                    const auto a = uint32_t(cn * mv->vdelta / mv->adelta);
                    printk("===>Cut last %d msec, acfno %d -> %d", int(cfg.cut_msec), int(mv->acfno),
                           int(mv->acfno - a));
                    if (a < mv->acfno)
                        mv->acfno -= a;
                }
            }
        }
        if (mv->atype && mv->acfno * mv->adelta > mv->vcfno * mv->vdelta) {
            printk("audio duration > video duraion, acfno --");
            --mv->acfno;
        }
        if (!(c->align & ISOMUX_ALIGN_KEEP_PS_PAD)) {
            c->sps_len -= uint32_t(c->sps_pad);
            c->pps_len -= uint32_t(c->pps_pad);
            c->sps_pad = c->pps_pad = 0;
        }
        ff_stat_t st{};
        if (ff_fstat(mv->fname, &st) < 0) {
            printk("ISOMUX: File didn't exist. Card removed.");
            fmt_mux_release_rdbuf(mv);
            rdbuf_gone = true;
            result = -1;
            return;
        }
        const int drive = mw_get_active_drive_idx();
        const int cs_i = drive < 0 ? -1 : mw_get_cluster_size('A' + drive);
        mv->end_pos = uint32_t(sink_pos(mv));
        printk("Before insert, p_movie->end_pos=%u", unsigned(mv->end_pos));
        const uint32_t h = fmt_isomux_header_size(type);
        const mw_stream_ops_t* so = mv->p_source.ops;
        const uint32_t kind = mv->p_source.ctx ? mv->p_source.ctx->kind : 0;
        if (kind == MW_STREAM_TAG_FIO || kind == MW_STREAM_TAG_AIO) {
            if (cs_i <= 0) {
                result = -1;
                return;
            }
            const auto cs = uint32_t(cs_i);
            if (so->close(mv->p_source.ctx) < 0) {
                printk("fmt_isomux_close(): p_sink->close() fail.");
                result = -1;
                return;
            }
            if (so->func && so->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv->fname)) < 0) {
                printk("fmt_isomux_close(): p_sink->func(MW_STREAM_WAIT_FREE) fail.");
                mv->err = 1;
            }
            const uint32_t m = fmt_isomux_size_moov(type, c, mv);
            uint32_t ins = 0;
            if (m + 9 > cs - h - 4) {
                const uint32_t need = m + 9 - (cs - h) + 4;
                ins = (need + cs - 1) / cs * cs;
                const uint32_t n = ins / cs;
                // The note first: a cut between the insertion and the index file's deletion must
                // not make the rebuild insert again.
                c->inserting = n;
                if (c->snap_written) {
                    // With the whole tables: a note with only the full blocks would leave the
                    // rebuild too few frames (none in a short file) and the movie discarded.
                    ctx_fmt_isomux_t note = *c;
                    note.inserted = ins;
                    for (int i = 0; i < RGN_COUNT; ++i)
                        note.cur[i] += held[i];
                    for (int i = 0; i < ISOMUX_MISC_MAX; ++i) {
                        note.misc_size_cur[i] += held_misc[i];
                        note.misc_off_cur[i] += held_misc[i];
                    }
                    if (write_images(c, mv, note) < 0 || idx_sync(mv) < 0) {
                        printk("fmt_isomux_close(): Detect index write error");
                        mv->err = 1;
                        result = -1;
                        return;
                    }
                }
                const int got = ff_cinsert(mv->fname, cs, ins);
                if (got != 0) {
                    printk("ERROR pad=%d er=%d free=%d %d", int(n), got, mw_get_free_space('A' + drive),
                           int(fsrpc_errnum()));
                    result = -1;
                    return;
                }
            }
            c->inserted = ins;
            const uint32_t f = cs + ins - h - m - 4;
            c->moov_size = m + f;
            mv->end_pos += ins;
            if (so->open(mv->p_source.ctx, mv->fname, u"r+") < 0) {
                printk("fmt_isomux_close(): Cannot open file %s.", "movie");
                result = -1;
                return;
            }
            const fmt_isomux_out_t out = sink(mv);
            int w = fmt_isomux_put_header(type, out, 1);
            if (w >= 0)
                w = fmt_isomux_put_moov(type, c, mv, out, c->moov_size);
            if (w >= 0 && f) {
                w = fmt_put_be32(out.ops, out.ctx, f) == 4 && fmt_put_be32(out.ops, out.ctx, 0x66726565u) == 4 ? 0 : -1;
                uint8_t zeros[512] = {};
                for (uint32_t left = f - 8; w >= 0 && left > 0;) {
                    const uint32_t k = std::min<uint32_t>(left, sizeof zeros);
                    w = out.ops->write(out.ctx, int32_t(k), zeros) == int32_t(k) ? 0 : -1;
                    left -= k;
                }
            }
            if (w >= 0)
                w = fmt_put_be32(out.ops, out.ctx, mv->end_pos - (cs + ins - 4)) == 4 ? 0 : -1;
            // moov and mdat size on the card before the index file goes.
            if (w >= 0)
                w = sync_movie(mv);
            if (w < 0) {
                printk("fmt_isomux_close(): Detect write error");
                mv->err = 1;
                result = w;
                return;
            }
        }
        if (c->snap_written)
            io->close(idx_ctx(mv));
        printk("ISO muxer takes %d ms to close the ISO file", 0);
        c->moov_size = 0;
    }();
    if (mv->cut_enable && !rdbuf_gone)
        fmt_mux_release_rdbuf(mv);
    if (!c->snap_written && io && mv->idx)
        io->close(idx_ctx(mv));
    *c = ctx_fmt_isomux_t{};
    ctx->inst = nullptr;
    printk("isomux close done");
    return result;
}
