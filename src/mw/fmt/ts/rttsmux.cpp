// The real-time TS muxer: a constant-rate transport stream for a live output. Every packet slot of
// the arrival clock carries a packet (a null packet when nothing else is due), and each packet goes
// to the output stream as it is made. It has its own module record and instances but the packet
// writers and the clock, buffer and send-time rules of the TS muxer.
//
// Its packets are built in a buffer of its own (the shared assembly buffer may hold a TS file's
// pending packets), and a process call returns once it has written the frames asked for, or -2
// when neither stream has a frame ready, so the recorder's task is never held.
#include <algorithm>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_services.h"

namespace {

struct rtts_module_t {
    uint8_t inited = 0;
    uint8_t max_instances = 2;
    int16_t mtx = 0;
    ctx_fmt_tsmux_t* instances = nullptr;
    uint8_t* stuffing = nullptr; // 188 bytes of 0xFF
    uint8_t* packet = nullptr;   // where this muxer's packets are built
};
rtts_module_t g_rtts;

constexpr tsmux_writer_t WRITERS[6] = {tsmux_put_video, tsmux_put_audio, tsmux_put_pat,
                                       tsmux_put_pmt,   tsmux_put_pcr,   tsmux_put_sit};

fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->rec); }
ctx_fmt_tsmux_t* inst_of(ctx_format_t* ctx) { return static_cast<ctx_fmt_tsmux_t*>(ctx->inst); }

// One packet made by a writer in this muxer's own buffer and written out at once; the writer's
// result, or the stream's error.
int emit(fmt_movie_t* mv, ctx_format_t* ctx, tsmux_writer_t w, int& io)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    uint8_t* const shared = g.temp_buf;
    const uint32_t shared_pos = g.temp_buf_pos;
    g.temp_buf = g_rtts.packet;
    g.temp_buf_pos = 0;
    const int r = w ? w(mv, ctx) : 0;
    if (!w) {
        // A null packet.
        std::memcpy(g.temp_buf, g_rtts.stuffing, TS_PACKET);
        g.temp_buf[0] = 0x47, g.temp_buf[1] = 0x1f, g.temp_buf[2] = 0xff, g.temp_buf[3] = 0x10;
        g.temp_buf_pos = TS_PACKET;
        ++mv->pktcnt;
    }
    io = fmt_ts_flush(mv);
    g.temp_buf = shared;
    g.temp_buf_pos = shared_pos;
    return r;
}

} // namespace

void fmt_rttsmux_forget() { g_rtts = rtts_module_t{}; }

int fmt_rttsmux_init()
{
    if (g_rtts.inited) {
        printk("TAVO Rttsmux was inited before");
        return -1;
    }
    T_CMTX cm{TA_TPRI, 0};
    const ER_ID m = acre_mtx(&cm);
    if (m <= 0) {
        printk("TAVO Rttsmux can't create mutex");
        return -1;
    }
    void* pool = nullptr;
    void* stuffing = nullptr;
    void* packet = nullptr;
    const uint32_t bytes = uint32_t(sizeof(ctx_fmt_tsmux_t)) * g_rtts.max_instances;
    if (mw_mpl_get(1, &pool, nullptr, bytes) != 0 || mw_mpl_get(1, &stuffing, nullptr, TS_PACKET) != 0 ||
        mw_mpl_get(1, &packet, nullptr, TS_PACKET) != 0) {
        printk("Rttsmux: allocate context fail");
        del_mtx(m);
        return -1;
    }
    g_rtts.instances = static_cast<ctx_fmt_tsmux_t*>(pool);
    for (uint32_t i = 0; i < g_rtts.max_instances; ++i) {
        g_rtts.instances[i] = ctx_fmt_tsmux_t{};
        g_rtts.instances[i].slot = uint16_t(i);
        g_rtts.instances[i].param = TSMUX_TS_PARAM;
    }
    g_rtts.stuffing = static_cast<uint8_t*>(stuffing);
    std::memset(g_rtts.stuffing, 0xff, TS_PACKET);
    g_rtts.packet = static_cast<uint8_t*>(packet);
    g_rtts.mtx = int16_t(m);
    g_rtts.inited = 1;
    return 0;
}

int fmt_rttsmux_set(ctx_format_t* ctx, uint32_t cmd, mw_arg_t value)
{
    if (!g_rtts.inited || cmd != MW_FMT_SET_TS_PARAM)
        return -1;
    const auto* w = reinterpret_cast<const uint32_t*>(value);
    if (!w || w[0] == 0 || w[3] == 0 || w[4] == 0)
        return -1;
    fmt_mux_lock lock(g_rtts.mtx);
    const tsmux_param_t p{w[0], w[1], w[2], w[3], w[4], w[5], w[6], {w[7], w[8]}};
    if (ctx && ctx->inst)
        inst_of(ctx)->param = p;
    else
        G_tavo_fmt_ts.mux_param = p;
    return 0;
}

int fmt_rttsmux_get(ctx_format_t* ctx, uint32_t cmd, mw_arg_t)
{
    if (!g_rtts.inited || cmd != MW_FMT_GET_TS_INIT_DTS)
        return -1;
    fmt_mux_lock lock(g_rtts.mtx);
    return int((ctx && ctx->inst ? inst_of(ctx) : &g_rtts.instances[0])->init_dts);
}

int fmt_rttsmux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    if (!g_rtts.inited || !G_tavo_fmt_ts.inited)
        return -1;
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_tsmux_t* c = fmt_mux_pool_take(g_rtts.mtx, std::span(g_rtts.instances, g_rtts.max_instances));
    if (!c) {
        printk("TAVO Rttsmux has too many instances");
        return -1;
    }
    c->param = TSMUX_TS_PARAM;
    if (!mv->p_source.ops || !mv->vrate || !mv->vscale || (mv->atype && !mv->srate)) {
        *c = ctx_fmt_tsmux_t{};
        return -1;
    }
    ctx->inst = c;
    mv->pktcnt = 0;
    c->new_rec = 1;
    // A live stream has no file to split: no frame or size limit.
    mv->max_vcfno = ~0u;
    mv->limit = 0;
    tsmux_setup(mv, c, false, WRITERS, 0);
    // One PCR, PAT and PMT group and the SIT, each on its own repetition.
    c->pat_pes->interval = c->pmt_pes->interval = c->pcr_pes->interval = uint32_t(2700000 - 2 * c->packet_period_int);
    c->sit_pes->interval = uint32_t(27000000 - 2 * c->packet_period_int);
    const int o = mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w");
    if (o < 0) {
        printk("rttsmux : %s open fail", fmt_demux_name(mv->fname));
        *c = ctx_fmt_tsmux_t{};
        ctx->inst = nullptr;
        return o;
    }
    printk("Bitrate=%d Estimated duration: %d video rate = %d", int(c->param.ts_rate), 0, int(c->param.video_rate));
    printk("Packet period: %d video = %d audio = %d", int(c->packet_period_int),
           c->video_pes ? int(c->video_pes->min_interval) : 0, c->audio_pes ? int(c->audio_pes->min_interval) : 0);
    printk("DTS delta: video = %d audio = %d", int(mv->vdelta), int(mv->adelta));
    int io = 0;
    for (tsmux_writer_t w : {tsmux_put_pat, tsmux_put_pmt, tsmux_put_sit}) {
        emit(mv, ctx, w, io);
        tsmux_advance_clock(mv, c);
        if (io < 0)
            return io;
    }
    // The first group (with the first PCR) at once, the SIT one interval on.
    c->pcr_pes->next_pcr = c->pcr;
    c->vstatus = c->astatus = 0;
    printk("RTTS muxer open %s", fmt_demux_name(mv->fname));
    return 0;
}

int fmt_rttsmux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t count_arg, mw_arg_t)
{
    if (mode != FMT_OP_FORWARD) {
        printk("rtts MUX doesn't support other modes");
        return 0;
    }
    if (!ctx || !ctx->rec || !ctx->inst) {
        printk("format ctx is NULL");
        return 0;
    }
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    uint32_t count = 0;
    if (tsmux_begin_process(mv, c, count_arg, count) < 0)
        return -6;
    tsmux_stream_t* v = c->video_pes;
    tsmux_stream_t* a = c->audio_pes;
    const uint32_t start = mv->vcfno;
    int io = 0;
    const auto slot_done = [&] { tsmux_advance_clock(mv, c); };
    for (;;) {
        // The group: PCR, PAT, PMT, a packet time each.
        while (c->pcr >= c->pcr_pes->next_pcr) {
            const uint64_t due = c->pcr_pes->next_pcr;
            emit(mv, ctx, tsmux_put_pcr, io);
            slot_done();
            emit(mv, ctx, tsmux_put_pat, io);
            slot_done();
            emit(mv, ctx, tsmux_put_pmt, io);
            slot_done();
            c->pcr_pes->next_pcr = due + c->pcr_pes->interval;
            if (io < 0)
                return io;
        }
        if (c->pcr >= c->sit_pes->next_pcr) {
            emit(mv, ctx, tsmux_put_sit, io);
            slot_done();
            if (io < 0)
                return io;
            continue;
        }
        const bool v_due = v && c->vstatus != -1 && c->pcr >= v->next_send;
        const bool a_due = a && c->astatus != -1 && c->pcr >= a->next_send;
        tsmux_stream_t* order[2] = {nullptr, nullptr};
        if (v_due && (!a_due || v->next_send <= a->next_send))
            order[0] = v, order[1] = a_due ? a : nullptr;
        else if (a_due)
            order[0] = a, order[1] = v_due ? v : nullptr;
        bool sent = false, waiting = false;
        for (tsmux_stream_t* s : order) {
            if (!s || sent)
                continue;
            const int r = emit(mv, ctx, s == v ? tsmux_put_video : tsmux_put_audio, io);
            if (io < 0)
                return io;
            if (r == -3) {
                waiting = true;
                continue;
            }
            if (r == -1) {
                (s == v ? c->vstatus : c->astatus) = -1;
                continue;
            }
            if (r < 0)
                continue;
            sent = true;
            slot_done();
            s->tb_fill += TS_PACKET;
            tsmux_next_send_time(mv, s, c);
        }
        if (!sent) {
            emit(mv, ctx, nullptr, io);
            slot_done();
            if (io < 0)
                return io;
        }
        if (c->vstatus == -1 && c->astatus == -1) {
            mv->vdts = mv->adts = MAX_TIMESTAMP;
            return -6;
        }
        const uint32_t n = mv->vcfno - start;
        if (count && n >= count)
            return int(n);
        // Nothing ready from the encoders: the caller comes back when there is.
        if (waiting)
            return n ? int(n) : -2;
    }
}

int fmt_rttsmux_close(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec || !ctx->inst) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    fmt_mux_lock lock(g_rtts.mtx);
    fmt_movie_t* mv = movie_of(ctx);
    int result = 0;
    if (mv->vdts != MAX_TIMESTAMP || mv->adts != MAX_TIMESTAMP) {
        printk("!!!");
        result = -1;
    } else {
        printk("RTTS muxer closed the RTTS file %s", fmt_demux_name(mv->fname));
    }
    // The instance goes back either way: one kept would refuse the next streams one by one.
    *inst_of(ctx) = ctx_fmt_tsmux_t{};
    ctx->inst = nullptr;
    return result;
}

int fmt_rttsmux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return tsmux_accepts_name(arg, u"M2TS", u"TS");
    case FMT_FUNC_IDX_FILES: return 0;
    case FMT_FUNC_COMPANION: return -1;
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 0;
    default: return fmt_func_unknown("RTTSMUX", "fmt_rttsmux_func", cmd);
    }
}

const mw_format_impl_t fmt_rttsmux = {
    .init = fmt_rttsmux_init, .set = fmt_rttsmux_set, .get = fmt_rttsmux_get, .open = fmt_rttsmux_open,
    .close = fmt_rttsmux_close, .process = fmt_rttsmux_process, .func = fmt_rttsmux_func,
};
