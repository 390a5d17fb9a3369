// Parametric stereo encoder (ISO/IEC 14496-3 subpart 8, baseline: IID and ICC on 10 or 20
// parameter bands, one envelope per frame): estimates the parameters of a frame from the QMF
// analysis of left and right, and writes ps_data for the SBR extension.
#pragma once
#include <cstdint>


namespace codec {

inline constexpr int psenc_bands = 20;
inline constexpr int psenc_hybrid_qmf = 3;     // QMF bands split further
inline constexpr int psenc_hybrid_bands = 16;  // their sub-bands: 8, 4, 4
inline constexpr int psenc_hybrid_hist = 12;   // slots of history the 13-tap filters need
inline constexpr int psenc_hybrid_delay = 6;   // the filters' delay, in QMF slots

// Splits QMF bands 0..2 of 32 slots into 16 sub-bands (0..7 from band 0, 8..11 from band 1,
// 12..15 from band 2); output slot l is centred on input slot l - 6. The history holds the last
// 12 slots of the three bands, oldest first, and is advanced.
void psenc_hybrid_analysis(const int32_t (*qmf_re)[64], const int32_t (*qmf_im)[64], int32_t (*hyb_re)[psenc_hybrid_bands],
                           int32_t (*hyb_im)[psenc_hybrid_bands], int32_t (*hist_re)[psenc_hybrid_hist],
                           int32_t (*hist_im)[psenc_hybrid_hist]);
// Parameter band (of 20) of hybrid sub-band 0..15.
int psenc_hybrid_band(int sub);

struct psenc_t {
  int32_t n_bands;           // 20, or 10 with the low-rate mode word
  int32_t mode_word;
  // Per input channel (left, right): the hybrid filters' history.
  int32_t hist_re[2][psenc_hybrid_qmf][psenc_hybrid_hist], hist_im[2][psenc_hybrid_qmf][psenc_hybrid_hist];
  // Sums of the second half of the last frame per parameter band: left and right power, real
  // and imaginary cross products.
  int64_t kept[4][psenc_bands];
  int8_t iid[psenc_bands], icc[psenc_bands];          // this frame's indices
  int8_t iid_prev[psenc_bands], icc_prev[psenc_bands];
  uint8_t header_sent, prev_valid;
  uint8_t iid_enabled, icc_enabled;
};

void psenc_init(psenc_t* p, int32_t mode_word);
// re/im: 32 slots of 64 bands of left and right (row-major [slot][band]) followed by the first 6
// slots of the next frame: the hybrid filters run 6 slots ahead, so that their delay puts the
// sub-bands on the same slots as the QMF bands above them. The parameters describe the 32 slots
// from the middle of the last frame to the middle of this one.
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
