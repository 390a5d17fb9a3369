// The AVI muxer's operations. open sizes the index temporary file from the free space and the
// rates; process writes the encoder's frames as chunks straight after one another from offset 0
// and collects their index entries in 1024-entry blocks; close inserts the header area in front
// of the data as whole clusters and writes the header and the standard indexes into it.
//
// Once per key-frame period process makes what is on the card rebuildable: the movie is synced,
// the partial index blocks and both images are written ahead of the cursors and the index file is
// synced. Without it the images would leave only at the first full video block after an audio one,
// half a minute into a file, and a power cut before then would lose it all. The sync point comes
// as soon as the last key frame's group is written with the sound and data samples up to it (M
// frames on, a little later when the sound lags): a rebuild keeps groups whose frames after the
// key frame are listed, so that is the first moment the period the key frame closed is kept. When
// the samples are still missing at the next key frame, the sync point comes just before it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/avi/avi_mux_finish.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// Written into a descriptor's pts once its chunk is in the file. find_video and misc_step pass
// such descriptors over, so a later call does not write the same frame twice. Sound does not use
// it: audio_step counts with apeek instead.
constexpr uint32_t TAKEN = 0xc0000001u;
// Compared with the upper 24 bits of len_type, where a descriptor holds its size: all ones ends
// the track instead of giving a length.
constexpr uint32_t END_OF_STREAM = 0xffffff;
constexpr uint32_t IMAGE_MARK = 0x43495641u; // "AVIC"

fmt_avimux_cfg_t g_cfg;

// The module's mutex, for settings and the pool.
struct cfg_lock : fmt_mux_lock {
    // Built from the id in g_cfg, so avimux_init must have stored the mutex before a lock is
    // taken. Callers test inited first for that reason.
    cfg_lock() : fmt_mux_lock(g_cfg.mtx) {}
};

fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->rec); }
ctx_fmt_avimux_t* avi_of(ctx_format_t* ctx) { return static_cast<ctx_fmt_avimux_t*>(ctx->inst); }
uint8_t* buf_of(const fmt_movie_t* mv) { return reinterpret_cast<uint8_t*>(mv->idx_buf); }
const mw_index_ops_t* idx_ops(const fmt_movie_t* mv) { return static_cast<const mw_index_ops_t*>(mv->idx_ops); }
ctx_index_t* idx_ctx(const fmt_movie_t* mv) { return static_cast<ctx_index_t*>(mv->idx); }
fmt_avimux_out_t sink(const fmt_movie_t* mv) { return {mv->p_source.ops, mv->p_source.ctx}; }
int64_t sink_pos(const fmt_movie_t* mv) { return mv->p_source.ops->get_pos(mv->p_source.ctx); }
uint32_t n_streams(const fmt_movie_t* mv) { return (mv->vtype ? 1 : 0) + (mv->atype ? 1 : 0); }

void put_le32(uint8_t* p, uint32_t v)
{
    for (int j = 0; j < 4; ++j)
        p[j] = uint8_t(v >> (8 * j));
}
// The pts and key-frame regions hold big-endian values, the chunk entries little-endian ones.
// cut_keys reads the key frames back in this order.
void put_be32(uint8_t* p, uint32_t v) { put_le32(p, fmt_bswap32(v)); }

// ---- the context's image ----

using u32_field = uint32_t ctx_fmt_avimux_t::*;
// The order of this table is the layout of the image: put and get both walk it, so moving, adding
// or removing an entry shifts what follows and images already on a card would be read wrongly.
// Fields left out, such as slot, in_use, group_sync_at and synced, do not survive a power cut.
constexpr u32_field IMAGE_U32[] = {
    &ctx_fmt_avimux_t::kcfno,       &ctx_fmt_avimux_t::kidx_n,      &ctx_fmt_avimux_t::junk,
    &ctx_fmt_avimux_t::aud_start,   &ctx_fmt_avimux_t::vid_start,   &ctx_fmt_avimux_t::key_start,
    &ctx_fmt_avimux_t::pts_start,   &ctx_fmt_avimux_t::aud_cur,     &ctx_fmt_avimux_t::vid_cur,
    &ctx_fmt_avimux_t::key_cur,     &ctx_fmt_avimux_t::pts_cur,     &ctx_fmt_avimux_t::priv_len,
    &ctx_fmt_avimux_t::movi_start,  &ctx_fmt_avimux_t::ext_start,   &ctx_fmt_avimux_t::riff1_size,
    &ctx_fmt_avimux_t::movi1_size,  &ctx_fmt_avimux_t::split_acfno, &ctx_fmt_avimux_t::split_vcfno,
    &ctx_fmt_avimux_t::ix_pos_v,    &ctx_fmt_avimux_t::ix_pos_a,    &ctx_fmt_avimux_t::max_vchunk,
    &ctx_fmt_avimux_t::max_aframe,  &ctx_fmt_avimux_t::info_size,   &ctx_fmt_avimux_t::last_end,
    &ctx_fmt_avimux_t::idx_end,     &ctx_fmt_avimux_t::riff_limit_mb, &ctx_fmt_avimux_t::thm_size,
    &ctx_fmt_avimux_t::ins_clusters, &ctx_fmt_avimux_t::ins_before,
};
using u32_pair = uint32_t (ctx_fmt_avimux_t::*)[AVI_MISC_MAX];
// Arrays with one element per data track. They are stored whole, unused tracks included, which
// keeps the image at one fixed size.
constexpr u32_pair IMAGE_PAIRS[] = {&ctx_fmt_avimux_t::misc_id, &ctx_fmt_avimux_t::misc_start,
                                    &ctx_fmt_avimux_t::misc_cur, &ctx_fmt_avimux_t::ix_pos_m,
                                    &ctx_fmt_avimux_t::max_msample};
// The 8 bytes per pair hold only while AVI_MISC_MAX is 2. With 29 single fields and 5 pairs the
// sum is 196, well inside the 512 bytes set aside.
constexpr uint32_t IMAGE_BYTES = 4 + 8 + 4 * std::size(IMAGE_U32) + 8 * std::size(IMAGE_PAIRS) + 8 + 2 +
                                 AVI_INAM_BYTES + AVI_ISFT_BYTES;
static_assert(IMAGE_BYTES <= AVI_IDX_CTX_SIZE);

uint32_t get_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

void fmt_avimux_ctx_image_put(const ctx_fmt_avimux_t& c, uint8_t (&image)[AVI_IDX_CTX_SIZE])
{
    // What lies behind the last field stays zero, so equal contexts give equal images.
    std::memset(image, 0, sizeof image);
    uint8_t* p = image;
    const auto w = [&](uint32_t v) {
        put_le32(p, v);
        p += 4;
    };
    // The six flags and the two bytes of cut_msec that follow the mark make 8 bytes, so the 32-bit
    // fields start at offset 12. get must take them in the same sequence.
    w(IMAGE_MARK);
    *p++ = c.idx_flushed;
    *p++ = c.snap_written;
    *p++ = c.inam_en;
    *p++ = c.isft_en;
    *p++ = c.hdr_at_close;
    *p++ = c.priv_idx;
    *p++ = uint8_t(c.cut_msec);
    *p++ = uint8_t(c.cut_msec >> 8);
    for (u32_field f : IMAGE_U32)
        w(c.*f);
    for (u32_pair f : IMAGE_PAIRS)
        for (uint32_t v : c.*f)
            w(v);
    w(uint32_t(c.vdelta_q24));
    w(uint32_t(c.vdelta_q24 >> 32));
    std::memcpy(p, c.inam, AVI_INAM_BYTES);
    p += AVI_INAM_BYTES;
    std::memcpy(p, c.isft, AVI_ISFT_BYTES);
}

int fmt_avimux_ctx_image_get(const uint8_t (&image)[AVI_IDX_CTX_SIZE], ctx_fmt_avimux_t& c)
{
    const uint8_t* p = image;
    const auto r = [&] {
        const uint32_t v = get_le32(p);
        p += 4;
        return v;
    };
    // The mark is the only thing tested. An image without it leaves the caller's context
    // untouched; one with it fills just the stored fields, and the others keep what the caller had
    // in them.
    if (r() != IMAGE_MARK)
        return -1;
    c.idx_flushed = *p++;
    c.snap_written = *p++;
    c.inam_en = *p++;
    c.isft_en = *p++;
    c.hdr_at_close = *p++;
    c.priv_idx = *p++;
    c.cut_msec = uint16_t(p[0] | p[1] << 8);
    p += 2;
    for (u32_field f : IMAGE_U32)
        c.*f = r();
    for (u32_pair f : IMAGE_PAIRS)
        for (uint32_t& v : c.*f)
            v = r();
    c.vdelta_q24 = r();
    c.vdelta_q24 |= uint64_t(r()) << 32;
    std::memcpy(c.inam, p, AVI_INAM_BYTES);
    p += AVI_INAM_BYTES;
    std::memcpy(c.isft, p, AVI_ISFT_BYTES);
    return 0;
}

fmt_avimux_cfg_t& fmt_avimux_cfg() { return g_cfg; }
// Only forgets: neither the mutex nor the memory blocks are given back.
void fmt_avimux_forget() { g_cfg = fmt_avimux_cfg_t{}; }

namespace {

// ---- settings ----

int avimux_init()
{
    // A second call fails and leaves the first one's mutex and pool in use.
    if (g_cfg.inited) {
        printk("TAVO Avimux was inited before");
        return -1;
    }
    T_CMTX cmtx{TA_TFIFO, 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("TAVO Avimux can't create mutex!!!");
        return -1;
    }
    void* pool = nullptr;
    void* raw = nullptr;
    const uint32_t bytes = uint32_t(sizeof(ctx_fmt_avimux_t)) * g_cfg.n_ctx;
    if (mw_mpl_get(1, &pool, &raw, bytes) != 0) {
        // The mutex is already made here and its id is not yet in g_cfg, so it has to be deleted
        // on this path or it would be lost.
        printk("FMT_AVI: allocate context fail");
        del_mtx(mtx);
        return -1;
    }
    // Zero leaves each slot with in_use clear, ready to be taken by open.
    std::memset(pool, 0, bytes);
    g_cfg.mtx = int16_t(mtx);
    g_cfg.pool = static_cast<ctx_fmt_avimux_t*>(pool);
    g_cfg.pool_raw = raw;
    // Set last: the other operations take it as the sign that mutex and pool are both there.
    g_cfg.inited = 1;
    return 0;
}

// A text of at most max bytes into dst (zero-filled), or the message and -1.
int set_text(const char* name, mw_arg_t value, char* dst, uint32_t max)
{
    const auto* s = reinterpret_cast<const char*>(value);
    // Looking one byte past the limit tells a text that just fits from one that is too long. With
    // max 14, a 14-character INAM text is stored without a terminator and a 15-character one is
    // refused. A refused text leaves dst as it was.
    const size_t n = s ? strnlen(s, max + 1) : 0;
    if (!s || n > max) {
        printk("AVIMUX set %s: the string exceeds %d bytes", name, int(max));
        return -1;
    }
    std::memset(dst, 0, max);
    std::memcpy(dst, s, n);
    return 0;
}

int avimux_set(ctx_format_t* ctx, uint32_t code, mw_arg_t value)
{
    // Tested ahead of the lock, because before avimux_init there is no mutex to take.
    if (!g_cfg.inited)
        return -1;
    cfg_lock lock;
    // These settings belong to the module, so a call with a context is refused. open copies most
    // of them into its context, and a recording already running keeps the values it started with.
    if (ctx)
        return -1;
    const auto v = uint32_t(value);
    switch (code) {
    // Only the low 16 bits are kept: 65536 would store 0, which turns the tail cut off.
    case MW_FMT_SET_AVI_CUT_MSEC: g_cfg.cut_msec = uint16_t(v); return 0;
    case MW_FMT_SET_AVI_HDR_AT_CLOSE: g_cfg.hdr_at_close = uint8_t(v); return 0;
    case MW_FMT_SET_AVI_PRIV_IDX: g_cfg.priv_idx = uint8_t(v); return 0;
    case MW_FMT_SET_AVI_RIFF_LIMIT_MB: g_cfg.riff_limit_mb = v; return 0;
    case MW_FMT_SET_AVI_INAM:
        if (set_text("MW_FMT_SET_AVI_INAM", value, g_cfg.inam, AVI_INAM_BYTES) < 0)
            return -1;
        g_cfg.inam_en = 1;
        return 0;
    case MW_FMT_SET_AVI_INAM_DISABLE: g_cfg.inam_en = 0; return 0;
    case MW_FMT_SET_AVI_ISFT:
        if (set_text("MW_FMT_SET_AVI_ISFT", value, g_cfg.isft, AVI_ISFT_BYTES) < 0)
            return -1;
        g_cfg.isft_en = 1;
        return 0;
    case MW_FMT_SET_AVI_ISFT_DISABLE: g_cfg.isft_en = 0; return 0;
    case MW_FMT_SET_AVI_ICMT_ENABLE: {
        // The text is checked in a local copy first, so one that is too long neither allocates a
        // block nor disturbs the comment already set.
        char text[AVI_ICMT_BYTES];
        if (set_text("MW_FMT_SET_AVI_ICMT_ENABLE", value, text, AVI_ICMT_BYTES) < 0)
            return -1;
        // A second enable reuses the block; only the first one allocates.
        if (!g_cfg.icmt) {
            void* p = nullptr;
            void* raw = nullptr;
            if (const int e = mw_mpl_get(1, &p, &raw, 256); e != 0) {
                printk("AVIMUX set MW_FMT_SET_AVI_ICMT_ENABLE: mw_mpl_get() failed");
                return e;
            }
            g_cfg.icmt = static_cast<char*>(p);
            g_cfg.icmt_raw = raw;
        }
        // 248 bytes at most are copied into the 256, so at least 8 zeros end the text even when it
        // has full length.
        std::memset(g_cfg.icmt, 0, 256);
        std::memcpy(g_cfg.icmt, text, AVI_ICMT_BYTES);
        return 0;
    }
    case MW_FMT_SET_AVI_ICMT_DISABLE:
        // Release takes the raw pointer from mw_mpl_get, not the usable one. Both are cleared
        // afterwards, which makes a repeated disable harmless and lets the next enable allocate
        // again.
        if (g_cfg.icmt_raw)
            mw_mpl_rel(1, g_cfg.icmt_raw);
        g_cfg.icmt = nullptr;
        g_cfg.icmt_raw = nullptr;
        return 0;
    case MW_FMT_SET_AVI_THM_RESERVE: g_cfg.thm_reserve = v; return 0;
    default: printk("AVIMUX set: No such parameter 0x%x", unsigned(code)); return -1;
    }
}

int avimux_get(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx && g_cfg.inited) {
        cfg_lock lock;
    }
    return -1;
}

int avimux_func(uint32_t cmd, mw_arg_t arg)
{
    // No command here reads the settings or a context, so they are answered before avimux_init as
    // well.
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const auto* name = reinterpret_cast<const char16_t*>(arg);
        return name ? fmt_snd_ext_is(name, u"AVI") : -1;
    }
    case FMT_FUNC_IDX_FILES: return 0;
    case FMT_FUNC_COMPANION: return -1;
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 1024;
    default: printk("AVIMUX fmt_avimux_func() no such command 0x%x", unsigned(cmd)); return -1;
    }
}

// ---- the index temporary file ----

int idx_write(const fmt_movie_t* mv, uint32_t pos, uint32_t n, const void* src)
{
    // Nothing to write counts as success. This is the usual case for absent tracks and for blocks
    // whose entries the last sync point already wrote.
    if (n == 0)
        return 0;
    return idx_ops(mv)->write(idx_ctx(mv), pos, n, src) < 0 ? -1 : 0;
}

int idx_sync(const fmt_movie_t* mv)
{
    const mw_index_ops_t* o = idx_ops(mv);
    // The operation is optional: an index store without one counts as synced.
    return o->sync ? (o->sync(idx_ctx(mv)) < 0 ? -1 : 0) : 0;
}

int sync_movie(const fmt_movie_t* mv)
{
    const mw_stream_ops_t* o = mv->p_source.ops;
    // A sink without func has nothing to flush through, and the sync point goes on.
    if (!o->func)
        return 0;
    return o->func(MW_STREAM_FN_FLUSH, reinterpret_cast<mw_arg_t>(mv->p_source.ctx)) < 0 ? -1 : 0;
}

// Where the region from start may grow to: the next region's start, else the file's end.
uint32_t region_end(const ctx_fmt_avimux_t* c, uint32_t start)
{
    // Regions not in use have start 0 and so are never greater than start: without a private index
    // the key-frame and pts starts drop out by themselves. The last region in the file runs to
    // idx_end.
    uint32_t end = c->idx_end;
    for (uint32_t s : {c->vid_start, c->aud_start, c->key_start, c->pts_start, c->misc_start[0], c->misc_start[1]})
        if (s > start && s < end)
            end = s;
    return end;
}

avi_region_t misc_region(uint32_t i) { return avi_region_t(AVI_REG_MISC + i); }

// n bytes of a memory block at a region's cursor, less the head an earlier sync point wrote;
// advance moves the cursor and starts the next block.
int write_block(ctx_fmt_avimux_t* c, const fmt_movie_t* mv, uint32_t& cur, avi_region_t region, uint32_t start,
                uint32_t buf_off, uint32_t n, bool advance)
{
    // Tested in 64 bits so that the sum cannot wrap, and before writing, so a full region stops
    // the recording instead of running into the next region's entries.
    if (uint64_t(cur) + n > region_end(c, start)) {
        printk("AVIMUX: index region full at %u", unsigned(cur));
        return -1;
    }
    uint32_t& synced = c->synced[region];
    // Example: the last sync point wrote 100 video entries, synced is 800, and the block now holds
    // 150, n is 1200. Only the 400 bytes at cur + 800 go out. The minimum keeps n - from from
    // wrapping.
    const uint32_t from = std::min(synced, n);
    if (idx_write(mv, cur + from, n - from, buf_of(mv) + buf_off + from) < 0)
        return -1;
    // Reached only after a good write, so after a failed one cursor and synced still describe what
    // is in the file.
    if (advance) {
        cur += n;
        synced = 0;
    } else {
        synced = n;
    }
    return 0;
}

// Both images side by side in one write: a sync point is a few file-system calls, not many.
int write_images(const fmt_movie_t* mv, const ctx_fmt_avimux_t& image_ctx)
{
    // Two byte arrays leave no padding between them, so the struct can be written as it lies in
    // memory. The assert ties it to the places in the index file where a reader expects the two
    // images.
    struct {
        uint8_t movie[FMT_MOVIE_IMAGE_SIZE];
        uint8_t ctx[AVI_IDX_CTX_SIZE];
    } images;
    static_assert(AVI_IDX_MOVIE_AT + sizeof images.movie == AVI_IDX_CTX_AT &&
                  sizeof images == sizeof images.movie + sizeof images.ctx);
    fmt_movie_image_put(*mv, images.movie);
    fmt_avimux_ctx_image_put(image_ctx, images.ctx);
    return idx_write(mv, AVI_IDX_MOVIE_AT, sizeof images, &images);
}

// Every buffered entry at (advance) or ahead of its cursor. With advance the buffers empty.
int flush_all(ctx_fmt_avimux_t* c, fmt_movie_t* mv, ctx_fmt_avimux_t& img, bool advance)
{
    struct part {
        uint32_t* cur;
        uint32_t* img_cur;
        avi_region_t region;
        uint32_t start, buf, n;
    };
    const bool priv = c->priv_idx;
    // One row per region. A track that is absent, or the private index when it is off, gets length
    // 0 and passes through without a write. The pts block shares the video counter vno, with one
    // 4-byte entry beside each 8-byte video entry.
    const part parts[] = {
        {&c->vid_cur, &img.vid_cur, AVI_REG_VIDEO, c->vid_start, AVI_BUF_VIDEO, mv->vno * 8},
        {&c->aud_cur, &img.aud_cur, AVI_REG_AUDIO, c->aud_start, AVI_BUF_AUDIO, mv->atype ? mv->ano * 8 : 0},
        {&c->pts_cur, &img.pts_cur, AVI_REG_PTS, c->pts_start, AVI_BUF_PTS, priv ? mv->vno * 4 : 0},
        {&c->key_cur, &img.key_cur, AVI_REG_KEY, c->key_start, AVI_BUF_KEY, priv ? c->kidx_n * 4 : 0},
        {&c->misc_cur[0], &img.misc_cur[0], misc_region(0), c->misc_start[0], avi_buf_misc(0),
         mv->misc_n > 0 ? mv->misc[0].mno * 8 : 0},
        {&c->misc_cur[1], &img.misc_cur[1], misc_region(1), c->misc_start[1], avi_buf_misc(1),
         mv->misc_n > 1 ? mv->misc[1].mno * 8 : 0},
    };
    for (const part& p : parts) {
        // The live cursor moves only with advance. The image's cursor ends behind the written
        // entries either way, so a reader of the image sees the partial blocks as part of the
        // file.
        if (write_block(c, mv, *p.cur, p.region, p.start, p.buf, p.n, advance) < 0)
            return -1;
        *p.img_cur = *p.cur + (advance ? 0 : p.n);
    }
    if (advance) {
        mv->vno = mv->ano = 0;
        c->kidx_n = 0;
        for (uint32_t i = 0; i < mv->misc_n; ++i)
            mv->misc[i].mno = 0;
    }
    c->idx_flushed = 1;
    return 0;
}

// The sound and data samples a rebuild needs to keep the last key frame's group are written:
// those at the time of the group's last frame (group_sync_at - 1; the rebuild looks at the frame
// after the key frame and those shown before it).
bool group_written(const ctx_fmt_avimux_t* c, const fmt_movie_t* mv)
{
    // Example: M 3, 3003 ticks per frame, the first frame a key frame. group_sync_at is 4, t is
    // 9009, and with 1920 ticks per sound frame that time falls in sound frame 4 counted from 0.
    // So acfno must be at least 5.
    const double t = double(c->group_sync_at - 1) * mv->vdelta;
    if (mv->atype && mv->adelta > 0 && uint64_t(t / mv->adelta) >= mv->acfno)
        return false;
    for (uint32_t i = 0; i < mv->misc_n && i < AVI_MISC_MAX; ++i)
        if (mv->misc[i].mdelta && uint64_t(t / mv->misc[i].mdelta) >= mv->misc[i].mcfno)
            return false;
    return true;
}

// What is on the card so far made rebuildable: the movie synced, the index entries and both
// images written, the index file synced.
int sync_point(ctx_fmt_avimux_t* c, fmt_movie_t* mv)
{
    // The movie goes first: the entries written after it then point only at data that has already
    // been flushed.
    if (sync_movie(mv) < 0)
        return -1;
    // The image's cursors are moved ahead in a copy. The live context goes on collecting in the
    // same blocks, and its cursors must still stand at the start of each block.
    ctx_fmt_avimux_t img = *c;
    if (flush_all(c, mv, img, false) < 0)
        return -1;
    // The copies say that nothing is buffered, because the image's cursors already count these
    // entries. A reader that added the buffered counts to them would count the entries twice.
    img.idx_flushed = img.snap_written = 1;
    fmt_movie_t mimg = *mv;
    mimg.vno = mimg.ano = 0;
    for (uint32_t i = 0; i < mv->misc_n; ++i)
        mimg.misc[i].mno = 0;
    img.kidx_n = 0;
    if (write_images(&mimg, img) < 0 || idx_sync(mv) < 0)
        return -1;
    c->snap_written = 1;
    return 0;
}

// The full blocks (video with its pts, key frames and data-track entries; audio).
int flush_full(ctx_fmt_avimux_t* c, fmt_movie_t* mv)
{
    // Equality is enough: process calls this before each step and a step adds at most one entry,
    // so a counter cannot pass the block size unseen.
    if (mv->vno == AVI_BLOCK_ENTRIES) {
        if (write_block(c, mv, c->vid_cur, AVI_REG_VIDEO, c->vid_start, AVI_BUF_VIDEO, 8 * AVI_BLOCK_ENTRIES, true) < 0)
            return -1;
        // The key-frame block goes out with the video block whatever its fill. A video block has
        // at most 1024 key frames, so the key-frame buffer cannot overflow before this point.
        if (c->priv_idx &&
            (write_block(c, mv, c->pts_cur, AVI_REG_PTS, c->pts_start, AVI_BUF_PTS, 4 * AVI_BLOCK_ENTRIES, true) < 0 ||
             write_block(c, mv, c->key_cur, AVI_REG_KEY, c->key_start, AVI_BUF_KEY, 4 * c->kidx_n, true) < 0))
            return -1;
        mv->vno = 0;
        c->kidx_n = 0;
        // Data-track entries are written here even when their block is partly filled, so that the
        // images below find them in the file and not in memory.
        for (uint32_t i = 0; i < mv->misc_n; ++i) {
            if (write_block(c, mv, c->misc_cur[i], misc_region(i), c->misc_start[i], avi_buf_misc(i), 8 * mv->misc[i].mno, true) < 0)
                return -1;
            mv->misc[i].mno = 0;
        }
        // With sound, the images are written only if index entries had reached the file before
        // this block, through a sound block, an earlier video block or a sync point. idx_flushed
        // is set just below, so the next video block writes them in any case.
        if (!mv->atype || c->idx_flushed) {
            if (write_images(mv, *c) < 0 || idx_sync(mv) < 0)
                return -1;
            c->snap_written = 1;
        }
        c->idx_flushed = 1;
    }
    // A sound block writes no images itself. Its moved cursor reaches the card with the next sync
    // point or the next full video block that writes them.
    if (mv->atype && mv->ano == AVI_BLOCK_ENTRIES) {
        if (write_block(c, mv, c->aud_cur, AVI_REG_AUDIO, c->aud_start, AVI_BUF_AUDIO, 8 * AVI_BLOCK_ENTRIES, true) < 0)
            return -1;
        mv->ano = 0;
        c->idx_flushed = 1;
    }
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        // A data track can fill its 512 entries before the video has 1024, for example with more
        // than one sample per two frames, so it is also tested alone.
        if (mv->misc[i].mno == AVI_MISC_BLOCK_ENTRIES) {
            if (write_block(c, mv, c->misc_cur[i], misc_region(i), c->misc_start[i], avi_buf_misc(i), 8 * AVI_MISC_BLOCK_ENTRIES, true) < 0)
                return -1;
            mv->misc[i].mno = 0;
            c->idx_flushed = 1;
        }
    }
    return 0;
}

// ---- chunks ----

int write_fail(fmt_movie_t* mv, int r)
{
    // err stays set in the movie record after the call returns. The result is negative even when
    // the failing call gave 0 or a positive count.
    printk("fmt_avimux_process(): Detect write error.");
    mv->err = 1;
    return r < 0 ? r : -1;
}

int index_fail(fmt_movie_t* mv)
{
    printk("fmt_avimux_process(): Detect index write error.");
    mv->err = 1;
    return -1;
}

bool put_head(const fmt_movie_t* mv, uint32_t id, uint32_t size)
{
    // size leaves out these 8 bytes. A short write counts as a failure, as in the other put
    // functions here.
    uint8_t h[8];
    put_le32(h, id);
    put_le32(h + 4, size);
    return mv->p_source.ops->write(mv->p_source.ctx, 8, h) == 8;
}

bool put_zeros(const fmt_movie_t* mv, uint32_t n)
{
    // Four bytes are enough for these callers: a pad to a multiple of 4 is at most 3 bytes, the
    // pad of a data track at most 1.
    static constexpr uint8_t Z[4] = {};
    return n == 0 || mv->p_source.ops->write(mv->p_source.ctx, int32_t(n), Z) == int32_t(n);
}

bool put_ring(const fmt_movie_t* mv, uint32_t pos, uint32_t n, uint32_t base, uint32_t limit)
{
    return n == 0 || fmt_write_stream(mv->p_source.ops, mv->p_source.ctx, n, pos, base, limit) >= 0;
}

// One sample of a chunk: its bytes in an encoder's ring and the zeros behind them.
struct piece_t {
    uint32_t pos, n, base, limit, pad;
};
constexpr uint32_t CHUNK_GATHER = 64 * 1024;

// A chunk (its head, its samples, their pads) in one write when it fits CHUNK_GATHER: each write
// is a hand-over to the file system's task, and most chunks are small. A larger one goes in its
// parts.
bool put_chunk(const fmt_movie_t* mv, uint32_t id, uint32_t size, std::initializer_list<piece_t> pieces)
{
    // Starts at 8 for the chunk's head. A chunk of exactly 65536 bytes with head and pads still
    // goes in one write, one byte more and it goes in parts.
    uint64_t total = 8;
    for (const piece_t& p : pieces)
        total += uint64_t(p.n) + p.pad;
    if (total > CHUNK_GATHER) {
        if (!put_head(mv, id, size))
            return false;
        for (const piece_t& p : pieces)
            if (!put_ring(mv, p.pos, p.n, p.base, p.limit) || !put_zeros(mv, p.pad))
                return false;
        return true;
    }
    std::vector<uint8_t> b(total); // the pads zero
    put_le32(b.data(), id);
    put_le32(b.data() + 4, size);
    uint32_t at = 8;
    for (const piece_t& p : pieces) {
        // limit is compared with base first, or the subtraction after it could wrap. On this path
        // a bad sample is found before anything is written, while a large chunk may already have
        // its head in the file when a part fails.
        if (p.n && (p.limit <= p.base || p.n > p.limit - p.base ||
                    fmt_ring_read(b.data() + at, p.n, p.pos, p.base, p.limit) == FMT_RING_BAD))
            return false;
        at += p.n + p.pad;
    }
    return mv->p_source.ops->write(mv->p_source.ctx, int32_t(total), b.data()) == int32_t(total);
}

void put_entry(uint8_t* at, uint32_t off, uint32_t size)
{
    put_le32(at, off);
    put_le32(at + 4, size);
}

// The result of a search: r is 0 with the descriptor in d, or a negative code. n is the number the
// search ended at, from which the second descriptor of a pair is looked for.
struct found_t {
    bits_info_t* d = nullptr;
    uint32_t n = 0;
    int r = 0;
};

found_t find_video(fmt_movie_t* mv, uint32_t from, uint32_t last)
{
    // Walks the queue by position without removing anything. Descriptors of another stream and
    // those already taken are passed over; a missing one, or one of size 0, ends the search, so
    // frames are not written out of order.
    for (uint32_t n = from; n <= last; ++n) {
        bits_info_t* d = iavobj_peek_next_frame(int(mv->vbits), n);
        if (!d)
            return {nullptr, n, n == 1 ? -1 : -2};
        if ((d->len_type >> 8) == 0)
            return {nullptr, n, -2};
        if (fmt_check_frame_desc(d) == mv->vstream_id && d->pts != TAKEN)
            return {d, n, 0};
    }
    return {nullptr, last, -2};
}

// type is the low three bits of len_type. Frames of other types get bit 31 set in the size of
// their index entry.
bool is_key(uint32_t type) { return type == 1 || type == 5; }

int limit_hit(fmt_movie_t* mv, int r)
{
    // Lifts both limits, so a caller that goes on after the code is not stopped by them again.
    // With the top bit set the size limit is at least 2^31 KB, beyond what a 32-bit file offset
    // reaches; open masks that bit off. The timestamp test in video_step does not look at either
    // and can answer again.
    mv->max_vcfno = ~0u;
    mv->limit |= 0x80000000u;
    return r;
}

int video_step(ctx_fmt_avimux_t* c, fmt_movie_t* mv, uint32_t& t, uint32_t last)
{
    // t counts the descriptors this call has taken, so the search starts behind them. Those taken
    // by earlier calls are recognised by their pts. The result is 1 for a chunk written, 0 at the
    // end of the stream, negative otherwise.
    const found_t f = find_video(mv, t + 1, last);
    if (f.r) {
        if (f.r == -1)
            printk("AVIMUX peek fail.");
        return f.r;
    }
    bits_info_t* d = f.d;
    const uint32_t type = d->len_type & 7;
    const bool pair = (d->len_type & 0x80) != 0;
    uint32_t size = d->len_type >> 8;
    // The largest timestamp marks the track as ended: the sound and data steps see it and end
    // their tracks too, and process stops once video and sound both have it.
    if (size == END_OF_STREAM) {
        mv->vdts = MAX_TIMESTAMP;
        return 0;
    }
    if (mv->first_pts == 0 && mv->vcfno == 0)
        mv->first_pts = d->pts;
    const int64_t pos0 = sink_pos(mv);
    if (pos0 < 0)
        return write_fail(mv, -1);
    // The last key frame's group is on the card with the samples a rebuild keeps it by: the one
    // sync point of its period. A key frame here syncs below.
    if (c->group_sync_at != 0 && !is_key(type) && mv->vcfno >= c->group_sync_at && group_written(c, mv)) {
        c->group_sync_at = 0;
        if (sync_point(c, mv) < 0)
            return index_fail(mv);
    }
    // Before a key frame only when its predecessor's group never got its sync point (its sound or
    // data samples late): once that one is on the card, a sync here would keep no more.
    if (is_key(type) && mv->vcfno > 0) {
        // Times must fit 32 bits at 90 kHz, about 13 hours and 15 minutes. M + 1 frames are added
        // so that the frames still to come in this group fit as well.
        if (double(mv->vpts) + (mv->M + 1) * mv->vdelta - double(mv->pts_off) >= 4294967296.0)
            return limit_hit(mv, -5);
        if (mv->vcfno >= mv->max_vcfno)
            return limit_hit(mv, -4);
        if (mv->limit <= uint64_t(pos0) / 1024)
            return limit_hit(mv, -3);
        if (c->group_sync_at != 0 && sync_point(c, mv) < 0)
            return index_fail(mv);
        c->group_sync_at = 0;
    }
    bits_info_t* d2 = nullptr;
    uint32_t size2 = 0;
    if (pair) {
        // The range is one longer than for the first descriptor, so a pair that begins at the last
        // permitted place can still be completed. If the second one is not there yet, neither is
        // marked, and the next call finds both again.
        const found_t g = find_video(mv, f.n + 1, last + 1);
        if (g.r) {
            if (g.r == -2)
                printk("no my video bottom field");
            return g.r;
        }
        size2 = g.d->len_type >> 8;
        // When the stream ends between the two, the first one is not written either.
        if (size2 == END_OF_STREAM) {
            mv->vdts = MAX_TIMESTAMP;
            return 0;
        }
        d2 = g.d;
    }
    if (size + size2 == 0)
        return -2;
    uint64_t pos = uint64_t(pos0);
    // The extension starts at a key frame, and ext_start allows only one. The default limit of
    // 0xffffffff is never reached, because a 32-bit offset shifted by 20 gives at most 4095.
    if (is_key(type) && mv->vcfno > 0 && !c->ext_start &&
        uint64_t(c->riff_limit_mb) <= (pos - c->movi_start) >> 20) {
        // The two list sizes are not known yet and go out as zeros. The 24 bytes lie between two
        // chunks, so pos has to move past them before this frame's index entry is made.
        uint8_t ext[24];
        put_le32(ext, avi_cc("RIFF"));
        put_le32(ext + 4, 0);
        put_le32(ext + 8, avi_cc("AVIX"));
        put_le32(ext + 12, avi_cc("LIST"));
        put_le32(ext + 16, 0);
        put_le32(ext + 20, avi_cc("movi"));
        if (mv->p_source.ops->write(mv->p_source.ctx, 24, ext) != 24)
            return write_fail(mv, -1);
        c->ext_start = uint32_t(pos + 24);
        // Without the 8 bytes of the RIFF head, which a RIFF size does not count. The two frame
        // counts below record how many entries of each index belong to the first part.
        c->riff1_size = uint32_t(pos - 8);
        c->movi1_size = uint32_t(pos - c->movi_start);
        c->split_acfno = mv->acfno;
        c->split_vcfno = mv->vcfno;
        pos += 24;
    }
    mv->vpts = uint64_t(fmt_mux_calc_pts(mv, d->pts)) & 0xffffffffull;
    const int64_t rel = int64_t(mv->vpts) - int64_t(mv->pts_off);
    // Example: 1001 bytes get a pad of 3, and the chunk's size is 1004. For video the pads are
    // part of the size, both in the head and in the index entry.
    const uint32_t pad1 = (4 - size % 4) % 4, pad2 = (4 - size2 % 4) % 4;
    const uint32_t len = size + pad1 + size2 + pad2;
    uint8_t* buf = buf_of(mv);
    if (c->priv_idx) {
        // The constant part of the entry: M / 2 frames, worked out in fixed point, or one frame
        // rounded up. 1501.5 ticks give 1502, while 3003 stays 3003 because the added fraction is
        // below one.
        const uint32_t dd = mv->pts_mode ? uint32_t(((mv->M / 2u) * c->vdelta_q24) >> 24)
                                         : uint32_t(mv->vdelta + 0.999999);
        const int64_t vd = int64_t(uint32_t(mv->vdts));
        // The entry is the frame's presentation time less its decoding time, plus dd. With dd
        // 3003, rel 15015 and vdts 12012 it is 6006. Among the first M frames a negative rel
        // counts as 0.
        const int64_t e = (mv->vcfno < mv->M && rel < 0) ? int64_t(dd) - vd : int64_t(dd) + (rel - vd);
        put_be32(buf + AVI_BUF_PTS + mv->vno * 4, uint32_t(e));
    }
    // Offsets count from the movi fourcc, 4 bytes before movi_start, and point behind the chunk's
    // 8-byte head: the first chunk's data is at 12. The entry counts only once vno is raised, so a
    // failed write below leaves none behind.
    put_entry(buf + AVI_BUF_VIDEO + mv->vno * 8, uint32_t(pos - c->movi_start + 12),
              len | (is_key(type) ? 0 : 0x80000000u));
    const piece_t top{d->start_addr, size, mv->vring_base, mv->vring_limit, pad1};
    if (!(d2 ? put_chunk(mv, avi_cc("00dc"), len, {top, {d2->start_addr, size2, mv->vring_base, mv->vring_limit, pad2}})
             : put_chunk(mv, avi_cc("00dc"), len, {top})))
        return write_fail(mv, -1);
    // Marked only after the write has succeeded. t grows by one per descriptor, so a pair uses up
    // two of the call's allowance.
    d->pts = TAKEN;
    ++t;
    if (d2) {
        d2->pts = TAKEN;
        ++t;
    }
    if (is_key(type) && c->priv_idx) {
        // Frame numbers start at 1 here: the first frame of the file is entered as 1. cut_keys
        // relies on it when it compares an entry with vcfno.
        put_be32(buf + AVI_BUF_KEY + c->kidx_n * 4, mv->vcfno + 1);
        ++c->kidx_n;
        ++c->kcfno;
    }
    // vcfno does not include this key frame yet. For the first one with M 3 the result is 4: the
    // key frame and the three frames that follow it.
    if (is_key(type))
        c->group_sync_at = mv->vcfno + 1 + std::max<uint32_t>(mv->M, 1);
    ++mv->vcfno;
    ++mv->vno;
    ++mv->vframes;
    c->max_vchunk = std::max(c->max_vchunk, len);
    // Worked out from the count and not added up frame by frame, so rounding does not pile up. At
    // 30000/1001 frames a second, two frames give 6006.
    mv->vdts = uint32_t(uint64_t(mv->vcfno) * mv->vscale * 90000 / mv->vrate);
    return 1;
}

int audio_step(ctx_fmt_avimux_t* c, fmt_movie_t* mv, uint32_t& t)
{
    // apeek is the number of sound descriptors already written, so the next one is at apeek + 1.
    // It moves only after a good write, which leaves a failed frame next in line.
    bits_info_t* d = iavobj_peek_next_frame(int(mv->abits), mv->apeek + 1);
    if (!d) {
        printk("AVIMUX peek fail.");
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
    const int64_t pos = sink_pos(mv);
    if (pos < 0)
        return write_fail(mv, -1);
    const uint32_t pad = (4 - size % 4) % 4;
    // Unlike video, the entry holds the sound frame's size without its pad, while the chunk's head
    // counts the pad. Code that adds up chunk ends from entries must round sound sizes up to 4.
    put_entry(buf_of(mv) + AVI_BUF_AUDIO + mv->ano * 8, uint32_t(pos - c->movi_start + 12), size);
    if (!put_chunk(mv, avi_cc("01wb"), size + pad, {{d->start_addr, size, mv->aring_base, mv->aring_limit, pad}}))
        return write_fail(mv, -1);
    ++mv->apeek;
    ++mv->acfno;
    ++mv->ano;
    c->max_aframe = std::max(c->max_aframe, size);
    // Again derived from the count. With 1024 samples a frame at 48000 Hz, five frames give 9600
    // ticks, plus the track's offset.
    mv->adts = uint64_t(mv->acfno) * mv->frmsz_a * 90000 / mv->srate + mv->adts_off;
    if (!mv->vtype)
        ++t;
    return 0;
}

int misc_step(ctx_fmt_avimux_t* c, fmt_movie_t* mv, uint32_t i, uint32_t last)
{
    fmt_misc_track_t& m = mv->misc[i];
    bits_info_t* d = nullptr;
    // Searches from the front each time and skips what is taken; there is no stream test as for
    // video. d is cleared on a skip, so running out of range ends as nothing found and not with a
    // taken descriptor.
    for (uint32_t n = 1; n <= last; ++n) {
        d = iavobj_peek_next_frame(int(m.bits), n);
        if (!d) {
            printk("AVIMUX peek fail.");
            return -1;
        }
        if ((d->len_type >> 8) == 0)
            return -2;
        if (d->pts != TAKEN)
            break;
        d = nullptr;
    }
    if (!d)
        return -2;
    if (mv->vdts == MAX_TIMESTAMP) {
        m.mpts = MAX_TIMESTAMP;
        return 0;
    }
    const uint32_t size = d->len_type >> 8;
    if (size == END_OF_STREAM) {
        m.mpts = MAX_TIMESTAMP;
        return 0;
    }
    const int64_t pos = sink_pos(mv);
    if (pos < 0)
        return write_fail(mv, -1);
    put_entry(buf_of(mv) + avi_buf_misc(i) + m.mno * 8, uint32_t(pos - c->movi_start + 12), size);
    // The pad byte keeps every later chunk on an even offset; the size stays the sample's.
    if (!put_chunk(mv, c->misc_id[i], size, {{d->start_addr, size, m.ring_base, m.ring_limit, size & 1}}))
        return write_fail(mv, -1);
    d->pts = TAKEN;
    ++m.mno;
    ++m.mcfno;
    c->max_msample[i] = std::max(c->max_msample[i], size);
    // The track's clock advances by the fixed sample duration. The descriptor's own pts is used
    // only for the taken mark.
    m.mpts += m.mdelta;
    return 0;
}

int avimux_process(ctx_format_t* ctx, uint32_t, mw_arg_t count_arg, mw_arg_t)
{
    if (!ctx || !ctx->rec || !g_cfg.inited)
        return -1;
    ctx_fmt_avimux_t* c;
    {
        // close clears the instance under the same mutex, so the pointer is read under it. The
        // lock ends before the writing starts and does not hold up other instances.
        cfg_lock lock;
        c = avi_of(ctx);
    }
    if (!c)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    if (mv->misc_n > AVI_MISC_MAX) {
        printk("fmt_avimux_process(): INDEX_BUFFER is not big enough!!!");
        return -1;
    }
    const auto n = uint32_t(count_arg);
    // The allowance counts video descriptors, one and a half times the frames asked for: for 30
    // the loop ends when more than 45 were taken. 0 means practically no bound, and the call then
    // ends by a negative code.
    const uint32_t last = n ? n * 3 / 2 : 0x7fffffffu;
    const uint32_t start = mv->vcfno;
    uint32_t t = 0;
    for (;;) {
        // Data tracks do not hold the end back: once video and sound have ended, the call answers
        // -6 even if a data track still has samples.
        if (mv->vdts == MAX_TIMESTAMP && mv->adts == MAX_TIMESTAMP)
            return -6;
        if (t > last)
            return int(mv->vcfno - start);
        // Must come before the step, which stores its entry at the current count: with a block
        // left full, that entry would land in the next buffer.
        if (flush_full(c, mv) < 0)
            return index_fail(mv);
        // The track with the earliest time goes next, which interleaves the file. On equal times
        // video comes before sound, sound before data tracks, and the lower data track first.
        uint64_t when = mv->vdts <= mv->adts ? mv->vdts : mv->adts;
        int track = mv->vdts <= mv->adts ? -1 : -2;
        for (uint32_t i = 0; i < mv->misc_n; ++i) {
            if (mv->misc[i].mpts < when) {
                when = mv->misc[i].mpts;
                track = int(i);
            }
        }
        int r = track == -1 ? video_step(c, mv, t, last + 1)
                : track == -2 ? audio_step(c, mv, t)
                              : misc_step(c, mv, uint32_t(track), last + 1);
        // Waiting for data, reaching a limit and failing all leave here. Frames written earlier in
        // this call are not reported, but they are counted in vcfno.
        if (r < 0)
            return r;
    }
}

// ---- open ----

uint32_t down2k(uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0xffffffffu)) & ~0x7ffu; }

int avimux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec || !g_cfg.inited)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_avimux_t* c = fmt_mux_pool_take(g_cfg.mtx, std::span(g_cfg.pool, g_cfg.n_ctx));
    if (!c) {
        printk("TAVO avimux has too many instances");
        return -1;
    }
    // Follows the open from here on: the flags index, file and rdbuf are raised as each is
    // obtained, and keep() at the end marks the open as complete. A new resource needs its place
    // in this sequence.
    fmt_mux_open_undo undo(ctx, mv, g_cfg.mtx, c);
    ctx->inst = c;
    // Copies, so that a later set call changes the next recording and not this one.
    c->hdr_at_close = g_cfg.hdr_at_close;
    c->priv_idx = g_cfg.priv_idx;
    c->riff_limit_mb = g_cfg.riff_limit_mb;
    c->cut_msec = g_cfg.cut_msec;
    c->inam_en = g_cfg.inam_en;
    c->isft_en = g_cfg.isft_en;
    std::memcpy(c->inam, g_cfg.inam, AVI_INAM_BYTES);
    std::memcpy(c->isft, g_cfg.isft, AVI_ISFT_BYTES);
    // Besides missing parts, this refuses a sound track with a zero frame size or sample rate,
    // both of which are divisors below.
    if (!mv->idx_ops || !mv->idx || !mv->idx_buf || !mv->p_source.ops || mv->misc_n > AVI_MISC_MAX ||
        (mv->atype && (!mv->frmsz_a || !mv->srate))) {
        printk("fmt_avimux_open(): bad movie record");
        return -1;
    }
    // A file without video would carry a phantom empty video index in front of its data, and in the
    // header-at-open layout data tracks get no standard index their super index could point to.
    if (!mv->vtype || !mv->vrate || !mv->vscale) {
        printk("fmt_avimux_open(): a movie without video is not supported");
        return -1;
    }
    // Written at open, the header has no standard index for data tracks: their super indexes
    // would point nowhere.
    if (!c->hdr_at_close && mv->misc_n) {
        printk("fmt_avimux_open(): data tracks need the header written at close");
        return -1;
    }
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        if (!mv->misc[i].mdelta) {
            printk("fmt_avimux_open(): data track %u has no sample duration", unsigned(i));
            return -1;
        }
    }
    fmt_mux_reset_state(mv);
    c->info_size = fmt_avimux_info_size(c->inam_en, c->isft_en);
    mv->thm_size = g_cfg.thm_reserve;
    c->thm_size = mv->thm_size;
    // 90 kHz ticks per frame: 1001 over 30000 gives 3003.
    mv->vdelta = mv->vscale * 90000.0 / mv->vrate;
    c->vdelta_q24 = uint64_t(mv->vdelta * 16777216.0);
    mv->adelta = mv->srate ? mv->frmsz_a * 90000.0 / mv->srate : 1.0;

    const int drive = mw_get_active_drive_idx();
    const int free_kb = drive < 0 ? 0 : mw_get_free_space('A' + drive);
    if (drive < 0 || free_kb <= 0) {
        printk("No card?");
        return -1;
    }
    uint64_t kb = uint32_t(free_kb);
    if (mv->limit == 0)
        printk("fmt_avimux_open(): p_movie->limit==0. Calculate the duration by freespace.");
    else
        kb = std::min<uint64_t>(mv->limit & 0x7fffffffu, kb);
    // The shift by 13 turns bits per second into KB per second, and an eighth is added as reserve.
    // Example: 16000000 gives 1953, so 8000000 KB last 4096 seconds and d0 becomes 4608. The floor
    // of 1 avoids dividing by zero at very low rates.
    uint64_t d0 = kb / std::max<uint32_t>(1, mv->est_brate >> 13);
    d0 += d0 / 8;
    const double speed = mv->speed > 0 ? mv->speed : 1.0;
    const auto ticks = uint32_t(mv->vscale * (1.0 / speed));
    // A speed greater than vscale truncates to no ticks at all, which would be a division by zero
    // just below.
    if (!ticks)
        return -1;
    // Rounded by half of vscale: (30000 + 500) / 1001 gives 30. At double speed ticks is 500 and
    // the result is 61.
    const uint32_t vps = (mv->vrate + mv->vscale / 2) / ticks;
    const uint32_t aps = mv->atype ? (mv->srate + mv->frmsz_a / 2u) / mv->frmsz_a : 0;
    uint32_t mps[AVI_MISC_MAX] = {}, msum = 0;
    const uint32_t streams = n_streams(mv);
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        // Rounded up, so a data track's region is not planned too small: 3003 ticks a sample count
        // as 30 a second.
        mps[i] = (90000 + mv->misc[i].mdelta - 1) / mv->misc[i].mdelta;
        msum += mps[i];
        c->misc_id[i] = fmt_avimux_misc_id(streams, i, mv->misc[i].fourcc);
    }
    printk("Bitrate=%d Estimated duration: %d video rate = %d", int(mv->brate), int(d0), int(vps));
    const uint32_t fields = mv->mode > 1 ? 2 : 1;
    uint32_t kps = 1;
    const uint64_t gop = uint64_t(mv->idr_interval) * mv->N;
    // Key frames a second, with one spare: a distance of 15 frames at 30 a second gives 3. If they
    // are more than a second apart, or the interval is 0, one a second is planned.
    if (gop && gop <= vps)
        kps = uint32_t(vps / gop + 1);
    const uint64_t fixed = mv->misc_n * 2048ull + (c->priv_idx ? 10240 : 6144);
    // Index bytes one second of recording takes. 30 frames and 47 sound frames make 616; the
    // private index adds 132 with one field and 3 key frames, 748 in all.
    const uint64_t per_sec = uint64_t(vps + aps + msum) * 8 + (c->priv_idx ? (uint64_t(vps) * fields + kps) * 4 : 0);
    uint64_t want = std::min<uint64_t>(d0 * per_sec + fixed, 0x7fffffff);
    // Clamped while still a double, because converting a value outside the range of uint32_t is
    // undefined.
    mv->max_vcfno = uint32_t(std::min(double(d0) * (double(mv->vrate) / (c->priv_idx ? mv->vscale : ticks)), 4294967295.0));
    if (mv->max_vcfno == 0) {
        printk("AVIMUX: max_vcfno=%d", int(mv->max_vcfno));
        return -1;
    }
    // The answer is the size obtained, which can be less than asked for. The regions and the
    // duration are therefore worked out again from got.
    const int32_t got = idx_ops(mv)->open(idx_ctx(mv), mv->idx_fname, int32_t(want));
    undo.index = true;
    // The bound equals fixed, so the subtraction below cannot wrap. A negative result fails here
    // as well, since the comparison is signed.
    if (got <= int32_t((mv->misc_n + (c->priv_idx ? 5 : 3)) * 2048)) {
        printk("AVIMUX: Index buffer too small: %d", int(got));
        return -1;
    }
    const uint64_t d = (uint64_t(got) - fixed) / std::max<uint64_t>(per_sec, 1);
    // At least 5 seconds must fit, which also keeps d - 5 further down from wrapping.
    if (d < 5) {
        printk("AVIMUX: Duration too small: %d", int(d));
        return -1;
    }
    c->vid_start = AVI_IDX_REGIONS_AT;
    // Rounding down to 2 KB takes off less than the 2048 bytes of slack added, so each region
    // still holds its d seconds. With d 100 and 30 frames a second the sum is 28096 and sound
    // starts at 26624: the video region has 24576 bytes for the 24000 needed.
    c->aud_start = down2k(d * vps * 8 + 4096);
    uint32_t next = down2k(c->aud_start + d * aps * 8 + 2048);
    if (c->priv_idx) {
        c->key_start = next;
        c->pts_start = down2k(c->key_start + d * kps * 4 + 2048);
        next = down2k(c->pts_start + d * vps * fields * 4 + 2048);
    }
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        c->misc_start[i] = next;
        next = down2k(next + d * mps[i] * 8 + 2048);
    }
    c->idx_end = std::min<uint32_t>(next, uint32_t(got));
    if (next < want) {
        want = next;
        // Five seconds fewer than the regions are laid out for, so the frame limit is met before a
        // region fills up.
        mv->max_vcfno = uint32_t(double(d - 5) * (double(mv->vrate) / ticks));
        if (mv->max_vcfno == 0) {
            printk("AVIMUX: max_vcfno=%d", int(mv->max_vcfno));
            return -1;
        }
    }
    // In KB: five seconds of the movie at its bit rate plus the index file.
    mv->reserve_kb = uint32_t((mv->brate >> 13) * 5 + want / 1024);
    if (mv->max_sec)
        mv->max_vcfno = std::min(mv->max_vcfno, uint32_t(double(mv->max_sec) * mv->vrate / mv->vscale));
    c->vid_cur = c->vid_start;
    // A count left over from an earlier use of the slot would make the first sync point skip the
    // head of its blocks.
    std::fill(std::begin(c->synced), std::end(c->synced), 0u);
    c->aud_cur = c->aud_start;
    c->key_cur = c->key_start;
    c->pts_cur = c->pts_start;
    for (uint32_t i = 0; i < AVI_MISC_MAX; ++i)
        c->misc_cur[i] = c->misc_start[i];
    if (mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w") < 0) {
        char name[FMT_NAME_CHARS + 1] = {};
        for (int i = 0; i < FMT_NAME_CHARS && mv->fname[i]; ++i)
            name[i] = char(mv->fname[i]);
        printk("fmt_avimux_open(): p_sink->open(%s) fail.", name);
        return -1;
    }
    undo.file = true;
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    std::snprintf(mv->date_text, sizeof mv->date_text, "%.4d-%.2d-%.2d", int(tm.year), int(tm.mon + 1), int(tm.mday));
    std::snprintf(mv->time_text, sizeof mv->time_text, "%.2d:%.2d:%.2d", int(tm.hour), int(tm.min), int(tm.sec));
    // With the header written at close, the data starts at offset 0 and the index offsets count
    // from there. With the header written now, movi_start becomes the header's size.
    c->movi_start = 0;
    if (!c->hdr_at_close) {
        mv->thm_size = c->thm_size = 0; // no thumbnail chunk in a header written at open
        c->junk = fmt_avimux_open_junk(mv, c->info_size);
        const int h = fmt_avimux_init_header(mv, sink(mv), n_streams(mv), c->info_size, true);
        if (h < 0) {
            printk("fmt_avimux_open(): Detect write error.");
            mv->err = 1;
            return h;
        }
        c->movi_start = uint32_t(h);
    }
    printk("AVI muxer[%d] takes %d ms to open the index file (size=%d duration=%d) %d %d storage_frees", int(c->slot),
           0, int(got), int(d), int(vps), int(aps));
    if (mv->rdbuf_enable == 1) {
        const int avail = mw_mpl_chk(MW_MPL_DSP);
        // All but 32 bytes of what is available, rounded down to 2 KB and at most 256 KB: 100000
        // gives 98304. If nothing is left the whole open fails.
        const uint32_t size = std::min<uint32_t>(uint32_t(std::max(avail - 32, 0)) & ~0x7ffu, 0x40000);
        void* p = nullptr;
        void* raw = nullptr;
        if (size == 0 || mw_mpl_get(MW_MPL_DSP, &p, &raw, size) != 0)
            return -1;
        mv->rdbuf = reinterpret_cast<uintptr_t>(p);
        mv->rdbuf_h = reinterpret_cast<uintptr_t>(raw);
        mv->rdbuf_size = size;
        undo.rdbuf = true;
    }
    if (mv->gop_phase == 0 && mv->prerec == 0) {
        // The first frame is shown M - 1 frames after it is decoded, so the offset is negative: M
        // 3 at 3003 ticks gives -6006, or -3003 when halved. It is stored unsigned, and video_step
        // converts it back to signed.
        auto off = -int64_t((mv->M - 1) * mv->vdelta);
        if (mv->pts_half)
            off /= 2;
        mv->pts_off = uint64_t(off);
    }
    undo.keep();
    return 0;
}

// ---- close ----

// The last key frame the cut keeps: K becomes the count of key-frame entries up to frame vcfno.
int cut_keys(ctx_fmt_avimux_t* c, const fmt_movie_t* mv)
{
    uint8_t block[512];
    // Walks back from the last entry, so a short cut needs few reads. The entries must be in the
    // index file already; close flushes the buffers before it calls cut_tail.
    for (uint32_t k = c->kcfno; k > 0; --k) {
        const uint32_t at = c->key_start + (k - 1) * 4;
        const uint32_t from = at & ~511u;
        // A new 512-byte sector is read for the first entry looked at and whenever the walk
        // reaches the last entry of the sector before. With key_start 0x8000 and 130 entries, the
        // first read takes 8 bytes at 0x8200, and entry 128 at 0x81fc triggers the one at 0x8000.
        if (k == c->kcfno || (at + 4) % 512 == 0) {
            const uint32_t n = std::min<uint32_t>(512, c->key_start + c->kcfno * 4 - from);
            if (idx_ops(mv)->read(idx_ctx(mv), from, n, block) < 0) {
                printk("fmt_avimux_close(): detect index read error.");
                return -1;
            }
        }
        const uint8_t* e = block + (at - from);
        const uint32_t frame = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
        if (frame <= mv->vcfno) {
            printk("==>Cut last %d msec, kcfno %d -> %d, key frm %d", int(c->cut_msec), int(c->kcfno), int(k), int(frame));
            c->kcfno = k;
            return 0;
        }
    }
    c->kcfno = 0;
    return 0;
}

// The tail cut: the whole groups of M frames that the setting's milliseconds make, and the partial
// group at the end, when more than half a second of frames would remain. Sound and data tracks lose
// the whole groups' time. 1 when frames went, 0 when none, -1 on an index read error.
int cut_tail(ctx_fmt_avimux_t* c, fmt_movie_t* mv)
{
    const uint32_t ms = c->cut_msec;
    if (!ms || !mv->cut_enable || mv->vdelta <= 0)
        return 0;
    const uint32_t m = std::max<uint32_t>(mv->M, 1);
    // Adding one group before rounding down to whole groups removes at least the time asked for.
    // For 1000 ms, M 3 and 3003 ticks, a is 32 and cut is 30 frames, 90090 ticks.
    const auto a = uint32_t(m + ms * 90 / mv->vdelta);
    const uint32_t cut = a - a % m;
    // The frames behind the last whole group: 301 frames with M 3 and no gop_phase leave 1, so 31
    // go and 270 remain.
    const uint32_t r = (mv->vcfno + (mv->gop_phase ? m - 1 : 0)) % m;
    const auto h = uint32_t(45000 / mv->vdelta);
    if (uint64_t(mv->vcfno) <= uint64_t(cut) + r + h)
        return 0;
    const uint32_t n = cut + r;
    // The JUNK over the cut frames runs from the last indexed chunk: back before an extension's
    // split it would swallow the extension's own head.
    if (c->ext_start && mv->vcfno - n < c->split_vcfno) {
        printk("==>Cut last %d msec: not across the extension RIFF", int(ms));
        return 0;
    }
    printk("==>Cut last %d msec, vcfno %d -> %d", int(ms), int(mv->vcfno), int(mv->vcfno - n));
    mv->vcfno -= n;
    if (mv->atype) {
        // Only the time of the whole groups counts, not the r frames: 30 frames of 3003 ticks over
        // 1920 give 46 sound frames. A cut that would leave no sound is not made.
        const auto am = uint32_t(cut * mv->vdelta / mv->adelta);
        if (am < mv->acfno) {
            printk("==>Cut last %d msec, acfno %d -> %d", int(ms), int(mv->acfno), int(mv->acfno - am));
            mv->acfno -= am;
        }
    }
    if (c->priv_idx) {
        // Without an interval there is just the one key frame, and the count stays as it is.
        if (mv->idr_interval == 0)
            printk("==>Cut last %d msec, Only one key frame, kcfno %d == 1", int(ms), int(c->kcfno));
        else if (cut_keys(c, mv) < 0)
            return -1;
    }
    for (uint32_t i = 0; i < mv->misc_n; ++i) {
        fmt_misc_track_t& t = mv->misc[i];
        const auto mm = uint32_t(cut * mv->vdelta / t.mdelta);
        printk("===>Cut last %d msec, mcfno[%d] %d -> %d", int(ms), int(i), int(t.mcfno), int(t.mcfno - mm));
        if (mm < t.mcfno)
            t.mcfno -= mm;
    }
    return 1;
}

int avimux_close(ctx_format_t* ctx)
{
    if (!ctx || !ctx->inst || !ctx->rec || !g_cfg.inited)
        return -1;
    // Held to the end, so settings, the pool and the instance pointer stay as they are while the
    // file is finished.
    cfg_lock lock;
    printk("==>closing avi..");
    ctx_fmt_avimux_t* c = avi_of(ctx);
    fmt_movie_t* mv = movie_of(ctx);
    int result = 0;
    // Every failure returns from this lambda only, so the cleanup below runs whatever the outcome.
    [&] {
        // Both tracks must have reached their end in process. Otherwise nothing is finished, but
        // the instance is still released.
        if (mv->vdts != MAX_TIMESTAMP || mv->adts != MAX_TIMESTAMP) {
            result = -1;
            return;
        }
        // Every entry goes to the index file: the standard indexes are copied from there.
        ctx_fmt_avimux_t img = *c;
        if (flush_all(c, mv, img, true) < 0) {
            printk("fmt_avimux_close(): Detect index write error");
            mv->err = 1;
            result = -1;
            return;
        }
        avi_finish_t f;
        // Taken before the cut lowers the counts: these are the chunks really in the file, while
        // the movie record then holds the ones to keep.
        f.v_on_file = mv->vcfno;
        f.a_on_file = mv->acfno;
        for (uint32_t i = 0; i < mv->misc_n; ++i)
            f.m_on_file[i] = mv->misc[i].mcfno;
        int cut = cut_tail(c, mv);
        if (cut > 0 && fmt_avimux_note_counts(mv, c) < 0) {
            printk("fmt_avimux_close(): Detect index write error");
            cut = -1;
        }
        if (cut < 0) {
            mv->err = 1;
            result = -1;
            return;
        }
        // Keeps the sound from outlasting the picture, by one frame at most. 270 frames of 3003
        // ticks are 810810; 423 sound frames of 1920 are 812160, so 422 remain.
        if (mv->atype && mv->acfno * mv->adelta > mv->vcfno * mv->vdelta) {
            printk("==>audio duration > video duraion, acfno --");
            --mv->acfno;
        }
        const int64_t end = sink_pos(mv);
        if (end < 0) {
            result = -1;
            return;
        }
        mv->end_pos = uint32_t(end);
        f.who = "fmt_avimux_close()";
        // Only a cut leaves data behind the last kept chunk; 0 says there is none.
        f.data_end = cut ? mv->end_pos : 0;
        int w;
        if (c->hdr_at_close) {
            const int drive = mw_get_active_drive_idx();
            const int cs = drive < 0 ? -1 : mw_get_cluster_size('A' + drive);
            if (cs <= 0) {
                result = -1;
                return;
            }
            f.cs = uint32_t(cs);
            const mw_stream_ops_t* so = mv->p_source.ops;
            // On this path the sink must be closed, and its pending work waited for, before the
            // finishing step puts clusters in front of the data. A failed wait is noted in err,
            // but the file is still finished.
            if (so->close(mv->p_source.ctx) < 0) {
                printk("fmt_avimux_close(): p_sink->close() fail.");
                result = -1;
                return;
            }
            if (so->func && so->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(mv->fname)) < 0) {
                printk("fmt_avimux_close(): p_sink->func(MW_STREAM_WAIT_FREE) fail.");
                mv->err = 1;
            }
            w = fmt_avimux_finish_at_close(mv, c, f);
        } else {
            // The header's room is already in the file, so no clusters are inserted and the sink
            // is still open when it is handed over.
            w = fmt_avimux_finish_at_open(mv, c, f, 0);
        }
        if (w < 0) {
            printk("fmt_avimux_close(): Detect write error");
            mv->err = 1;
            result = w;
            return;
        }
        printk("AVI muxer takes %d ms to close the AVI file", 0);
    }();
    // Runs after success and failure alike and must follow the finishing step, which copies the
    // standard indexes from this file. Zeroing the context then clears in_use and frees the slot.
    idx_ops(mv)->close(idx_ctx(mv));
    fmt_mux_release_rdbuf(mv);
    *c = ctx_fmt_avimux_t{};
    // process and a second close see the null pointer and answer -1.
    ctx->inst = nullptr;
    return result;
}

} // namespace

const mw_format_impl_t fmt_avimux = {
    .init = avimux_init, .set = avimux_set, .get = avimux_get, .open = avimux_open,
    .close = avimux_close, .process = avimux_process, .func = avimux_func,
};
