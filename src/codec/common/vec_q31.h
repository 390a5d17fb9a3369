// Small vector utilities of the fixed-point kernels.
#pragma once
#include <cstdint>

namespace codec {

// Smallest count of redundant sign bits over the non-zero values (31 when all are zero).
int vec_headroom(const int32_t* v, int n);
// Headroom of a strided 16-bit vector, each value taken as the upper half of a word.
int vec_headroom16(const int16_t* v, int n, int stride);
// Shift every value by s: left (saturating) for s > 0, right for s < 0.
void vec_shift(int32_t* v, int n, int s);
// Normalise by the headroom; the shift applied is subtracted from *exp (value stays the same).
void vec_normalise(int32_t* v, int n, int* exp);

}  // namespace codec
