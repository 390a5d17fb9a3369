// The sound mux manager: a sound context armed for a recording, the file opened on the first
// audio frames under a DCF name, the frames fed to the audio muxer (the WAV muxer by default),
// and the file closed at the end of the stream, in the mux-manager task.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_mux_util.h"
#include "src/mw/rec/rec_sound.h"

namespace {

using namespace mmgr_util;

constexpr uint32_t WAVE_PCM = 1, WAVE_IMA_ADPCM = 0x11;
constexpr uint32_t PCM_BITS = 16;
// Little-endian PCM, the WAV file's own (0x70 is the big-endian PCM of QuickTime files).
constexpr uint8_t AUDIO_PCM_LE = 0x00;
constexpr uint32_t LIMIT_MB_BITS = 0x3fffff;
constexpr uint8_t ST_IDLE = 0, ST_ARMED = 1, ST_WRITING = 2;
constexpr int MUX_LIMIT = -3, MUX_END = -6;
constexpr uint32_t EV_SOUND_LIMIT = 0xba000084u;
constexpr uint32_t END_OF_STREAM = 0xffffff;

rec_sound_ctx_t& ctx_of(mw_mmgr_inst_t* in) { return *static_cast<rec_sound_ctx_t*>(in->ctx); }

mw_mmgr_inst_t* get_context(rec_sound_inst_t& s)
{
    rec_sound_pool_t& p = *s.mux_pool;
    for (uint32_t i = 0; i < REC_SOUND_CONTEXTS; ++i) {
        mw_mmgr_inst_t& in = p.inst[i];
        if (in.active)
            continue;
        in = mw_mmgr_inst_t{};
        in.active = 1;
        in.own_index = uint8_t(i);
        in.ctx_index = uint8_t(i);
        in.ctx_type = MMGR_CTX_SOUND;
        in.pool = &p.pool;
        p.ctx[i] = rec_sound_ctx_t{};
        p.ctx[i].head.ctx_type = MMGR_CTX_SOUND;
        in.ctx = &p.ctx[i];
        const int slot = mw_mmgr_mark(s.pipe, s.index, &in);
        if (slot < 0) {
            in = mw_mmgr_inst_t{};
            printk("mw_mmgr_get_mmgrmgr_context: too many instances");
            return nullptr;
        }
        in.slot = uint8_t(slot);
        in.rec_index = s.index;
        return &in;
    }
    printk("mw_mmgr_get_context: too many instances");
    return nullptr;
}

int rel_context(mw_mmgr_inst_t* in)
{
    if (in->ctx_type != MMGR_CTX_SOUND) {
        printk("ctx_type error at rel_movie_context");
        return -1;
    }
    mw_mmgr_unmark(in->slot);
    *in = mw_mmgr_inst_t{};
    return 0;
}

// The recording's end: the object, the stream and the format context go back, the recorder and
// the state task hear that the file is closed.
void finish(mw_mmgr_inst_t* in)
{
    rec_sound_ctx_t& c = ctx_of(in);
    if (c.head.bits > 0)
        iavobj_delete(c.head.bits);
    c.head.bits = 0;
    recorder_set_flags(REC_FLG_MUX0_IDLE);
    set_inst_flag(in, SOUND_INST_CLOSED);
    c.state = ST_IDLE;
    if (const mw_stream_ops_t* o = c.sound.p_source.ops; o && o->func)
        o->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(c.name));
    if (c.sound.p_source.ctx)
        mw_stream_ctx_free(c.sound.p_source.ctx);
    c.sound.p_source = fmt_stream_ref_t{};
    release_format(in);
    rel_context(in);
}

void default_name(rec_sound_ctx_t& c)
{
    std::fill(std::begin(c.name), std::end(c.name), u'\0');
    const char16_t base[] = u"TAVB0001.";
    std::copy(std::begin(base), std::end(base) - 1, c.name);
    for (int i = 0; i < 5 && c.ext[i]; ++i)
        c.name[9 + i] = c.ext[i];
}

// The file opened on the first frames; false (after the clean-up) when it cannot be.
bool open_file(mw_mmgr_inst_t* in)
{
    rec_sound_ctx_t& c = ctx_of(in);
    set_inst_flag(in, SOUND_INST_OPENED);
    c.state = ST_WRITING;
    const mw_stream_ops_t* ops = c.sound.p_source.ops;
    bool named = true;
    if (is_file_stream(ops)) {
        if (mw_get_active_drive_idx() == -1)
            printk("MMGR: No storage present");
        named = dmf_create_file(DMF_VR_SOUND, c.ext, c.name, MMGR_NAME_UNITS, 0) >= 0;
        if (named)
            printk("%s created", narrow_name(c.name).text);
    } else {
        default_name(c);
    }
    std::copy(std::begin(c.name), std::end(c.name), c.sound.fname);
    if (named && ops && ops->open(c.sound.p_source.ctx, c.name, u"w") >= 0 && in->fmt->open(in->fctx) >= 0)
        return true;
    // Nothing of the recording can be written: the reserved name is given back, so the card keeps
    // no empty file under it, and the stop finds the file closed.
    printk("MMGR: sound file open fail");
    if (named && ops && c.sound.p_source.ctx && ops->func && is_file_stream(ops))
        VMP_dmf_del_file(DMF_VR_SOUND, c.name);
    finish(in);
    return false;
}

// Drops the frames up to the end of the stream; true once it is reached.
bool drain_to_end(rec_sound_ctx_t& c)
{
    for (;;) {
        const bits_info_t* d = iavobj_peek_next_frame(c.head.bits, 1);
        if (!d || bits_info_len(*d) == 0)
            return false;
        if (bits_info_no_data(*d) || bits_info_len(*d) == END_OF_STREAM)
            return true;
        if (iavobj_remove_next_frame(c.head.bits) < 0)
            return false;
    }
}

// The capture writer (the AAC files) peeks at the frames and only marks those it wrote.
bool capture_writer(const rec_sound_ctx_t& c) { return c.format_id == uint32_t(mw_impl_ids().dummy_mux_id); }

void close_file(mw_mmgr_inst_t* in)
{
    rec_sound_ctx_t& c = ctx_of(in);
    in->fmt->close(in->fctx);
    c.sound.p_source.ops->close(c.sound.p_source.ctx);
    printk("%s closed", narrow_name(c.name).text);
    finish(in);
}

} // namespace

int recmux_sound_init(rec_sound_inst_t& s)
{
    mw_mmgr_inst_t* in = get_context(s);
    if (!in)
        return 0;
    rec_sound_ctx_t& c = ctx_of(in);
    c.format_id = s.format_id;
    c.stream_impl = s.stream;
    const mw_stream_ops_t* ops = stream_ops(s.stream);
    c.sound.p_source = {ops, ops ? mw_stream_ctx_alloc() : nullptr};
    const mw_format_impl_t* f = nullptr;
    if (mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(s.format_id), reinterpret_cast<mw_arg_t>(&f)) >= 0 && f) {
        if (ctx_format_t* x = fmt_ctx_get()) {
            x->ctx_type = MMGR_CTX_SOUND;
            x->rec = &c.sound;
            x->inst = nullptr;
            in->fmt = f;
            in->fctx = x;
        }
    }
    std::copy(std::begin(s.name), std::end(s.name), c.ext);
    const rec_audio_enc_cfg_t& a = *s.audio_cfg;
    fmt_sound_t& snd = c.sound;
    switch (a.encoder_type) {
    case REC_AUDIO_AAC_HALF_MONO:
        snd.channels = 1;
        snd.srate = a.sample_rate / 2;
        break;
    case AUDIO_PCM_LE:
        snd.wav_format = WAVE_PCM;
        snd.bits = PCM_BITS;
        snd.channels = a.channels;
        snd.srate = a.sample_rate;
        break;
    case REC_AUDIO_AAC_HALF:
        snd.channels = a.channels;
        snd.srate = a.sample_rate / 2;
        break;
    case REC_AUDIO_ADPCM:
        snd.wav_format = WAVE_IMA_ADPCM;
        snd.channels = a.channels;
        snd.srate = a.sample_rate;
        break;
    case REC_AUDIO_RAW:
        break;
    default:
        snd.channels = a.channels;
        snd.srate = a.sample_rate;
        break;
    }
    snd.atype = a.encoder_type;
    c.head.bits = int32_t(a.audio_obj);
    snd.abits = a.audio_obj;
    iavobj_buf_info_t b{};
    if (iavobj_bits_buf_info(int(a.audio_obj), &b) == 0) {
        snd.aring_base = b.bits_start;
        snd.aring_limit = b.bits_limit + 1;
    }
    c.reset_word = 0;
    snd.limit = (s.split_limit & LIMIT_MB_BITS) * 1024;
    return 0;
}

int recmux_sound_func(uint32_t code, mw_arg_t count, mw_mmgr_slot_t* slot)
{
    mw_mmgr_inst_t* in = slot ? slot->inst : nullptr;
    if (!in || in->ctx_type != MMGR_CTX_SOUND || !in->ctx)
        return 0;
    rec_sound_ctx_t& c = ctx_of(in);
    if (code == MMGR_MSG_ARM_SOUND && c.state == ST_IDLE) {
        in->start_cmd = code;
        recorder_wait_flags(REC_FLG_MUX0_IDLE, REC_LOCK_TIMEOUT_MS);
        c.state = ST_ARMED;
        return 0;
    }
    if (code != MMGR_MSG_AUDIO_READY || c.state == ST_IDLE)
        return 0;
    if (c.state == ST_ARMED && (!in->fmt || !in->fctx || !open_file(in)))
        return 0;
    if (c.draining) {
        if (drain_to_end(c))
            close_file(in);
        return 0;
    }
    // Asked for n frames the capture writer takes n x 3 / 2, and after the last notice the end of
    // the stream may wait behind more than that: it takes every frame that is ready (n 0).
    const int r = in->fmt->process(in->fctx, FMT_OP_FORWARD, capture_writer(c) ? 0 : count, 0);
    if (r == MUX_END) {
        close_file(in);
        return 0;
    }
    // At the size limit the state task stops the recording; after a write that failed or a
    // stream that lost its place (a card pulled: the muxer takes that for the limit) the
    // application hears of it and stops. What the encoder still sends up to its end
    // is dropped here, so the end of the stream still closes the file: fed on, the muxer would
    // keep answering without taking a frame and the stop would wait for the close for ever.
    const fmt_stream_ref_t& st = c.sound.p_source;
    const bool failed = c.sound.err || (r == MUX_LIMIT && st.ops->get_pos(st.ctx) < 0);
    if (r == MUX_LIMIT || failed) {
        c.draining = 1;
        if (failed)
            post_rec_event(in, MMGR_EV_HANDLER_ERROR);
        else
            mw_recorder_cmd(EV_SOUND_LIMIT, 0, link_of(in).pipe);
        if (drain_to_end(c))
            close_file(in);
    }
    return 0;
}
