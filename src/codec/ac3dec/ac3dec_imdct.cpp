// Inverse transform of the AC-3 decoder (A/52 7.9.4): one 512-point IMDCT through a 128-point
// complex inverse FFT, or two 256-point ones through two 64-point FFTs, each with its pre- and
// post-rotation. The FFT is the transform's own: inputs normalised to two bits of headroom by
// the pre-rotation (written in bit-reversed order), then radix-4 stages that quarter every sum of
// four (below 2^31 from inputs below 2^29), so that no stage can overflow and the result's
// exponent is known in advance.
//
// The output is left in the four-quarter layout that the window stage reads (A B for the first
// half of the block's samples, C D for the second half):
//   long:  A = Re y[0..63], B = Im y[64..127], C = Re y[64..127], D = Im y[0..63]
//   short: A = Re y1, B = Im y1, C = Re y2, D = Im y2
// so that both block kinds window alike and channels of either kind mix before windowing.
#include <algorithm>
#include <array>
#include <cmath>

#include "src/codec/ac3dec/ac3dec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec::ac3 {

namespace {

// Offset in fft_tables::tw4 of the twiddles of the radix-4 stage of length len (16 .. 128).
constexpr int tw4_offset(int len) { return len == 16 ? 0 : len == 32 ? 18 : len == 64 ? 60 : 150; }

struct fft_tables {
  std::array<int32_t, 128> c{}, s{};         // cos, sin of 2 pi m / 128, Q31 (whole circle)
  // Per radix-4 stage, for k = 1 .. len/4 - 1 in order: the twiddles W^2k, W^k, W^3k as
  // (c, s) pairs, so that the stage walks them in sequence.
  std::array<int64_t, 336> tw4{};
  std::array<uint8_t, 128> rev7{};
  std::array<uint8_t, 64> rev6{};
};

const fft_tables& ft() {
  static const fft_tables t = [] {
    fft_tables f;
    for (int m = 0; m < 128; ++m) {
      f.c[std::size_t(m)] = int32_t(std::min(2147483647.0, std::nearbyint(std::cos(2 * M_PI * m / 128) * 2147483648.0)));
      f.s[std::size_t(m)] = int32_t(std::min(2147483647.0, std::nearbyint(std::sin(2 * M_PI * m / 128) * 2147483648.0)));
    }
    for (int len = 16; len <= 128; len *= 2) {
      int64_t* w = f.tw4.data() + tw4_offset(len);
      for (int k = 1; k < len / 4; ++k, w += 6) {
        const std::size_t m1 = std::size_t(k * (128 / len));
        const std::size_t m[3] = {2 * m1, m1, 3 * m1};
        for (int u = 0; u < 3; ++u) {
          w[2 * u] = f.c[m[u]];
          w[2 * u + 1] = f.s[m[u]];
        }
      }
    }
    for (int i = 0; i < 128; ++i) {
      int r = 0;
      for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
      f.rev7[std::size_t(i)] = uint8_t(r);
      if (i < 64) f.rev6[std::size_t(i)] = uint8_t(r >> 1);
    }
    return f;
  }();
  return t;
}

// Product of (r + j i) and a Q31 twiddle (c + j s).
inline void cmul(int32_t r, int32_t i, int64_t c, int64_t s, int32_t* outr, int32_t* outi) {
  *outr = int32_t((r * c - i * s) >> 31);
  *outi = int32_t((r * s + i * c) >> 31);
}

// The radix-2 stage of length 8, whose twiddles are 1, (1 + j) / sqrt 2, j and (-1 + j) / sqrt 2:
// the products by j are exchanges, the others take two multiplications instead of four.
void stage2_8(int32_t* re, int32_t* im, int n) {
  constexpr int64_t kR = 1518500250;  // cos(pi / 4), Q31
  for (int i = 0; i < n; i += 8) {
    int32_t* r = re + i;
    int32_t* m = im + i;
    for (int k = 0; k < 4; ++k) {
      int32_t br = r[k + 4], bi = m[k + 4];
      if (k == 1) {
        // (br + j bi)(1 + j) / sqrt 2
        const int64_t u = int64_t(br) - bi, v = int64_t(br) + bi;
        br = int32_t((u * kR) >> 31);
        bi = int32_t((v * kR) >> 31);
      } else if (k == 2) {
        const int32_t t = br;
        br = -bi;
        bi = t;
      } else if (k == 3) {
        // (br + j bi)(-1 + j) / sqrt 2
        const int64_t u = -int64_t(br) - bi, v = int64_t(br) - bi;
        br = int32_t((u * kR) >> 31);
        bi = int32_t((v * kR) >> 31);
      }
      const int32_t ar = r[k], ai = m[k];
      r[k] = (ar + br) >> 1;
      m[k] = (ai + bi) >> 1;
      r[k + 4] = (ar - br) >> 1;
      m[k + 4] = (ai - bi) >> 1;
    }
  }
}

// One radix-4 butterfly at i over the quarters A B C D (q apart) of a group: with B' = W^2k B,
// C' = W^k C, D' = W^3k D (w: the three twiddles, none for k = 0) the outputs are the sums of
// four taken down by two bits once, the scaling of two halving radix-2 stages. Output j is the
// point that belongs at i + j q.
struct quad {
  int32_t re[4], im[4];
};

template <bool Twiddled>
[[gnu::always_inline]] inline quad butterfly4(const int32_t* re, const int32_t* im, int i, int q, const int64_t* w) {
  int32_t br = re[i + q], bi = im[i + q], cr = re[i + 2 * q], ci = im[i + 2 * q];
  int32_t dr = re[i + 3 * q], di = im[i + 3 * q];
  if constexpr (Twiddled) {
    cmul(br, bi, w[0], w[1], &br, &bi);
    cmul(cr, ci, w[2], w[3], &cr, &ci);
    cmul(dr, di, w[4], w[5], &dr, &di);
  }
  const int32_t ar = re[i], ai = im[i];
  const int32_t e0r = ar + br, e0i = ai + bi, e1r = ar - br, e1i = ai - bi;
  const int32_t o0r = cr + dr, o0i = ci + di, o1r = cr - dr, o1i = ci - di;
  // j * o1 = -o1i + j o1r
  return {{(e0r + o0r) >> 2, (e1r - o1i) >> 2, (e0r - o0r) >> 2, (e1r + o1i) >> 2},
          {(e0i + o0i) >> 2, (e1i + o1r) >> 2, (e0i - o0i) >> 2, (e1i - o1r) >> 2}};
}

template <bool Twiddled>
[[gnu::always_inline]] inline void radix4(int32_t* re, int32_t* im, int i, int q, const int64_t* w) {
  const quad o = butterfly4<Twiddled>(re, im, i, q, w);
  for (int j = 0; j < 4; ++j) {
    re[i + j * q] = o.re[j];
    im[i + j * q] = o.im[j];
  }
}

// Two radix-2 stages (lengths len / 2 and len) as one radix-4 stage over groups of len points;
// the quarters of each group are the length-len/4 transforms.
void stage4(int32_t* re, int32_t* im, int n, int len) {
  const int q = len >> 2;
  for (int i = 0; i < n; i += len) radix4<false>(re, im, i, q, nullptr);
  const int64_t* w = ft().tw4.data() + tw4_offset(len);
  for (int k = 1; k < q; ++k, w += 6)
    for (int i = k; i < n; i += len) radix4<true>(re, im, i, q, w);
}

// Inverse FFT (e^+j) of n = 2^log2n points held as separate real and imaginary arrays in
// bit-reversed order; each radix-2 step's worth of work halves. Result = transform / n. With
// last_apart the last radix-4 stage is left to the caller, which runs it into its rotation.
void ifft_halving(int32_t* re, int32_t* im, int log2n, bool last_apart = false) {
  const int n = 1 << log2n;
  // Stages of length 2 and 4 need no multiplication (twiddles 1 and j).
  for (int i = 0; i < n; i += 4) {
    const int32_t a0r = re[i], a0i = im[i], a1r = re[i + 1], a1i = im[i + 1];
    const int32_t a2r = re[i + 2], a2i = im[i + 2], a3r = re[i + 3], a3i = im[i + 3];
    const int32_t s0r = a0r + a1r, s0i = a0i + a1i, d0r = a0r - a1r, d0i = a0i - a1i;
    const int32_t s1r = a2r + a3r, s1i = a2i + a3i, d1r = a2r - a3r, d1i = a2i - a3i;
    re[i] = (s0r + s1r) >> 2;
    im[i] = (s0i + s1i) >> 2;
    re[i + 2] = (s0r - s1r) >> 2;
    im[i + 2] = (s0i - s1i) >> 2;
    // j * (d1r + j d1i) = -d1i + j d1r
    re[i + 1] = (d0r - d1i) >> 2;
    im[i + 1] = (d0i + d1r) >> 2;
    re[i + 3] = (d0r + d1i) >> 2;
    im[i + 3] = (d0i - d1r) >> 2;
  }
  int len = 4;
  if (log2n & 1) {
    len = 8;
    stage2_8(re, im, n);
  }
  while (len < n / 4) {
    len *= 4;
    stage4(re, im, n, len);
  }
  if (!last_apart) stage4(re, im, n, n);
}

// The FFT's last radix-4 stage (length 128) straight into the long transform's post-rotation,
// one butterfly's four points at a time (k, k + 32 in the first half, k + 64, k + 96 in the
// second): the points need not go back to memory in between.
template <bool Twiddled>
[[gnu::always_inline]] inline void last_long(const int32_t* re, const int32_t* im, int k, const int64_t* w,
                                             const tables& t, int32_t* out) {
  constexpr int q = 32;
  const quad o = butterfly4<Twiddled>(re, im, k, q, w);
  auto rot = [&](int n, int64_t zr, int64_t zi, int32_t* first, int32_t* second) {
    const int64_t c = t.xcos1[std::size_t(n)], s = t.xsin1[std::size_t(n)];
    *first = int32_t((zr * c - zi * s) >> 32);
    *second = int32_t((zr * s + zi * c) >> 32);
  };
  // First half: A at n, D at 192 + n; second half: C at n + 64, B at n.
  rot(k, o.re[0], o.im[0], &out[k], &out[192 + k]);
  rot(k + q, o.re[1], o.im[1], &out[k + q], &out[192 + k + q]);
  rot(k + 2 * q, o.re[2], o.im[2], &out[k + 4 * q], &out[k + 2 * q]);
  rot(k + 3 * q, o.re[3], o.im[3], &out[k + 5 * q], &out[k + 3 * q]);
}

// Shift that brings the largest coefficient to two bits of headroom (-2..28; negative: down).
int norm_shift(const int32_t* x, int n) {
  uint32_t acc = 0;
  for (int i = 0; i < n; ++i) acc |= uint32_t(x[i] ^ (x[i] >> 31));
  if (!acc) return 0;
  const int h = __builtin_clz(acc) - 1;  // redundant sign bits
  // Coefficients at the top of the range (a 16-bit mantissa at exponent 0 reaches -2^31) are
  // shifted down instead, so that the FFT's sums keep their headroom too.
  return h - 2;
}

// (a + jb)(c + js) of coefficients scaled by 2^sh: the pre-rotation, Q31 twiddles. Scaled up
// (sh >= 0) the shift moves behind the products, which are exact either way (below 2^61);
// scaled down, the coefficients are rounded down first.
template <bool Up>
[[gnu::always_inline]] inline void pre_rot(int32_t a, int32_t b, int32_t c, int32_t s, int sh, int32_t* re, int32_t* im) {
  if constexpr (Up) {
    const int64_t pr = int64_t(a) * c - int64_t(b) * s, pi = int64_t(a) * s + int64_t(b) * c;
    *re = int32_t(int64_t(uint64_t(pr) << sh) >> 32);
    *im = int32_t(int64_t(uint64_t(pi) << sh) >> 32);
  } else {
    const int64_t A = int64_t(a) >> -sh, B = int64_t(b) >> -sh;
    *re = int32_t((A * c - B * s) >> 32);
    *im = int32_t((A * s + B * c) >> 32);
  }
}

// Pair k of the long transform holds X[255 - 2k] and X[2k]; with every coefficient from `end`
// on zero, the pairs k = ceil(end / 2) .. (255 - end) / 2 are zero and so is their rotation.
template <bool Up>
void pre_long(const int32_t* X, const tables& t, const fft_tables& f, int sh, int end, int32_t* zr, int32_t* zi) {
  const int zero_from = (end + 1) / 2, zero_to = (255 - end) / 2;
  auto rotate = [&](int k) {
    const int p = f.rev7[std::size_t(k)];
    pre_rot<Up>(X[255 - 2 * k], X[2 * k], t.xcos1[std::size_t(k)], t.xsin1[std::size_t(k)], sh, &zr[p], &zi[p]);
  };
  if (zero_from > zero_to) {
    for (int k = 0; k < 128; ++k) rotate(k);
    return;
  }
  std::fill(zr, zr + 128, 0);
  std::fill(zi, zi + 128, 0);
  for (int k = 0; k < zero_from; ++k) rotate(k);
  for (int k = zero_to + 1; k < 128; ++k) rotate(k);
}

template <bool Up>
void pre_short(const int32_t* X, int h, const tables& t, const fft_tables& f, int sh, int32_t* zr, int32_t* zi) {
  for (int k = 0; k < 64; ++k) {
    // Transform h takes the coefficients X[2k + h]: X_h[127 - 2k] and X_h[2k].
    const int p = f.rev6[std::size_t(k)];
    pre_rot<Up>(X[2 * (127 - 2 * k) + h], X[4 * k + h], t.xcos2[std::size_t(k)], t.xsin2[std::size_t(k)], sh, &zr[p], &zi[p]);
  }
}

}  // namespace

int imdct(const int32_t* X, bool short_blocks, int32_t* out, int end) {
  const tables& t = tab();
  const fft_tables& f = ft();
  const int sh = norm_shift(X, 256);
  // The pre-rotation halves (the >> 32 of a Q31 product), the FFT divides by its size, the
  // post-rotation halves again: true value = out * 2^(1 + log2n + 1 - sh).
  if (!short_blocks) {
    int32_t zr[128], zi[128];
    if (sh >= 0)
      pre_long<true>(X, t, f, sh, end, zr, zi);
    else
      pre_long<false>(X, t, f, sh, end, zr, zi);
    ifft_halving(zr, zi, 7, true);
    last_long<false>(zr, zi, 0, nullptr, t, out);
    const int64_t* w = f.tw4.data() + tw4_offset(128);
    for (int k = 1; k < 32; ++k, w += 6) last_long<true>(zr, zi, k, w, t, out);
    return 1 + 7 + 1 - sh;
  }
  for (int h = 0; h < 2; ++h) {
    int32_t zr[64], zi[64];
    if (sh >= 0)
      pre_short<true>(X, h, t, f, sh, zr, zi);
    else
      pre_short<false>(X, h, t, f, sh, zr, zi);
    ifft_halving(zr, zi, 6);
    for (int n = 0; n < 64; ++n) {
      const int64_t c = t.xcos2[std::size_t(n)], s = t.xsin2[std::size_t(n)];
      out[128 * h + n] = int32_t((zr[n] * c - zi[n] * s) >> 32);
      out[128 * h + 64 + n] = int32_t((zr[n] * s + zi[n] * c) >> 32);
    }
  }
  return 1 + 6 + 1 - sh;
}

}  // namespace codec::ac3
