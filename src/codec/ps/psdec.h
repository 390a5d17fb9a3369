// Parametric stereo (ISO/IEC 14496-3 subpart 8, baseline, 20 parameter bands): the ps_data
// syntax and parameter decoding, and the hybrid filter bank that splits the lowest QMF bands.
// The decorrelator and the mixing stage are in ps_mix.h.
#pragma once
#include <cstdint>

#include "src/codec/common/bitrd.h"

namespace codec {

inline constexpr int ps_max_env_read = 4;     // envelopes a frame can carry
inline constexpr int ps_max_env = 5;          // with the appended envelope that ends at slot 32
inline constexpr int ps_max_par = 34;

struct psdec_state_t {
  // syntax
  uint8_t present;   // PS data in this frame
  uint8_t disabled;  // set by the caller: parse nothing (the bits are skipped)
  uint8_t header_seen;
  uint8_t enable_iid, enable_icc, enable_ext;
  uint8_t iid_mode, icc_mode;  // 0..2 after removing the fine / phase offsets
  uint8_t iid_fine;
  uint8_t frame_class;
  uint8_t num_env;  // as read: 0..4
  uint8_t border_read[ps_max_env_read];
  uint8_t iid_dt[ps_max_env_read], icc_dt[ps_max_env_read];
  int8_t iid_delta[ps_max_env_read][ps_max_par], icc_delta[ps_max_env_read][ps_max_par];
  // decoded parameters, 20 bands, per envelope; borders in QMF slots (border[e]..border[e+1])
  uint8_t env_count;
  uint8_t border[ps_max_env + 1];
  int8_t iid[ps_max_env][ps_max_par], icc[ps_max_env][ps_max_par];
  // the last envelope of the previous frame, at its own band count
  int8_t iid_prev[ps_max_par], icc_prev[ps_max_par];
  uint8_t iid_prev_n, icc_prev_n;
};

void psdec_init(psdec_state_t* ps);
// Reads ps_data from at most bits_available bits; returns the bits consumed.
int psdec_parse(psdec_state_t* ps, bitrd_t* r, int bits_available);
// Turns this frame's data into per-envelope parameters on 20 bands.
void psdec_decode_params(psdec_state_t* ps);

// Hybrid analysis of QMF bands 0..2 into 10 sub-bands (6 from band 0, 2 each from bands 1
// and 2), with a delay of 6 QMF slots; synthesis sums them back into the 3 QMF bands.
struct ps_hybrid_t {
  int32_t re[3][13], im[3][13];  // delay lines, newest last
};
void ps_hybrid_init(ps_hybrid_t* h);
void ps_hybrid_analysis(ps_hybrid_t* h, const int32_t* qmf_re, const int32_t* qmf_im, int32_t* out_re,
                        int32_t* out_im, int shift);
void ps_hybrid_synthesis(const int32_t* in_re, const int32_t* in_im, int32_t* qmf_re, int32_t* qmf_im);

}  // namespace codec
