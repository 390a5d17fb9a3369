// The complex (high-quality) modulation of the QMF banks. The analysis and the 64-band synthesis
// fold into DCT-IVs (sbr_qmf_dct.h) with a rotation; the 32-band synthesis is a pre-rotation, a
// power-of-two complex DFT through the library's FFT (the inverse one, taken as the conjugate of
// the forward transform of the conjugate) and a post-rotation. The values keep the direct sums'
// scale (see sbr_qmf.cpp).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "src/codec/common/fft_q31.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/vec_q31.h"
#include "src/codec/sbr/sbr_qmf.h"
#include "src/codec/sbr/sbr_qmf_dct.h"
#include "src/codec/sbr/sbr_qmf_dct_lanes.h"
#include "src/codec/sbr/sbr_qmf_scale.h"
#include "src/codec/sbr/sbr_vec.h"

namespace codec {

namespace {

int32_t q31(double v) {
  double s = std::round(v * 2147483648.0);
  return s >= 2147483647.0 ? INT32_MAX : s <= -2147483648.0 ? INT32_MIN : int32_t(s);
}

// Rotation tables, [0] cosine and [1] sine.
//  analysis:  e^(-j 3 pi (2k+1)/256) after the DCT-IVs
//  synthesis: sum_k X[k] e^(j pi (k+.5)(2n-D)/N) = e^(j pi (2n-D)/(2N)) DFT^-1_N{X[k] e^(-j pi D k/N)}[n]
//             with N = 2m = 64, D = 127.5 (the 32-band bank; the 64-band one is two DCT-IVs).
struct rot_tables {
  int32_t ana_post[2][32];
  int32_t syn32_pre[2][32], syn32_post[2][64];
  rot_tables() {
    for (int k = 0; k < 32; ++k) {
      ana_post[0][k] = q31(std::cos(3 * M_PI * (2 * k + 1) / 256));
      ana_post[1][k] = q31(std::sin(3 * M_PI * (2 * k + 1) / 256));
    }
    fill_syn(32, 127.5, syn32_pre, syn32_post);
  }
  template <std::size_t M, std::size_t N2>
  static void fill_syn(int m, double d, int32_t (&pre)[2][M], int32_t (&post)[2][N2]) {
    const int n2 = 2 * m;
    for (int k = 0; k < m; ++k) {
      pre[0][k] = q31(std::cos(M_PI * d * k / n2));
      pre[1][k] = q31(std::sin(-M_PI * d * k / n2));
    }
    for (int n = 0; n < n2; ++n) {
      post[0][n] = q31(std::cos(M_PI * (2 * n - d) / (2 * n2)));
      post[1][n] = q31(std::sin(M_PI * (2 * n - d) / (2 * n2)));
    }
  }
};

const rot_tables& rot() {
  static const rot_tables t;
  return t;
}

// 32 subband samples from 64 windowed values: 2^-6 times the sums (2 * sum, then the
// analysis's 2^-7). The kernel e^(j pi (2k+1)(4n-1)/256) is e^(-j 3 pi (2k+1)/256) times the
// DCT-IV/DST-IV kernel e^(j pi (2k+1)(2n+1)/128), which changes sign and conjugates from n to
// 63 - n: the 64 values fold into 32 differences (cosine part) and 32 sums (sine part).
void ana_cplx(const int64_t* u, int32_t* re, int32_t* im) {
  const rot_tables& t = rot();
  uint64_t mag = 0;
  for (int n = 0; n < 64; ++n) mag |= uint64_t(u[n] ^ (u[n] >> 63));
  if (mag == 0) {
    std::memset(re, 0, sizeof(int32_t) * 32);
    std::memset(im, 0, sizeof(int32_t) * 32);
    return;
  }
  // The inputs brought to 24 bits, so that the folded values stay within the transform's 25.
  const int s = (64 - __builtin_clzll(mag)) - 24;
  int32_t w[64];
  for (int n = 0; n < 64; ++n) w[n] = int32_t(s >= 0 ? u[n] >> s : u[n] * (int64_t(1) << -s));
  int32_t dif[32], sum_rev[32];
  for (int q = 0; q < 32; ++q) {
    dif[q] = w[q] - w[63 - q];
    sum_rev[31 - q] = w[q] + w[63 - q];  // the DST-IV as a DCT-IV of the reversed input
  }
  int64_t cs[32], sn[32];
  sbrq::dct4_32(dif, cs);
  sbrq::dct4_32(sum_rev, sn);
  for (int k = 0; k < 32; ++k) {
    const int64_t cr = cs[k] >> 31, si = ((k & 1) ? -sn[k] : sn[k]) >> 31;
    const int64_t c = t.ana_post[0][k], d = t.ana_post[1][k];
    // (cr + j si) e^(-j alpha)
    re[k] = sbrq::scale_sat(cr * c + si * d, s - 6 - 31);
    im[k] = sbrq::scale_sat(si * c - cr * d, s - 6 - 31);
  }
}

// 128 history values from 64 subband samples, 2 Re sum_k X[k] e^(j pi (2k+1)(2n-255)/256): with
// q = 127 - n the kernel is the DCT-IV and DST-IV kernel of 2q+1, so the sums are one DCT-IV of
// the real parts and one of the reversed imaginary parts (a DST-IV with alternating signs),
// read forwards for q < 64 and mirrored with the symmetries of the kernels beyond.
void syn_cplx64(const int32_t* re, const int32_t* im, int32_t* v) {
  const int up = std::min(vec_headroom(re, 64), vec_headroom(im, 64));
  if (up >= 31) {
    std::memset(v, 0, sizeof(int32_t) * 128);
    return;
  }
  // The inputs brought to 24 bits, the bound of the transform.
  const int sh = 24 - (31 - up);
  int32_t xr[64], xi[64];
  for (int k = 0; k < 64; ++k) {
    xr[k] = sh >= 0 ? int32_t(uint32_t(re[k]) << sh) : re[k] >> -sh;
    xi[k] = sh >= 0 ? int32_t(uint32_t(im[63 - k]) << sh) : im[63 - k] >> -sh;
  }
  int64_t c[64], s[64];
  sbrq::dct4_64(xr, c);
  sbrq::dct4_64(xi, s);
  const int t = 1 - 31 - sh;
  for (int q = 0; q < 64; ++q) {
    const int64_t sq = (q & 1) ? -s[q] : s[q];
    v[127 - q] = sbrq::scale_sat(c[q] + sq, t);
    v[q] = sbrq::scale_sat(sq - c[q], t);
  }
}

// 2m history values from m subband samples: twice the real part of the sums.
// The 32-band (downsampled) synthesis keeps the rotation + FFT form.
SBR_VEC_CLONES void syn_cplx(int m, const int32_t* re, const int32_t* im, int32_t* v) {
  if (m != 32) {
    syn_cplx64(re, im, v);
    return;
  }
  const rot_tables& t = rot();
  const int32_t *pc = t.syn32_pre[0], *ps = t.syn32_pre[1], *qc = t.syn32_post[0], *qs = t.syn32_post[1];
  const int log2n = 6;
  const int n2 = 2 * m;
  int up = std::min(vec_headroom(re, m), vec_headroom(im, m));
  if (up >= 31) {
    std::memset(v, 0, sizeof(int32_t) * std::size_t(n2));
    return;
  }
  alignas(16) int32_t z[256];
  const uint16_t* rev = fft_bitrev(log2n);
  // Pre-rotation and the first FFT stage: the upper half of the input is zero, so each value
  // k meets a zero at its bit-reversed neighbour and the stage (which always halves) copies it.
  uint32_t used = 0;
  for (int k = 0; k < m; ++k) {
    const int64_t xr = int32_t(uint32_t(re[k]) << up), xi = int32_t(uint32_t(im[k]) << up);
    // Halved so that no component can overflow; conjugated for the inverse transform.
    const int32_t yr = int32_t((((xr * pc[k]) >> 1) - ((xi * ps[k]) >> 1)) >> 31) >> 1;
    const int32_t yi = -int32_t((((xi * pc[k]) >> 1) + ((xr * ps[k]) >> 1)) >> 31) >> 1;
    int32_t* zk = z + 2 * rev[k];
    zk[0] = zk[2] = yr;
    zk[1] = zk[3] = yi;
    used |= uint32_t(yr ^ (yr >> 31)) | uint32_t(yi ^ (yi >> 31));
  }
  const int e = 1 + fft_cplx_q31_stages(z, log2n, fft_scale_cond, 2, log2n, &used);
  // 2 Re{(fr - j fi) e^(j theta)}, the halving undone.
  const int sh = e + 2 - up - 31;
  for (int n = 0; n < n2; ++n) {
    const int64_t fr = z[2 * n], fi = z[2 * n + 1];
    v[n] = sbrq::scale_sat(fr * qc[n] + fi * qs[n], sh);
  }
}

using sbrq::eight_lanes;
using sbrq::sat_lanes;
using sbrq::v8i32;
using sbrq::v8i64;
using sbrq::v8u32;

// Eight slots of ana_cplx side by side, each lane with its own normalising shift; lanes whose
// scale would be a left shift (never met with 32-bit samples) are redone alone.
SBR_VEC_CLONES void ana_cplx_x8(const int64_t* u, int32_t* re, int32_t* im, int row) {
  const rot_tables& t = rot();
  int s[8];
  for (int i = 0; i < 8; ++i) {
    const int64_t* ui = u + 64 * i;
    uint64_t mag = 0;
    for (int n = 0; n < 64; ++n) mag |= uint64_t(ui[n] ^ (ui[n] >> 63));
    // A silent slot gives zeros through any shift.
    s[i] = (mag ? 64 - __builtin_clzll(mag) : 0) - 24;
  }
  v8i32 w[64];
  sbrq::slots_to_lanes(u, s, w);
  v8i32 dif[32], sum_rev[32];
  for (int q = 0; q < 32; ++q) {
    dif[q] = w[q] - w[63 - q];
    sum_rev[31 - q] = w[q] + w[63 - q];
  }
  v8i64 cs[32], sn[32];
  sbrq::dct4<eight_lanes, 32>(dif, cs, 1);
  sbrq::dct4<eight_lanes, 32>(sum_rev, sn, 1);
  v8i64 rs{};
  for (int i = 0; i < 8; ++i) rs[i] = s[i] - 6 - 31 <= 0 ? 31 + 6 - s[i] : 0;
  v8i32 r[32], q[32];
  for (int k = 0; k < 32; ++k) {
    const v8i64 cr = cs[k] >> 31, si = ((k & 1) ? -sn[k] : sn[k]) >> 31;
    const int64_t c = t.ana_post[0][k], d = t.ana_post[1][k];
    sat_lanes((cr * c + si * d) >> rs, r[k]);
    sat_lanes((si * c - cr * d) >> rs, q[k]);
  }
  for (int k0 = 0; k0 < 32; k0 += 8) {
    v8i32 cols[8];
    sbrq::transpose8(r + k0, cols);
    for (int i = 0; i < 8; ++i) std::memcpy(re + row * i + k0, &cols[i], sizeof cols[i]);
    sbrq::transpose8(q + k0, cols);
    for (int i = 0; i < 8; ++i) std::memcpy(im + row * i + k0, &cols[i], sizeof cols[i]);
  }
  for (int i = 0; i < 8; ++i)
    if (s[i] - 6 - 31 > 0) ana_cplx(u + 64 * i, re + row * i, im + row * i);
}

// Eight slots of syn_cplx64 side by side, each lane with its own normalising shift.
SBR_VEC_CLONES void syn_cplx64_x8(const int32_t* re, const int32_t* im, int row, int32_t* v, int vstep) {
  v8u32 shl{}, shr{};
  v8i64 t{};
  int32_t rev[8][64];
  for (int i = 0; i < 8; ++i) {
    const int32_t* ri = re + row * i;
    const int32_t* ii = im + row * i;
    // A silent slot gives zeros through any shift.
    const int up = std::min(vec_headroom(ri, 64), vec_headroom(ii, 64));
    const int sh = 24 - (31 - up);
    shl[i] = uint32_t(sh > 0 ? sh : 0);
    shr[i] = uint32_t(sh < 0 ? -sh : 0);
    t[i] = 31 + sh - 1;
    for (int k = 0; k < 64; ++k) rev[i][k] = ii[63 - k];
  }
  v8i32 xr[64], xi[64];
  for (int k0 = 0; k0 < 64; k0 += 8) {
    v8i32 rows[8];
    for (int i = 0; i < 8; ++i) std::memcpy(&rows[i], re + row * i + k0, sizeof rows[i]);
    sbrq::transpose8(rows, xr + k0);
    for (int i = 0; i < 8; ++i) std::memcpy(&rows[i], rev[i] + k0, sizeof rows[i]);
    sbrq::transpose8(rows, xi + k0);
  }
  for (int k = 0; k < 64; ++k) {
    xr[k] = (v8i32)((v8u32)xr[k] << shl) >> (v8i32)shr;
    xi[k] = (v8i32)((v8u32)xi[k] << shl) >> (v8i32)shr;
  }
  v8i64 c[64], sv[64];
  sbrq::dct4<eight_lanes, 64>(xr, c, 1);
  sbrq::dct4<eight_lanes, 64>(xi, sv, 1);
  // hi[q] is v[127 - q], lo[q] is v[q].
  v8i32 hi[64], lo[64];
  for (int q = 0; q < 64; ++q) {
    const v8i64 sq = (q & 1) ? -sv[q] : sv[q];
    sat_lanes((c[q] + sq) >> t, hi[q]);
    sat_lanes((sq - c[q]) >> t, lo[q]);
  }
  for (int q0 = 0; q0 < 64; q0 += 8) {
    v8i32 cols[8];
    sbrq::transpose8(lo + q0, cols);
    for (int i = 0; i < 8; ++i) std::memcpy(v + vstep * i + q0, &cols[i], sizeof cols[i]);
    sbrq::transpose8(hi + q0, cols);
    for (int i = 0; i < 8; ++i) std::memcpy(rev[i] + q0, &cols[i], sizeof cols[i]);
  }
  for (int i = 0; i < 8; ++i)
    for (int q = 0; q < 64; ++q) v[vstep * i + 127 - q] = rev[i][q];
}

void syn_cplx_x8(int m, const int32_t* re, const int32_t* im, int row, int32_t* v, int vstep) {
  if (m == 64) {
    syn_cplx64_x8(re, im, row, v, vstep);
    return;
  }
  for (int i = 0; i < 8; ++i) syn_cplx(m, re + row * i, im + row * i, v + vstep * i);
}

}  // namespace

const sbr_qmf_mode_t sbr_qmf_complex{ana_cplx, syn_cplx, ana_cplx_x8, syn_cplx_x8};

}  // namespace codec
