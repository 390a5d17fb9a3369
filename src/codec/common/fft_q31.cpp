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

}  // namespace

const int32_t* fft_twiddle_cos() { return tw().c.data(); }
const int32_t* fft_twiddle_sin() { return tw().s.data(); }

namespace {

// One radix-2 stage. kSat: saturate the sums; without it the caller guarantees that the inputs
// (after the shift) are below 2^29, so that no butterfly result can leave 32 bits.
template <bool kSat>
uint32_t fft_stage(int32_t* v, int n, int half, int sh) {
  const twiddles& t = tw();
  const int stride = kMax / (2 * half);
  uint32_t used = 0;
  auto store = [&](int32_t* p, int64_t x) {
    const int32_t y = kSat ? sat32(x) : int32_t(x);
    *p = y;
    used |= uint32_t(y ^ (y >> 31));
  };
  for (int i = 0; i < n; i += 2 * half) {
    int32_t* a = v + 2 * i;
    int32_t* b = v + 2 * (i + half);
    const int64_t ar = a[0] >> sh, ai = a[1] >> sh, br = b[0] >> sh, bi = b[1] >> sh;
    store(a, ar + br);
    store(a + 1, ai + bi);
    store(b, ar - br);
    store(b + 1, ai - bi);
  }
  for (int k = 1; k < half; ++k) {
    const int64_t wc = t.c[k * stride];
    const int64_t ws = t.s[k * stride];
    for (int i = k; i < n; i += 2 * half) {
      int32_t* a = v + 2 * i;
      int32_t* b = v + 2 * (i + half);
      const int64_t ar = a[0] >> sh, ai = a[1] >> sh;
      const int64_t br = b[0] >> sh, bi = b[1] >> sh;
      // b * e^(-j 2 pi k / (2 half)) = (br + j bi)(wc - j ws)
      const int64_t pr = (br * wc + bi * ws) >> 31;
      const int64_t pi = (bi * wc - br * ws) >> 31;
      store(a, ar + pr);
      store(a + 1, ai + pi);
      store(b, ar - pr);
      store(b + 1, ai - pi);
    }
  }
  return used;
}

}  // namespace

int fft_cplx_q31(int32_t* v, int log2n, int mode) {
  const int n = 1 << log2n;
  bit_reverse(v, log2n);
  int exp = 0;
  // OR of the magnitudes of the previous stage's results, gathered while they are written.
  uint32_t used = 0;
  for (int i = 0; i < 2 * n; ++i) used |= uint32_t(v[i] ^ (v[i] >> 31));
  for (int stage = 1; stage <= log2n; ++stage) {
    bool halve;
    if (mode == fft_scale_always) halve = true;
    else if (mode == fft_scale_never) halve = false;
    else halve = stage == 1 || (used ? clz32(used) - 1 : 31) < 2;
    const int sh = halve ? 1 : 0;
    exp += sh;
    const int half = 1 << (stage - 1);
    used = (used >> sh) < (1u << 29) ? fft_stage<false>(v, n, half, sh) : fft_stage<true>(v, n, half, sh);
  }
  return exp;
}

}  // namespace codec
