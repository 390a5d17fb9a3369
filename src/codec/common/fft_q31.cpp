#include "src/codec/common/fft_q31.h"

#include <array>
#include <cmath>

#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

constexpr int kMax = 1 << fft_max_log2;

int32_t to_q31(double v) {
  double s = std::round(v * 2147483648.0);
  if (s >= 2147483647.0) return INT32_MAX;
  if (s <= -2147483648.0) return INT32_MIN;
  return int32_t(s);
}

struct twiddles {
  std::array<int32_t, kMax / 2> c{}, s{};
  twiddles() {
    for (int k = 0; k < kMax / 2; ++k) {
      double a = 2.0 * M_PI * k / kMax;
      c[k] = to_q31(std::cos(a));
      s[k] = to_q31(std::sin(a));
    }
  }
};

const twiddles& tw() {
  static const twiddles t;
  return t;
}

void bit_reverse(int32_t* v, int log2n) {
  const int n = 1 << log2n;
  for (int i = 0, j = 0; i < n; ++i) {
    if (i < j) {
      std::swap(v[2 * i], v[2 * j]);
      std::swap(v[2 * i + 1], v[2 * j + 1]);
    }
    int bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
}

int headroom(const int32_t* v, int n2) {
  uint32_t acc = 0;
  for (int i = 0; i < n2; ++i) acc |= uint32_t(v[i] ^ (v[i] >> 31));
  return acc ? clz32(acc) - 1 : 31;
}

}  // namespace

const int32_t* fft_twiddle_cos() { return tw().c.data(); }
const int32_t* fft_twiddle_sin() { return tw().s.data(); }

int fft_cplx_q31(int32_t* v, int log2n, int mode) {
  const int n = 1 << log2n;
  const twiddles& t = tw();
  bit_reverse(v, log2n);
  int exp = 0;
  for (int stage = 1; stage <= log2n; ++stage) {
    bool halve;
    if (mode == fft_scale_always) halve = true;
    else if (mode == fft_scale_never) halve = false;
    else halve = stage == 1 || headroom(v, 2 * n) < 2;
    const int sh = halve ? 1 : 0;
    exp += sh;
    const int half = 1 << (stage - 1);
    const int stride = kMax >> stage;
    for (int k = 0; k < half; ++k) {
      const int32_t wc = t.c[k * stride];
      const int32_t ws = t.s[k * stride];
      for (int i = k; i < n; i += 2 * half) {
        int32_t* a = v + 2 * i;
        int32_t* b = v + 2 * (i + half);
        int64_t ar = a[0] >> sh, ai = a[1] >> sh;
        int32_t br = b[0] >> sh, bi = b[1] >> sh;
        // b * e^(-j 2 pi k / (2 half)) = (br + j bi)(wc - j ws)
        int64_t pr, pi;
        if (k == 0) {
          pr = br;
          pi = bi;
        } else {
          pr = (int64_t(br) * wc + int64_t(bi) * ws) >> 31;
          pi = (int64_t(bi) * wc - int64_t(br) * ws) >> 31;
        }
        a[0] = sat32(ar + pr);
        a[1] = sat32(ai + pi);
        b[0] = sat32(ar - pr);
        b[1] = sat32(ai - pi);
      }
    }
  }
  return exp;
}

}  // namespace codec
