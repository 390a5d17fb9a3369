// Integer arithmetic shared by the encoder's stages: Q31 division, powers of two, logarithms,
// square roots, and the Q16 logarithm / power pair on which band energies, thresholds and the
// quantiser's power law run.
#include <algorithm>
#include <array>
#include <cmath>

#include "src/codec/aacenc/aacenc_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

constexpr int16_t k_recip_seed[8] = {29127, 26214, 23831, 21845, 20164, 18724, 17476, 16384};

aacenc_ld_tables_t make_ld_tables() {
  aacenc_ld_tables_t t{};
  for (int i = 0; i <= 256; ++i) {
    t.log2_frac[i] = int32_t(std::lround(std::log2(1.0 + i / 256.0) * 1073741824.0));
    t.pow2_frac[i] = int32_t(std::lround(std::exp2(i / 256.0) * 1073741824.0 - 1));
  }
  for (int i = 0; i < 256; ++i) {
    double v = std::exp2(-i / 256.0) * 2147483648.0;
    t.pow2_neg[i] = i == 0 ? 0x7fffffff : int32_t(int64_t(v) & ~int64_t(0xff));
  }
  return t;
}

int32_t mul_q31_hi(int32_t a, int32_t b) { return sat32((int64_t(a) * b) >> 31); }

}  // namespace

// Built at load time: nothing runs the encoder before main.
const aacenc_ld_tables_t aacenc_ld_tables = make_ld_tables();

int32_t aacenc_div_q31(int32_t a, int32_t b) {
  if (a == 0 || b == 0) return 0;
  const bool neg = (a < 0) != (b < 0);
  uint32_t ua = a == INT32_MIN ? 0x7fffffffu : uint32_t(a < 0 ? -a : a);
  uint32_t ub = b == INT32_MIN ? 0x7fffffffu : uint32_t(b < 0 ? -b : b);
  const int sh = norm32(int32_t(ub));
  const int32_t nb = int32_t(ub << sh);  // 0.5 <= nb < 1
  int32_t r = int32_t(k_recip_seed[(nb >> 27) & 7]) << 16;  // Q30 seed of 1/nb
  for (int i = 0; i < 3; ++i) {
    const int32_t e = mul_q31_hi(nb, r);  // ~0.5 (Q31 of nb * r / 2)
    r = sat32(2 * int64_t(mul_q31_hi(r, 0x7fffffff - e)));
  }
  // r ~ 1 / (2 nb) in Q31 terms -> a / b = (a << sh) * r * 2
  const int64_t num = int64_t(ua) << sh;
  int64_t q = (num * r) >> 30;  // Q31 result
  q = std::min<int64_t>(q, 0x7fffffff);
  return neg ? -int32_t(q) : int32_t(q);
}

int32_t aacenc_div_q31_limited(int32_t a, int32_t b) {
  if (b <= a) return 0x7fffffff;
  return aacenc_div_q31(a, b);
}

int32_t aacenc_pow2_xy(int32_t x, int32_t y) {
  if (y <= 0 || x > 0) return 0x7fffffff;
  const int32_t n = -x / y;
  const int32_t r = x + n * y;  // -y < r <= 0
  const int idx = int((-256 * int64_t(r)) / y);
  if (n > 31) return 0;
  return aacenc_ld_tables.pow2_neg[idx] >> n;
}

int32_t aacenc_ld4(int32_t x) {
  if (x <= 0) return -128;
  const int n = norm32(x);
  const int32_t m = x << n;
  int32_t m2 = mul_q31_hi(m, m);
  int32_t m4 = mul_q31_hi(m2, m2);
  return -(4 * n + clz32(uint32_t(m4)));
}

int32_t aacenc_inv_sqrt(int32_t x) {
  // 1 / (2 sqrt(x)) for a normalised x (0.25 <= x < 1): a quadratic seed in x (good to about
  // 2 %), then three Newton steps y += y (1/2 - 2 x y^2), each squaring the error.
  const int32_t x16 = x >> 16;  // Q15
  auto mul16 = [](int32_t a, int32_t b16) { return sat32(((int64_t(a) * b16) >> 16) * 2); };
  const int32_t inner = add_sat(int32_t(0x900ebee0), mul16(x, 0x39d9));
  int32_t y = sat32(2 * int64_t(add_sat(0x573b645a, mul16(inner, x16))));
  for (int i = 0; i < 3; ++i) {
    const int32_t xyy = mul_q31_hi(x, mul_q31_hi(y, y));
    const int32_t u = sub_sat(0x40000000, sat32(2 * int64_t(xyy)));
    y = add_sat(y, mul_q31_hi(u, y));
  }
  return y;
}

int32_t aacenc_sqrt(int32_t x) {
  if (x <= 0) return 0;
  const int k = norm32(x) / 2;
  const int32_t nx = x << (2 * k);  // 0.25 <= nx < 1
  // nx / (2 sqrt(nx)) doubled is sqrt(nx); the even shift comes back halved.
  const int32_t r = sat32(2 * int64_t(mul_q31_hi(nx, aacenc_inv_sqrt(nx))));
  return r >> k;
}

int32_t aacenc_bits2pe(int32_t bits) { return int32_t(int64_t(bits) * 118 / 100); }

int aacenc_headroom16(const int16_t* s, int n, int stride) {
  int32_t acc = 0;
  for (int i = 0; i < n; ++i) acc |= s[i * stride] ^ (s[i * stride] >> 15);
  return acc == 0 ? 15 : __builtin_clz(uint32_t(acc)) - 17;
}

}  // namespace codec
