// Inverse transform of the AC-3 decoder (A/52 7.9.4): one 512-point IMDCT through a 128-point
// complex inverse FFT, or two 256-point ones through two 64-point FFTs, each with its pre- and
// post-rotation. The output is left in the four-quarter layout that the window stage reads
// (A B for the first half of the block's samples, C D for the second half):
//   long:  A = Re y[0..63], B = Im y[64..127], C = Re y[64..127], D = Im y[0..63]
//   short: A = Re y1, B = Im y1, C = Re y2, D = Im y2
// so that both block kinds window alike and channels of either kind mix before windowing.
#include <algorithm>

#include "src/codec/ac3dec/ac3dec_internal.h"
#include "src/codec/common/fft_q31.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/vec_q31.h"

namespace codec::ac3 {

namespace {

// (a + jb)(c + js), halved.
inline void cmul_half(int32_t a, int32_t b, int32_t c, int32_t s, int32_t* re, int32_t* im) {
  *re = int32_t((int64_t(a) * c - int64_t(b) * s) >> 32);
  *im = int32_t((int64_t(a) * s + int64_t(b) * c) >> 32);
}

// In-place inverse FFT of n = 2^log2n interleaved points (conjugate, forward, conjugate), after
// normalising; returns the exponent of the result relative to the input.
int ifft(int32_t* v, int log2n) {
  const int n = 1 << log2n;
  for (int i = 0; i < n; ++i) v[2 * i + 1] = -v[2 * i + 1];
  int e = 0;
  vec_normalise(v, 2 * n, &e);
  e += fft_cplx_q31(v, log2n, fft_scale_cond);
  for (int i = 0; i < n; ++i) v[2 * i + 1] = v[2 * i + 1] == INT32_MIN ? INT32_MAX : -v[2 * i + 1];
  return e;
}

}  // namespace

int imdct(const int32_t* X, bool short_blocks, int32_t* out) {
  const tables& t = tab();
  if (!short_blocks) {
    int32_t z[256];
    for (int k = 0; k < 128; ++k)
      cmul_half(X[255 - 2 * k], X[2 * k], t.xcos1[std::size_t(k)], t.xsin1[std::size_t(k)], &z[2 * k], &z[2 * k + 1]);
    int e = 1 + ifft(z, 7);
    for (int n = 0; n < 128; ++n) {
      int32_t re, im;
      cmul_half(z[2 * n], z[2 * n + 1], t.xcos1[std::size_t(n)], t.xsin1[std::size_t(n)], &re, &im);
      if (n < 64) {
        out[n] = re;        // A
        out[192 + n] = im;  // D
      } else {
        out[64 + n - 64] = im;  // B
        out[128 + n - 64] = re; // C
      }
    }
    return e + 1;
  }
  int32_t z[2][128];
  for (int h = 0; h < 2; ++h)
    for (int k = 0; k < 64; ++k) {
      // Transform h takes the coefficients X[2k + h]: X_h[127 - 2k] and X_h[2k].
      const int32_t a = X[2 * (127 - 2 * k) + h], b = X[2 * (2 * k) + h];
      cmul_half(a, b, t.xcos2[std::size_t(k)], t.xsin2[std::size_t(k)], &z[h][2 * k], &z[h][2 * k + 1]);
    }
  // One normalisation for both halves, so that they share an exponent.
  int e = 0;
  vec_normalise(&z[0][0], 256, &e);
  int ex[2];
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 64; ++i) z[h][2 * i + 1] = -z[h][2 * i + 1];
    ex[h] = fft_cplx_q31(z[h], 6, fft_scale_cond);
    for (int i = 0; i < 64; ++i) z[h][2 * i + 1] = z[h][2 * i + 1] == INT32_MIN ? INT32_MAX : -z[h][2 * i + 1];
  }
  const int emax = std::max(ex[0], ex[1]);
  for (int h = 0; h < 2; ++h)
    if (ex[h] < emax) vec_shift(z[h], 128, ex[h] - emax);
  for (int h = 0; h < 2; ++h)
    for (int n = 0; n < 64; ++n) {
      int32_t re, im;
      cmul_half(z[h][2 * n], z[h][2 * n + 1], t.xcos2[std::size_t(n)], t.xsin2[std::size_t(n)], &re, &im);
      out[128 * h + n] = re;
      out[128 * h + 64 + n] = im;
    }
  return 1 + e + emax + 1;
}

}  // namespace codec::ac3
