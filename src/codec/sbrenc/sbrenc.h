// SBR encoder (ISO/IEC 14496-3 subpart 4 syntax): the upper half of the band of a 32/44.1/48 kHz
// input described by envelopes, noise floors and inverse-filtering levels for a core running at
// half the rate, plus parametric stereo (psenc.h) for a mono core. The AAC encoder's entry
// configures it from the tuning table, opens it in its state area, and per frame hands it 2048
// input sample frames before decimating them for the core; the payload it returns goes into a
// fill element of the core's raw data block.
#pragma once
#include <cstdint>
#include <span>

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
  int32_t static_framing = 0;   // 1: every frame FIXFIX, no transient grids
  int32_t allow_spread = 1;     // a too short last segment after a transient becomes 8 slots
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
inline constexpr int sbrenc_ahead = 6;       // QMF slots of the next frame seen by the analysis
inline constexpr int sbrenc_buf_slots = sbrenc_slots + sbrenc_ahead;
inline constexpr int sbrenc_max_payload = 256;

// Missing-harmonics detector, one per coded channel. Tonality is judged per estimate (half a
// frame); the history of a frame is the last estimate of the frame before, then this frame's,
// so that a transient late in one frame can be followed into the next (only a transient in the
// last frame's second half reaches back). Quotas, tonal differences and thresholds are Q11
// (0x800 = 1.0); flatness values are Q31 fractions.
inline constexpr int sbrenc_mh_est = 2;                                  // estimates per frame
inline constexpr int sbrenc_mh_carry = 1;                                // carried from the last frame
inline constexpr int sbrenc_mh_hist = sbrenc_mh_carry + sbrenc_mh_est;

// What one estimate hands the next (and the last estimate of a frame the next frame): the bands
// found, and the tonal difference and input quota whose share sets each band's thresholds (0 for
// a band without guide).
struct aacenc_sbr_mh_guide_t {
  uint8_t detect[sbr_max_bands];
  int32_t tonal_diff[sbr_max_bands];
  int32_t orig[sbr_max_bands];
};

struct aacenc_sbr_mh_t {
  int32_t n_est, hist_len;
  int32_t trans_offset;        // slots before the last border in which a transient waits a frame
  int32_t time_slots;
  uint8_t prev_trans_flag;
  int8_t prev_trans_pos;       // SBR time slot of the last frame's transient
  // The carried estimates' values; the detector adds this frame's behind them and copies the
  // last ones forward.
  int32_t tonal_diff[sbrenc_mh_carry][sbr_max_bands];
  int32_t sfm_orig[sbrenc_mh_carry][sbr_max_bands];   // flatness of the input band
  int32_t sfm_sbr[sbrenc_mh_carry][sbr_max_bands];    // flatness of the transposed band
  aacenc_sbr_mh_guide_t guide;
  int8_t prev_comp[sbr_max_bands];
  uint8_t prev_detect[sbr_max_bands];  // the last frame's sinusoid flags
  int32_t n_bands;
};

// Transient detector of one coded channel. Its frame is the coded frame's slots 4 to 19 (the
// grid puts an attack reported at p on slot p + 4); energies are per SBR time slot, summed over
// the bands [band, k2) and divided by their count.
inline constexpr int sbrenc_trans_buf = 3 * sbr_time_slots;  // last, this and the look-ahead frame
struct sbrenc_trans_t {
  int64_t energy[sbrenc_trans_buf];
  int32_t split_thr;   // Q8 percent of the spectral distribution moved between the halves
  int32_t thr;         // floor of the reference (per band)
  int32_t band;        // first QMF band looked at
  int32_t n_bands;     // bands [band, k2)
  int32_t max;         // largest measure of a pending candidate (Q31)
  uint8_t pending;     // a candidate opened but not yet confirmed
};
// Rate-dependent set-up: split threshold from the frame duration and the bit rate per channel,
// the bands from min(5000 Hz, start frequency) to k2. History and pending state are kept.
void sbrenc_trans_setup(sbrenc_trans_t* d, int32_t sbr_rate, int channels, int32_t bit_rate, int32_t std_bit_rate,
                        int kx, int k2);
// One frame: slot_e[t] for the buffer's SBR time slots 0 .. n - 1 (frame slots and the look-ahead
// the analysis holds, n at most sbrenc_trans_buf - 12), already per band. Returns the transient
// position 0..15 (attack at buffer slot p + 4) or -1.
int sbrenc_transient_detect(sbrenc_trans_t* d, const int64_t* slot_e, int n);

struct sbrenc_chan_t {
  int32_t delay[640];                     // QMF analysis input, oldest first
  // The analysed frame (slots 0..31) and the start of the next one (32..37): a frame is coded
  // one call late, so its grid can end inside the next frame at a transient.
  int32_t re[sbrenc_buf_slots][64], im[sbrenc_buf_slots][64];
  int16_t prev_env[sbr_max_bands];        // last envelope as coded (level or balance)
  uint8_t prev_env_res;                   // 0 low, 1 high, 2 none
  uint8_t prev_amp_res;
  uint8_t prev_coupling;                  // the domain of prev_env / prev_noise
  int8_t prev_noise[5];
  uint8_t prev_noise_valid;
  uint8_t prev_invf[5];
  uint8_t invf_region_orig[5], invf_region_sbr[5];
  sbrenc_trans_t trans;
  int32_t quota_carry[sbrenc_mh_carry][64];  // tonality quotas of the carried estimates (Q11)
  aacenc_sbr_mh_t mh;
};

// The time grid of a frame (one per channel; a coupled pair shares one).
struct sbrenc_grid_t {
  uint8_t cls;           // SBR_FIXFIX .. SBR_VARVAR
  uint8_t num_env;
  uint8_t border[sbr_max_env + 1];  // time slots; border[num_env] may reach into the next frame
  uint8_t res[sbr_max_env];  // frequency resolution per envelope: 0 low, 1 high
  uint8_t ptr;           // bs_pointer
  uint8_t num_noise;
  uint8_t n_rel0;        // VARVAR: inner borders counted from the start; the others count from the end
};

// The borders around a transient, over the current and the look-ahead frame (slots 0 to 32
// from the frame start): the frame's leading borders, borders inserted backwards from the
// attack, the attack's t, t + 2, t + 6 (t = p + 4), borders appended forwards.
inline constexpr int sbrenc_border_list_max = 16;
struct sbrenc_border_list_t {
  int8_t border[sbrenc_border_list_max];  // unused positions hold -99
  uint8_t res[sbrenc_border_list_max];    // of the envelope that starts at the border
  uint8_t n;
  uint8_t n_lead;     // leading borders kept (the first is the frame start)
  uint8_t transient;  // index of the attack border t
  uint8_t spread;     // the last segment was spread to 8 slots
};
// p: the transient position as the detector reports it (0..15, the attack at frame slot p + 4);
// lead: the frame's start and the borders the last frame planned for this one (with the
// resolutions of the envelopes they start).
sbrenc_border_list_t sbrenc_transient_borders(std::span<const uint8_t> lead, std::span<const uint8_t> lead_res, int p,
                                              bool allow_spread);

// What a channel's grid carries into the next frame: the class of the last frame and the
// borders it planned for the next one (its start first, slots from the next frame's start).
struct sbrenc_grid_state_t {
  uint8_t cls;
  int8_t transient;  // slot of the last frame's attack (t), -1 none
  uint8_t n_next;
  uint8_t next[sbrenc_border_list_max];
  uint8_t next_res[sbrenc_border_list_max];
};
void sbrenc_grid_init(sbrenc_grid_state_t* st);
// The grid of a frame from the carried state, the transient (p as above, -1 none) and the split
// request of a stationary frame; the state moves on to the next frame.
sbrenc_grid_t sbrenc_make_grid(sbrenc_grid_state_t* st, int p, bool split, bool allow_spread);
bool sbrenc_same_grid(const sbrenc_grid_t& a, const sbrenc_grid_t& b);
// Balance (left over right, in envelope steps of the amplitude resolution) as sent: the nearest
// allowed magnitude, with the sign, plus the pan offset (24 or 12), halved, since a decoder
// doubles what it reads (0..24 at 1.5 dB, 0..12 at 3.0 dB).
int sbrenc_env_balance(int steps, int amp_res);
// The same for the noise floors: nearest of 0, 2, 4, 8, 12 with the sign, plus 12, halved (0..12).
int sbrenc_noise_balance(int steps);
// The frame splitter's measure: percent (Q8) of the high band's spectral distribution that moves
// between the frame's halves; a stationary frame is split when the split threshold is below it.
int32_t sbrenc_spectral_change(const sbrenc_chan_t* c, const sbr_freq_t& f);

// Order-one prediction gain rho^2 / (1 - rho^2) of QMF channel k over slots [l0, l1), Q16
// (each slot paired with the one before it; at most 10000).
int32_t sbrenc_tonality_q16(const int32_t (*re)[64], const int32_t (*im)[64], int k, int l0, int l1);
// The quota history of this frame (Q11, per estimate and QMF channel): the carried estimates,
// then this frame's measured for channels 0 .. k_end - 1 (the rest 0); the last ones are carried.
void sbrenc_tonality_quotas(sbrenc_chan_t* c, int k_end, int32_t (*quotas)[64]);

// Clears the detector for n_bands high-resolution bands (0).
int aacenc_sbr_mh_create(aacenc_sbr_mh_t* s, int n_bands);
// A new band count: every per-band vector keeps its top entries, new low entries start clear.
void aacenc_sbr_mh_reset(aacenc_sbr_mh_t* s, int n_bands);
// One frame: the sinusoid flag per band (add_harmonic), whether any is set, and the envelope
// compensation per band (steps, negative below a line); quotas the frame's history as
// sbrenc_tonality_quotas gives it (sbrenc_mh_hist rows), patch
// map per QMF channel (the source channel, -1 none), transient the SBR time slot or -1.
void aacenc_sbr_mh_detect(aacenc_sbr_mh_t* s, uint8_t* add_harmonic_flag, uint8_t* add_harmonic,
                          const uint8_t* band_borders, int n_bands, int8_t* env_comp,
                          const sbrenc_grid_t& frame_info, int transient, const int32_t (*quotas)[64],
                          const int8_t* patch_map);
// One estimate: the thresholds of every band against the guide, which it updates; detect gets
// 1 for each band found. tonal_diff, sfm_orig and sfm_sbr are the estimate's per-band values.
void aacenc_sbr_mh_frame(aacenc_sbr_mh_guide_t* guide, uint8_t* detect, const int32_t* quota,
                         const int8_t* patch_map, const uint8_t* band_borders, int n_bands,
                         const int32_t* tonal_diff, const int32_t* sfm_orig, const int32_t* sfm_sbr);
// Two detections of one estimate in neighbouring bands whose strongest channels touch are one
// line: the weaker band loses its detection and its guide; when only one of the two was held
// (detected by the estimate before, `held`), that one keeps the line.
void aacenc_sbr_mh_adjacent(aacenc_sbr_mh_guide_t* guide, uint8_t* detect, const uint8_t* held,
                            const int32_t* quota, const uint8_t* band_borders, int n_bands);
// Input over transposed maximum of the quotas of channels [k0, k1) (Q11); the input maximum
// alone while the transposed channels hold no quota of at least 1.0.
int32_t aacenc_sbr_mh_tonal_diff(const int32_t* quota, const int8_t* patch_map, int k0, int k1);
// Geometric over arithmetic mean of the quotas of channels [k0, k1) (through the patch map when
// given, skipping channels without source), Q31; 0x7fffffff when the means are equal.
int32_t aacenc_sbr_mh_flatness(const int32_t* quota, const int8_t* patch_map, int k0, int k1);

struct sbrenc_t {
  sbrenc_config_t cfg;
  sbr_header_t hdr;             // the header values and the frequency tables they give
  int32_t header_period, header_counter;
  int32_t crossover_hz;
  int32_t n_ch;                 // coded SBR channels (1 with parametric stereo)
  int32_t qmf_ch;               // analysed input channels
  sbrenc_chan_t ch[2];
  psenc_t ps;
  sbrenc_grid_state_t grid[2];  // per channel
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
