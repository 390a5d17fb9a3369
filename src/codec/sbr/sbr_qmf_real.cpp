// The real (low-power) modulation of the QMF banks as fast cosine transforms. The analysis
// cosine cos(pi (k+.5)(n-48)/32) is even in n - 48 and changes sign over 64 samples, so the 64
// windowed values fold into 32 and the sum becomes a 32-point DCT-III; the synthesis cosine
// cos(pi (k+.5)(n-m/2)/m) is a DCT-II of the m subband samples read back with the same
// symmetries. Both transforms split recursively into an even half (a transform of half the
// size) and an odd half (a DCT-IV, itself a rotated DCT-II), in 64-bit sums of 32 x 32-bit
// products; the inputs are block-normalised so that no sum can leave 64 bits. The values keep the direct
// sums' scale (see sbr_qmf.cpp).
#include <array>
#include <cmath>
#include <cstring>

#include "src/codec/common/vec_q31.h"
#include "src/codec/sbr/sbr_qmf.h"
#include "src/codec/sbr/sbr_qmf_dct.h"
#include "src/codec/sbr/sbr_qmf_dct_lanes.h"
#include "src/codec/sbr/sbr_qmf_scale.h"
#include "src/codec/sbr/sbr_vec.h"

namespace codec {

namespace {

using sbrq::dct2;
using sbrq::dct3;
using sbrq::dct4;
using sbrq::eight_lanes;
using sbrq::sat_lanes;
using sbrq::one_lane;
using sbrq::v8i32;
using sbrq::v8i64;
using sbrq::v8u32;

// 32 subband samples from 64 windowed values: 2^-6 sum_n u[n] cos(pi (k+.5)(n-48)/32).
SBR_VEC_CLONES void ana_real(const int64_t* u, int32_t* re, int32_t* im) {
  std::memset(im, 0, sizeof(int32_t) * 32);
  uint64_t mag = 0;
  for (int n = 0; n < 64; ++n) mag |= uint64_t(u[n] ^ (u[n] >> 63));
  if (mag == 0) {
    std::memset(re, 0, sizeof(int32_t) * 32);
    return;
  }
  // The inputs brought to 25 bits, so that the folded values stay within 26 and the 32-term
  // sums within 62 bits.
  const int s = (64 - __builtin_clzll(mag)) - 25;
  int32_t w[64];
  if (s >= 0)
    for (int n = 0; n < 64; ++n) w[n] = int32_t(u[n] >> s);
  else
    for (int n = 0; n < 64; ++n) w[n] = int32_t(u[n] * (int64_t(1) << -s));
  // The term at n = 16 meets a zero of the cosine.
  int32_t y[32];
  y[0] = w[48];
  for (int m = 1; m < 16; ++m) y[m] = w[48 + m] + w[48 - m];
  for (int m = 16; m < 32; ++m) y[m] = w[48 - m] - w[m - 16];
  int64_t x[32];
  dct3<one_lane, 32>(y, x);
  const int t = s - 31 - 6;
  if (t <= 0)
    for (int k = 0; k < 32; ++k) re[k] = sat32(x[k] >> -t);
  else
    for (int k = 0; k < 32; ++k) re[k] = sbrq::scale_sat(x[k], t);
}

// 2m history values from m subband samples: 4 sum_k X[k] cos(pi (k+.5)(n - m/2)/m).
template <int M>
[[gnu::always_inline]] inline void syn_real_m(const int32_t* re, int32_t* v) {
  const int up = vec_headroom(re, M);
  if (up >= 31) {
    std::memset(v, 0, sizeof(int32_t) * 2 * M);
    return;
  }
  // The inputs brought to 30 - log2 M bits: every butterfly level doubles them.
  constexpr int kBits = 30 - (M == 64 ? 6 : 5);
  const int sh = kBits - (31 - up);
  int32_t x[M];
  for (int k = 0; k < M; ++k) x[k] = sh >= 0 ? int32_t(uint32_t(re[k]) << sh) : re[k] >> -sh;
  int64_t y[M + 1];
  dct2<one_lane, M>(x, y, 1);
  y[M] = 0;
  // The scale 2^(2 - sh - 31) is always a right shift (sh <= 24): every value is scaled once,
  // and once negated for the mirrored quarter, then laid out (loops of whole vector widths).
  const int t = 31 + sh - 2;
  constexpr int h = M / 2;
  int32_t z[M], zn[h];
  for (int p = 0; p < M; ++p) z[p] = sat32(y[p] >> t);
  for (int p = 0; p < h; ++p) zn[p] = sat32(-y[h + 1 + p] >> t);  // y[M] = 0 ends it
  for (int n = 0; n < h; ++n) v[n] = z[h - n];
  for (int n = h; n < h + M; ++n) v[n] = z[n - h];
  for (int n = h + M; n < 2 * M; ++n) v[n] = zn[2 * M - 1 - n];
}

SBR_VEC_CLONES void syn_real64(const int32_t* re, int32_t* v) { syn_real_m<64>(re, v); }
SBR_VEC_CLONES void syn_real32(const int32_t* re, int32_t* v) { syn_real_m<32>(re, v); }

void syn_real(int m, const int32_t* re, const int32_t*, int32_t* v) {
  if (m == 32) syn_real32(re, v);
  else syn_real64(re, v);
}

// Eight slots of ana_real side by side: every lane takes its own normalising shift, and the
// lanes whose scale would be a left shift (never met with 32-bit samples) are redone alone.
SBR_VEC_CLONES void ana_real_x8(const int64_t* u, int32_t* re, int32_t* im, int row) {
  int s[8];
  for (int i = 0; i < 8; ++i) {
    uint64_t mag = 0;
    for (int n = 0; n < 64; ++n) mag |= uint64_t(u[64 * i + n] ^ (u[64 * i + n] >> 63));
    // A silent slot gives zeros through any shift.
    s[i] = (mag ? 64 - __builtin_clzll(mag) : 0) - 25;
  }
  // Each slot brought to its 25 bits, then the slots turned into lanes.
  v8i32 w[64];
  sbrq::slots_to_lanes(u, s, w);
  v8i32 y[32];
  y[0] = w[48];
  for (int m = 1; m < 16; ++m) y[m] = w[48 + m] + w[48 - m];
  for (int m = 16; m < 32; ++m) y[m] = w[48 - m] - w[m - 16];
  v8i64 x[32];
  dct3<eight_lanes, 32>(y, x);
  v8i64 rs{};
  for (int i = 0; i < 8; ++i) rs[i] = s[i] - 31 - 6 <= 0 ? 31 + 6 - s[i] : 0;
  v8i32 r[32];
  for (int k = 0; k < 32; ++k) sat_lanes(x[k] >> rs, r[k]);
  for (int k0 = 0; k0 < 32; k0 += 8) {
    v8i32 cols[8];
    sbrq::transpose8(r + k0, cols);
    for (int i = 0; i < 8; ++i) std::memcpy(re + row * i + k0, &cols[i], sizeof cols[i]);
  }
  for (int i = 0; i < 8; ++i) {
    std::memset(im + row * i, 0, sizeof(int32_t) * 32);
    if (s[i] - 31 - 6 > 0)
      for (int k = 0; k < 32; ++k) re[row * i + k] = sbrq::scale_sat(x[k][i], s[i] - 31 - 6);
  }
}

// Eight slots of syn_real_m side by side, each lane with its own normalising shift.
template <int M>
[[gnu::always_inline]] inline void syn_real_m_x8(const int32_t* re, int row, int32_t* v, int vstep) {
  constexpr int kBits = 30 - (M == 64 ? 6 : 5);
  v8u32 shl{}, shr{};
  v8i64 t{};
  for (int i = 0; i < 8; ++i) {
    // A silent slot gives zeros through any shift.
    const int sh = kBits - (31 - vec_headroom(re + row * i, M));
    shl[i] = uint32_t(sh > 0 ? sh : 0);
    shr[i] = uint32_t(sh < 0 ? -sh : 0);
    t[i] = 31 + sh - 2;
  }
  // The slots turned into lanes, eight subbands at a time.
  v8i32 x[M];
  for (int k0 = 0; k0 < M; k0 += 8) {
    v8i32 rows[8];
    for (int i = 0; i < 8; ++i) std::memcpy(&rows[i], re + row * i + k0, sizeof rows[i]);
    sbrq::transpose8(rows, x + k0);
  }
  for (int k = 0; k < M; ++k) x[k] = (v8i32)((v8u32)x[k] << shl) >> (v8i32)shr;
  v8i64 y[M + 1];
  dct2<eight_lanes, M>(x, y, 1);
  y[M] = v8i64{};
  constexpr int h = M / 2;
  // Back from lanes to slots, eight values at a time, then laid out slot by slot.
  v8i32 zl[M], znl[h];
  for (int p = 0; p < M; ++p) sat_lanes(y[p] >> t, zl[p]);
  for (int p = 0; p < h; ++p) sat_lanes(-y[h + 1 + p] >> t, znl[p]);
  int32_t z[8][M], zn[8][h];
  for (int p0 = 0; p0 < M; p0 += 8) {
    v8i32 cols[8];
    sbrq::transpose8(zl + p0, cols);
    for (int i = 0; i < 8; ++i) std::memcpy(z[i] + p0, &cols[i], sizeof cols[i]);
  }
  for (int p0 = 0; p0 < h; p0 += 8) {
    v8i32 cols[8];
    sbrq::transpose8(znl + p0, cols);
    for (int i = 0; i < 8; ++i) std::memcpy(zn[i] + p0, &cols[i], sizeof cols[i]);
  }
  for (int i = 0; i < 8; ++i) {
    int32_t* vi = v + vstep * i;
    const int32_t* zi = z[i];
    const int32_t* zni = zn[i];
    for (int n = 0; n < h; ++n) vi[n] = zi[h - n];
    for (int n = h; n < h + M; ++n) vi[n] = zi[n - h];
    for (int n = h + M; n < 2 * M; ++n) vi[n] = zni[2 * M - 1 - n];
  }
}

SBR_VEC_CLONES void syn_real64_x8(const int32_t* re, int row, int32_t* v, int vstep) {
  syn_real_m_x8<64>(re, row, v, vstep);
}
SBR_VEC_CLONES void syn_real32_x8(const int32_t* re, int row, int32_t* v, int vstep) {
  syn_real_m_x8<32>(re, row, v, vstep);
}

void syn_real_x8(int m, const int32_t* re, const int32_t*, int row, int32_t* v, int vstep) {
  if (m == 32) syn_real32_x8(re, row, v, vstep);
  else syn_real64_x8(re, row, v, vstep);
}

}  // namespace

SBR_VEC_CLONES void sbrq::dct4_64(const int32_t* x, int64_t* y) { dct4<one_lane, 64>(x, y, 1); }
SBR_VEC_CLONES void sbrq::dct4_32(const int32_t* x, int64_t* y) { dct4<one_lane, 32>(x, y, 1); }

const sbr_qmf_mode_t sbr_qmf_real{ana_real, syn_real, ana_real_x8, syn_real_x8};

}  // namespace codec
