// The codec operations the encoder and decoder blocks bind for AAC, AC-3, MPEG audio and IMA
// ADPCM, over the codec fronts. Each open takes the front's work memory from the audio heap for
// that codec alone and gives it back at close; without it the open is refused.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/audio/acodec_front.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/audio/audio_blocks.h"
#include "src/mw/audio/audio_postproc.h"

namespace {

// A work area of the audio heap, 8-byte aligned, released when the codec closes.
struct work_area {
    // The address as the heap returned it, kept unrounded because that is the one to release. The
    // decoder operations also test it to learn whether their open succeeded.
    uint8_t* raw = nullptr;
    uint32_t bytes = 0;
    // Releases whatever is held first, so a second open cannot leak the earlier area. The 8 spare
    // bytes cover the rounding: a raw address of 0x1004 plus 7 is 0x100B, which masks to 0x1008,
    // so 4 bytes are skipped and n still fit.
    uint8_t* get(uint32_t n)
    {
        release();
        raw = audio_heap_get(n + 8);
        if (raw == nullptr)
            return nullptr;
        bytes = n;
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 7) & ~uintptr_t(7));
    }
    void release()
    {
        if (raw)
            audio_heap_rel(raw);
        raw = nullptr;
        bytes = 0;
    }
};

struct dec_params {
    uint8_t format = 2;
    uint32_t rate = 48000;
    uint8_t channels = 2;
    uint32_t adpcm_samples = 2041;
};
// The settings made by audio_codecs_set_dec, read by the AAC reset and the ADPCM open; they must
// be in place before those run, and a later change waits for the next one.
dec_params g_dec;
char g_container = 'r';

// ---- Encoders ----

std::array<aac_enc_mode_row_t, AAC_ENC_MODE_ROWS> g_aac_modes = std::to_array(AAC_ENC_MODES_DEFAULT);

aac_enc_rec_t g_aac_enc;
work_area g_aac_enc_work;
std::array<uint8_t, codec::AACENC_OUT_CAPACITY> g_aac_out;

int aac_enc_op_open(uint32_t rate, uint8_t ch, uint32_t bitrate, uint8_t variant)
{
    g_aac_enc = aac_enc_rec_t{};
    g_aac_enc.rate = int32_t(rate);
    g_aac_enc.channels = ch;
    // A bit rate of 0 is replaced by the one in the variant's row of the mode table.
    g_aac_enc.bit_rate = int32_t(bitrate ? bitrate : aac_enc_mode_row(variant).bit_rate);
    g_aac_enc.mode = variant == 1 ? codec::AACENC_MODE_HE : variant == 2 ? codec::AACENC_MODE_HE_PS : codec::AACENC_MODE_LC;
    g_aac_enc.container = g_container;
    g_aac_enc.out = g_aac_out.data();
    // The work size follows from rate, channels, bit rate and mode, so these fields are filled
    // first. A size of 0 skips the allocation and ends in the same refusal as a failed one.
    const uint32_t need = aac_enc_work_size(g_aac_enc.rate, g_aac_enc.channels, g_aac_enc.bit_rate, g_aac_enc.mode);
    uint8_t* w = need ? g_aac_enc_work.get(need) : nullptr;
    if (w == nullptr || aac_enc_open(&g_aac_enc, w, need) != 0) {
        g_aac_enc_work.release();
        return -1;
    }
    return 0;
}

// The coded frame lands in g_aac_out, which the record has pointed to since open, and is copied
// out only if it fits io.out_max. On failure io.out_bytes is left as it was.
int aac_enc_op_encode(aenc_io_t& io)
{
    if (aac_enc_frame(&g_aac_enc, reinterpret_cast<const int16_t*>(io.pcm)) != 0 || g_aac_enc.bytes > io.out_max)
        return -1;
    std::memcpy(io.out, g_aac_enc.out, g_aac_enc.bytes);
    io.out_bytes = g_aac_enc.bytes;
    return 0;
}

void aac_enc_op_close() { g_aac_enc_work.release(); }

ac3_enc_rec_t g_ac3_enc;
work_area g_ac3_enc_work;
std::array<uint8_t, 3840> g_ac3_out;
// Room for 1536 samples of two channels; the encode loop fills 1536 x io.channels entries, so more
// than two channels must not reach it.
std::array<int16_t, 1536 * 2> g_ac3_in;

int ac3_enc_op_open(uint32_t rate, uint8_t ch, uint32_t bitrate, uint8_t)
{
    g_ac3_enc = ac3_enc_rec_t{};
    g_ac3_enc.rate = int32_t(rate);
    g_ac3_enc.channels = ch;
    g_ac3_enc.bit_rate = bitrate ? int32_t(bitrate) : 192000;
    g_ac3_enc.out = g_ac3_out.data();
    g_ac3_enc.in = g_ac3_in.data();
    uint8_t* w = g_ac3_enc_work.get(ac3_enc_work_size);
    if (w == nullptr || ac3_enc_open(&g_ac3_enc, w, ac3_enc_work_size) != 0) {
        printk("AENC: AC-3 set-up refused (rate %d bit/s, status %d)", int(g_ac3_enc.bit_rate), int(g_ac3_enc.status));
        g_ac3_enc_work.release();
        return -1;
    }
    return 0;
}

// The input block gives AC-3 two words per frame with the sample in the upper half.
int ac3_enc_op_encode(aenc_io_t& io)
{
    const auto* w = reinterpret_cast<const uint32_t*>(io.pcm);
    for (uint32_t i = 0; i < 1536 * io.channels; ++i)
        g_ac3_in[i] = int16_t(w[i] >> 16);
    if (ac3_enc_frame(&g_ac3_enc) != 0)
        return -1;
    // frame_size is in bits and is rounded up to whole bytes: 192000 bit/s at 48 kHz gives 192000
    // x 1536 / 48000 = 6144 bits, so 768 bytes.
    const uint32_t bytes = (g_ac3_enc.frame_size + 7) / 8;
    if (bytes > io.out_max)
        return -1;
    std::memcpy(io.out, g_ac3_out.data(), bytes);
    io.out_bytes = bytes;
    return 0;
}

void ac3_enc_op_close() { g_ac3_enc_work.release(); }

adpcm_rec_t g_adpcm_enc;

int adpcm_enc_op_open(uint32_t, uint8_t ch, uint32_t, uint8_t)
{
    g_adpcm_enc = adpcm_rec_t{};
    g_adpcm_enc.channels = ch;
    g_adpcm_enc.samples_per_block = 2041;
    return 0;
}

int adpcm_enc_op_encode(aenc_io_t& io)
{
    // The block is coded straight into io.out, so its room is checked before the encoder runs; the
    // AAC and AC-3 paths check a finished frame instead.
    const uint32_t bytes = adpcm_block_bytes(g_adpcm_enc.samples_per_block, g_adpcm_enc.channels);
    if (bytes > io.out_max)
        return -1;
    g_adpcm_enc.in = io.pcm;
    g_adpcm_enc.out = io.out;
    if (adpcm_enc_block(&g_adpcm_enc) != 0)
        return -1;
    io.out_bytes = g_adpcm_enc.bytes_used ? g_adpcm_enc.bytes_used : bytes;
    return 0;
}

constexpr aenc_codec_ops_t AAC_ENC{.open = aac_enc_op_open, .reset = nullptr, .encode = aac_enc_op_encode, .spare = nullptr, .close = aac_enc_op_close};
constexpr aenc_codec_ops_t AC3_ENC{.open = ac3_enc_op_open, .reset = nullptr, .encode = ac3_enc_op_encode, .spare = nullptr, .close = ac3_enc_op_close};
// ADPCM takes no work memory, so a close would have nothing to give back.
constexpr aenc_codec_ops_t ADPCM_ENC{.open = adpcm_enc_op_open, .reset = nullptr, .encode = adpcm_enc_op_encode, .spare = nullptr, .close = nullptr};

// ---- Decoders ----

aac_dec_rec_t g_aac_dec;
work_area g_aac_dec_work;

// Open has no return value: a failure leaves the work area released, and reset and decode then
// return without touching anything.
void aac_dec_op_open()
{
    g_aac_dec = aac_dec_rec_t{};
    uint8_t* w = g_aac_dec_work.get(aac_dec_work_size);
    if (w == nullptr || aac_dec_open(&g_aac_dec, w, aac_dec_work_size) != 0) {
        printk("ADEC: AAC decoder has no work memory");
        g_aac_dec_work.release();
    }
}
void aac_dec_op_reset()
{
    if (g_aac_dec_work.raw == nullptr)
        return;
    aac_dec_params_from_decoder(&g_aac_dec, g_dec.format, g_dec.rate, 0, 16);
    // The set-up starts its bit reader over the input: an empty one, never a null pointer.
    static const uint8_t no_input[1] = {0};
    g_aac_dec.in = no_input;
    g_aac_dec.in_bytes = 0;
    aac_dec_setup(&g_aac_dec);
}
std::array<uint32_t, 4096> g_aac_out_words;

void aac_dec_op_decode(adec_io_t& io)
{
    if (g_aac_dec_work.raw == nullptr)
        return;
    g_aac_dec.in = io.in;
    g_aac_dec.in_bytes = std::min<uint32_t>(io.in_bytes, 2048);
    g_aac_dec.eos = io.end;
    g_aac_dec.out = g_aac_out_words.data();
    aac_dec_bits_init(&g_aac_dec);
    aac_dec_frame(&g_aac_dec);
    io.consumed = g_aac_dec.consumed;
    io.decoded = g_aac_dec.out_ready != 0;
    // Decoding goes to a buffer of its own, so a frame larger than io.out_words does not overrun
    // the caller; only the words that fit are copied, 4 bytes each.
    const uint32_t n = io.decoded ? std::min<uint32_t>(uint32_t(g_aac_dec.frame_samples), io.out_words) : 0;
    std::memcpy(io.out, g_aac_out_words.data(), 4 * n);
    io.words = n;
    if (g_aac_dec.rate)
        io.sample_rate = uint32_t(g_aac_dec.rate);
    if (g_aac_dec.status != 0 && g_aac_dec.status != 0x1002)
        io.error = g_aac_dec.status;
    // With the last input given and nothing consumed, no further progress is possible and the
    // stream counts as finished.
    io.codec_end = io.end && io.consumed == 0;
}
void aac_dec_op_close() { g_aac_dec_work.release(); }

ac3_dec_rec_t g_ac3_dec;
work_area g_ac3_dec_work;
bool g_ac3_order_known = false;

// May run while a decoder is already open: work_area::get gives the old area back before taking
// the new one. On failure nothing is held, which reset and decode check.
void ac3_dec_open_with(uint8_t byte_swap)
{
    g_ac3_dec = ac3_dec_rec_t{};
    uint8_t* w = g_ac3_dec_work.get(ac3_dec_work_size);
    ac3_dec_settings_t s{};
    s.out_channels = 2;
    s.byte_swap = byte_swap;
    if (w == nullptr || ac3_dec_open(&g_ac3_dec, s, w, ac3_dec_work_size) != 0) {
        printk("ADEC: AC-3 decoder has no work memory");
        g_ac3_dec_work.release();
    }
}

void ac3_dec_op_open()
{
    g_ac3_order_known = false;
    ac3_dec_open_with(0);
}
void ac3_dec_op_reset()
{
    if (g_ac3_dec_work.raw)
        ac3_dec_version(&g_ac3_dec);
}
void ac3_dec_op_decode(adec_io_t& io)
{
    // Done once per open, as opening again clears the decoder record and would lose its state
    // mid-stream. The flag is set even if that opening fails, so it is not tried again for each
    // block.
    if (!g_ac3_order_known && io.in_bytes >= 2) {
        // The stream's first two bytes tell its byte order: 0x77 0x0b is the swapped form.
        g_ac3_order_known = true;
        ac3_dec_open_with(io.in[0] == 0x77 && io.in[1] == 0x0b ? 0 : 1);
    }
    // The decoder writes straight into io.out, so a full frame of 1536 words must fit; with less
    // room the call leaves io unchanged.
    if (g_ac3_dec_work.raw == nullptr || io.out_words < 1536)
        return;
    g_ac3_dec.in = io.in;
    g_ac3_dec.in_bytes = io.in_bytes;
    g_ac3_dec.out = io.out;
    ac3_dec_frame(&g_ac3_dec);
    io.consumed = g_ac3_dec.consumed;
    io.decoded = g_ac3_dec.frame_done != 0;
    io.words = io.decoded ? 1536 : 0;
    if (g_ac3_dec.rate)
        io.sample_rate = g_ac3_dec.rate;
    io.codec_end = io.end && g_ac3_dec.need_more;
}
void ac3_dec_op_close() { g_ac3_dec_work.release(); }

mpeg_dec_rec_t g_mpeg;
work_area g_mpeg_work;
std::array<int16_t, codec::mpadec_max_out_bytes / 2> g_mpeg_out;

void mpeg_dec_op_open()
{
    g_mpeg = mpeg_dec_rec_t{};
    uint8_t* w = g_mpeg_work.get(mpeg_dec_work_size);
    if (w == nullptr || mpeg_dec_open(&g_mpeg, w, mpeg_dec_work_size) != 0) {
        printk("ADEC: MPEG audio decoder has no work memory");
        g_mpeg_work.release();
    }
}
void mpeg_dec_op_decode(adec_io_t& io)
{
    if (g_mpeg_work.raw == nullptr)
        return;
    g_mpeg.in = io.in;
    g_mpeg.in_size = io.in_bytes;
    g_mpeg.out = g_mpeg_out.data();
    mpeg_dec_frame(&g_mpeg);
    io.consumed = g_mpeg.consumed;
    const uint32_t n = std::min(g_mpeg.samples, io.out_words);
    std::memcpy(io.out, g_mpeg_out.data(), 4 * n);
    io.words = n;
    io.decoded = n > 0;
    if (g_mpeg.rate)
        io.sample_rate = g_mpeg.rate;
    io.codec_end = io.end && g_mpeg.consumed == 0;
}
void mpeg_dec_op_close() { g_mpeg_work.release(); }

adpcm_rec_t g_adpcm_dec;

void adpcm_dec_op_open()
{
    g_adpcm_dec = adpcm_rec_t{};
    g_adpcm_dec.channels = g_dec.channels;
    g_adpcm_dec.samples_per_block = g_dec.adpcm_samples;
}
void adpcm_dec_op_decode(adec_io_t& io)
{
    if (io.out_words < g_adpcm_dec.samples_per_block)
        return;
    g_adpcm_dec.in = io.in;
    g_adpcm_dec.out = io.out;
    if (adpcm_dec_block(&g_adpcm_dec, io.in_bytes) != 0) {
        // A block that cannot be decoded consumes nothing mid-stream, so the same input can be
        // offered again with more; at the end the remainder is reported as consumed, so it does
        // not hold up the finish.
        io.consumed = io.end ? io.in_bytes : 0;
        return;
    }
    io.consumed = g_adpcm_dec.bytes_used;
    io.words = g_adpcm_dec.samples_per_block;
    if (g_adpcm_dec.channels == 1) {
        // One sample per frame: both halves of each word from it, from the end down.
        auto* s = reinterpret_cast<int16_t*>(io.out);
        // Downward, each write hits only samples already read: word 2 covers s[4] and s[5], word 1
        // covers s[2] and s[3]. Upward, word 0 would overwrite s[1] before it was read.
        for (uint32_t i = io.words; i-- > 0;)
            io.out[i] = audio_frame(s[i], s[i]);
    }
    io.decoded = true;
}

constexpr adec_codec_ops_t AAC_DEC{.open = aac_dec_op_open, .reset = aac_dec_op_reset, .decode = aac_dec_op_decode, .hold = nullptr, .close = aac_dec_op_close};
constexpr adec_codec_ops_t MPEG_DEC{.open = mpeg_dec_op_open, .reset = nullptr, .decode = mpeg_dec_op_decode, .hold = nullptr, .close = mpeg_dec_op_close};
constexpr adec_codec_ops_t AC3_DEC{.open = ac3_dec_op_open, .reset = ac3_dec_op_reset, .decode = ac3_dec_op_decode, .hold = nullptr, .close = ac3_dec_op_close};
constexpr adec_codec_ops_t ADPCM_DEC{.open = adpcm_dec_op_open, .reset = nullptr, .decode = adpcm_dec_op_decode, .hold = nullptr, .close = nullptr};

} // namespace

void audio_codecs_bind_enc(uint8_t index)
{
    switch (index) {
    case AUDIO_CODEC_AAC: aenc_bind_codec(index, &AAC_ENC); break;
    case AUDIO_CODEC_AC3: aenc_bind_codec(index, &AC3_ENC); break;
    case AUDIO_CODEC_ADPCM: aenc_bind_codec(index, &ADPCM_ENC); break;
    default: break;
    }
}

void audio_codecs_bind_dec(uint8_t index)
{
    switch (index) {
    case AUDIO_CODEC_AAC: adec_bind_codec(index, &AAC_DEC); break;
    case AUDIO_CODEC_MPEG: adec_bind_codec(index, &MPEG_DEC); break;
    case AUDIO_CODEC_AC3: adec_bind_codec(index, &AC3_DEC); break;
    case AUDIO_CODEC_ADPCM: adec_bind_codec(index, &ADPCM_DEC); break;
    default: break;
    }
}

void audio_codecs_set_dec(uint8_t format, uint32_t rate, uint8_t channels, uint32_t adpcm_samples)
{
    g_dec = {format, rate, channels, adpcm_samples ? adpcm_samples : 2041};
}

void audio_codecs_set_container(uint8_t option)
{
    // An option outside the four letters falls back to 'r'. The AAC open copies the value into its
    // record, so a change here waits for the next open.
    g_container = option == 'a' || option == 't' || option == 'l' || option == 'r' ? char(option) : 'r';
}

const aac_enc_mode_row_t& aac_enc_mode_row(uint8_t variant)
{
    return g_aac_modes[variant < g_aac_modes.size() ? variant : 0];
}

// Changes the bit rate that an AAC open given 0 falls back to for variant 0, or for a variant past
// the table; it lasts until aac_enc_modes_reset.
void aac_enc_mode_set_row0(uint32_t bit_rate, uint32_t third)
{
    g_aac_modes[0].bit_rate = bit_rate;
    g_aac_modes[0].third = third;
}

void aac_enc_modes_reset() { g_aac_modes = std::to_array(AAC_ENC_MODES_DEFAULT); }

namespace {

// f under the encoder's mutex, when the encoder's type is AAC.
template <typename F>
void with_aac_encoder(F f)
{
    if (audio_codec_index_of(audio_sys().enc_type) != AUDIO_CODEC_AAC)
        return;
    // Without a positive mutex id, f runs unlocked. f must come back normally, as the unlock
    // follows it.
    const int16_t m = audio_aenc_block().rec.mutex;
    if (m > 0)
        loc_mtx(m);
    f();
    if (m > 0)
        unl_mtx(m);
}

} // namespace

// The new rate is checked against the rate, channels and mode of the current record. The range
// test comes first because a value such as 0x80000000 would turn negative in the cast.
void aac_enc_set_bitrate(uint32_t value)
{
    with_aac_encoder([value] {
        // Stored unchecked, a rate the core refuses would leave the record (and an ADIF header
        // written from it) naming a rate the stream is not coded at.
        if (value > uint32_t(INT32_MAX) ||
            codec::aacenc_check_params(g_aac_enc.rate, g_aac_enc.channels, int32_t(value), g_aac_enc.mode) != 0) {
            printk("AENC: AAC bit rate %u refused", unsigned(value));
            // Leaves only the lambda, so with_aac_encoder still releases the mutex, and the record
            // keeps its old rate.
            return;
        }
        g_aac_enc.bit_rate = int32_t(value);
    });
}

void aac_enc_request_reconfig(uint8_t value)
{
    with_aac_encoder([value] { aac_enc_set_reconfig(&g_aac_enc, value); });
}
