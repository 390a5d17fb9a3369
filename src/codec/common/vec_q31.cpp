/*
 * Measures how far fixed-point vectors can move left before a value overflows, and applies such
 * shifts while an exponent keeps the value.
 */
#include "src/codec/common/vec_q31.h"

#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/vec_clones.h"

namespace codec {

// Sixteen values at a time (a whole vector), then the rest one by one.
CODEC_VEC_CLONES int vec_headroom(const int32_t* v, int n) {
  // The XOR turns a negative into its complement, so redundant sign bits become leading zeros, and
  // the OR keeps the widest value: 1 gives 30, 0 and -1 both 31.
  uint32_t acc = 0;
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    uint32_t block = 0;
    for (int j = 0; j < 16; ++j) block |= uint32_t(v[i + j] ^ (v[i + j] >> 31));
    acc |= block;
  }
  for (; i < n; ++i) acc |= uint32_t(v[i] ^ (v[i] >> 31));
  return acc ? clz32(acc) - 1 : 31;
}

int vec_headroom16(const int16_t* v, int n, int stride) {
  uint32_t acc = 0;
  for (int i = 0; i < n; ++i) {
    int32_t w = int32_t(uint32_t(uint16_t(v[i * stride])) << 16);
    acc |= uint32_t(w ^ (w >> 31));
  }
  return acc ? clz32(acc) - 1 : 31;
}

void vec_shift(int32_t* v, int n, int s) {
  if (s == 0) return;
  for (int i = 0; i < n; ++i) v[i] = shift_sat(v[i], s);
}

void vec_normalise(int32_t* v, int n, int* exp) {
  int h = vec_headroom(v, n);
  if (h == 31) return;
  vec_shift(v, n, h);
  *exp -= h;
}

}  // namespace codec
