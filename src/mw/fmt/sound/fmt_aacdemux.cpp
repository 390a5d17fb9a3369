// AAC files: ADTS (every frame with its header) or ADIF (one header before raw frames).
#include "src/comsvc/printk.h"
#include "src/mw/fmt/sound/fmt_auddemux.h"

namespace {

// The sampling frequencies of ISO/IEC 14496-3 by index.
constexpr uint32_t AAC_RATES[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
constexpr uint32_t ADIF_MAGIC = 0x41444946u; // "ADIF"
constexpr uint32_t NO_DURATION = 0xffffffffu;

// Bits of the six header words, most significant first.
struct word_bits {
    const uint32_t* w;
    uint32_t pos = 0;
    uint32_t take(uint32_t n)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((w[pos / 32] >> (31 - pos % 32)) & 1u);
        return v;
    }
};

int parse_adts(fmt_sound_t* s, uint32_t w0, uint32_t w1)
{
    const uint32_t sfi = (w0 >> 10) & 15;
    if (sfi >= 12) {
        // No rate to time the file with: refused.
        printk("Unknown sampling_frequency_index = %x", unsigned(sfi));
        return -1;
    }
    s->srate = AAC_RATES[sfi];
    s->channels = (w0 >> 6) & 7;
    const uint32_t frame_length = ((w0 & 3) << 11) | (w1 >> 21);
    if (frame_length == 0)
        return -1;
    s->vbr = ((w1 >> 10) & 0x7ff) == 0x7ff ? 1 : 0;
    // fsize x 1000 / (bytes per second), the frame length timing the whole file.
    const uint64_t bytes_per_s = uint64_t(frame_length) * s->srate / 1024;
    s->duration_ms = bytes_per_s ? uint32_t(uint64_t(s->fsize) * 1000 / bytes_per_s) : NO_DURATION;
    s->aac_format = 2;
    return 0;
}

void parse_adif(fmt_sound_t* s, const uint32_t* w)
{
    word_bits b{w, 32};
    if (b.take(1))
        b.take(72); // copyright_id
    b.take(2);      // original_copy, home
    const uint32_t bitstream_type = b.take(1);
    const uint32_t bitrate = b.take(23);
    b.take(4); // num_program_config_elements
    if (bitstream_type == 0)
        b.take(20); // adif_buffer_fullness
    b.take(4 + 2);  // element_instance_tag, object_type
    const uint32_t sfi = b.take(4);
    if (sfi < 12) {
        s->srate = AAC_RATES[sfi];
    } else {
        printk("Unsupported sampling_frequency_index in AAC ADIF. mark sampling rate as 48000");
        s->srate = 48000;
    }
    printk("ADIF sampling rate %d", int(s->srate));
    s->bitrate = bitrate;
    s->duration_ms = bitstream_type == 0 && bitrate ? uint32_t(uint64_t(s->fsize) * 8000 / bitrate) : NO_DURATION;
    s->aac_format = 1;
}

} // namespace

int fmt_aacdemux_parse(fmt_sound_t* s)
{
    const fmt_stream_ref_t& src = s->p_source;
    uint32_t w[6];
    for (uint32_t& x : w)
        x = fmt_get_be32(src.ops, src.ctx);
    int r = -1;
    if ((w[0] >> 20) == 0xfff && ((w[0] >> 17) & 3) == 0) {
        r = parse_adts(s, w[0], w[1]);
    } else if (w[0] == ADIF_MAGIC) {
        parse_adif(s, w);
        r = 0;
    }
    if (src.ops->seek(src.ctx, 0, 0) < 0) {
        printk("fmt_aacdemux_parse(): p_source->seek() fail.");
        s->err = 1;
        return -1;
    }
    if (r == 0)
        s->atype = FMT_SND_AAC;
    return r;
}
