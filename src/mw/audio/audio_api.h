// The audio control API: plain functions that configure, start, pause, stop and close playback
// and recording by posting one message per command to the audio blocks, and wait for the blocks
// by polling their states a fixed number of times.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/iav/iav_audio.h"

// Codec type byte: high nibble the codec index, low nibble a variant.
enum audio_codec_index : uint8_t {
    AUDIO_CODEC_PCM = 0,
    AUDIO_CODEC_G711 = 1,
    AUDIO_CODEC_AAC = 2,
    AUDIO_CODEC_MPEG = 3,
    AUDIO_CODEC_NONE = 4,
    AUDIO_CODEC_AC3 = 5,
    AUDIO_CODEC_ADPCM = 6,
    AUDIO_CODEC_PCM_BE = 7,
};
constexpr uint8_t audio_codec_index_of(uint8_t type) { return type >> 4; }

struct audio_frame_row_t {
    uint32_t samples;
    uint32_t bytes;
};
// By codec index; an index of 8 or more reads row 0.
extern const audio_frame_row_t AUDIO_DEC_FRAMES[8];
extern const audio_frame_row_t AUDIO_ENC_FRAMES[8];
// Duration of one frame in 90 kHz ticks at each family's base rate: [family][codec index].
extern const uint32_t AUDIO_FRAME_TICKS[3][8];

struct audio_rate_row_t {
    uint32_t rate;
    uint8_t family;
    uint8_t index;
    uint8_t ratio;
};
// The family, rate index and ratio of a rate (a rate outside the table: family 0, index 0,
// ratio 48000 / rate, and found = false).
audio_rate_row_t audio_rate_lookup(uint32_t rate, bool* found = nullptr);

// Decoding and output.
void audio_dec_setup(const audio_dec_cfg_t* cfg);
void audio_dec_setup_hook();
void audio_dec_start();
void audio_dec_resume();
void audio_dec_pause();
void audio_dec_stop();
void audio_dec_stop_slow();
void audio_dec_close();
void audio_dec_kick();
void audio_aout_reset();
int audio_dec_wait_stopped();
int audio_dec_wait_paused();
int audio_dec_wait_running();
int audio_dec_wait_closed();
int audio_dec_wait_decoder_idle();
int audio_dec_is_active();
int audio_dec_is_stopped();
int audio_dec_is_paused();
int audio_dec_is_running();
void audio_dec_set_video_pts(uint32_t pts);
// The picture has reached pts: a movie's decoded sound, held until then, goes out from now on.
void audio_dec_av_start(uint32_t pts);
void audio_dec_set_notify(int16_t queue);

// Encoding and input.
void audio_enc_setup(const audio_enc_cfg_t* cfg);
void audio_enc_start_hook();
void audio_enc_start();
void audio_enc_stop();
void audio_enc_stop_slow();
void audio_enc_abort();
void audio_enc_close();
void audio_enc_send_202();
void audio_ain_start_plain();
int audio_enc_wait_stopped();
int audio_enc_wait_running();
int audio_enc_wait_closed();
int audio_enc_wait_encoder_idle();
void audio_enc_set_notify(int16_t queue, uint32_t frames);
void audio_ain_mute(uint32_t level);
void audio_ain_unmute(uint32_t level);
// The input off and on again. A capture running while it is off goes on with silence, every
// buffer counted, so a recording that outlives the one who switched the input off keeps its sound
// continuous; the next capture starts with the input on.
void audio_ain_enable();
void audio_ain_disable();

// Input level and pre-processing switches.
// Index 0-7 (larger taken as 7): a noise-floor window over 16 << index captured buffers.
void audio_ain_level_window(uint32_t index);
int audio_ain_level_active();
// The window's average and maximum level.
uint32_t audio_ain_level_result_a();
uint32_t audio_ain_level_result_b();
// Per-buffer level measurement (its powers and peaks feed the window and the gain steps).
void audio_ain_option_on();
void audio_ain_option_off();
// The input's mode byte (0 on a core clock too slow for the stereo input path) and its changed
// flag.
struct audio_ain_mode_t {
    uint8_t mode;
    uint8_t changed;
};
void audio_ain_set_mode_flag(uint8_t value);
audio_ain_mode_t audio_ain_mode();
// Left power, right power, left peak, right peak of the last measured buffer.
void audio_ain_levels(uint32_t out[4]);
struct audio_ain_tap_t {
    uint32_t* in;
    uint32_t* out;
    uint32_t frames;
    uint8_t width;    // bits per sample word: 0x10, or 0x18 for 24-bit words
    uint8_t channels;
    uint8_t channel_offset;
};
using audio_ain_tap_fn = void (*)(const audio_ain_tap_t*);
void audio_ain_tap_set(audio_ain_tap_fn target);
void audio_ain_tap_clear();
// The input level of channels 0 and 1 (n taken as 2 at most) in whole dBFS, 0 or below, from the
// powers of the per-buffer measurement (while it is on); a full-scale sine reads 0, no power
// AUDIO_DBFS_FLOOR (audio_preproc.h).
void audio_ain_get_dbfs(int32_t* out, uint32_t n);

// The AAC encoder's modes, one row per low nibble of the AAC encoder type: the core's mode (0
// plain, 1 SBR, 3 parametric stereo), the bit rate, a third value and the samples per frame. The
// samples decide the frame size of the encoder and the input; an encoder set up without a bit
// rate of its own codes at its row's. Writable: the voice mode changes row 0.
struct aac_enc_mode_row_t {
    uint32_t mode;
    uint32_t bit_rate; // bit/s
    uint32_t third;
    uint32_t samples;
};
inline constexpr size_t AAC_ENC_MODE_ROWS = 3;
inline constexpr aac_enc_mode_row_t AAC_ENC_MODES_DEFAULT[AAC_ENC_MODE_ROWS] = {
    {0, 128000, 1, 1024}, {1, 64000, 1, 2048}, {3, 40000, 2, 2048}};
// The row of a variant (variants past the table take row 0).
const aac_enc_mode_row_t& aac_enc_mode_row(uint8_t variant);
// The voice filter in the capture path and row 0 at the voice's 32 kbit/s (the AAC encoder's
// low-bit-rate voice mode), and back.
void aac_enc_voice_mode();
void aac_enc_normal_mode();
// While the encoder codes AAC: the running encoder's bit rate, and its reconfiguration byte
// (non-zero: the rate takes effect from the next frame on, and is re-applied once a second). A
// bit rate the encoder cannot code at its rate, channels and mode is refused with a message and
// the encoder keeps its own.
void aac_enc_set_bitrate(uint32_t value);
void aac_enc_request_reconfig(uint8_t value);

// PCM capture.
void audio_pcm_setup(const audio_enc_cfg_t* cfg, uint8_t interval_exp);
void audio_pcm_start();
void audio_pcm_stop();
void audio_pcm_close();
int audio_pcm_wait_stopped();
int audio_pcm_wait_running();

// Output control.
void audio_set_volume(uint32_t level);
void audio_mute();
void audio_unmute();
void audio_mute_nowait();
void audio_unmute_nowait();
void audio_aout_enable();
void audio_aout_disable();
int audio_aout_wait_tx_empty();

// Configuration and queries.
void audio_dec_register_codec(uint8_t index);
void audio_enc_register_codec(uint8_t index);
void audio_set_sample_rate(uint32_t rate);
uint32_t audio_get_sample_rate();
void audio_set_block_rate(uint32_t rate, int output);
void audio_set_i2s_format(uint32_t mode);
void audio_set_pll_mode(uint32_t mode);
uint32_t audio_dec_max_frame_bytes(uint8_t type, uint8_t pcm_form);
uint32_t audio_enc_max_frame_bytes(uint8_t type);
uint32_t audio_enc_frame_samples(uint8_t type);
uint32_t audio_dec_frame_ticks(uint8_t index);
void audio_enc_estimate(uint32_t* frames_out, uint32_t* seconds_out, uint8_t type, uint32_t rate, uint32_t bytes);
int audio_codec_type_unsupported(uint8_t type);

// The serial-audio configuration the format mode set: bit clocks per frame, format, channel
// layout, slot.
struct audio_i2s_cfg_t {
    uint8_t bits_per_frame;
    uint8_t format;
    uint8_t layout;
    uint8_t slot;
};
const audio_i2s_cfg_t& audio_i2s_cfg();

// The DSP interface's table of this pipeline, registered at start.
const iav_audio_ops_t& audio_iav_ops();
