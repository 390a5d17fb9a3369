// PCCAMMUX, the mux manager of the PC-camera kind: the H.264 or motion-JPEG stream of the
// streaming pipeline, with or without sound, through the container muxer into the stream the
// caller named (USB, memory or a file). It runs in the "Recorder Mux Manager" task on the movie
// contexts of the movie mux manager, without pre-recording, splitting or extra-data tracks: one
// stream from its first frames to its end.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_storagemon.h"
#include "src/mw/rec/rec_mux_util.h"
#include "src/mw/rec/rec_pccam.h"

namespace {

using namespace mmgr_util;

constexpr uint32_t FEED_FLUSH = 0x80000000u;
constexpr int MUX_EOS = -6;
constexpr uint8_t NO_MONITOR = 0xff;
constexpr uint32_t TIME_SCALE_MJPEG = 180000;
constexpr uint32_t END_FLAG_WORD = 0xffffffu;
// A walk over a ring never looks further than the largest ring holds.
constexpr uint32_t WALK_MAX = 60000;

mmgr_movie_ctx_t& movie_ctx(mw_mmgr_inst_t* in) { return *static_cast<mmgr_movie_ctx_t*>(in->ctx); }

mw_pccam_inst_t* owner(mw_mmgr_inst_t* in)
{
    mw_pccam_inst_t* all = mw_pccam_instances();
    return all && in->pool && in->pool->rec_index < REC_PCCAM_MAX_INSTANCES ? &all[in->pool->rec_index] : nullptr;
}

uint32_t monitor(const mw_pccam_inst_t& p, int which)
{
    return p.monitor[which];
}

// The muxer's operations, a format context on the movie record, and a stream context for the
// stream implementation; false when any is missing.
bool take_format_and_stream(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    switch (take_movie_format(in, m)) {
    case take_format_result::ok:
        break;
    case take_format_result::no_muxer:
        printk("PCCAMMUX: no muxer for format %d", int(m.format_id));
        return false;
    case take_format_result::no_context:
        return false;
    }
    const mw_stream_ops_t* ops = stream_ops(m.stream_impl);
    if (!ops) {
        printk("PCCAMMUX: no stream implementation %d", int(m.stream_impl));
        return false;
    }
    m.movie.p_source = {ops, mw_stream_ctx_alloc()};
    return m.movie.p_source.ctx != nullptr;
}

// Everything a context took goes back with it (a set-up that could not finish).
void give_back(mw_mmgr_inst_t* in)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    release_stream(m.movie.p_source);
    release_index(m);
    release_format(in);
    pccammux_rel_context(in);
}

// A context filled by fill, with the muxer, the stream and PCCAMMUX's index store; null when any
// is missing.
template <class F>
mw_mmgr_inst_t* take_context(mw_pccam_inst_t& p, F&& fill)
{
    mw_mmgr_inst_t* in = pccammux_get_context(p);
    if (!in)
        return nullptr;
    fill(in);
    movie_ctx(in).index_kind = PCCAMMUX_INDEX_KIND;
    // No index implementation of PCCAMMUX's kind: the muxer works without one (a container
    // muxer that needs one refuses its open, and the stream ends there).
    mmgr_movie_index(in, PCCAMMUX_INDEX_KIND);
    if (!take_format_and_stream(in)) {
        give_back(in);
        return nullptr;
    }
    return in;
}

void object_bounds(uint32_t obj, uint32_t& base, uint32_t& limit)
{
    iavobj_buf_info_t b{};
    if (iavobj_bits_buf_info(int(obj), &b) == 0) {
        base = b.bits_start;
        limit = b.bits_limit + 1;
    }
}

// The samples one audio frame of the stream holds, by its tag.
uint32_t samples_per_frame(const fmt_movie_t& mv)
{
    if (mv.atype == FMT_ATYPE_AAC)
        return 1024;
    if (mv.atype == FMT_ATYPE_AC3)
        return 1536;
    return mv.channels * 576;
}

// The first pending frame's presentation time (0 with none).
uint64_t first_pending_pts(const mmgr_movie_ctx_t& m)
{
    const bits_info_t* d = m.movie.vbits ? iavobj_peek_next_frame(int(m.movie.vbits), 1) : nullptr;
    return d && !bits_info_no_data(*d) ? d->pts : 0;
}

void monitors_on(mw_mmgr_inst_t* in, mw_pccam_inst_t& p)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (const uint32_t id = monitor(p, REC_PCCAM_MON_STORAGE); id != NO_MONITOR) {
        // The monitor asks the stream implementation what it still has to write.
        const mw_storagemon_start_t arg{m.storage_reserve_kb, m.movie.vbits, int32_t(m.stream_impl)};
        mw_monitor_cmd(MW_MON_START, id, reinterpret_cast<mw_arg_t>(&arg));
    }
    if (const uint32_t id = monitor(p, REC_PCCAM_MON_RATE_CORR); m.bitrate_mode == 2 && id != NO_MONITOR)
        mw_monitor_cmd(MW_MON_START, id, reinterpret_cast<mw_arg_t>(&m.movie.p_source));
    p.mon_on = 1;
}

void monitors_off(mw_pccam_inst_t& p)
{
    if (!p.mon_on)
        return;
    for (const int which : {REC_PCCAM_MON_STORAGE, REC_PCCAM_MON_RATE_CORR})
        if (const uint32_t id = monitor(p, which); id != NO_MONITOR)
            mw_monitor_cmd(MW_MON_STOP, id, 0);
    p.mon_on = 0;
}

// The sound still queued after the stream's end leaves the object up to (and with) the audio
// encoder's end descriptor; empty descriptors are passed over.
void drop_audio_to_end(int obj)
{
    for (uint32_t i = 0; i < WALK_MAX; ++i) {
        const iavobj_t* o = iavobj_get(obj);
        if (!o || o->filled <= 0)
            return;
        const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
        if (!d)
            return;
        const bool end = (d->len_type >> 8) == END_FLAG_WORD;
        if (iavobj_remove_next_frame(obj) < 0 || end)
            return;
    }
}

// The frames the muxer took last leave the object now: the context is gone before the task's
// release step looks for them.
void drop_taken(int obj)
{
    for (uint32_t i = 0; i < WALK_MAX; ++i) {
        bits_info_t* d = iavobj_peek_next_frame(obj, 1);
        if (!d || d->pts != MMGR_TAKEN_MARK)
            return;
        d->pts = 0;
        if (iavobj_remove_next_frame(obj) < 0)
            return;
    }
}

// The end of the stream in state 2 (or a stream that could not open): the file and everything the
// context holds go back; the pipe learns it from instance bit 0x20000 and recorder bit 0x10000.
void end_stream(mw_mmgr_inst_t* in, int flush)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    mw_pccam_inst_t* p = owner(in);
    if (p)
        monitors_off(*p);
    const bool opened = m.closed == 0 && m.file_open;
    m.closed = 1;
    if (opened && in->fmt && in->fctx) {
        mv.vdts = mv.adts = MAX_TIMESTAMP;
        in->fmt->close(in->fctx);
    }
    if (opened && mv.p_source.ops && mv.p_source.ctx)
        mv.p_source.ops->close(mv.p_source.ctx);
    m.file_open = 0;
    if (mv.vbits) {
        drop_taken(int(mv.vbits));
        iavobj_clear_notify(int(mv.vbits));
        iavobj_clear_mem_out(int(mv.vbits));
    }
    if (mv.abits) {
        if (!flush)
            drop_audio_to_end(int(mv.abits));
        iavobj_clear_notify(int(mv.abits));
        iavobj_clear_mem_out(int(mv.abits));
    }
    if (is_file_stream(mv.p_source.ops))
        wait_free(mv.p_source, mv.fname);
    in->state = MMGR_ST_IDLE;
    // The pipe hears of the end only once the file is written and the context is free: a waiter
    // woken by the bits may look at the card or start the next stream at once.
    const ID inst_flag = link_of(in).inst_flag;
    give_back(in);
    if (inst_flag > 0)
        set_flg(inst_flag, PCCAM_INST_STREAM_CLOSED);
    recorder_set_flags(MMGR_FLAG_STREAM0_IDLE);
}

// State 1: the stream's output opens at its first frames. false when it could not: the stream has
// ended as at its end, so the pipe's stop finds nothing left open.
bool open_stream(mw_mmgr_inst_t* in, int flush)
{
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    set_inst_flag(in, PCCAM_INST_STREAM_OPEN);
    in->state = MMGR_ST_WRITING;
    const bool file = is_file_stream(mv.p_source.ops);
    std::fill(std::begin(mv.fname), std::end(mv.fname), u'\0');
    if (file) {
        if (mw_get_cur_freespace() == 0) {
            printk("PCCAMMUX: No storage present");
            end_stream(in, flush);
            return false;
        }
        if (dmf_create_file(DMF_VR_MOVIE, m.ext, mv.fname, MMGR_NAME_UNITS, 0) < 0) {
            printk("PCCAMMUX: no file name");
            end_stream(in, flush);
            return false;
        }
    } else {
        constexpr char16_t base[] = u"TAVB0001.";
        std::copy(std::begin(base), std::end(base) - 1, mv.fname);
        for (int i = 0; i < 5 && m.ext[i]; ++i)
            mv.fname[9 + i] = m.ext[i];
    }
    m.closed = 0;
    if (in->fmt->open(in->fctx) < 0) {
        printk("PCCAMMUX: muxer open failed");
        if (file) {
            // The name the media-file manager made goes again, its file made once on a stream
            // context of its own (the muxer's may still hold what it opened).
            if (mw_stream_t* probe = mw_stream_ctx_alloc()) {
                if (mv.p_source.ops->open(probe, mv.fname, u"w") >= 0)
                    mv.p_source.ops->close(probe);
                mw_stream_ctx_free(probe);
            }
            VMP_dmf_del_file(DMF_VR_MOVIE, mv.fname);
        }
        end_stream(in, flush);
        return false;
    }
    m.file_open = 1;
    if (mv.vbits) {
        if (mw_pccam_inst_t* p = owner(in); p && file)
            monitors_on(in, *p);
        m.start_pts = first_pending_pts(m);
    }
    return true;
}

// The continuation's time offsets after a pause's end of stream.
void pause_offsets(mmgr_movie_ctx_t& m)
{
    fmt_movie_t& mv = m.movie;
    if (m.time_scale)
        mv.vdts_off = uint64_t(mv.vcfno) * m.ticks * 90000 / m.time_scale;
    if (mv.srate) {
        const uint64_t audio = uint64_t(mv.acfno) * samples_per_frame(mv) * 90000 / mv.srate;
        mv.adts = mv.adts_off + audio;
    }
}

} // namespace

mw_mmgr_inst_t* pccammux_get_context(mw_pccam_inst_t& p)
{
    // The movie contexts' taking answers the "too many instances" messages of both failures.
    return mw_mmgr_get_movie_context(p.mux_pool);
}

int pccammux_rel_context(mw_mmgr_inst_t* inst) { return rel_movie_context(inst); }

int pccammux_init_h264(const rec_movie_info_t* info, mw_pccam_inst_t& p)
{
    if (!info)
        return -1;
    mw_mmgr_inst_t* in = take_context(p, [info](mw_mmgr_inst_t* c) { mmgr_fill_movie(c, info); });
    if (!in)
        return -1;
    mmgr_movie_ctx_t& m = movie_ctx(in);
    m.split_count = 1;
    m.movie.vdts_off = m.movie.adts_off = 0;
    return 0;
}

int pccammux_init_mjpeg(const video_preproc_t* preproc, const jpeg_enc_cfg_t* jpeg, const rec_audio_enc_cfg_t* audio,
                        uint32_t format_id, const pccammux_mjpeg_args_t& a)
{
    if (!a.instance || !preproc || !jpeg || !audio)
        return -1;
    mw_pccam_inst_t& p = *a.instance;
    mw_mmgr_inst_t* in = take_context(p, [&](mw_mmgr_inst_t* c) {
        mmgr_movie_ctx_t& m = movie_ctx(c);
        m.format_id = format_id;
        m.stream_impl = p.mjpeg_stream;
        m.stream_id = a.stream_id;
        m.movie.vstream_id = a.stream_id;
        for (int i = 0; i < 5; ++i)
            m.ext[i] = char16_t(p.mjpeg_ext[i]);
        m.ext[5] = 0;
    });
    if (!in)
        return -1;
    mmgr_movie_ctx_t& m = movie_ctx(in);
    fmt_movie_t& mv = m.movie;
    if (a.mode != PCCAM_MJPEG_VIDEO) {
        mv.atype = FMT_ATYPE_PCM;
        const bool half = audio->encoder_type == REC_AUDIO_AAC_HALF || audio->encoder_type == REC_AUDIO_AAC_HALF_MONO;
        mv.channels = audio->encoder_type == REC_AUDIO_AAC_HALF_MONO ? 1 : audio->channels;
        mv.srate = half ? audio->sample_rate / 2 : audio->sample_rate;
        mv.abits_per_sample = 16;
        mv.abits = audio->audio_obj;
        object_bounds(audio->audio_obj, mv.aring_base, mv.aring_limit);
        mv.adts = 0;
        m.audio_to_drop = 0;
    } else {
        mv.atype = FMT_ATYPE_NONE;
        mv.adts = MAX_TIMESTAMP;
        m.audio_to_drop = MMGR_NO_AUDIO_DROP;
    }
    m.fps_mismatch = jpeg->frame_rate != a.frame_rate ? 1 : 0;
    mv.limit = PCCAMMUX_MJPEG_SIZE_LIMIT_KB;
    m.closed = 0;
    if (a.mode != PCCAM_MJPEG_AUDIO) {
        const uint32_t code = jpeg->frame_rate;
        m.video_present = PCCAMMUX_MJPEG_CODEC;
        mv.vtype = PCCAMMUX_MJPEG_CODEC;
        m.time_scale = TIME_SCALE_MJPEG;
        m.ticks = code <= 1 ? 6006 : code <= 3 ? 3003 : TIME_SCALE_MJPEG / code;
        mv.vrate = m.time_scale;
        mv.vscale = m.ticks;
        mv.vbits = jpeg->jpeg_obj;
        object_bounds(jpeg->jpeg_obj, mv.vring_base, mv.vring_limit);
        mv.width = preproc->encode_w;
        mv.height = preproc->encode_h;
        mv.disp_w = uint16_t(mv.width);
        mv.disp_h = uint16_t(mv.height);
        mv.brate = mv.est_brate = PCCAMMUX_MJPEG_BITRATE;
        m.avg_bitrate = m.max_bitrate = m.min_bitrate = PCCAMMUX_MJPEG_BITRATE;
        m.storage_reserve_kb = ((code * preproc->encode_w * preproc->encode_h) & 0x7fffffffu) / 512;
        mv.ar_x = 4;
        mv.ar_y = 3;
        mv.vdts = 0;
        m.vdur = double(m.ticks) * 90000.0 / m.time_scale;
    } else {
        m.video_present = 0;
        mv.vtype = 0;
        mv.vdts = MAX_TIMESTAMP;
    }
    m.adur = mv.srate ? double(samples_per_frame(mv)) * 90000.0 / mv.srate : 1.0;
    m.samples_per_frame = uint16_t(samples_per_frame(mv));
    mv.frmsz_a = m.samples_per_frame;
    mv.mode = 1;
    mv.speed = 1.0;
    m.index_flag = 1;
    mv.pasp_h = mv.pasp_v = 1;
    m.fps_scale = 1.0;
    m.split_count = 1;
    return 0;
}

int pccammux_func(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    mw_mmgr_inst_t* in = slot ? slot->inst : nullptr;
    if (!in || in->ctx_type != MMGR_CTX_MOVIE || !in->ctx)
        return 0;
    switch (code) {
    case MMGR_MSG_START:
    case MMGR_MSG_ARM_MJPEG:
        if (in->state != MMGR_ST_IDLE)
            return 0;
        // The stream holds recorder bit 0x10000 to its end; without it the stream is not armed
        // (the pipe's wait for the open then fails), so two streams never share it.
        if (recorder_wait_flags(MMGR_FLAG_STREAM0_IDLE, REC_PCCAM_WAIT_FLAG_MS) < 0) {
            printk("PCCAMMUX: stream busy, start %x refused", unsigned(code));
            return 0;
        }
        in->start_cmd = code;
        in->state = MMGR_ST_ARMED;
        return 0;
    case MMGR_MSG_VIDEO_READY:
    case MMGR_MSG_MJPEG_READY:
        if (in->state != MMGR_ST_IDLE)
            pccammux_process(0, uint32_t(argument), in);
        return 0;
    case PCCAMMUX_MSG_AUDIO_READY:
        if (in->state != MMGR_ST_IDLE)
            pccammux_process(1, uint32_t(argument), in);
        return 0;
    default:
        return 0;
    }
}

void pccammux_process(int flush, uint32_t count, mw_mmgr_inst_t* in)
{
    if (!in || in->ctx_type != MMGR_CTX_MOVIE || !in->ctx || in->state == MMGR_ST_IDLE)
        return;
    mmgr_movie_ctx_t& m = movie_ctx(in);
    if (in->state == MMGR_ST_ARMED && !open_stream(in, flush))
        return;
    if (in->state == MMGR_ST_RESUME) {
        in->state = MMGR_ST_WRITING;
        m.start_pts = first_pending_pts(m);
    }
    const int r = in->fmt->process(in->fctx, FMT_OP_FORWARD, mw_arg_t(count | (flush ? FEED_FLUSH : 0)), 0);
    if (m.audio_to_drop != MMGR_NO_AUDIO_DROP)
        m.audio_to_drop += m.movie.apeek;
    m.movie.apeek = 0;
    if (r != MUX_EOS)
        return;
    if (in->state == MMGR_ST_WRITING)
        end_stream(in, flush);
    else if (in->state == MMGR_ST_CLOSING)
        pause_offsets(m);
}
