// What the audio blocks ask of each other inside the service: their records' shared fields and
// the steps one block runs for another (the control API's set-ups, the output's effect hooks).
#pragma once

#include <cstdint>

#include "src/mw/audio/audio_sys.h"

struct dma_desc_t;

// Block states the control API and the other blocks test.
enum adec_state_no : uint8_t { ADEC_IDLE = 0, ADEC_READY = 1, ADEC_RUN = 2, ADEC_STOPPING = 3, ADEC_MUTE = 5, ADEC_PAUSE = 6 };
enum aenc_state_no : uint8_t { AENC_IDLE = 0, AENC_READY = 1, AENC_RUN = 2, AENC_STOPPING = 3, AENC_MUTE = 5 };
enum ain_state_no : uint8_t { AIN_IDLE = 0, AIN_READY = 1, AIN_RUN = 2, AIN_STOPPING = 3, AIN_HALT = 4, AIN_MUTE = 7 };
enum aout_state_no : uint8_t {
    AOUT_IDLE = 0, AOUT_READY = 1, AOUT_PLAY = 2, AOUT_STOPPING = 3, AOUT_DRAINING = 4, AOUT_EFFECT = 6,
    AOUT_SPARE = 9, AOUT_MUTE = 10, AOUT_PAUSING = 11, AOUT_PAUSED = 12,
};

// ---- Input (AIN) -----------------------------------------------------------------------------
struct ain_setup_t {
    uint8_t codec_type;
    uint32_t sample_rate;
    uint32_t frame_samples; // dma_samples
    uint8_t pcm_only;
    uint16_t fade_in, fade_out;
    uint8_t adjust_exp;
};
void ain_configure(const ain_setup_t& s);
void ain_set_fade_steps(uint16_t d_in, uint16_t d_out);
void ain_set_fade_in_step(uint16_t step);
void ain_set_fade_out_step(uint16_t step);
void ain_halve_fade_out();
void ain_set_muted_start(bool on);
bool ain_muted_start();
void ain_set_adjust_exp(uint8_t n);
void ain_add_frames(uint32_t n);    // lengthen the next buffers by n frames
void ain_remove_frames(uint32_t n); // shorten them
void audio_ain_get_counter(uint32_t* out);
void ain_capture_pts_reset();
void ain_set_resample(uint8_t on, uint8_t ratio_index);
uint32_t ain_err_dropped();

// ---- Encoder (AENC) --------------------------------------------------------------------------
struct aenc_setup_t {
    uint8_t codec_type;
    uint32_t sample_rate;
    uint8_t channels;
    uint32_t frame_samples;
    uint32_t iav_obj;
    uint8_t pcm_channels;
    uint32_t ac3_bitrate;
    uint32_t aac_bitrate;
};
void aenc_configure(const aenc_setup_t& s);
void aenc_set_notify(int16_t queue, uint32_t frames);
uint32_t aenc_dropped_frames();
uint32_t aenc_frames();

// ---- Decoder (ADEC) --------------------------------------------------------------------------
struct adec_setup_t {
    uint8_t codec_type;
    uint8_t mode; // PCM-form flag
    uint8_t bs_format;
    uint8_t channels;
    uint32_t sample_rate;
    uint32_t frame_samples;
    uint32_t max_frame_bytes;
    uint32_t iav_obj;
    uint32_t drift_limit;
};
void adec_configure(const adec_setup_t& s);
void adec_set_video_pts(uint32_t pts);
void adec_set_notify(int16_t queue);
void adec_set_muted_start(bool on);
bool adec_muted_start();
bool adec_stream_finished();

// One decode call of a codec: input bytes, output words (stereo frames, left in the lower half).
struct adec_io_t {
    const uint8_t* in;
    uint32_t in_bytes;
    uint32_t* out;
    uint32_t out_words;
    bool end; // no more input after this
    // Results.
    uint32_t consumed;
    uint32_t words;
    bool decoded;
    int32_t error;
    uint32_t sample_rate;
    bool codec_end;
};
// A codec's operations in the decoder's order: open, reset, decode, hold, close.
struct adec_codec_ops_t {
    void (*open)();
    void (*reset)();
    void (*decode)(adec_io_t& io);
    void (*hold)();
    void (*close)();
};
// The codec fronts bind their operations for a codec index (nullptr: the index decodes nothing).
void adec_bind_codec(uint8_t index, const adec_codec_ops_t* ops);
uint32_t adec_frames();

// One encode call: a PCM frame in (frame_samples frames, the layout the input block gives the
// codec), bitstream bytes out.
struct aenc_io_t {
    const uint8_t* pcm;
    uint32_t frame_samples;
    uint8_t channels;
    uint8_t* out;
    uint32_t out_max;
    uint32_t out_bytes; // result
};
// A codec's operations in the encoder's order: open, reset, encode, spare, close. open answers 0
// or -1 (refused: the encoder stays without a codec and writes nothing).
struct aenc_codec_ops_t {
    int (*open)(uint32_t rate, uint8_t channels, uint32_t bitrate, uint8_t variant);
    void (*reset)();
    int (*encode)(aenc_io_t& io);
    void (*spare)();
    void (*close)();
};
void aenc_bind_codec(uint8_t index, const aenc_codec_ops_t* ops);

// ---- Output (AOUT) ---------------------------------------------------------------------------
struct aout_setup_t {
    uint8_t codec_type;
    uint8_t mode;
    uint32_t sample_rate;
    uint8_t channels;
    uint32_t frame_samples;
    uint32_t frame_ticks;
    uint8_t pp_mode;
    uint32_t pp_rate;
    uint16_t fade_in, fade_out;
};
// The A/V check of a played buffer with PTS p against the video's latest PTS v: late (the video
// is past the buffer's window), early (the buffer is ahead of it) or within it.
enum class aout_av_t : uint8_t { in_window, late, early };
aout_av_t aout_av_verdict(uint32_t p, uint32_t v, uint32_t frame_ticks, uint32_t av_offset);
// Buffers in a row on the same side before one frame is dropped (late) or played twice (early):
// one stray stamp corrects nothing.
inline constexpr uint32_t AOUT_AV_RUN = 3;
struct aout_av_run_t {
    uint32_t late, early;
};
// Counts the verdict into the run; sets *skip or *repeat (and restarts the run) when it is long
// enough.
void aout_av_count(aout_av_run_t& run, aout_av_t verdict, uint32_t* skip, uint32_t* repeat);
void aout_configure(const aout_setup_t& s);
void aout_set_volume_gain(uint16_t gain);
uint16_t aout_volume_gain();
void aout_halve_fade_out();
void aout_mark_restart(bool on);
void aout_enable_tx();
void aout_disable_tx();
void audio_aout_get_counter(uint32_t* out);
void audio_aout_set_start_pts(uint32_t pts);
uint32_t aout_played();

// The sound-effect side of the output (beeps and the boot sound): set by the effect module when
// it comes up; the output runs these in its effect states. Any slot may be null.
struct aout_effect_ops_t {
    // Load the effect for a start in the output's state (stand-alone or mixed): 0 or -1.
    int (*load)(bool mixed);
    // Build the effect's DMA ring; the descriptors and their count.
    int (*build_ring)(dma_desc_t** descs, uint32_t* count);
    // The effect's next block rendered into dst (words); false once it has ended.
    bool (*render)(uint32_t* dst, uint32_t words);
    // The effect ended or was stopped: its record cleared.
    void (*ended)();
};
void aout_set_effect_ops(const aout_effect_ops_t* ops);
// Words per stereo frame on the transmit side, and packed frames spread to that form in place
// (the buffer holds frames x words per frame).
uint32_t aout_words_per_frame();
void aout_spread(uint32_t* out, uint32_t frames);
// The state a stand-alone effect returns to when its DMA stops.
void aout_effect_class5_entry(uint8_t state);
// The effect stage of the output's post-processing (flag bit 15).
void aout_beep_stage();
// Called for 0x5402 after the state machine: the effect's DMA stopped.
void aout_effect_dma_stopped();

// The volume gain of a level 0-64 (larger taken as 64): 512 x level, 32767 at 64.
constexpr uint16_t audio_volume_gain(uint32_t level)
{
    return level >= 64 ? 0x7fff : uint16_t(512 * level);
}

// The fade step of a duration (11.106's rule), for a target gain, a family and a codec index.
uint16_t audio_fade_step(uint16_t d, uint16_t target, uint8_t family, uint8_t codec_index, uint8_t ratio);

// ---- Codec operations over the fronts ----
void audio_codecs_bind_enc(uint8_t index);
void audio_codecs_bind_dec(uint8_t index);
void audio_codecs_set_dec(uint8_t format, uint32_t rate, uint8_t channels, uint32_t adpcm_samples);
// The AAC container from the encoder option byte: 'r', 'a', 't' or 'l' (anything else 'r').
void audio_codecs_set_container(uint8_t option);
// Row 0 of the AAC encoder's modes takes a bit rate and third value (the voice mode's switch);
// a start-up brings every row back to its default.
void aac_enc_mode_set_row0(uint32_t bit_rate, uint32_t third);
void aac_enc_modes_reset();

// Blocks of the audio cached heap (nullptr when it has none that large).
uint8_t* audio_heap_get(uint32_t bytes);
void audio_heap_rel(uint8_t* p);
