// Tables of the AC-3 decoder, built once from the A/52 tables (codec_data.h) and the closed
// forms A/52 gives for its transform twiddles.
#include <cmath>

#include "codec_data.h"
#include "src/codec/common/ac3_alloc_tables.h"
#include "src/codec/ac3dec/ac3dec_internal.h"

namespace codec::ac3 {

namespace {

// build_tables() fills this single instance and tab() hands out a const reference to it, so the
// build must come before any use of the values.
tables g_tab;

double at(const data::num_table& t, int r, int c) { return t.v[t.row[r] + c]; }

// Scales to Q31, rounds to nearest and clamps: 1.0 would become 2147483648, one above the int32_t
// range, and is stored as 2147483647, while -1.0 fits exactly.
int32_t q31(double v) {
  double x = std::nearbyint(v * 2147483648.0);
  if (x > 2147483647.0) x = 2147483647.0;
  if (x < -2147483648.0) x = -2147483648.0;
  return int32_t(x);
}

// N comes from the destination array and sets how many rows are read, so the source table needs at
// least N rows with a column 3.
template <std::size_t N>
void mant(std::array<int32_t, N>& m, const data::num_table& t) {
  for (std::size_t i = 0; i < N; ++i) m[i] = q31(at(t, int(i), 3));
}

}  // namespace

const tables& tab() { return g_tab; }

void build_tables() {
  tables& t = g_tab;
  // The flag is set as the last step, so a repeated call returns at once with the tables complete.
  if (t.built) return;
  for (int r = 0; r < 38; ++r)
    for (int f = 0; f < 3; ++f) t.frame_size[std::size_t(r)][std::size_t(f)] = int(at(data::ac3_frame_size, r, 2 + f));
  ac3_fill_alloc_tables(t);
  mant(t.m1, data::ac3_mant_bap1);
  mant(t.m2, data::ac3_mant_bap2);
  mant(t.m3, data::ac3_mant_bap3);
  mant(t.m4, data::ac3_mant_bap4);
  mant(t.m5, data::ac3_mant_bap5);
  // A 7-bit code has 128 values but three five-level digits need only 125; codes 125 to 127 get
  // zeros instead of a read past the source rows.
  for (int g = 0; g < 128; ++g)
    for (int k = 0; k < 3; ++k)
      t.exp_ungroup[std::size_t(g)][std::size_t(k)] = g < 125 ? int8_t(at(data::ac3_exp_ungroup, g, 1 + k)) : 0;
  for (int i = 0; i < 256; ++i) t.window[std::size_t(i)] = q31(data::ac3_window_full.v[i]);
  for (int k = 0; k < 128; ++k) {
    t.xcos1[std::size_t(k)] = q31(-std::cos(2 * M_PI * (8 * k + 1) / 4096.0));
    t.xsin1[std::size_t(k)] = q31(-std::sin(2 * M_PI * (8 * k + 1) / 4096.0));
  }
  for (int k = 0; k < 64; ++k) {
    t.xcos2[std::size_t(k)] = q31(-std::cos(2 * M_PI * (8 * k + 1) / 2048.0));
    t.xsin2[std::size_t(k)] = q31(-std::sin(2 * M_PI * (8 * k + 1) / 2048.0));
  }
  for (int i = 0; i < 3; ++i) {
    t.cmix[std::size_t(i)] = q31(at(data::ac3_cmixlev, i, 3));
    t.smix[std::size_t(i)] = q31(at(data::ac3_surmixlev, i, 3));
  }
  t.cmix[3] = t.cmix[1];  // reserved: -4.5 dB
  t.smix[3] = t.smix[1];  // reserved: -6 dB
  for (int i = 0; i < 256; ++i) t.exp2_frac[std::size_t(i)] = int32_t(std::lround(std::exp2(i / 256.0) * 1073741824.0));
  // Q16 logarithm of a mantissa that starts at 0.5: y = 0 gives 0, y = 16 (0.75) gives 38336 and y
  // = 32 (1.0) gives 65536.
  for (int y = 0; y < 64; ++y) t.dyn_log2[std::size_t(y)] = int32_t(std::lround((std::log2(0.5 + y / 64.0) + 1) * 65536.0));
  for (int y = 0; y < 32; ++y) t.compr_log2[std::size_t(y)] = int32_t(std::lround((std::log2(0.5 + y / 32.0) + 1) * 65536.0));
  t.built = true;
}

}  // namespace codec::ac3
