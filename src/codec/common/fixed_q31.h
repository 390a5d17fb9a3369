// Fixed-point arithmetic of the codec library. Conventions used by every kernel:
// - Q31: a signed 32-bit fraction, 0x7fffffff ~ 1.0.
// - mul_q31: the full Q31 product (a*b >> 31) saturated to 32 bits (only -1 * -1 saturates).
// - mul_q30: the upper word of the 64-bit product, not doubled (the product halved).
// - Sums and differences that can overflow saturate (add_sat, sub_sat).
// - Block floating point: an array of mantissas shares one exponent, value = m * 2^(exp - 31).
#pragma once
#include <bit>
#include <cstdint>

namespace codec {

inline int32_t sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return int32_t(v);
}
inline int32_t add_sat(int32_t a, int32_t b) { return sat32(int64_t(a) + b); }
inline int32_t sub_sat(int32_t a, int32_t b) { return sat32(int64_t(a) - b); }
inline int32_t mul_q31(int32_t a, int32_t b) { return sat32((int64_t(a) * b) >> 31); }
inline int32_t mul_q30(int32_t a, int32_t b) { return int32_t((int64_t(a) * b) >> 32); }

// Count of leading zero bits of a non-zero unsigned value (32 for 0).
inline int clz32(uint32_t v) { return v ? __builtin_clz(v) : 32; }
// Redundant sign bits of a value (31 for 0 and -1).
inline int norm32(int32_t v) { return v == 0 ? 31 : __builtin_clrsb(v); }
// Bit length of a non-negative value (0 for 0).
inline int bitlen32(uint32_t v) { return 32 - clz32(v); }

// Shift by a signed amount: left (saturating) when s > 0, arithmetic right when s < 0. Shift
// counts are clamped so that no count of 32 or more reaches the hardware shift.
inline int32_t shift_sat(int32_t v, int s) {
  if (s >= 0) {
    if (s > 31) s = 31;
    if (v == 0) return 0;
    if (norm32(v) < s) return v < 0 ? INT32_MIN : INT32_MAX;
    return int32_t(uint32_t(v) << s);
  }
  s = -s;
  if (s > 31) s = 31;
  return v >> s;
}
// Right shift with a count clamped to 0..31.
inline int32_t shr_clamp(int32_t v, int s) { return s <= 0 ? v : v >> (s > 31 ? 31 : s); }

// Round a Q31 value to 16 bits, never wrapping at the top.
inline int16_t round_q31_to_16(int32_t v) {
  if (v < 0) return int16_t((int64_t(v) + 0x7fff) >> 16);
  if (v >= 0x7fff0000) return 0x7fff;
  return int16_t((v + 0x8000) >> 16);
}

// 65536 * log2(x) for x > 0, bit by bit from the squared mantissa (exact to the last Q16 bit);
// a very negative value for 0.
inline int32_t log2_q16(uint64_t x) {
  if (x == 0) return INT32_MIN / 2;
  const int e = std::bit_width(x) - 1;
  uint64_t m = e >= 30 ? x >> (e - 30) : x << (30 - e);  // Q30 in [1, 2)
  int32_t r = e << 16;
  for (int i = 15; i >= 0; --i) {
    m = (m * m) >> 30;
    if (m >= (uint64_t(1) << 31)) {
      m >>= 1;
      r |= 1 << i;
    }
  }
  return r;
}

}  // namespace codec
