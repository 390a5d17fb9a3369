// The AVI demuxer's module record, its pool of file contexts (each keeps the parse of one file by
// name), its seven slots and the process modes a player sends. Play, trick play and seeking are
// the ISO demuxer's rules over the window this demuxer loads.
#include "src/mw/fmt/avi/avi_demux.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

// Each entry point takes the movie record from the format context, and playing also needs the pool
// context that open ties to it by file name. Init must come first, then open, which rewinds the
// play position; process parses the file when either record lacks its parsed mark, then hands the
// command to an ISO navigation routine. The index window is loaded by the first mode that needs
// it. An invalid file or a set err puts both clocks at MAX_TIMESTAMP, the end mark later calls
// test. The module mutex guards the claim, the lookup and the close, not the feeding.
fmt_avidemux_cfg_t g_cfg{0, 0, 0, AVIDEMUX_CTX_COUNT, nullptr};

fmt_movie_t* movie_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_movie_t*>(ctx->rec) : nullptr; }
// Null until open has claimed a context; process answers -1 on it.
fmt_avidemux_ctx_t* file_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_avidemux_ctx_t*>(ctx->inst) : nullptr; }

// A second call answers -1 and leaves the running record as it is.
int avidemux_init()
{
    if (g_cfg.inited) {
        printk("TAVO avidemux fmt was initialized");
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("TAVO avidemux fmt can't create mutex");
        return -1;
    }
    g_cfg.mutex = int16_t(mtx);
    void* pool = nullptr;
    const uint32_t size = uint32_t(sizeof(fmt_avidemux_ctx_t)) * g_cfg.ctx_count;
    if (mw_mpl_get(1, &pool, nullptr, size) != 0) {
        printk("FMT: allocate avidemux fmt context failed");
        return -1;
    }
    // Zeroing clears every parsed mark, so no context can pass for one that already holds a file's
    // parse.
    std::memset(pool, 0, size);
    g_cfg.ctx_pool = static_cast<fmt_avidemux_ctx_t*>(pool);
    g_cfg.next_ctx = 0;
    // Set last, because the other entry points take it as proof that the mutex and the pool exist.
    g_cfg.inited = 1;
    return 0;
}

// No setting is supported: the answer is -1 in every case, and the mutex is held only for the if
// statement.
int avidemux_set(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx && g_cfg.inited)
        fmt_mux_lock lock(g_cfg.mutex);
    return -1;
}

int avidemux_get(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx && g_cfg.inited)
        fmt_mux_lock lock(g_cfg.mutex);
    return -1;
}

int avidemux_open(ctx_format_t* ctx)
{
    fmt_movie_t* m = movie_of(ctx);
    if (!m || !g_cfg.inited)
        return -1;
    fmt_avidemux_ctx_t* c = nullptr;
    {
        // The claim and the store into inst share one lock, since the pool and next_ctx serve all
        // open files and process reads inst under the same mutex.
        fmt_mux_lock lock(g_cfg.mutex);
        c = fmt_demux_pool_claim(std::span(g_cfg.ctx_pool, g_cfg.ctx_count), g_cfg.next_ctx, m->fname);
        ctx->inst = c;
    }
    if (!c) {
        printk("TAVO avidemux cannot find local context");
        return -1;
    }
    if (m->p_source.ops->open(m->p_source.ctx, m->fname, u"r") < 0) {
        printk("AVIDEMUX open(): cannot open real file %s", fmt_demux_name(m->fname));
        m->err = 1;
        return -1;
    }
    // A zero idx_buf means no index window is held, so the first mode that needs one loads it.
    m->idx_buf = 0;
    m->idx_buf_h = 0;
    m->vno = 0;
    m->ano = 0;
    c->nav.k = 0;
    c->nav.off_v = 0;
    c->nav.off_a = 0;
    c->nav.since_key = 0;
    c->nav.blevel = 0;
    m->vdts = m->vdts_off;
    // Half a frame time in 90 kHz ticks, by which the audio clock starts ahead of its offset. With
    // vrate 30000 and vscale 1001 a frame is 3003 ticks and half is 1501; a vrate of 0 gives 0
    // instead of a division by zero.
    const uint64_t half = m->vrate ? uint64_t(double(m->vscale) * 90000.0 / m->vrate) / 2 : 0;
    m->adts = m->adts_off + half;
    for (uint32_t i = 0; i < FMT_MISC_MAX; ++i) {
        m->misc[i].mno = 0;
        m->misc[i].mpts = m->misc[i].mpts_ini;
    }
    std::memset(c->nav.off_m, 0, sizeof c->nav.off_m);
    m->feed_state = 0;
    m->err = 0;
    return 0;
}

int avidemux_close(ctx_format_t* ctx)
{
    if (!g_cfg.inited)
        return -1;
    fmt_mux_lock lock(g_cfg.mutex);
    fmt_movie_t* m = movie_of(ctx);
    if (!m) {
        printk("fmt_avidemux_close(): p_movie = 0, might has been closed before.");
        return -1;
    }
    const int r = m->p_source.ops->close(m->p_source.ctx);
    if (r < 0) {
        printk("fmt_avidemux_close(): stream_io_close() failed.");
        return r;
    }
    // Index memory and the index stream go together: with idx_buf at 0 neither is touched.
    if (m->idx_buf) {
        printk("avidemux release mpl");
        fmt_isodemux_release_mem(m);
        if (m->p_idx.ops)
            m->p_idx.ops->close(m->p_idx.ctx);
    }
    return 0;
}

// True when a window is there or could be loaded. The direction counts only for that first load;
// later calls return at once.
bool need_mem(fmt_avidemux_ctx_t* c, fmt_movie_t* m, int dir)
{
    if (m->idx_buf)
        return true;
    return fmt_avidemux_init_mem(c, m, m->p_idx.ops, m->p_idx.ctx, dir) == 0;
}

int thumb(fmt_avidemux_ctx_t* c, fmt_movie_t* m, avidemux_ops sops, mw_stream_t* s, uint64_t arg)
{
    if (arg == MAX_TIMESTAMP || uint32_t(arg) == 0xffffffffu) {
        // The stored picture's length comes from the file: one the ring cannot hold would wrap
        // over itself.
        const uint32_t ring = m->vring_limit > m->vring_base ? m->vring_limit - m->vring_base : 0;
        // The sum is made in 64 bits so that a length near 4 GB cannot wrap and pass. A
        // 1048576-byte ring takes pictures up to 1048512 bytes; a limit not above the base gives
        // ring 0, which refuses every length.
        if (uint64_t(m->thm_len) + 64 > ring) {
            printk("AVIDEMUX thumb(): thumbnail of %u bytes does not fit the video ring, invalid", unsigned(m->thm_len));
            m->err = 1;
            return -1;
        }
        return fmt_demux_feed_thumb(m, sops, s);
    }
    // The key or I frame at or before the time (type 2), or the first frame for 0.
    return fmt_isodemux_idr_thumb(&c->nav, m, sops, s, arg, ISODEMUX_I);
}

// The command carries the direction in its high 16 bits and the speed in its low 16. Speed 0 or an
// unknown direction feeds nothing and answers 0.
int trick(fmt_avidemux_ctx_t* c, fmt_movie_t* m, uint32_t cmd, uint32_t n)
{
    fmt_isodemux_ctx_t* nav = &c->nav;
    avidemux_ops sops = m->p_source.ops, iops = m->p_idx.ops;
    mw_stream_t *s = m->p_source.ctx, *idx = m->p_idx.ctx;
    const uint32_t dir = cmd >> 16, sp = cmd & 0xffff;
    if (!need_mem(c, m, ISODEMUX_DIR_FW) || m->vdts == MAX_TIMESTAMP || sp == 0)
        return 0;
    // With N 15 and idr_interval 4, forward speeds 1 to 59 use the video-only forward feed and 60
    // upwards goes by key frames. Backward, the split is at N itself: below 15, exactly 15, and
    // above.
    if (dir == ISODEMUX_DIR_FW)
        return sp < uint64_t(m->N) * m->idr_interval
                   ? fmt_isodemux_forward(nav, m, sops, s, iops, idx, n, ISODEMUX_FORWARD_V, sp)
                   : fmt_isodemux_forward_idr(nav, m, sops, s, iops, idx, n, sp);
    if (dir == ISODEMUX_DIR_BW)
        return sp < m->N    ? fmt_isodemux_backward(nav, m, sops, s, iops, idx, n, sp)
               : sp == m->N ? fmt_isodemux_bw_i_idr(nav, m, sops, s, iops, idx, n, sp)
                            : fmt_isodemux_backward_idr(nav, m, sops, s, iops, idx, n, sp);
    return 0;
}

int avidemux_process(ctx_format_t* ctx, uint32_t cmd, mw_arg_t a, mw_arg_t b)
{
    fmt_movie_t* m = movie_of(ctx);
    if (!m || !g_cfg.inited)
        return -1;
    fmt_avidemux_ctx_t* c = nullptr;
    {
        fmt_mux_lock lock(g_cfg.mutex);
        c = file_of(ctx);
    }
    if (!c)
        return -1;
    // a is the low word and b the high one; cutting each to 32 bits first keeps stray upper bits
    // of a out of b's half.
    const uint64_t arg = uint64_t(uint32_t(a)) | uint64_t(uint32_t(b)) << 32;
    avidemux_ops sops = m->p_source.ops;
    mw_stream_t* s = m->p_source.ctx;
    avidemux_ops iops = m->p_idx.ops;
    mw_stream_t* idx = m->p_idx.ctx;
    int r = 0;
    if (!(m->parsed && c->parsed)) {
        // The parse must start at byte 0, wherever earlier reads left the source.
        if (sops->seek)
            sops->seek(s, 0, 0);
        r = fmt_avidemux_parse(c, m, sops, s);
    }
    const auto ended = [&] {
        if (!m->valid || m->err) {
            m->vdts = MAX_TIMESTAMP;
            m->adts = MAX_TIMESTAMP;
            return true;
        }
        return false;
    };
    // Tested before the command, so a bad file feeds nothing, and again after the switch, so an
    // error raised inside a mode becomes -1 even where the case merely broke off.
    if (ended())
        return -1;
    fmt_isodemux_ctx_t* nav = &c->nav;
    const uint32_t n = uint32_t(arg);
    switch (cmd) {
    case ISODEMUX_PARSE: break;
    case ISODEMUX_THUMB: r = thumb(c, m, sops, s, arg); break;
    case ISODEMUX_FORWARD:
        if (!need_mem(c, m, ISODEMUX_DIR_FW))
            break;
        // Both clocks must be at the end: one track may finish while the other still has frames to
        // feed.
        if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP)
            break;
        r = fmt_isodemux_forward(nav, m, sops, s, iops, idx, n, m->atype ? ISODEMUX_FORWARD_AV : ISODEMUX_FORWARD_V,
                                 1);
        break;
    case ISODEMUX_RESUME_A:
        if (!m->atype)
            return r;
        if (!need_mem(c, m, ISODEMUX_DIR_FW))
            break;
        r = fmt_isodemux_resume_a(nav, m, sops, s, iops, idx, arg);
        break;
    case ISODEMUX_PREV_ANCHOR:
    case ISODEMUX_PREV_ANCHOR2: {
        // With N 15 and idr_interval 4, n up to 15 gives target 2, 16 to 59 gives 0, and 60
        // upwards gives 1.
        const uint32_t target = n == 1 || n <= m->N ? 2 : uint64_t(m->N) * m->idr_interval <= n ? 1 : 0;
        if (m->idx_buf)
            fmt_isodemux_point_to_prev_target_frame_type(nav, m, target);
        m->feed_state = 0;
        break;
    }
    case ISODEMUX_SEEK_FW:
    case ISODEMUX_SEEK_BW: {
        const int dir = cmd == ISODEMUX_SEEK_FW ? ISODEMUX_DIR_FW : ISODEMUX_DIR_BW;
        // Without a window, vno is first set to the frame estimated from the time, and only then
        // is the window loaded. With vdelta 3003, 90000 ticks past vdts_off give frame 29; times
        // before the offset count as 0, and times past the end stop at the last frame.
        if (!m->idx_buf) {
            const uint64_t t = arg > m->vdts_off ? arg - m->vdts_off : 0;
            uint64_t v = m->vdelta > 0 ? uint64_t(double(t) / m->vdelta) : 0;
            if (v > m->vcfno - 1)
                v = m->vcfno - 1;
            m->vno = uint32_t(v);
            if (!need_mem(c, m, dir))
                break;
        }
        r = fmt_isodemux_time_search(nav, m, iops, idx, arg, dir);
        break;
    }
    default: r = trick(c, m, cmd, n); break;
    }
    if (ended())
        return -1;
    return r;
}

int avidemux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* e = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!e)
            return -1;
        // A prefix comparison result of 0 is a match and becomes 0; any other result, like a name
        // without extension, becomes -1.
        return VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(e), reinterpret_cast<mw_arg_t>(u"AVI")) ==
                       0
                   ? 0
                   : -1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_DEMUXER;
    default: return fmt_func_unknown("AVIDEMUX", "fmt_avidemux_func", cmd);
    }
}

} // namespace

const mw_format_impl_t fmt_avidemux = {
    .init = avidemux_init, .set = avidemux_set, .get = avidemux_get, .open = avidemux_open,
    .close = avidemux_close, .process = avidemux_process, .func = avidemux_func,
};

fmt_avidemux_cfg_t& fmt_avidemux_cfg() { return g_cfg; }

// Only the record is reset; the mutex and pool are not released here. ctx_count has to return to
// its full value because init sizes the pool from it.
void fmt_avidemux_forget() { g_cfg = fmt_avidemux_cfg_t{0, 0, 0, AVIDEMUX_CTX_COUNT, nullptr}; }
