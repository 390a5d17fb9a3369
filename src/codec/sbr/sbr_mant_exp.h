// Mantissa-exponent numbers of the SBR envelope adjuster: energies, gains and noise levels whose
// range (from far below one sample step to 2^60) no single fixed-point format holds. The value
// is m * 2^(e - 31): m is a Q31 mantissa normalised to [2^30, 2^31) unless the value is 0
// (m 0, e -32). Only non-negative values occur. Integer arithmetic only.
#pragma once
#include <algorithm>
#include <cstdint>

#include "src/codec/common/fixed_q31.h"

namespace codec {

// A plain record (cleared state is a valid zero: any value with m 0 is zero).
struct mant_exp_t {
  int32_t m;
  int32_t e;
};

inline constexpr mant_exp_t me_zero{0, -32};
inline constexpr mant_exp_t me_one{1 << 30, 1};

// v * 2^e (v >= 0) as a normalised value.
inline mant_exp_t me_from_u64(uint64_t v, int e) {
  if (v == 0) return me_zero;
  const int bits = 64 - __builtin_clzll(v);  // v < 2^bits
  // Mantissa bit 30 is the top bit of v.
  const int sh = bits - 31;
  const uint64_t m = sh >= 0 ? v >> sh : v << -sh;
  return {int32_t(m), e + bits};
}

inline bool me_is_zero(mant_exp_t a) { return a.m == 0; }

inline mant_exp_t me_mul(mant_exp_t a, mant_exp_t b) {
  if (a.m == 0 || b.m == 0) return me_zero;
  return me_from_u64(uint64_t(a.m) * uint64_t(b.m), a.e + b.e - 62);
}

// a / b; b = 0 gives the largest value the adjuster uses (callers bound it).
inline mant_exp_t me_div(mant_exp_t a, mant_exp_t b) {
  if (a.m == 0) return me_zero;
  if (b.m == 0) return {1 << 30, 127};
  return me_from_u64((uint64_t(a.m) << 32) / uint64_t(b.m), a.e - b.e - 32);
}

inline mant_exp_t me_add(mant_exp_t a, mant_exp_t b) {
  if (a.m == 0) return b;
  if (b.m == 0) return a;
  if (a.e < b.e) std::swap(a, b);
  const int d = a.e - b.e;
  if (d > 62) return a;
  // Both mantissas as 62-bit values at a's exponent.
  const uint64_t sum = (uint64_t(a.m) << 31) + ((uint64_t(b.m) << 31) >> d);
  return me_from_u64(sum, a.e - 62);
}

// a - b for a >= b (0 otherwise).
inline mant_exp_t me_sub(mant_exp_t a, mant_exp_t b) {
  if (b.m == 0) return a;
  if (a.m == 0 || a.e < b.e) return me_zero;
  const int d = a.e - b.e;
  if (d > 62) return a;
  const uint64_t x = uint64_t(a.m) << 31, y = (uint64_t(b.m) << 31) >> d;
  return x <= y ? me_zero : me_from_u64(x - y, a.e - 62);
}

inline bool me_less(mant_exp_t a, mant_exp_t b) {
  if (a.m == 0 || b.m == 0) return a.m == 0 && b.m != 0;
  return a.e != b.e ? a.e < b.e : a.m < b.m;
}
inline mant_exp_t me_min(mant_exp_t a, mant_exp_t b) { return me_less(b, a) ? b : a; }

// Times 2^s.
inline mant_exp_t me_scale(mant_exp_t a, int s) { return a.m ? mant_exp_t{a.m, a.e + s} : a; }

// Square root: the mantissa (as a 62- or 63-bit integer so that the exponent is even) through
// an integer square root: the root of the upper 32 bits by bit-by-bit binary search, one Newton
// step (which lands on or just above the root) and a final correction down to the floor.
inline mant_exp_t me_sqrt(mant_exp_t a) {
  if (a.m <= 0) return me_zero;
  // value = m * 2^(e - 31) = (m << s) * 2^(e - 31 - s), with e - 31 - s even.
  const int s = ((a.e - 31) & 1) ? 31 : 32;
  const uint64_t v = uint64_t(a.m) << s;  // at least 2^61 for a normalised mantissa
  const uint32_t hi = uint32_t(v >> 32);
  if (hi < (1u << 28)) {
    // Not normalised: the whole root bit by bit.
    uint64_t r = 0;
    for (int bit = 31; bit >= 0; --bit) {
      const uint64_t t = r | (uint64_t(1) << bit);
      if (t * t <= v) r = t;
    }
    return me_from_u64(r, (a.e - 31 - s) / 2);
  }
  uint32_t r0 = 0;
  for (int bit = 15; bit >= 0; --bit) {
    const uint32_t t = r0 | (uint32_t(1) << bit);
    if (t * t <= hi) r0 = t;
  }
  // r0 * 2^16 is below the root by less than 2^16: one step leaves it at most 2 above.
  const uint64_t x = uint64_t(r0) << 16;
  uint64_t r = (x + v / x) >> 1;
  if (r > 0xffffffffu) r = 0xffffffffu;
  while (r * r > v) --r;
  return me_from_u64(r, (a.e - 31 - s) / 2);
}

// The value times 2^frac, rounded down and saturated to 32 bits.
inline int32_t me_to_fix(mant_exp_t a, int frac) {
  if (a.m == 0) return 0;
  const int sh = a.e - 31 + frac;
  if (sh >= 0) return sh >= 31 ? INT32_MAX : shift_sat(a.m, sh);
  return sh <= -32 ? 0 : a.m >> -sh;
}

}  // namespace codec
