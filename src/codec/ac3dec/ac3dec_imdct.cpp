// Inverse transform of the AC-3 decoder (A/52 7.9.4): one 512-point IMDCT through a 128-point
// complex inverse FFT, or two 256-point ones through two 64-point FFTs, each with its pre- and
// post-rotation. The FFT is the transform's own: inputs normalised to two bits of headroom by
// the pre-rotation (written in bit-reversed order), then radix-2 stages that halve every sum,
// so that no stage can overflow and the result's exponent is known in advance.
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

struct fft_tables {
  std::array<int32_t, 64> c{}, s{};          // cos, sin of 2 pi m / 128, Q31
  std::array<uint8_t, 128> rev7{};
  std::array<uint8_t, 64> rev6{};
};

const fft_tables& ft() {
  static const fft_tables t = [] {
    fft_tables f;
    for (int m = 0; m < 64; ++m) {
      f.c[std::size_t(m)] = int32_t(std::min(2147483647.0, std::nearbyint(std::cos(2 * M_PI * m / 128) * 2147483648.0)));
      f.s[std::size_t(m)] = int32_t(std::min(2147483647.0, std::nearbyint(std::sin(2 * M_PI * m / 128) * 2147483648.0)));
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

// Inverse FFT (e^+j) of n = 2^log2n points held as separate real and imaginary arrays in
// bit-reversed order; every stage halves. Result = transform / n.
void ifft_halving(int32_t* re, int32_t* im, int log2n) {
  const int n = 1 << log2n;
  const fft_tables& t = ft();
  // Stages of length 2 and 4 need no multiplication (twiddles 1 and j).
  for (int i = 0; i < n; i += 4) {
    const int32_t a0r = re[i], a0i = im[i], a1r = re[i + 1], a1i = im[i + 1];
    const int32_t a2r = re[i + 2], a2i = im[i + 2], a3r = re[i + 3], a3i = im[i + 3];
    const int32_t s0r = (a0r + a1r) >> 1, s0i = (a0i + a1i) >> 1, d0r = (a0r - a1r) >> 1, d0i = (a0i - a1i) >> 1;
    const int32_t s1r = (a2r + a3r) >> 1, s1i = (a2i + a3i) >> 1, d1r = (a2r - a3r) >> 1, d1i = (a2i - a3i) >> 1;
    re[i] = (s0r + s1r) >> 1;
    im[i] = (s0i + s1i) >> 1;
    re[i + 2] = (s0r - s1r) >> 1;
    im[i + 2] = (s0i - s1i) >> 1;
    // j * (d1r + j d1i) = -d1i + j d1r
    re[i + 1] = (d0r - d1i) >> 1;
    im[i + 1] = (d0i + d1r) >> 1;
    re[i + 3] = (d0r + d1i) >> 1;
    im[i + 3] = (d0i - d1r) >> 1;
  }
  for (int len = 8; len <= n; len <<= 1) {
    const int half = len >> 1, step = 128 / len;
    for (int m = 0; m < half; ++m) {
      const int64_t wr = t.c[std::size_t(m * step)], wi = t.s[std::size_t(m * step)];
      for (int i = m; i < n; i += len) {
        const int j = i + half;
        const int32_t br = int32_t((re[j] * wr - im[j] * wi) >> 31);
        const int32_t bi = int32_t((re[j] * wi + im[j] * wr) >> 31);
        const int32_t ar = re[i], ai = im[i];
        re[i] = (ar + br) >> 1;
        im[i] = (ai + bi) >> 1;
        re[j] = (ar - br) >> 1;
        im[j] = (ai - bi) >> 1;
      }
    }
  }
}

// Left shift that brings the largest coefficient to two bits of headroom (0..31).
int norm_shift(const int32_t* x, int n) {
  uint32_t acc = 0;
  for (int i = 0; i < n; ++i) acc |= uint32_t(x[i] ^ (x[i] >> 31));
  if (!acc) return 0;
  const int h = __builtin_clz(acc) - 1;  // redundant sign bits
  return std::max(0, h - 2);
}

// (a + jb)(c + js) of coefficients scaled by 2^sh: the pre-rotation, Q31 twiddles.
inline void pre_rot(int32_t a, int32_t b, int32_t c, int32_t s, int sh, int32_t* re, int32_t* im) {
  const int64_t A = int64_t(a) << sh, B = int64_t(b) << sh;
  *re = int32_t((A * c - B * s) >> 32);
  *im = int32_t((A * s + B * c) >> 32);
}

}  // namespace

int imdct(const int32_t* X, bool short_blocks, int32_t* out) {
  const tables& t = tab();
  const fft_tables& f = ft();
  const int sh = norm_shift(X, 256);
  // The pre-rotation halves (the >> 32 of a Q31 product), the FFT divides by its size, the
  // post-rotation halves again: true value = out * 2^(1 + log2n + 1 - sh).
  if (!short_blocks) {
    int32_t zr[128], zi[128];
    for (int k = 0; k < 128; ++k) {
      const int p = f.rev7[std::size_t(k)];
      pre_rot(X[255 - 2 * k], X[2 * k], t.xcos1[std::size_t(k)], t.xsin1[std::size_t(k)], sh, &zr[p], &zi[p]);
    }
    ifft_halving(zr, zi, 7);
    for (int n = 0; n < 128; ++n) {
      const int64_t c = t.xcos1[std::size_t(n)], s = t.xsin1[std::size_t(n)];
      const int32_t re = int32_t((zr[n] * c - zi[n] * s) >> 32);
      const int32_t im = int32_t((zr[n] * s + zi[n] * c) >> 32);
      if (n < 64) {
        out[n] = re;        // A
        out[192 + n] = im;  // D
      } else {
        out[n] = im;        // B (64 + n - 64)
        out[n + 64] = re;   // C (128 + n - 64)
      }
    }
    return 1 + 7 + 1 - sh;
  }
  for (int h = 0; h < 2; ++h) {
    int32_t zr[64], zi[64];
    for (int k = 0; k < 64; ++k) {
      // Transform h takes the coefficients X[2k + h]: X_h[127 - 2k] and X_h[2k].
      const int p = f.rev6[std::size_t(k)];
      pre_rot(X[2 * (127 - 2 * k) + h], X[4 * k + h], t.xcos2[std::size_t(k)], t.xsin2[std::size_t(k)], sh, &zr[p], &zi[p]);
    }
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
