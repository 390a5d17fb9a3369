// SBR decoder pieces (ISO/IEC 14496-3 subpart 4, 4.6.18): header and frequency band tables,
// the bit-stream syntax of SBR elements, and envelope / noise-floor decoding into the
// mantissa-exponent words of the HF adjuster. The QMF banks are in sbr_qmf.h.
// HF generation and adjustment are in sbr_frame.h; the per-frame entry is sbrdec_open /
// sbrdec_apply below.
#pragma once
#include <cstdint>

#include "src/codec/common/bitrd.h"

namespace codec {

struct psdec_state_t;

inline constexpr int sbr_time_slots = 16;  // numberTimeSlots of 1024-sample frames
inline constexpr int sbr_max_env = 5;
inline constexpr int sbr_max_bands = 48;

struct sbr_freq_t {
  uint8_t n_low, n_high, n_q, n_master;
  uint8_t kx, k2;
  uint8_t f_high[sbr_max_bands + 1], f_low[sbr_max_bands + 1], f_noise[6], f_master[sbr_max_bands + 1];
  // HF generator patches (4.6.18.6.3) and limiter bands (4.6.18.7.5).
  uint8_t num_patches;
  uint8_t patch_bands[5], patch_start[5];
  uint8_t n_lim;
  uint8_t f_lim[13];
};

struct sbr_header_t {
  uint8_t state;  // 0 no valid header, 1 header received but tables not valid, 2 valid
  uint8_t conceal, prev_conceal;
  uint8_t channel_mode;  // 0 unset, 1 mono, 2 stereo, 4 mono with parametric stereo
  int32_t out_rate;      // SBR output rate (twice the core rate)
  uint8_t amp_res;
  uint8_t start_freq, stop_freq, xover_band;
  uint8_t freq_scale, alter_scale, noise_bands;
  uint8_t limiter_bands, limiter_gains, interpol_freq, smoothing_mode;
  sbr_freq_t freq;
};

enum : uint8_t { SBR_FIXFIX = 0, SBR_FIXVAR = 1, SBR_VARFIX = 2, SBR_VARVAR = 3 };

struct sbr_frame_info_t {
  uint8_t frame_class;
  uint8_t num_env;
  uint8_t border[sbr_max_env + 1];
  uint8_t freq_res[sbr_max_env];
  uint8_t transient;  // 255 = none
  uint8_t num_noise;
  uint8_t noise_border[3];
};

struct sbr_frame_t {
  sbr_frame_info_t info;
  uint8_t df_env[sbr_max_env], df_noise[2];
  uint8_t invf[5];
  uint8_t coupling;  // 0 none, 1 level channel, 2 balance channel
  uint8_t amp_res;   // in use: 0 = 1.5 dB, 1 = 3 dB
  int16_t env[sbr_max_env * sbr_max_bands];  // raw, then decoded values
  int16_t noise[2 * 5];
  uint8_t harmonic[sbr_max_bands];
  int32_t env_word[sbr_max_env * sbr_max_bands];  // mantissa (upper 24 bits) + exponent byte
  int32_t noise_word[2 * 5];
  int32_t n_env_values;
};

struct sbr_prev_t {
  int16_t env[sbr_max_bands];  // last envelope, high-resolution form
  int16_t noise[5];
  uint8_t last_border;         // end of the previous frame relative to its start
  uint8_t amp_res, coupling;
  uint8_t invf[5];
};

// Header defaults for a core sampling rate (output = twice it).
void sbrdec_init_header(sbr_header_t* h, int32_t core_rate);
// Frequency band tables from the header; 0 or -1.
int sbrdec_calc_master(sbr_freq_t* f, const sbr_header_t* h);
int sbrdec_calc_tables(sbr_header_t* h);
// Patches and limiter bands (run by sbrdec_calc_tables too); 0 or -1.
int sbrdec_calc_patches(sbr_freq_t* f, int32_t out_rate);
int sbrdec_calc_limiter(sbr_freq_t* f, int limiter_bands);

// Bit stream. Header: returns 1 when the tables must be rebuilt.
int sbrdec_parse_header(sbr_header_t* h, bitrd_t* r, int elem_type);
// Elements: 1 on success, 0 on a syntax or validity error.
int sbrdec_parse_sce(sbr_header_t* h, sbr_frame_t* f, psdec_state_t* ps, bitrd_t* r);
int sbrdec_parse_cpe(sbr_header_t* h, sbr_frame_t* l, sbr_frame_t* r_ch, bitrd_t* r);
// 1 when the 10-bit CRC of a type-14 payload (reader after the type nibble) matches.
int sbrdec_crc_check(bitrd_t* r, int32_t payload_bits);

// Envelope and noise-floor decoding of one channel (prev updated).
void sbrdec_decode_envelope(sbr_header_t* h, sbr_frame_t* f, sbr_prev_t* prev);
void sbrdec_decode_noise(sbr_header_t* h, sbr_frame_t* f, sbr_prev_t* prev);

// The SBR Huffman tables (ISO/IEC 14496-3 4.A.6.1), in the order of sbr_huffman_lav.txt.
enum sbr_huff_table : int {
  SBR_T_ENV_1_5 = 0, SBR_F_ENV_1_5, SBR_T_ENV_BAL_1_5, SBR_F_ENV_BAL_1_5,
  SBR_T_ENV_3_0, SBR_F_ENV_3_0, SBR_T_ENV_BAL_3_0, SBR_F_ENV_BAL_3_0,
  SBR_T_NOISE_3_0, SBR_T_NOISE_BAL_3_0,
};
// Decodes one value (index - LAV) with the given table.
int sbr_huff_decode(int table, bitrd_t* r);

}  // namespace codec

namespace codec {

struct aacdec_ext_t;
struct sbrdec_t;

// The HE-AAC extension entry. sbrdec_open returns the (single) instance or null (core frames
// other than 1024 samples). hq 1 selects the complex (high-quality) routines, 0 the real
// (low-power) ones, which leave parametric stereo off; downsampled 1 gives output at the core
// rate (1024 samples per channel, channel 1 still at pcm + 2048).
sbrdec_t* sbrdec_open(int32_t rate, int32_t frame_len, uint8_t downsampled, uint8_t hq);
// pcm holds the core frame (channel c at pcm + 1024c) and receives the output frame (channel c
// at pcm + 2048c, the core's units); returns 0, or 2 when SBR must be dropped for the stream.
int sbrdec_apply(sbrdec_t* s, const aacdec_ext_t* ext, int32_t* pcm, int32_t* nch, uint8_t downsampled,
                 int32_t mono_out, int32_t frame_ok);
int32_t sbrdec_out_rate(const sbrdec_t* s);

}  // namespace codec
