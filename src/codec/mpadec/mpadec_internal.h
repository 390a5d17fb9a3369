// Tables and helpers shared by the MPEG audio decoder's stages. The tables are built once by
// mpadec_setup from the standard's tables (codec_data.h) and then only read.
#pragma once
#include <array>
#include <cstdint>

#include "src/codec/common/bitrd.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/mpadec/mpadec.h"
#include "src/codec/mpadec/mpadec_vlc.h"

namespace codec::mpa {

// One Layer II allocation choice: bits per sample (ungrouped) or per codeword (grouped), and
// for grouped classes the number of levels (3, 5, 9), else 0.
struct l2_quant {
  uint8_t bits = 0;
  uint8_t levels = 0;
};

struct l2_table {
  int sblimit = 0;
  std::array<uint8_t, 32> nbal{};
  std::array<std::array<l2_quant, 16>, 32> q{};
};

struct tables {
  bool built = false;
  // Layers I and II: merged requantisation rows (value x scale factor, 2^30) and degrouping.
  std::array<std::array<int32_t, 64>, 27> l12_q{};
  std::array<std::array<uint8_t, 3>, 27> grp3{};
  std::array<std::array<uint8_t, 3>, 125> grp5{};
  std::array<std::array<uint8_t, 3>, 729> grp9{};
  std::array<l2_table, 5> l2{};
  // Frame sizes: kbit/s by [lsf][layer - 1][bitrate_index].
  std::array<std::array<std::array<int32_t, 16>, 3>, 2> kbps{};
  std::array<int32_t, 9> rate{};
  // Layer III.
  std::array<std::array<int16_t, 23>, 9> sfb_l{};
  std::array<std::array<int16_t, 14>, 9> sfb_s{};
  std::array<uint8_t, 22> pretab{};
  std::array<std::array<uint8_t, 4>, 16> slen{};           // MPEG-1: slen1, slen2
  std::array<std::array<std::array<uint8_t, 4>, 3>, 6> nsfb{};  // MPEG-2 partitions
  vlc_tables vlc{};  // Huffman codebooks: vlc.pair by codebook file number, vlc.quad
  bool vlc_ok = false;
  std::array<int8_t, 32> huff_book{};                        // table_select -> codebook (-1 none)
  std::array<uint8_t, 32> huff_linbits{};
  static constexpr int pow43_n = 8207;
  std::array<uint32_t, pow43_n> pow43_m{};  // |x|^(4/3) = m * 2^(e - 30), m in [2^30, 2^31)
  std::array<int8_t, pow43_n> pow43_e{};
  std::array<int32_t, 4> quarter{};         // 2^(r/4) in Q30
  std::array<int32_t, 8> cs{}, ca{};        // alias reduction, Q31
  // The long IMDCT's 18 distinct outputs are a DCT-IV of the 18 lines, done through a 9-point
  // complex DFT (3 x 3): pre-rotation, DFT twiddles, post-rotation (Q31 cos, sin).
  std::array<int32_t, 9> pre_c{}, pre_s{}, post_c{}, post_s{};
  std::array<int32_t, 5> w9_c{}, w9_s{};
  int32_t sin60 = 0;
  std::array<std::array<int32_t, 6>, 6> cos_s{};    // unique short IMDCT rows, Q31
  std::array<std::array<int32_t, 36>, 4> win{};     // windows by block type, Q31
  // Intensity stereo ratios (Q30): MPEG-1 positions 0..6, MPEG-2 two scales x 32 positions;
  // [ms][pos][0 = left, 1 = right].
  std::array<std::array<std::array<int32_t, 2>, 7>, 2> is1{};
  std::array<std::array<std::array<std::array<int32_t, 2>, 32>, 2>, 2> is2{};
  // Synthesis window in walking order: [j][i] for the even and the odd slots of the history.
  std::array<std::array<int32_t, 8>, 32> wp{}, wq{};
  // The windowing's own form of them: unsigned words (tap + 2^31), so that the 32 x 32 -> 64
  // products are unsigned ones that vectorise on any x86-64, and the per-output correction.
  std::array<std::array<uint32_t, 8>, 32> wpu{}, wqu{};
  std::array<uint64_t, 32> wbias{};
  // The same taps by tap and output lane, for the windowing of 16 outputs at once:
  // [i][j] holds output j's tap (a) and output 32 - j's tap (b).
  alignas(64) std::array<std::array<uint32_t, 16>, 8> wpa{}, wqa{}, wpb{}, wqb{};
};

const tables& tab();
void build_tables();

// Saturating doubling, the rounding helpers of the decoder.
inline int32_t sat_dbl(int32_t v) {
  if (v > INT32_MAX / 2) return INT32_MAX;
  if (v < INT32_MIN / 2) return INT32_MIN;
  return v * 2;
}

// Saturating sums in 32-bit arithmetic only (no widening, no branch), so that loops of them
// vectorise: an overflow shows as a result whose sign differs from both operands'.
inline int32_t add_sat_v(int32_t a, int32_t b) {
  const int32_t r = int32_t(uint32_t(a) + uint32_t(b));
  const int32_t lim = (a >> 31) ^ INT32_MAX;
  return ((a ^ r) & (b ^ r)) < 0 ? lim : r;
}
inline int32_t sub_sat_v(int32_t a, int32_t b) {
  const int32_t r = int32_t(uint32_t(a) - uint32_t(b));
  const int32_t lim = (a >> 31) ^ INT32_MAX;
  return ((a ^ b) & (a ^ r)) < 0 ? lim : r;
}
inline int32_t neg_sat_v(int32_t v) {
  return int32_t(0u - uint32_t(v) - (v == INT32_MIN ? 1u : 0u));
}

// Delivers one granule of subband samples (slots x 32, Q29) of one or two channels to the
// synthesis, `slots` time slots.
void synth_slots(mpadec_state_t* st, const int32_t* ch0, const int32_t* ch1, int slots,
                 uint8_t* pcm_out, int32_t* out_bytes);

}  // namespace codec::mpa
