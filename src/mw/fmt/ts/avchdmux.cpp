// The AVCHD muxer: one clip as an M2TS file of 192-byte source packets (a 4-byte arrival-time
// prefix before each TS packet) with H.264, AC-3 or LPCM and the PSI, its EP map collected at each
// I picture, padded at close to whole units of 32 source packets, and its clip information file.
// It shares the module record, the instances, the clock and the writers with the TS muxer.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_h264.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"
#include "src/mw/fmt/ts/tsmux.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

// The arrival clock of the last closed clip, for the next clip of a split recording.
uint64_t g_carried = 0;
// The sound's next time stamp and the pictures' PTS offset at that split.
uint64_t g_carried_adts = 0, g_carried_vdts_ini = 0;

constexpr tsmux_writer_t WRITERS[6] = {tsmux_put_video, tsmux_put_audio, tsmux_put_pat,
                                       avchdmux_put_pmt, tsmux_put_pcr,  tsmux_put_sit};
constexpr uint32_t AVCHD_UNIT = 32; // source packets of an aligned unit

fmt_movie_t* movie_of(ctx_format_t* ctx) { return static_cast<fmt_movie_t*>(ctx->rec); }
ctx_fmt_tsmux_t* inst_of(ctx_format_t* ctx) { return static_cast<ctx_fmt_tsmux_t*>(ctx->inst); }
const mw_index_ops_t* idx_ops(const fmt_movie_t* mv) { return static_cast<const mw_index_ops_t*>(mv->idx_ops); }
ctx_index_t* idx_ctx(const fmt_movie_t* mv) { return static_cast<ctx_index_t*>(mv->idx); }

// The arrival-time prefix of the next packet: the low 30 bits of the arrival clock.
void prefix(const ctx_fmt_tsmux_t* c)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    fmt_ts_put_be32(g.temp_buf + g.temp_buf_pos, uint32_t(c->pcr) & 0x3fffffffu);
    g.temp_buf_pos += 4;
}
void unprefix() { G_tavo_fmt_ts.temp_buf_pos -= 4; }

int flush_full(fmt_movie_t* mv)
{
    if (G_tavo_fmt_ts.temp_buf_pos < TS_TEMP_BUF_SIZE)
        return 0;
    const int r = fmt_ts_flush(mv);
    if (r < 0)
        mv->err = 1;
    return r;
}

// The end-of-stream packet: an H.264 end-of-stream unit on the video PID behind stuffing.
void put_eos(fmt_movie_t* mv, const ctx_fmt_tsmux_t* c)
{
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    uint8_t* p = g.temp_buf + g.temp_buf_pos;
    p[0] = 0x47, p[1] = 0x10, p[2] = 0x11, p[3] = uint8_t(0x30 | (c->video_pes ? c->video_pes->cc & 15 : 0));
    p[4] = 0xb2;
    p[5] = 0x00;
    std::memset(p + 6, 0xff, 177);
    const uint8_t eos[5] = {0, 0, 0, 1, 0x0a};
    std::memcpy(p + 183, eos, 5);
    g.temp_buf_pos += TS_PACKET;
    ++mv->pktcnt;
}

// The frame limit and reserve: the card's room or the size limit at the bit rate, a GOP of entries
// in the temporary index file each.
int set_limits(fmt_movie_t* mv, ctx_fmt_tsmux_t* c)
{
    const uint32_t fps = (mv->vrate + mv->vscale / 2) / mv->vscale;
    const int drive = mw_get_active_drive_idx();
    const int free_kb = drive < 0 ? 0 : mw_get_free_space('A' + drive);
    if (drive < 0 || free_kb <= 0) {
        printk("No card?");
        return -1;
    }
    uint64_t budget = uint32_t(free_kb);
    if (mv->limit & 0x7fffffffu)
        budget = std::min<uint64_t>(budget, mv->limit & 0x7fffffffu);
    const uint32_t brate = mv->est_brate ? mv->est_brate : mv->brate;
    const uint32_t per_s = std::max<uint32_t>(1, brate / 8192);
    uint64_t seconds = budget / per_s;
    seconds += seconds / 8;
    const uint32_t n = std::max<uint32_t>(1, mv->N);
    uint64_t frames = uint64_t(fps) * (seconds > 2 ? seconds - 2 : 0);
    const uint64_t gops = uint64_t(fps) * seconds / n;
    const uint32_t want = uint32_t(std::min<uint64_t>(gops * 12 + 2048, 0x7fffffff));
    avchd_ep_layout(&c->clip, uint32_t((want - 2048) / 12));
    if (mv->idx_ops && mv->idx && idx_ops(mv)->open) {
        const int32_t got = idx_ops(mv)->open(idx_ctx(mv), mv->idx_fname, int32_t(want));
        if (got > 2048) {
            const uint32_t e = uint32_t(got - 2048) / 12;
            avchd_ep_layout(&c->clip, e);
            frames = std::min<uint64_t>(frames, uint64_t(e) * n);
        }
    }
    if (mv->max_sec)
        frames = std::min<uint64_t>(frames, uint64_t(mv->max_sec * (double(mv->vrate) / mv->vscale)));
    mv->max_vcfno = uint32_t(std::min<uint64_t>(frames, 0xffffffffu));
    mv->reserve_kb = per_s * 5;
    return 0;
}

// What a power cut must find on the card once per IDR period, after the group's packets: the clip's
// packets so far, the EP entries not yet in a full block, the movie record's and the instance's
// images, all synced. Without a temporary index file there is nothing to keep.
int sync_point(fmt_movie_t* mv, ctx_fmt_tsmux_t* c)
{
    if (!mv->idx_ops || !mv->idx || !idx_ops(mv)->write)
        return 0;
    if (fmt_ts_flush(mv) < 0)
        return -1;
    const mw_stream_ops_t* so = mv->p_source.ops;
    if (so->func && so->func(MW_STREAM_FN_FLUSH, reinterpret_cast<mw_arg_t>(mv->p_source.ctx)) < 0)
        return -1;
    uint8_t movie_image[FMT_MOVIE_IMAGE_SIZE];
    uint8_t inst_image[TSMUX_IMAGE_SIZE];
    fmt_movie_image_put(*mv, movie_image);
    fmt_tsmux_ctx_image_put(*c, mv->pktcnt, inst_image);
    if (c->clip.ep.buf && avchd_ep_flush(&c->clip, mv) < 0)
        return -1;
    if (idx_ops(mv)->write(idx_ctx(mv), 0, sizeof movie_image, movie_image) < 0 ||
        idx_ops(mv)->write(idx_ctx(mv), AVCHD_IDX_CTX_AT, sizeof inst_image, inst_image) < 0)
        return -1;
    return idx_ops(mv)->sync && idx_ops(mv)->sync(idx_ctx(mv)) < 0 ? -1 : 0;
}

int avchdmux_init()
{
    return fmt_ts_module_init(TSMUX_AVCHD_PARAM, "TAVO avchdmux was inited before, maybe ts already init",
                              "TAVO Avchdmux can't create mutex", "FMT_Avchdmux: allocate context fail");
}

int avchdmux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_tsmux_t* c = tsmux_take_instance();
    if (!c) {
        printk("TAVO avchdmux has too many instances");
        return -1;
    }
    const auto give_back = [&](int r) {
        tsmux_release_instance(c);
        ctx->inst = nullptr;
        return r;
    };
    // The AVCHD program carries AC-3, LPCM or no sound.
    if (!mv->p_source.ops || !mv->vrate || !mv->vscale ||
        (mv->atype != FMT_ATYPE_NONE && mv->atype != FMT_ATYPE_AC3 && mv->atype != FMT_ATYPE_PCM) ||
        (mv->atype && !mv->srate)) {
        printk("fmt_avchdmux_open(): bad movie record");
        return give_back(-1);
    }
    ctx->inst = c;
    const int o = mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w");
    if (o < 0) {
        printk("avchdmux : %s open fail", fmt_demux_name(mv->fname));
        return give_back(o);
    }
    printk("avchdmux: %s opened", fmt_demux_name(mv->fname));
    G_tavo_fmt_ts.temp_buf_pos = 0;
    mv->pktcnt = 0;
    c->clip = avchd_clip_t{};
    c->clip.ep.buf = reinterpret_cast<uint8_t*>(mv->idx_buf);
    c->new_rec = mv->vdts_off == 0;
    if (c->new_rec)
        g_carried = g_carried_adts = g_carried_vdts_ini = 0;
    c->carried_adts = g_carried_adts;
    c->carried_vdts_ini = g_carried_vdts_ini;
    tsmux_setup(mv, c, true, WRITERS, g_carried);
    if (set_limits(mv, c) < 0) {
        mv->p_source.ops->close(mv->p_source.ctx);
        return give_back(-1);
    }
    printk("Bitrate=%d Estimated duration: %d video rate = %d", int(c->param.ts_rate), int(mv->max_vcfno),
           int(c->param.video_rate));
    // The first tables, each behind its arrival stamp, one packet time apart.
    for (tsmux_writer_t w : {tsmux_put_pat, avchdmux_put_pmt, tsmux_put_sit, tsmux_put_pcr}) {
        prefix(c);
        w(mv, ctx);
        c->pcr += c->packet_period_int;
    }
    printk("G_tavo_fmt_ts.temp_buf_pos=%d", int(G_tavo_fmt_ts.temp_buf_pos));
    c->vstatus = c->astatus = 0;
    mv->err = 0;
    c->clip.ts_rec_rate = G_tavo_fmt_ts.mux_param.ts_rate;
    // A recorder that gives no clip-information stream gets one of the clip's kind, so that
    // the clip never goes without its CPI.
    c->clip.clpi = mv->p_idx;
    if (!c->clip.clpi.ops && (c->clip.clpi.ctx = mw_stream_ctx_alloc())) {
        c->clip.clpi.ops = mv->p_source.ops;
        c->clip.own_clpi = true;
    }
    avchd_clpi_name_of(mv, c->clip.clpi_name);
    printk("AVCHD muxer open %s private_size %d movie_size %d", fmt_demux_name(mv->fname), 240, 1144);
    return 0;
}

int avchdmux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t count_arg, mw_arg_t)
{
    if (mode != FMT_OP_FORWARD) {
        printk("Avchd MUX doesn't support other modes");
        return 0;
    }
    if (!ctx || !ctx->rec || !ctx->inst) {
        printk("ctx_format_t is NULL");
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
    const auto frames = [&] {
        const uint32_t n = mv->vcfno - start;
        return c->field_coded ? (v ? v->field_toggle : 0) + 2 * n : n;
    };
    // Nothing more to take in this call: the frames written, or -2 for none.
    const auto waiting = [&] { return frames() ? int(frames()) : -2; };
    for (;;) {
        const int slot = tsmux_schedule(c);
        if (slot < 0) {
            tsmux_advance_clock(mv, c); // an M2TS has no null packets: the stamps jump
        } else if (a && slot == a->slot) {
            if (double(mv->adts + mv->vdts_off) > double(c->vend) && c->video_ending && a->pes_start) {
                printk("audio end");
                c->astatus = -1;
                mv->adts = MAX_TIMESTAMP;
                a->next_send = TS_NEVER;
            } else {
                c->cur_slot = uint32_t(slot);
                prefix(c);
                const int r = tsmux_put_audio(mv, ctx);
                if (r == -3) {
                    unprefix();
                    return waiting();
                }
                if (r == -1) {
                    unprefix();
                    printk("audio end");
                    c->astatus = -1;
                } else {
                    a->tb_fill += 192;
                    tsmux_advance_clock(mv, c);
                    tsmux_next_send_time(mv, a, c);
                }
            }
        } else if (v && slot == v->slot) {
            c->cur_slot = uint32_t(slot);
            prefix(c);
            const int r = tsmux_put_video(mv, ctx);
            if (r == -3) {
                unprefix();
                return waiting();
            }
            if (r == -1) {
                unprefix();
                printk("video end");
                c->vstatus = -1;
            } else if (r == -4) {
                unprefix();
                printk("AVCHD REACH LIMIT");
                // The sound's PES in flight is finished in this clip.
                while (a && !a->pes_start) {
                    prefix(c);
                    if (tsmux_put_audio(mv, ctx) < 0) {
                        unprefix();
                        break;
                    }
                    tsmux_advance_clock(mv, c);
                    if (const int f = flush_full(mv); f < 0)
                        return f;
                }
                c->carried_adts = mv->adts;
                return -3;
            } else {
                // An IDR picture has begun: the period before it is whole on the card.
                if (c->idr_started) {
                    c->idr_started = 0;
                    if (sync_point(mv, c) < 0) {
                        mv->err = 1;
                        return -1;
                    }
                }
                v->tb_fill += 192;
                v->mb_fill += 188;
                tsmux_advance_clock(mv, c);
                tsmux_next_send_time(mv, v, c);
            }
        } else {
            c->cur_slot = uint32_t(slot);
            prefix(c);
            c->slots[slot](mv, ctx);
            tsmux_advance_clock(mv, c);
        }
        if (const int f = flush_full(mv); f < 0)
            return f;
        if (count && frames() >= 2 * count && c->astatus != -1)
            return int(frames());
        if (c->vstatus == -1 && c->astatus == -1) {
            prefix(c);
            put_eos(mv, c);
            c->pcr += c->packet_period_int;
            printk("No more video & audio, break loop");
            if (const int f = flush_full(mv); f < 0)
                return f;
            mv->vdts = mv->adts = MAX_TIMESTAMP;
            return -6;
        }
    }
}

int avchdmux_close(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec || !ctx->inst) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    fmt_ts_state_t& g = G_tavo_fmt_ts;
    fmt_mux_lock lock(g.mtx);
    fmt_movie_t* mv = movie_of(ctx);
    ctx_fmt_tsmux_t* c = inst_of(ctx);
    fmt_set_sps_parse_opt(0, 0);
    const auto done = [&](int r) {
        tsmux_release_instance(c);
        ctx->inst = nullptr;
        return r;
    };
    // A clip whose writes failed keeps its temporary index file for the recovery.
    const auto keep_for_recovery = [&] {
        if (c->clip.ep.spilled)
            avchd_ep_flush(&c->clip, mv);
        return done(-1);
    };
    if (mv->err)
        return keep_for_recovery();
    // Filler up to a whole unit of 32 source packets: the PAT and PMT when due, else nulls.
    for (uint32_t k = (AVCHD_UNIT - mv->pktcnt % AVCHD_UNIT) % AVCHD_UNIT; k > 0;) {
        if (c->pcr >= c->pat_pes->next_pcr && k >= 3) {
            prefix(c);
            tsmux_put_pat(mv, ctx);
            prefix(c);
            avchdmux_put_pmt(mv, ctx);
            k -= 2;
        } else {
            prefix(c);
            tsmux_put_null(0);
            ++mv->pktcnt;
            --k;
        }
        c->pcr += c->packet_period_int;
        if (flush_full(mv) < 0)
            return keep_for_recovery();
    }
    if (fmt_ts_flush(mv) < 0) {
        mv->err = 1;
        return keep_for_recovery();
    }
    const int64_t fsize = mv->p_source.ops->get_pos(mv->p_source.ctx);
    c->clip.pktcnt_amount = fsize > 0 ? uint32_t(fsize / 192) : 0;
    printk("+++ pktcnt_amount %d pktcnt %d +++", int(c->clip.pktcnt_amount), int(mv->pktcnt));
    c->clip.outtime = uint32_t((double(c->last_vpts) + 2 * mv->vdelta) / 2);
    if (avchd_write_clpi(&c->clip, mv, 1) < 0 || c->clip.err_state == 2)
        return done(-1);
    if (mv->idx_ops && mv->idx && idx_ops(mv)->close) {
        idx_ops(mv)->close(idx_ctx(mv));
        if (mv->idx_fname[0])
            ff_remove(mv->idx_fname);
    }
    printk("(fmt_avchdmux_close)intime & outtime %d & %d", int(c->clip.intime * 2), int(c->clip.outtime * 2));
    g_carried = c->pcr;
    g_carried_adts = c->carried_adts;
    g_carried_vdts_ini = c->vdts_ini;
    printk("AVCHD muxer closed the M2TS file %s", fmt_demux_name(mv->fname));
    return done(0);
}

int avchdmux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return tsmux_accepts_name(arg, u"M2TS", u"MTS");
    case FMT_FUNC_IDX_FILES:
    case FMT_FUNC_COMPANION: return 0;
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 0x400;
    case FMT_FUNC_AUDIO_OFFSET: return -1;
    default: return fmt_func_unknown("AVCHDMUX", "fmt_avchdmux_func", cmd);
    }
}

} // namespace

// The clip information file: the clip's name with the extension CPI, in the AVCHD tree's
// CLIPINF folder when the clip is in its STREAM folder (players look for it there), beside the
// clip otherwise.
void avchd_clpi_name_of(const fmt_movie_t* mv, char16_t (&out)[FMT_NAME_CHARS])
{
    std::copy(std::begin(mv->fname), std::end(mv->fname), out);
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

const mw_format_impl_t fmt_avchdmux = {
    .init = avchdmux_init, .set = fmt_tsmux_set, .get = fmt_tsmux_get, .open = avchdmux_open,
    .close = avchdmux_close, .process = avchdmux_process, .func = avchdmux_func,
};
