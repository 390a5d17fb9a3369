// SBR encoder (ISO/IEC 14496-3 subpart 4 syntax): the upper half of the band of a 32/44.1/48 kHz
// input described by envelopes, noise floors and inverse-filtering levels for a core running at
// half the rate, plus parametric stereo (psenc.h) for a mono core. The AAC encoder's entry
// configures it from the tuning table, opens it in its state area, and per frame hands it 2048
// input sample frames before decimating them for the core; the payload it returns goes into a
// fill element of the core's raw data block.
#pragma once
#include <cstdint>

#include "src/codec/psenc/psenc.h"
#include "src/codec/sbr/sbrdec.h"

namespace codec {

struct sbrenc_config_t {
  int32_t bit_rate = 0, channels = 0, core_rate = 0;
  int32_t transient_factor = 8, std_bit_rate = 24000, header_repeat_ms = 1000;
  int32_t crc = 0;
  int32_t parametric_coding = 1;
  int32_t noise_floor_offset = 0;
  int32_t speech = 0;
  int32_t frame_len = 2048;
  int32_t max_noise_db = 6;
  int32_t stereo_mode = 3;
  int32_t start_freq = 5, stop_freq = 9;
  int32_t ps = 0;
  int32_t ps_mode = 0;
  int32_t freq_scale = 2, alter_scale = 1, noise_bands = 2;
  int32_t limiter_bands = 2, limiter_gains = 2, interpol_freq = 1, smoothing = 0;
};

struct sbrenc_tuning_row_t {
  int32_t from, to, core_rate;
  int16_t channels;
  int8_t start, start_alt, stop, stop_alt;
  int16_t noise_bands;
  int8_t nf_offset, max_noise, stereo_mode, freq_scale;
};

// Writes the defaults; only (2 channels, 1024-sample frames) is accepted (else untouched, -1).
int sbrenc_init_config(sbrenc_config_t* c, int channels, int frame_len);
// The first tuning row for (bit rate, channels, core rate) or -1.
int sbrenc_tuning_index(int32_t bit_rate, int channels, int32_t core_rate);
// 1 when the input rate is at least 32000 and a tuning row exists; the core rate is written.
int sbrenc_check_rate(int32_t bit_rate, int core_channels, int32_t in_rate, int32_t* core_rate);
// Fills the record from the tuning row; 0 when no row exists, else 1.
int sbrenc_adjust_config(sbrenc_config_t* c, int32_t bit_rate, int core_channels, int32_t core_rate,
                         int alt_tuning, int ps);

inline constexpr int sbrenc_slots = 32;       // QMF slots of a 2048-sample frame
inline constexpr int sbrenc_max_payload = 256;

struct sbrenc_chan_t {
  int32_t delay[640];                     // QMF analysis input, oldest first
  int32_t re[sbrenc_slots][64], im[sbrenc_slots][64];
  int16_t prev_env[sbr_max_bands];        // last envelope, in its own resolution
  uint8_t prev_env_res;                   // 0 low, 1 high, 2 none
  uint8_t prev_amp_res;
  int8_t prev_noise[5];
  uint8_t prev_noise_valid;
  uint8_t prev_invf[5];
  uint8_t invf_region_orig[5], invf_region_sbr[5];
};

struct sbrenc_t {
  sbrenc_config_t cfg;
  sbr_header_t hdr;             // the header values and the frequency tables they give
  int32_t header_period, header_counter;
  int32_t crossover_hz;
  int32_t n_ch;                 // coded SBR channels (1 with parametric stereo)
  int32_t qmf_ch;               // analysed input channels
  sbrenc_chan_t ch[2];
  psenc_t ps;
  // The payload written for a frame leaves with the next one.
  uint8_t held[sbrenc_max_payload];
  int32_t held_len;
  int32_t frames;
};

// Opens the encoder in the caller's memory; writes the crossover frequency into *bandwidth.
// Returns 0, or 1 when the header values give no valid frequency tables.
int sbrenc_open(sbrenc_t* s, const sbrenc_config_t* cfg, int32_t* bandwidth);
// Rate-dependent settings only (keeps the histories); 0 or 1.
int sbrenc_reinit(sbrenc_t* s, const sbrenc_config_t* cfg, int32_t* bandwidth);
// One frame of 2048 interleaved two-channel sample frames (stride 2). Writes the payload that
// leaves with this frame into out (at most 256 bytes) and returns its length in bytes.
int32_t sbrenc_encode_frame(sbrenc_t* s, const int16_t* input, uint8_t* out, int force_header);

// 64-band complex analysis of one slot: 64 new samples (stride given) into the delay line.
void sbrenc_qmf_analysis(int32_t* delay, const int16_t* in, int stride, int32_t* re, int32_t* im);

// 2:1 decimation of n input samples (stride given) into n / 2 outputs written from out on (with
// the same stride; may alias the input). The 64-sample delay line carries over between calls.
struct sbrenc_downsampler_t {
  int16_t line[64];
};
void sbrenc_downsampler_init(sbrenc_downsampler_t* d);
int sbrenc_downsample(sbrenc_downsampler_t* d, const int16_t* in, int n, int stride, int16_t* out);

// The SBR CRC (x^10 + x^9 + x^5 + x^4 + x + 1) over `bits` bits from the start of data.
uint32_t sbrenc_crc10(const uint8_t* data, int start_bit, int bits);

}  // namespace codec
