// The fast cosine transforms of the QMF banks, written once for one transform at a time and for
// eight at a time (eight slots of a frame side by side in the lanes of GCC vector types, every
// lane computing exactly what the single transform computes). Split recursively into an even
// half (a transform of half the size) and an odd half (a DCT-IV, itself a rotated DCT-II), in
// 64-bit sums of 32 x 32-bit products.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "src/codec/common/vec_lanes.h"

namespace codec::sbrq {

// One transform: plain integers.
struct one_lane {
  using i32 = int32_t;
  using i64 = int64_t;
  static void wide(const i32& v, i64& out) { out = v; }
  static void narrow(const i64& v, i32& out) { out = int32_t(v); }
};

#if defined(__GNUC__)
using lanes::kLanes;
using lanes::sat_lanes;
using lanes::transpose8;
using lanes::v8i32;
using lanes::v8i64;
using lanes::v8u32;
struct eight_lanes {
  using i32 = v8i32;
  using i64 = v8i64;
  static void wide(const i32& v, i64& out) { out = __builtin_convertvector(v, v8i64); }
  static void narrow(const i64& v, i32& out) { out = __builtin_convertvector(v, v8i32); }
};


// Eight slots of 64 windowed 64-bit sums, slot i shifted by its own s[i] (down when s[i] >= 0,
// up otherwise) to 32 bits, then turned into 64 rows of eight lanes.
[[gnu::always_inline]] inline void slots_to_lanes(const int64_t* u, const int* s, v8i32* w) {
  int32_t ws[8][64];
  for (int i = 0; i < 8; ++i) {
    const int64_t* ui = u + 64 * i;
    if (s[i] >= 0)
      for (int n = 0; n < 64; ++n) ws[i][n] = int32_t(ui[n] >> s[i]);
    else
      for (int n = 0; n < 64; ++n) ws[i][n] = int32_t(ui[n] * (int64_t(1) << -s[i]));
  }
  for (int n0 = 0; n0 < 64; n0 += 8) {
    v8i32 rows[8];
    for (int i = 0; i < 8; ++i) std::memcpy(&rows[i], ws[i] + n0, sizeof rows[i]);
    transpose8(rows, w + n0);
  }
}
#endif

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
inline const rot_tables kRot;

template <class L, int N>
inline void dct2(const typename L::i32* x, typename L::i64* y, int stride);

// y[p * stride] = 2^31 sum_k x[k] cos(pi (2p+1)(2k+1) / (4N)) (a DCT-IV); |x| <= 2^(30 - log2 N).
// With x pre-rotated by cos(pi (2k+1)/(4N)) a DCT-II gives (y[p] + y[p-1]) / 2 (y[-1] = y[0]),
// and the outputs follow one from the other.
template <class L, int N>
[[gnu::always_inline]] inline void dct4(const typename L::i32* x, typename L::i64* y, int stride) {
  const int32_t* c = kRot.c.data() + (N - 1);
  if constexpr (N == 1) {
    L::wide(x[0], y[0]);
    y[0] = y[0] * c[0];
  } else {
    typename L::i32 r[N];
    for (int k = 0; k < N; ++k) {
      typename L::i64 w;
      L::wide(x[k], w);
      L::narrow((w * c[k] + (int64_t(1) << 30)) >> 31, r[k]);
    }
    typename L::i64 h[N];
    dct2<L, N>(r, h, 1);
    typename L::i64 prev = h[0];
    y[0] = prev;
    for (int p = 1; p < N; ++p) y[p * stride] = prev = 2 * h[p] - prev;
  }
}

// y[p * stride] = 2^31 sum_k x[k] cos(pi p (2k+1) / (2N)); |x| <= 2^(30 - log2 N). The even
// outputs are the DCT-II of the folded sums, the odd ones the DCT-IV of the folded differences.
template <class L, int N>
[[gnu::always_inline]] inline void dct2(const typename L::i32* x, typename L::i64* y, int stride) {
  if constexpr (N == 1) {
    L::wide(x[0], y[0]);
    y[0] = y[0] << 31;
  } else {
    constexpr int H = N / 2;
    typename L::i32 a[H], b[H];
    for (int k = 0; k < H; ++k) {
      a[k] = x[k] + x[N - 1 - k];
      b[k] = x[k] - x[N - 1 - k];
    }
    dct2<L, H>(a, y, 2 * stride);
    dct4<L, H>(b, y + stride, 2 * stride);
  }
}

// x[k] = 2^31 sum_m y[m] cos(pi m (2k+1) / (2N)) (a DCT-III); |y| <= 2^(31 - log2 N). The even
// inputs make a DCT-III of half the size, the odd ones a DCT-IV (its matrix is symmetric).
template <class L, int N>
[[gnu::always_inline]] inline void dct3(const typename L::i32* y, typename L::i64* x) {
  if constexpr (N == 1) {
    L::wide(y[0], x[0]);
    x[0] = x[0] << 31;
  } else {
    constexpr int H = N / 2;
    typename L::i32 ye[H], yo[H];
    for (int p = 0; p < H; ++p) ye[p] = y[2 * p], yo[p] = y[2 * p + 1];
    typename L::i64 e[H], o[H];
    dct3<L, H>(ye, e);
    dct4<L, H>(yo, o, 1);
    for (int k = 0; k < H; ++k) {
      x[k] = e[k] + o[k];
      x[N - 1 - k] = e[k] - o[k];
    }
  }
}

}  // namespace codec::sbrq
