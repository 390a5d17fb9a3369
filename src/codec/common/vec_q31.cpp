#include "src/codec/common/vec_q31.h"

#include "src/codec/common/fixed_q31.h"

namespace codec {

int vec_headroom(const int32_t* v, int n) {
  uint32_t acc = 0;
  for (int i = 0; i < n; ++i) acc |= uint32_t(v[i] ^ (v[i] >> 31));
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
