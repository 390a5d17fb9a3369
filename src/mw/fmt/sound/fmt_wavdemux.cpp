// RIFF WAVE files with PCM or IMA ADPCM: the fmt chunk gives the geometry, the data chunk the
// first audio byte.
#include "src/comsvc/printk.h"
#include "src/mw/fmt/sound/fmt_auddemux.h"

namespace {

constexpr uint32_t RIFF = 0x52494646u, WAVE = 0x57415645u, FMT_ = 0x666d7420u, DATA = 0x64617461u;
constexpr uint32_t WAVE_PCM = 1, WAVE_IMA_ADPCM = 0x11;
constexpr uint32_t FMT_FIELDS = 16; // tag .. bits per sample

struct wav_fmt {
    uint32_t tag = 0, channels = 0, srate = 0, byte_rate = 0, block_align = 0, bits = 0, cb_size = 0, spb = 0;
};

bool skip(const fmt_stream_ref_t& src, fmt_sound_t* s, int64_t n)
{
    if (n <= 0)
        return true;
    if (src.ops->seek(src.ctx, n, 1) < 0) {
        printk("fmt_wavdemux_parse(): p_source->seek() fail.");
        s->err = 1;
        return false;
    }
    return true;
}

// A duration the header's rates make longer than the 32-bit milliseconds hold says as much as it
// can (about 49 days) rather than wrapping or leaving the conversion undefined.
uint32_t duration_ms(double ms) { return ms >= 0 && ms < 4294967295.0 ? uint32_t(ms) : 0xffffffffu; }

} // namespace

int fmt_wavdemux_parse(fmt_sound_t* s)
{
    const fmt_stream_ref_t& src = s->p_source;
    const bool riff = fmt_get_be32(src.ops, src.ctx) == RIFF;
    fmt_get_le32(src.ops, src.ctx);
    const bool wave = fmt_get_be32(src.ops, src.ctx) == WAVE;
    wav_fmt f;
    bool have_fmt = false, have_data = false;
    uint32_t data_size = 0;
    while (riff && wave) {
        uint8_t head[8];
        if (src.ops->read(src.ctx, 8, head) != 8)
            break; // the end of the file
        const uint32_t id = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        const uint32_t size = head[4] | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
        // A chunk of odd size is followed by a pad byte.
        const int64_t padded = int64_t(size) + (size & 1);
        if (id == DATA) {
            s->data_pos = uint32_t(src.ops->get_pos(src.ctx));
            data_size = size;
            have_data = true;
            break;
        }
        if (id != FMT_ || size < FMT_FIELDS) {
            if (!skip(src, s, padded))
                return -1;
            continue;
        }
        f.tag = fmt_get_le16(src.ops, src.ctx);
        f.channels = fmt_get_le16(src.ops, src.ctx);
        f.srate = fmt_get_le32(src.ops, src.ctx);
        f.byte_rate = fmt_get_le32(src.ops, src.ctx);
        f.block_align = fmt_get_le16(src.ops, src.ctx);
        f.bits = fmt_get_le16(src.ops, src.ctx);
        uint32_t used = FMT_FIELDS;
        if (size >= used + 2) {
            f.cb_size = fmt_get_le16(src.ops, src.ctx);
            used += 2;
            if (f.cb_size && size >= used + 2) {
                f.spb = fmt_get_le16(src.ops, src.ctx);
                used += 2;
            }
        }
        have_fmt = true;
        // The rest of a long fmt chunk (an extensible format's fields) is not ours.
        if (!skip(src, s, padded - used))
            return -1;
    }
    if (!riff || !wave || !have_fmt || !have_data)
        return -1;
    if (f.tag == WAVE_IMA_ADPCM) {
        if (f.channels == 0 || f.spb == 0 || f.srate == 0 || f.bits != 4 || f.cb_size != 2 ||
            f.block_align != 4 * f.channels + (f.channels * (f.spb - 1) * 4) / 8)
            return -1;
        s->atype = FMT_SND_IMA_ADPCM;
        s->spb = f.spb;
        s->duration_ms = duration_ms(double(f.spb) * data_size / f.block_align * 1000 / f.srate);
    } else if (f.tag == WAVE_PCM) {
        if (f.byte_rate == 0)
            return -1; // no rate to time the file with
        s->atype = FMT_SND_PCM;
        const uint64_t ms = uint64_t(s->fsize) * 1000 / f.byte_rate;
        s->duration_ms = ms < 0xffffffffu ? uint32_t(ms) : 0xffffffffu;
    } else {
        return -1;
    }
    s->channels = f.channels;
    s->srate = f.srate;
    s->bitrate = f.byte_rate * 8;
    return 0;
}
