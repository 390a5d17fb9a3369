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
#include "src/codec/sbr/sbr_qmf_scale.h"
#include "src/codec/sbr/sbr_vec.h"

namespace codec {

namespace {

// Pre-rotation factors cos(pi (2k+1) / (4h)), Q31, for h = 1 .. 64 (at offset h - 1).
struct rot_tables {
  std::array<int32_t, 127> c{};
  rot_tables() {
    for (int h = 1; h <= 64; h *= 2)
      for (int k = 0; k < h; ++k)
        c[std::size_t(h - 1 + k)] = int32_t(std::round(std::cos(M_PI * (2 * k + 1) / (4.0 * h)) * 2147483648.0));
  }
};

// Built once at load time: the transforms read it on every slot.
const rot_tables kRot;

template <int N>
inline void dct2(const int32_t* x, int64_t* y, int stride);

// y[p * stride] = 2^31 sum_k x[k] cos(pi (2p+1)(2k+1) / (4N)) (a DCT-IV); |x| <= 2^(30 - log2 N).
// With x pre-rotated by cos(pi (2k+1)/(4N)) a DCT-II gives (y[p] + y[p-1]) / 2 (y[-1] = y[0]),
// and the outputs follow one from the other.
template <int N>
[[gnu::always_inline]] inline void dct4(const int32_t* x, int64_t* y, int stride) {
  const int32_t* c = kRot.c.data() + (N - 1);
  if constexpr (N == 1) {
    y[0] = int64_t(x[0]) * c[0];
  } else {
    int32_t r[N];
    for (int k = 0; k < N; ++k) r[k] = int32_t((int64_t(x[k]) * c[k] + (int64_t(1) << 30)) >> 31);
    int64_t h[N];
    dct2<N>(r, h, 1);
    int64_t prev = h[0];
    y[0] = prev;
    for (int p = 1; p < N; ++p) y[p * stride] = prev = 2 * h[p] - prev;
  }
}

// y[p * stride] = 2^31 sum_k x[k] cos(pi p (2k+1) / (2N)); |x| <= 2^(30 - log2 N). The even
// outputs are the DCT-II of the folded sums, the odd ones the DCT-IV of the folded differences.
template <int N>
[[gnu::always_inline]] inline void dct2(const int32_t* x, int64_t* y, int stride) {
  if constexpr (N == 1) {
    y[0] = int64_t(x[0]) * (int64_t(1) << 31);
  } else {
    constexpr int H = N / 2;
    int32_t a[H], b[H];
    for (int k = 0; k < H; ++k) {
      a[k] = x[k] + x[N - 1 - k];
      b[k] = x[k] - x[N - 1 - k];
    }
    dct2<H>(a, y, 2 * stride);
    dct4<H>(b, y + stride, 2 * stride);
  }
}

// x[k] = 2^31 sum_m y[m] cos(pi m (2k+1) / (2N)) (a DCT-III); |y| <= 2^(31 - log2 N). The even
// inputs make a DCT-III of half the size, the odd ones a DCT-IV (its matrix is symmetric).
template <int N>
[[gnu::always_inline]] inline void dct3(const int32_t* y, int64_t* x) {
  if constexpr (N == 1) {
    x[0] = int64_t(y[0]) * (int64_t(1) << 31);
  } else {
    constexpr int H = N / 2;
    int32_t ye[H], yo[H];
    for (int p = 0; p < H; ++p) ye[p] = y[2 * p], yo[p] = y[2 * p + 1];
    int64_t e[H], o[H];
    dct3<H>(ye, e);
    dct4<H>(yo, o, 1);
    for (int k = 0; k < H; ++k) {
      x[k] = e[k] + o[k];
      x[N - 1 - k] = e[k] - o[k];
    }
  }
}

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
  dct3<32>(y, x);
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
  dct2<M>(x, y, 1);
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

}  // namespace

SBR_VEC_CLONES void sbrq::dct4_64(const int32_t* x, int64_t* y) { dct4<64>(x, y, 1); }
SBR_VEC_CLONES void sbrq::dct4_32(const int32_t* x, int64_t* y) { dct4<32>(x, y, 1); }

const sbr_qmf_mode_t sbr_qmf_real{ana_real, syn_real};

}  // namespace codec
