// The ISO demuxer's module record, its pool of file contexts (each caches the parse of one file
// by name), its seven slots and the process modes a player sends.
#include "src/mw/fmt/iso/iso_demux.h"

#include <cstring>
#include <initializer_list>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

// Drives playback of one movie through a fixed set of slots over this one shared record. Init must
// succeed first, since open, process and close refuse to work until it has made the mutex, the
// context pool and the GOP table. Open ties a pooled context to the movie and rewinds its
// position; the first process call that finds either of them unparsed parses the file, and each
// call then hands its mode to the feeding, seeking or trick-play code. Errors and the end of play
// travel in the movie record, as err, valid and the two clocks set to MAX_TIMESTAMP.
fmt_isodemux_cfg_t g_cfg{0, ISODEMUX_CTX_COUNT, 0, nullptr, 0x66726565u /* 'free' */, 0, nullptr, 1, 2, 0};

// A null ctx gives a null movie, so callers need just one test.
fmt_movie_t* movie_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_movie_t*>(ctx->rec) : nullptr; }
fmt_isodemux_ctx_t* file_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_isodemux_ctx_t*>(ctx->inst) : nullptr; }

int isodemux_init()
{
    if (g_cfg.inited) {
        printk("TAVO isodemux fmt was inited before");
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    // acre_mtx gives a positive ID or a negative error code, hence the test for zero and below.
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("TAVO isodemux fmt can't create mutex");
        return -1;
    }
    g_cfg.mutex = int16_t(mtx);
    void* pool = nullptr;
    const uint32_t size = uint32_t(sizeof(fmt_isodemux_ctx_t)) * g_cfg.ctx_count;
    if (mw_mpl_get(1, &pool, nullptr, size) != 0) {
        printk("FMT: allocate isodemux fmt contex fail");
        return -1;
    }
    // Zeroed contexts have parsed at 0, so none can pass for a file already read.
    std::memset(pool, 0, size);
    g_cfg.ctx_pool = static_cast<fmt_isodemux_ctx_t*>(pool);
    void* table = nullptr;
    const uint32_t tsize = uint32_t(sizeof(fmt_isodemux_gop_param_t)) * ISODEMUX_GOP_ENTRIES;
    if (mw_mpl_get(1, &table, nullptr, tsize) != 0) {
        printk("FMT: allocate isodemux fmt udta_info fail");
        return -1;
    }
    std::memset(table, 0, tsize);
    g_cfg.gop_table = static_cast<fmt_isodemux_gop_param_t*>(table);
    g_cfg.next_ctx = 0;
    g_cfg.map_1440 = 1;
    g_cfg.thumb_type = 2;
    // Set last, so an init that failed on the way leaves the other slots refusing calls.
    g_cfg.inited = 1;
    return 0;
}

// Settings belong to the module, not to an open movie, so a call that carries a ctx is refused.
int isodemux_set(ctx_format_t* ctx, uint32_t code, mw_arg_t value)
{
    if (ctx || !g_cfg.inited)
        return -1;
    fmt_mux_lock lock(g_cfg.mutex);
    switch (code) {
    case MW_FMT_SET_ISO_UDTA_INFO_PARAM: {
        const auto* a = reinterpret_cast<const fmt_isodemux_gop_arg_t*>(value);
        // Takes the first entry not in use. A null argument ends the loop at once and fails like a
        // full table, which is what a sixth set of parameters meets.
        for (uint32_t i = 0; a && i < ISODEMUX_GOP_ENTRIES; ++i) {
            fmt_isodemux_gop_param_t& e = g_cfg.gop_table[i];
            if (e.used)
                continue;
            e = {1, a->width, a->height, a->sample_delta, a->timescale, a->M, a->N, a->pts_mode, a->idr_interval};
            return 0;
        }
        printk("fmt_isodemux_set(): MW_FMT_SET_ISO_UDTA_INFO_PARAM failed!!!");
        return -1;
    }
    case MW_FMT_SET_ISO_UITEM_TYPE: g_cfg.uitem_type = uint32_t(value); return 0;
    case MW_FMT_SET_ISO_MAP_1440: g_cfg.map_1440 = uint8_t(value); return 0;
    case MW_FMT_SET_ISO_THUMB_TYPE:
        // Other values leave the type as it was, yet the call still reports success.
        if (value == 1 || value == 2)
            g_cfg.thumb_type = uint8_t(value);
        return 0;
    default: return -1;
    }
}

int isodemux_get(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx && g_cfg.inited)
        fmt_mux_lock lock(g_cfg.mutex);
    return -1;
}

int isodemux_open(ctx_format_t* ctx)
{
    fmt_movie_t* m = movie_of(ctx);
    if (!m || !g_cfg.inited)
        return -1;
    fmt_isodemux_ctx_t* c = nullptr;
    {
        // The pool and its next_ctx cursor are shared by all open movies, so the claim is made
        // under the lock.
        fmt_mux_lock lock(g_cfg.mutex);
        c = fmt_demux_pool_claim(std::span(g_cfg.ctx_pool, g_cfg.ctx_count), g_cfg.next_ctx, m->fname);
        ctx->inst = c;
    }
    if (m->p_source.ops->open(m->p_source.ctx, m->fname, u"r") < 0) {
        printk("ISODEMUX open(): cannot open real file %s", fmt_demux_name(m->fname));
        m->err = 1;
        return -1;
    }
    // Zero here means no index window is held: need_mem() loads one when it sees it, and close has
    // nothing to release.
    m->idx_buf = 0;
    m->idx_buf_h = 0;
    m->vno = 0;
    // The context may still hold the parse of an earlier play, so only the position in the file is
    // put back to the start.
    c->k = 0;
    c->off_v = 0;
    c->off_a = 0;
    m->vdts = m->vdts_off;
    // Half a picture in 90 kHz ticks: vscale 1001 and vrate 30000 give 3003, so 1501. A movie not
    // yet parsed may have no rate, which gives 0 instead of a division by zero.
    const uint64_t half = m->vrate ? uint64_t(double(m->vscale) * 90000.0 / m->vrate) / 2 : 0;
    isodemux_a_start(c, m, half);
    for (uint32_t i = 0; i < FMT_MISC_MAX; ++i) {
        m->misc[i].mno = 0;
        m->misc[i].mpts = m->misc[i].mpts_ini;
    }
    // These hold offsets and restart points of the last position; kept, they would send the first
    // lookups to the wrong place.
    std::memset(c->off_m, 0, sizeof c->off_m);
    std::memset(c->a_stsc_cache, 0, sizeof c->a_stsc_cache);
    std::memset(c->ctts_cache, 0, sizeof c->ctts_cache);
    m->feed_state = 0;
    m->err = 0;
    // The flag is shared by the module, and while it is set ISODEMUX_FORWARD plays video only. A
    // movie opened at a later start time leaves it alone.
    if (m->vdts_off == 0)
        g_cfg.a_eos_fed = 0;
    // Both records must be parsed to skip the work: the context has the table positions, the movie
    // the stream's properties. Otherwise the fields below are reset and the first process call
    // parses.
    if (m->parsed && c->parsed)
        return 0;
    m->is_msmp4 = 0;
    m->idr_interval = m->pts_mode = m->N = m->M = m->mode = m->ar_y = m->ar_x = 0xff;
    return 0;
}

// The context stays in the pool with its parse, so a later open of the same file can use it again.
int isodemux_close(ctx_format_t* ctx)
{
    if (!g_cfg.inited)
        return -1;
    fmt_mux_lock lock(g_cfg.mutex);
    fmt_movie_t* m = movie_of(ctx);
    if (!m) {
        printk("fmt_isodemux_close(): p_movie = 0, might has been closed before.");
        return -1;
    }
    const int r = m->p_source.ops->close(m->p_source.ctx);
    if (r < 0) {
        printk("fmt_isodemux_close(): stream_io_close() failed.");
        return r;
    }
    // The index stream is closed only when index memory is held.
    if (m->idx_buf) {
        printk("isodemux release mpl");
        fmt_isodemux_release_mem(m);
        if (m->p_idx.ops)
            m->p_idx.ops->close(m->p_idx.ctx);
    }
    return 0;
}

// Ends video first, then sound if its bitstream object still exists. Both clocks reach
// MAX_TIMESTAMP even if the sound's end could not be fed, so ISODEMUX_FORWARD stops; the error is
// still returned.
int feed_eos(fmt_isodemux_ctx_t* c, fmt_movie_t* m)
{
    fmt_put_eos_nal(m);
    m->vdts = MAX_TIMESTAMP;
    int r = 0;
    if (m->abits && iavobj_get(int(m->abits))) {
        r = fmt_isodemux_feed_audio_eos(c, m, m->p_source.ops, m->p_source.ctx);
        if (r < 0)
            printk("ISODEMUX fmt_isodemux_process(): cannot feed audio eos");
    }
    m->adts = MAX_TIMESTAMP;
    return r;
}

// An existing window is kept whatever dir says. After a false the callers just break, leaving r as
// it was, so a failed load turns into -1 only if ended() sees err set or valid cleared.
bool need_mem(fmt_isodemux_ctx_t* c, fmt_movie_t* m, int dir)
{
    if (m->idx_buf)
        return true;
    return fmt_isodemux_init_mem(c, m, m->p_idx.ops, m->p_idx.ctx, dir) == 0;
}

int isodemux_process(ctx_format_t* ctx, uint32_t cmd, mw_arg_t a, mw_arg_t b)
{
    fmt_movie_t* m = movie_of(ctx);
    if (!m || !g_cfg.inited)
        return -1;
    fmt_isodemux_ctx_t* c = nullptr;
    {
        // Held only to fetch the context; parsing and feeding run without the lock.
        fmt_mux_lock lock(g_cfg.mutex);
        c = file_of(ctx);
    }
    if (!c)
        return -1;
    // Two 32-bit halves make one 64-bit time, a the low one: a = 0x10 and b = 1 give 0x100000010.
    const uint64_t arg = uint64_t(uint32_t(a)) | uint64_t(uint32_t(b)) << 32;
    isodemux_ops sops = m->p_source.ops;
    mw_stream_t* s = m->p_source.ctx;
    isodemux_ops iops = m->p_idx.ops;
    mw_stream_t* idx = m->p_idx.ctx;
    int r = 0;
    if (!(m->parsed && c->parsed)) {
        if (sops->seek)
            sops->seek(s, 0, 0);
        r = fmt_isodemux_parse(c, m, sops, s);
        // The sound's priming is known now: the sound starts after it.
        if (m->ano == 0 && m->adts != MAX_TIMESTAMP)
            isodemux_a_start(c, m, m->vrate ? uint64_t(double(m->vscale) * 90000.0 / m->vrate) / 2 : 0);
    }
    // Run both before the mode is carried out and after it, because feeding can itself find the
    // file broken.
    const auto ended = [&] {
        if (!m->valid || m->err) {
            m->vdts = MAX_TIMESTAMP;
            m->adts = MAX_TIMESTAMP;
            return true;
        }
        return false;
    };
    if (ended())
        return -1;
    const uint32_t n = uint32_t(arg);
    switch (cmd) {
    case ISODEMUX_PARSE: break;
    case ISODEMUX_THUMB:
        // A time of all ones, in 64 bits or just in the low 32, asks for no particular moment and
        // takes the movie's thumbnail path.
        r = arg == MAX_TIMESTAMP || uint32_t(arg) == 0xffffffffu
                ? fmt_demux_feed_thumb(m, sops, s)
                : fmt_isodemux_idr_thumb(c, m, sops, s, arg, g_cfg.thumb_type);
        break;
    case ISODEMUX_FORWARD:
        if (!need_mem(c, m, ISODEMUX_DIR_FW))
            break;
        if (m->vdts == MAX_TIMESTAMP && m->adts == MAX_TIMESTAMP)
            break;
        r = fmt_isodemux_forward(c, m, sops, s, iops, idx, n,
                                 g_cfg.a_eos_fed == 0 && m->atype ? ISODEMUX_FORWARD_AV : ISODEMUX_FORWARD_V, 1);
        break;
    case ISODEMUX_RESUME_A:
        if (!m->atype)
            return r;
        if (!need_mem(c, m, ISODEMUX_DIR_FW))
            break;
        r = fmt_isodemux_resume_a(c, m, sops, s, iops, idx, arg);
        break;
    case ISODEMUX_PREV_ANCHOR:
    case ISODEMUX_PREV_ANCHOR2: {
        const uint32_t sp = n;
        // With N = 15 and idr_interval = 4, speed 8 gives target 2, speed 30 gives 0 and speed 60
        // gives 1.
        const uint32_t target = sp == 1 || sp <= m->N ? 2 : uint64_t(m->N) * m->idr_interval <= sp ? 1 : 0;
        if (m->idx_buf)
            fmt_isodemux_point_to_prev_target_frame_type(c, m, target);
        m->feed_state = 0;
        break;
    }
    case ISODEMUX_SEEK_FW:
    case ISODEMUX_SEEK_BW: {
        const int dir = cmd == ISODEMUX_SEEK_FW ? ISODEMUX_DIR_FW : ISODEMUX_DIR_BW;
        if (!m->idx_buf) {
            // No window is loaded yet, so the picture is estimated from the time to load the
            // window near it: 900000 ticks at a vdelta of 3003 give picture 299. A time before the
            // movie's start counts as 0. The search below then works on the loaded entries.
            const uint64_t t = arg > m->vdts_off ? arg - m->vdts_off : 0;
            uint64_t v = m->vdelta > 0 ? uint64_t(double(t) / m->vdelta) : 0;
            if (v > m->vcfno - 1)
                v = m->vcfno - 1;
            m->vno = uint32_t(v);
            if (!need_mem(c, m, dir))
                break;
        }
        r = fmt_isodemux_time_search(c, m, iops, idx, arg, dir);
        break;
    }
    case ISODEMUX_EOS: r = feed_eos(c, m); break;
    case ISODEMUX_SPLIT: printk("==>Isodemux does not need to assign split."); break;
    default: {
        // Trick play packs the direction in the upper half and the speed in the lower: 0x00020008
        // is backward at speed 8.
        const uint32_t dir = cmd >> 16, sp = cmd & 0xffff;
        if (!need_mem(c, m, ISODEMUX_DIR_FW))
            break;
        if (m->vdts == MAX_TIMESTAMP)
            break;
        if (sp == 0) {
            r = 0;
            break;
        }
        if (dir == ISODEMUX_DIR_FW) {
            // With N = 15 and idr_interval = 4, speeds up to 59 go through the normal forward path
            // without sound; from 60 on a step spans a whole IDR interval and play goes from IDR
            // to IDR.
            r = sp < uint64_t(m->N) * m->idr_interval
                    ? fmt_isodemux_forward(c, m, sops, s, iops, idx, n, ISODEMUX_FORWARD_V, sp)
                    : fmt_isodemux_forward_idr(c, m, sops, s, iops, idx, n, sp);
        } else if (dir == ISODEMUX_DIR_BW) {
            // Backward play changes method at N itself: below it, exactly at it, and above it.
            r = sp < m->N   ? fmt_isodemux_backward(c, m, sops, s, iops, idx, n, sp)
                : sp == m->N ? fmt_isodemux_bw_i_idr(c, m, sops, s, iops, idx, n, sp)
                             : fmt_isodemux_backward_idr(c, m, sops, s, iops, idx, n, sp);
        } else {
            r = 0;
        }
        break;
    }
    }
    if (ended())
        return -1;
    return r;
}

// Needs neither init nor the lock, as it reads nothing from the module record.
int isodemux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* e = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        if (!e)
            return -1;
        for (const char16_t* want : {u"MP4", u"MOV"}) {
            // A result of 0 from the prefix comparison means a match.
            if (VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(e), reinterpret_cast<mw_arg_t>(want)) ==
                0)
                return 0;
        }
        return -1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_DEMUXER;
    default: return fmt_func_unknown("ISODEMUX", "fmt_isodemux_func", cmd);
    }
}

} // namespace

const mw_format_impl_t fmt_isodemux = {
    .init = isodemux_init, .set = isodemux_set, .get = isodemux_get, .open = isodemux_open,
    .close = isodemux_close, .process = isodemux_process, .func = isodemux_func,
};

// Hands out the live record, not a copy, so callers see and change the same state as the slots
// here.
fmt_isodemux_cfg_t& fmt_isodemux_cfg() { return g_cfg; }

void fmt_isodemux_forget()
{
    // Must stay in step with the initial values of g_cfg above. Nothing is released: the mutex ID
    // and both pointers are simply dropped, and init has to run again before the demuxer can be
    // used.
    g_cfg = fmt_isodemux_cfg_t{0, ISODEMUX_CTX_COUNT, 0, nullptr, 0x66726565u, 0, nullptr, 1, 2, 0};
}
