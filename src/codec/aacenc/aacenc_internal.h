// Internal records and stages of the AAC encoder. Everything the encoder keeps lives in the
// caller's state area (aacenc_state_t, then the core record) and the two scratch areas; nothing
// is allocated per frame.
//
// Number formats: PCM and windows Q15, spectra Q31 with a block exponent per channel
// (true spectral value in the standard's units = line * 2^(exp)), energies and thresholds as
// base-2 logarithms in Q16 (ld16: 65536 = one octave of energy), quantiser steps in the
// standard's quarter-octave scale-factor units.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "src/codec/aacenc/aacenc.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

inline constexpr int AACENC_FRAME = 1024;
inline constexpr int AACENC_MAX_CH = 2;
inline constexpr uint32_t AACENC_MAX_BLOCK_BYTES = 6144 * AACENC_MAX_CH / 8;
inline constexpr int AACENC_MAX_BANDS = 8 * 16;  // grouped short-window bands, or 51 long
inline constexpr int32_t AACENC_LD_ZERO = -(1 << 26);  // ld16 of 0

enum : int { ONLY_LONG = 0, LONG_START = 1, EIGHT_SHORT = 2, LONG_STOP = 3 };

// ---- Fixed-point arithmetic ---------------------------------------------------------------
int32_t aacenc_div_q31(int32_t a, int32_t b);
int32_t aacenc_div_q31_limited(int32_t a, int32_t b);
int32_t aacenc_pow2_xy(int32_t x, int32_t y);
int32_t aacenc_ld4(int32_t x);
int32_t aacenc_inv_sqrt(int32_t x);
int32_t aacenc_sqrt(int32_t x);
int32_t aacenc_bits2pe(int32_t bits);
int aacenc_headroom16(const int16_t* s, int n, int stride);
// Complex FFT of n = 4, 16, 64 or 8, 32, 128, 512 points, interleaved Q31, out = DFT(in) / n;
// 1 (nothing done) for another n.
int aacenc_fft(const int32_t* in, int32_t* out, int n);
// log2(1 + i/256) and 2^(i/256) - 2^-30, Q30, i = 0..256: the interpolation tables of the Q16
// logarithm / power pair, built at load time (the quantiser reads them for every line, so they
// are inline below).
struct aacenc_ld_tables_t {
  int32_t log2_frac[257];
  int32_t pow2_frac[257];
  int32_t pow2_neg[256];  // 2^(-i/256) Q31, low 8 bits clear
};
extern const aacenc_ld_tables_t aacenc_ld_tables;
// 65536 * log2(x) for x > 0; AACENC_LD_ZERO for 0.
inline int32_t aacenc_ld16(uint64_t x) {
  if (x == 0) return AACENC_LD_ZERO;
  const int n = 63 - __builtin_clzll(x);
  const uint32_t f = uint32_t((x << (63 - n)) >> 47) & 0xffff;  // 16 fraction bits
  const int32_t* t = aacenc_ld_tables.log2_frac;
  const int i = int(f >> 8), fr = int(f & 255);
  const int64_t l = t[i] + (((int64_t(t[i + 1]) - t[i]) * fr) >> 8);
  return int32_t(n * 65536 + ((l + (1 << 13)) >> 14));
}
// 2^(l / 65536) * 2^frac_bits, saturated to the 64-bit range (0 for very small results).
inline uint64_t aacenc_exp2_16(int32_t l, int frac_bits) {
  const int32_t ip = l >> 16;
  const int f = l & 0xffff;
  const int32_t* t = aacenc_ld_tables.pow2_frac;
  const int i = f >> 8, fr = f & 255;
  const uint64_t m = uint64_t(t[i]) + uint64_t(((int64_t(t[i + 1]) - t[i]) * fr) >> 8) + 1;
  const int sh = ip + frac_bits - 30;  // m is Q30
  if (sh >= 33) return UINT64_MAX;
  if (sh <= -62) return 0;
  return sh >= 0 ? m << sh : m >> -sh;
}

// ---- Tables built once ----------------------------------------------------------------------
struct aacenc_tables_t {
  int16_t kbd_long[1024];    // rising halves, Q15
  int16_t sine_short[128];
  int32_t cos_long[512], sin_long[512];  // pre/post rotation of the 1024-line transform, Q31
  int32_t cos_short[64], sin_short[64];
  uint8_t hcb_len[12][289];   // codeword lengths by codebook index (codebook 1..11)
  uint32_t hcb_code[12][289];
  uint8_t sf_len[121];
  uint32_t sf_code[121];
};
const aacenc_tables_t& aacenc_tables();

// ---- Band layout ----------------------------------------------------------------------------
struct aacenc_band_layout_t {
  int n_long = 0, n_short = 0;
  int16_t off_long[53] = {};
  int16_t off_short[17] = {};
};
int aacenc_band_table(int32_t rate, aacenc_band_layout_t* out);

// ---- Circular bit buffer of the core ------------------------------------------------------
struct aacenc_bitbuf_t {
  uint8_t* start = nullptr;
  uint8_t* end = nullptr;  // start + size - 1
  uint8_t* rd = nullptr;
  uint8_t* wr = nullptr;
  int rd_bit = 7, wr_bit = 7;
  int32_t count = 0;
  int32_t size_bits = 0;
};
void aacenc_bitbuf_init(aacenc_bitbuf_t* b, uint8_t* buf, uint32_t size, uint32_t start_bit);
int aacenc_bitbuf_write(aacenc_bitbuf_t* b, uint32_t value, int bits);
uint32_t aacenc_bitbuf_read(aacenc_bitbuf_t* b, int bits);

// ---- Temporal noise shaping --------------------------------------------------------------
// One filter per long window (short windows carry none).
struct aacenc_tns_info_t {
  int n_filt = 0;     // 0 or 1
  int coef_res = 1;   // 1: 4-bit coefficients
  int length = 0;     // bands, counted down from the top band
  int order = 0;
  int compress = 0;
  int8_t index[12] = {};
};

struct aacenc_tns_conf_t {
  int active = 0;
  int max_order = 12;
  int threshold = 141;       // prediction gain * 100
  int start_band = 0;        // first filtered band
  int max_band = 0;          // the rate's largest TNS band
  int lpc_start_band = 0, lpc_stop_band = 0;
  int band_380 = 0;          // lowest band of the threshold correction below the start band
  int32_t lag[13] = {};      // lag window, Q31
};
int aacenc_tns_conf_long(int32_t bit_rate, int32_t rate, int channels, const aacenc_band_layout_t& b,
                         int active_bands, int active, aacenc_tns_conf_t* conf);
// Short windows: order 5, 3-bit coefficients, from 2750 Hz.
int aacenc_tns_conf_short(int32_t bit_rate, int32_t rate, int channels, const aacenc_band_layout_t& b,
                          int active_bands, int active, aacenc_tns_conf_t* conf);
// Detection and quantisation of one short window's filter (128 lines): fills the side
// information and the decoder's LPC coefficients (Q24, order + 1) and returns the bits by which
// the spectrum must be lowered so that the filtered lines cannot overflow.
int aacenc_tns_short_window(const aacenc_tns_conf_t& conf, const int32_t* x, const int16_t* offsets,
                            aacenc_tns_info_t* t, int64_t* lpc);
// The analysis filter over the window's TNS bands, in place.
void aacenc_tns_short_filter(const aacenc_tns_conf_t& conf, int32_t* x, const int16_t* offsets,
                             const aacenc_tns_info_t& t, const int64_t* lpc);
int aacenc_freq_to_band(int32_t freq, int32_t rate, int n_bands, const int16_t* offsets,
                        int total_lines);
struct aacenc_psy_out_channel_t;
// Detection, quantisation and filtering of one long-window channel whose max_sfb is final;
// the band energies and thresholds of the filtered bands follow the filtered spectrum.
void aacenc_tns_long(const aacenc_tns_conf_t& conf, aacenc_psy_out_channel_t* po);
int32_t aacenc_tns_side_bits(const aacenc_tns_info_t& t, bool is_short);
struct aacenc_psy_out_channel_t;
int32_t aacenc_tns_channel_bits(const aacenc_psy_out_channel_t& po);

// ---- Per-channel analysis output (psychoacoustic output) -------------------------------------
struct aacenc_psy_out_channel_t {
  aacenc_tns_info_t tns;
  aacenc_tns_info_t tns_short[8];  // eight-short frames: one filter or none per window
  int tns_short_any = 0;
  int window_sequence = ONLY_LONG;
  int window_shape = 1;
  int n_groups = 1;
  int group_len[8] = {1};
  int sfb_per_group = 0;   // bands per window group
  int max_sfb = 0;         // bands coded per group
  int sfb_cnt = 0;         // n_groups * sfb_per_group
  uint32_t grouping = 0;   // scale_factor_grouping bits (7 bits for short frames)
  int16_t sfb_offset[AACENC_MAX_BANDS + 1] = {};  // in the grouped spectrum
  int32_t en[AACENC_MAX_BANDS] = {};   // ld16 band energy
  int32_t thr[AACENC_MAX_BANDS] = {};  // ld16 masking threshold
  int32_t* spectrum = nullptr;         // grouped spectrum, 1024 lines
  int32_t spec_exp = 0;                // true value = line * 2^spec_exp
};

// ---- Quantiser output per channel ----------------------------------------------------------
struct aacenc_section_t {
  uint8_t cb, first, len;
};
struct aacenc_qc_out_channel_t {
  int16_t* quant = nullptr;  // 1024 lines, grouped order
  int16_t sf[AACENC_MAX_BANDS] = {};  // per band, standard units (global gain domain)
  uint8_t cb[AACENC_MAX_BANDS] = {};
  int global_gain = 0;
  int n_sections = 0;
  aacenc_section_t sections[AACENC_MAX_BANDS];
  int32_t section_bits = 0, sf_bits = 0, spectral_bits = 0;
};

// Noiseless coding: counts and writers.
int aacenc_count_band_bits(const int16_t* q, int n, int cb);
int aacenc_band_max(const int16_t* q, int n);
// Chooses codebooks and sections of a channel and returns its dynamic bits
// (section + scale factor + spectral data).
int32_t aacenc_noiseless_count(const aacenc_psy_out_channel_t& po, aacenc_qc_out_channel_t* qo);
int aacenc_write_sf_codeword(int diff, aacenc_bitbuf_t* b);
void aacenc_write_spectral_band(const int16_t* q, int n, int cb, aacenc_bitbuf_t* b);

// ---- Channel analysis state ----------------------------------------------------------------
struct aacenc_chan_state_t {
  int16_t delay[1600];      // 576 older samples, then the previous frame: the transform's window
  int window_sequence;      // of the frame being coded
  int next_window_sequence;
  int last_window_sequence;
  int attack, last_attack, attack_index, last_attack_index;
  int n_groups;
  int group_len[8];
  int32_t energy_unf[2][8];  // window energies, [0] previous frame, [1] current
  int32_t energy_hp[2][8];   // the same of the high-passed signal
  int32_t peak_prev;         // largest unfiltered window energy of the previous frame
  int32_t avg_energy;        // running average of the high-passed window energies
  int prev_thr_valid;       // the last frame's long-window thresholds may limit this frame's
  int32_t prev_thr[52];     // ld16, per long band
};

// MDCT of one channel: window = 2048 samples (the 1600 buffered ones and the first 448 of the
// new frame), by window sequence; returns the block
// exponent of the spectrum in the standard's units (true line = spectrum[k] * 2^exp).
int aacenc_mdct(const int16_t* window_input, int32_t* spectrum, int window_sequence);

// Block switching: attack detection on the newest frame (stride given) decides the next frame's
// window sequence; the frame about to be coded takes the one decided before, with its grouping.
void aacenc_block_switch_init(aacenc_chan_state_t* cs);
int aacenc_detect_attack(aacenc_chan_state_t* cs, const int16_t* input, int stride);
int aacenc_sync_block_switch(aacenc_chan_state_t* left, aacenc_chan_state_t* right, int n_channels,
                             int common_window);
int aacenc_sync_window_sequence(int a, int b);

// Masking (threshold) and energy spreading factors towards lower and higher bands, Q31.
struct aacenc_spread_t {
  int32_t thr_low[52], thr_high[52], en_low[52], en_high[52];
};

struct aacenc_psy_conf_t {
  aacenc_band_layout_t bands;
  int lowpass_long = 1024, lowpass_short = 128;  // first line cleared
  int active_long = 0, active_short = 0;
  int32_t quiet_long[52] = {}, quiet_short[16] = {};  // ld16 threshold in quiet per band
  int32_t bark_long[52] = {}, bark_short[16] = {};    // 1/100 Bark
  aacenc_spread_t spread_long{}, spread_short{};
  int32_t min_snr_long[52] = {}, min_snr_short[16] = {};  // Q31
  int32_t slope_low_long[52] = {}, slope_high_long[52] = {};  // ld16 masking slopes
  int32_t slope_low_short[16] = {}, slope_high_short[16] = {};
};
int aacenc_psy_conf(int32_t rate, int32_t bandwidth, int32_t bit_rate_per_channel,
                    aacenc_psy_conf_t* conf);

// Set-up constants of the analysis (integers only). Bark values in 1/100 Bark at the middle of
// each band's edges; thresholds in quiet as Q31 energies of a full-scale spectrum; spreading
// factors and minimum SNRs as Q31 fractions.
void aacenc_barc_values(int32_t rate, int n_bands, const int16_t* offsets, int total_lines,
                        int32_t* bark);
void aacenc_thr_quiet(int n_bands, const int32_t* bark, const int16_t* offsets, int32_t* quiet);
void aacenc_spreading_factors(int n_bands, const int32_t* bark, int is_short, int32_t bit_rate,
                              aacenc_spread_t* s);
void aacenc_min_snr(int32_t bit_rate, int32_t rate, int n_bands, int active_bands,
                    const int16_t* offsets, int total_lines, const int32_t* bark, int32_t* min_snr);

// Pre-echo control of a long window: a threshold may at most double from one frame to the next
// (and never falls below 1/100 of its own value); short and stop frames start afresh.
void aacenc_pre_echo_control(aacenc_chan_state_t* cs, aacenc_psy_out_channel_t* po);

// Band energies and thresholds of one channel (spectrum in place, grouped on return).
void aacenc_psy_channel(const aacenc_psy_conf_t& conf, const aacenc_tns_conf_t& tns_short,
                        int window_sequence, int n_groups, const int* group_len,
                        int32_t* spectrum, int32_t spec_exp, aacenc_psy_out_channel_t* out);
// Mid/side decision per band of a channel pair with a common window; spectra are changed in
// place for the bands coded M/S. Returns ms_mask_present (0 none, 1 per band, 2 all).
int aacenc_ms_decide(aacenc_psy_out_channel_t* l, aacenc_psy_out_channel_t* r, uint8_t* ms_used);

// ---- Quantisation ----------------------------------------------------------------------------
// Quantises a channel with the per-band step exponents sf (standard units); returns the largest
// absolute value (saturating at 8192 + 1 for a value beyond the escape range).
int aacenc_quantize_spectrum(const aacenc_psy_out_channel_t& po, const int32_t* line_ld,
                             const int16_t* sf, int16_t* quant);
// Scale factors from energies and thresholds, and the smallest scale factor of each band
// that keeps its lines inside the escape range; each first step is refined against the band's
// quantisation noise.
void aacenc_estimate_scalefactors(const aacenc_psy_out_channel_t& po, const int32_t* line_ld,
                                  int16_t* sf_base, int16_t* sf_min);
int32_t aacenc_static_bits(const aacenc_psy_out_channel_t* po, int n_ch, int ms_mask_present);

// ---- Threshold adjustment (perceptual entropy against the bit reservoir) -------------------
struct aacenc_adj_thr_state_t {
  int32_t pe_min = 0, pe_max = 0, pe_offset = 0;
  int32_t pe_last = 0, dyn_bits_last = 0, pe_corr = 100;  // pe_corr in percent
  int modify_min_snr = 0, start_sfb_long = 0, start_sfb_short = 0;
};
void aacenc_rate_init(aacenc_adj_thr_state_t* s, int32_t average_bits, int32_t channel_bit_rate);
void aacenc_store_dyn_bits(aacenc_adj_thr_state_t* s, int32_t dyn_bits);
// Lines of a band that carry its energy (1 .. width), from sum sqrt|x| against the band's mean
// energy; 0 for a band at or below its threshold.
int32_t aacenc_relevant_lines(const aacenc_psy_out_channel_t& po, const int32_t* line_ld, int band);
// Raises the thresholds of an element's channels so that its perceptual entropy fits the bits
// the reservoir allows, and shares the bits between the channels (per mille each). Returns the
// PE before the raise.
int32_t aacenc_adjust_thresholds(aacenc_adj_thr_state_t* s, const aacenc_psy_conf_t& conf,
                                 aacenc_psy_out_channel_t* const* po, const int32_t* const* line_ld,
                                 int n_ch, int32_t average, int32_t bitres, int32_t max_bitres,
                                 int32_t max_bit_fac, int32_t side_bits, int32_t* share);

// ---- Core encoder ---------------------------------------------------------------------------
struct aacenc_element_t {
  int type;  // 0 SCE, 1 CPE
  int tag;
  int n_ch;
  int ch[2];
};

struct aacenc_element_bits_t {
  int32_t bit_rate, average, max_bits, level, size, share;
};

struct aacenc_core_t {
  int32_t rate, bit_rate, in_channels, channels, bandwidth, quality;
  int n_elements;
  aacenc_element_t elements[2];
  aacenc_element_bits_t el_bits[2];
  int32_t max_bits, average_bits, max_bit_fac, padding_rest;
  aacenc_psy_conf_t psy;
  aacenc_tns_conf_t tns_long, tns_short;
  aacenc_chan_state_t ch[AACENC_MAX_CH];
  aacenc_psy_out_channel_t po[AACENC_MAX_CH];
  aacenc_qc_out_channel_t qo[AACENC_MAX_CH];
  uint8_t ms_used[AACENC_MAX_BANDS];
  int ms_mask_present;
  int32_t line_ld[AACENC_MAX_CH][AACENC_FRAME];  // ld16 of |line| per line (this frame)
  aacenc_adj_thr_state_t adj;
  int32_t fullness_level;  // total reservoir level reported to the headers
  aacenc_bitbuf_t bb;
  int32_t* spectrum[AACENC_MAX_CH];  // scratch B
  int16_t* quant[AACENC_MAX_CH];     // scratch A
  // SBR extension payload of the frame (the SBR modes), carried in a fill element.
  const uint8_t* ext_payload = nullptr;
  int32_t ext_bytes = 0;
};

int aacenc_core_open(aacenc_core_t* core, int32_t rate, int32_t bit_rate, int32_t in_channels,
                     int32_t channels, int32_t bandwidth, int32_t tns, int32_t quality,
                     void* scratch_a, void* scratch_b);
int aacenc_core_reinit(aacenc_core_t* core, int32_t rate, int32_t bit_rate, int32_t in_channels,
                       int32_t channels, int32_t bandwidth, int32_t tns, int32_t quality);
int32_t aacenc_core_bandwidth(int32_t proposed, int32_t bit_rate, int32_t rate, int channels,
                              int channel_mode);
int32_t aacenc_core_frame_bits(aacenc_core_t* core, int32_t header_bits);
// pcm: interleaved with stride 2; the newest 1024 frames.
int aacenc_core_encode(aacenc_core_t* core, const int16_t* pcm, uint8_t* out, uint32_t start_bit,
                       uint32_t* out_bytes, int32_t header_bits);

// Writes one individual_channel_stream; returns the bits written.
int aacenc_write_ics(aacenc_bitbuf_t* b, const aacenc_psy_out_channel_t& po,
                     const aacenc_qc_out_channel_t& qo, bool common_window);
void aacenc_write_ics_info(aacenc_bitbuf_t* b, const aacenc_psy_out_channel_t& po);
void aacenc_write_fill(const uint8_t* bytes, int32_t bits, aacenc_bitbuf_t* b);

// ---- Top-level state ------------------------------------------------------------------------
struct aacenc_state_t {
  int16_t input[4752];
  int32_t input_offset;
  int32_t mode;
  int32_t rate, channels, bit_rate, tns, quality;
  void* scratch_a;
  void* scratch_b;
  aacenc_core_t core;
  // SBR modes: one decimator per core channel; the SBR encoder follows this record.
  sbrenc_downsampler_t ds[AACENC_MAX_CH];
  sbrenc_t* sbr;
};
inline constexpr uint32_t AACENC_STATE_WORDS_LC = 9320;
inline constexpr uint32_t AACENC_STATE_WORDS_SBR = 21078;
inline constexpr uint32_t AACENC_SCRATCH_A_WORDS = 1024;
inline constexpr uint32_t AACENC_SCRATCH_B_WORDS_LC = 3922;
inline constexpr uint32_t AACENC_SCRATCH_B_WORDS_SBR = 4096;

}  // namespace codec
