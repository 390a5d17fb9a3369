// Parametric stereo encoder (ISO/IEC 14496-3 subpart 8, baseline: IID and ICC on 10 or 20
// parameter bands, one envelope per frame): estimates the parameters of a frame from the QMF
// analysis of left and right, and writes ps_data for the SBR extension.
#pragma once
#include <cstdint>

#include "src/codec/ps/psdec.h"

namespace codec {

inline constexpr int psenc_bands = 20;

struct psenc_t {
  int32_t n_bands;           // 20, or 10 with the low-rate mode word
  int32_t mode_word;
  ps_hybrid_t hyb[2];
  int8_t iid[psenc_bands], icc[psenc_bands];          // this frame's indices
  int8_t iid_prev[psenc_bands], icc_prev[psenc_bands];
  uint8_t header_sent, prev_valid;
  uint8_t iid_enabled, icc_enabled;
};

void psenc_init(psenc_t* p, int32_t mode_word);
// re/im: 32 slots of 64 bands of left and right (row-major [slot][band]).
void psenc_estimate(psenc_t* p, const int32_t (*l_re)[64], const int32_t (*l_im)[64],
                    const int32_t (*r_re)[64], const int32_t (*r_im)[64]);
// Energy ratio (left / right power) to an IID index -7..7, and a signed squared coherence (Q31)
// to an ICC index 0..7.
int psenc_iid_index(int64_t p_left, int64_t p_right);
int psenc_icc_index(int32_t coherence_sq_q31);

// Bit sink of the SBR writer: counts, and stores when buf is not null.
struct sbrenc_bits_t {
  uint8_t* buf = nullptr;
  int32_t cap_bits = 0;
  int32_t pos = 0;
};
void sbrenc_put(sbrenc_bits_t* b, uint32_t value, int n);

// Writes ps_data (with its 2-bit extension id) and returns its bits.
int psenc_write(psenc_t* p, sbrenc_bits_t* b);

}  // namespace codec
