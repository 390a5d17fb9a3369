// The WAV muxer: open writes the whole header with zero sizes, process appends the encoder's
// frames unchanged as the data chunk, close fills in the sizes. Once a second of audio process
// refreshes the sizes and syncs, so that a file cut short by a power loss still opens with what
// reached the card.
#include <cstdio>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/sound/fmt_sound_files.h"

namespace {

constexpr uint32_t WAVE_PCM = 1, WAVE_IMA_ADPCM = 0x11;
// One block of 1024 bytes per channel holds a 4-byte header that carries one sample, then 1020
// bytes of two 4-bit samples each: 1 + 2040 = 2041. Change this and ADPCM_BLOCK together.
constexpr uint32_t ADPCM_SPB = 2041;
constexpr uint32_t ADPCM_BLOCK = 1024;
// After the value come 4 bytes of its own and the 8-byte data chunk head, so audio starts at
// hdr_len + 12: byte 56 for PCM, 60 for ADPCM.
constexpr uint32_t HDR_PCM = 44, HDR_ADPCM = 48; // the fact value's offset
constexpr uint32_t END_OF_STREAM = 0xffffff;

fmt_snd_module_t& mod() { return fmt_snd_module(FMT_SND_WAVMUX); }
fmt_sound_t* sound_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_sound_t*>(ctx->rec) : nullptr; }
// Does not test ctx, so callers go through sound_of and check its result first.
fmt_snd_inst_t* inst_of(ctx_format_t* ctx) { return static_cast<fmt_snd_inst_t*>(ctx->inst); }

// 16-bit stereo PCM gives 4 bytes, stereo ADPCM 2048.
uint32_t block_align(const fmt_sound_t& s)
{
    return s.wav_format == WAVE_IMA_ADPCM ? ADPCM_BLOCK * s.channels : uint32_t(s.bits) * s.channels / 8;
}

int wavmux_init()
{
    return fmt_snd_init(mod(), "TAVO Wavmux was inited before", "TAVO Wavmux can't create mutex",
                        "FMT_WAV: allocate context fail");
}

int wavmux_param(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx)
        fmt_snd_lock lock(mod());
    return -1;
}

// The header, every write checked: a header that did not reach the file fails the open.
bool write_header(const fmt_sound_t& s, uint32_t hdr_len, uint32_t byte_rate)
{
    const mw_stream_ops_t* o = s.p_source.ops;
    mw_stream_t* c = s.p_source.ctx;
    const bool adpcm = s.wav_format == WAVE_IMA_ADPCM;
    bool ok = true;
    // The write stands left of && so that it still runs after an earlier failure, and ok keeps
    // that failure.
    const auto be32 = [&](uint32_t v) { ok = fmt_put_be32(o, c, v) == 4 && ok; };
    const auto le32 = [&](uint32_t v) { ok = fmt_put_le32(o, c, v) == 4 && ok; };
    const auto le16 = [&](uint32_t v) { ok = fmt_put_le16(o, c, v) == 2 && ok; };
    be32(0x52494646u); // RIFF
    le32(0);
    be32(0x57415645u); // WAVE
    be32(0x666d7420u); // "fmt "
    // ADPCM adds two 16-bit fields to the 16 bytes: the extension size, 2, and the samples per
    // block.
    le32(adpcm ? 20 : 16);
    le16(s.wav_format);
    le16(s.channels);
    le32(s.srate);
    le32(byte_rate);
    le16(block_align(s));
    le16(adpcm ? 4 : s.bits);
    if (adpcm) {
        le16(2);
        le16(ADPCM_SPB);
    }
    be32(0x66616374u); // fact
    le32(4);
    le32(0);
    be32(0x64617461u); // data
    le32(0);
    // Ties the caller's hdr_len to the layout written here, since write_sizes later seeks by it.
    return ok && hdr_len == (adpcm ? HDR_ADPCM : HDR_PCM);
}

int wavmux_open(ctx_format_t* ctx)
{
    fmt_sound_t* s = sound_of(ctx);
    if (!s || !mod().inited)
        return -1;
    const int i = fmt_snd_take(mod(), "TAVO wavmux has too many instances");
    if (i < 0)
        return -1;
    fmt_snd_inst_t& in = mod().inst[i];
    ctx->inst = &in;
    if (s->wav_format != WAVE_PCM && s->wav_format != WAVE_IMA_ADPCM) {
        printk("fmt_wavmux_open(): Unsupport audio type: %u", unsigned(s->wav_format));
    } else {
        const bool adpcm = s->wav_format == WAVE_IMA_ADPCM;
        in.hdr_len = uint16_t(adpcm ? HDR_ADPCM : HDR_PCM);
        // ADPCM rounds down: mono at 8000 Hz gives 1024 * 8000 / 2041 = 4013 bytes a second. The
        // product is taken in 64 bits so that a high rate does not wrap it.
        in.byte_rate = adpcm ? uint32_t(uint64_t(block_align(*s)) * s->srate / ADPCM_SPB) : block_align(*s) * s->srate;
        if (write_header(*s, in.hdr_len, in.byte_rate))
            return 0;
        printk("fmt_wavmux_open(): header write fail.");
        s->err = 1;
    }
    fmt_snd_lock lock(mod());
    fmt_snd_release(mod(), &in);
    ctx->inst = nullptr;
    return -1;
}

// The RIFF size, the sample count and the data size for a file of length p.
int write_sizes(fmt_sound_t& s, const fmt_snd_inst_t& in, uint64_t p)
{
    const mw_stream_ops_t* o = s.p_source.ops;
    mw_stream_t* c = s.p_source.ctx;
    // For 16-bit stereo PCM and p = 192056, d is 192000, the sample count 48000 and the RIFF size
    // 192048. A file with no audio yet gets d = 0 instead of wrapping below zero.
    const uint64_t d = p > uint64_t(in.hdr_len) + 12 ? p - in.hdr_len - 12 : 0;
    const uint32_t align = block_align(s);
    const uint64_t samples = s.wav_format == WAVE_IMA_ADPCM
                                 ? (s.channels ? d * ADPCM_SPB / (uint64_t(ADPCM_BLOCK) * s.channels) : 0)
                                 : (align ? d / align : 0);
    if (o->seek(c, 4, 0) < 0)
        return -1;
    fmt_put_le32(o, c, uint32_t(p - 8));
    if (o->seek(c, in.hdr_len, 0) < 0)
        return -1;
    fmt_put_le32(o, c, uint32_t(samples));
    if (o->seek(c, in.hdr_len + 8, 0) < 0)
        return -1;
    fmt_put_le32(o, c, uint32_t(d));
    return 0;
}

// Once a second of audio: the sizes so far, back to the end, and the card synced.
void refresh_sizes(fmt_sound_t& s, fmt_snd_inst_t& in)
{
    const mw_stream_ops_t* o = s.p_source.ops;
    mw_stream_t* c = s.p_source.ctx;
    const int64_t p = o->get_pos(c);
    const uint64_t d = uint64_t(p) - in.hdr_len - 12;
    // Counts from the last refresh, not from whole seconds: at 192000 bytes a second, a refresh at
    // 200000 puts the next at 392000 or later. A zero rate turns refreshing off.
    if (!in.byte_rate || d < uint64_t(in.refreshed) + in.byte_rate)
        return;
    in.refreshed = uint32_t(d);
    // write_sizes leaves the position just past the data size, on the first audio byte. Without
    // the seek back to p the next frame would overwrite the start of the audio.
    if (write_sizes(s, in, uint64_t(p)) != 0 || o->seek(c, p, 0) < 0) {
        printk("fmt_wavmux_process(): p_sink->seek() fail.");
        s.err = 1;
        return;
    }
    if (o->func)
        o->func(MW_STREAM_FN_SYNC_ALL, 0);
}

int wavmux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t a, mw_arg_t)
{
    fmt_sound_t* s = sound_of(ctx);
    if (!s || !ctx->inst || mode != FMT_OP_FORWARD)
        return -1;
    { fmt_snd_lock lock(mod()); }
    fmt_snd_inst_t& in = *inst_of(ctx);
    const mw_stream_ops_t* o = s->p_source.ops;
    mw_stream_t* c = s->p_source.ctx;
    const auto n = uint32_t(a);
    for (uint32_t written = 0;;) {
        // The limit counts units of 1024 bytes of the whole file, header included: 100 stops at
        // position 102400. It is tested before each frame, so the last one may run past it.
        if (uint64_t(s->limit) <= uint64_t(o->get_pos(c)) / 1024) {
            // Lifting the limit makes -3 come once, and a later call carries on writing.
            s->limit = 0xffffffffu;
            return -3;
        }
        // Peeking leaves the frame queued, so the returns for an empty queue and for the end of
        // the stream remove nothing.
        const bits_info_t* d = iavobj_peek_next_frame(int(s->abits), 1);
        const uint32_t len = d ? bits_info_len(*d) : 0;
        if (len == 0)
            return -2;
        if (len == END_OF_STREAM)
            return -6;
        if (fmt_write_stream(o, c, len, d->start_addr, s->aring_base, s->aring_limit) != 0) {
            printk("fmt_wavmux_process(): fmt_write_stream() fail.");
            s->err = 1;
        }
        // The frame goes only after its bytes were handed to the stream. A failed write drops it
        // too and shows in s->err, not in the return value.
        iavobj_remove_next_frame(int(s->abits));
        refresh_sizes(*s, in);
        // A zero n sets no frame count, and the loop runs until one of the returns above.
        if (n && ++written == n + 1)
            return 0;
    }
}

int wavmux_close(ctx_format_t* ctx)
{
    fmt_sound_t* s = sound_of(ctx);
    if (!s || !ctx->inst)
        return -1;
    fmt_snd_lock lock(mod());
    fmt_snd_inst_t& in = *inst_of(ctx);
    // Process leaves the position at the end of the audio, so it serves as the file length here.
    const int64_t p = s->p_source.ops->get_pos(s->p_source.ctx);
    int r = 0;
    if (p < 0 || write_sizes(*s, in, uint64_t(p)) != 0) {
        printk("fmt_wavmux_close(): p_sink->seek() fail.");
        r = -1;
    }
    // The instance is given back even when the sizes could not be written, so a failed close must
    // not be repeated: with ctx->inst null it returns -1 at once.
    fmt_snd_release(mod(), &in);
    ctx->inst = nullptr;
    return r;
}

int wavmux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return fmt_snd_ext_is(reinterpret_cast<const char16_t*>(arg), u"WAV");
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 1024;
    default: return fmt_func_unknown("WAVMUX", "fmt_wavmux_func", cmd);
    }
}

} // namespace

const mw_format_impl_t fmt_wavmux = {
    .init = wavmux_init,
    .set = wavmux_param,
    .get = wavmux_param,
    .open = wavmux_open,
    .close = wavmux_close,
    .process = wavmux_process,
    .func = wavmux_func,
};
