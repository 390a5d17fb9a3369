// Eight 32- or 64-bit integers side by side in the lanes of GCC vector types, for loops that run
// eight slots or butterflies at once and must give exactly the integers of the one-at-a-time
// form.
#pragma once
#include <cstdint>

#if defined(__GNUC__)
namespace codec::lanes {

inline constexpr int kLanes = 8;
typedef int32_t v8i32 __attribute__((vector_size(4 * kLanes)));
typedef uint32_t v8u32 __attribute__((vector_size(4 * kLanes)));
typedef int64_t v8i64 __attribute__((vector_size(8 * kLanes)));

// Every lane saturated to 32 bits (by reference: no vector crosses a call's ABI).
[[gnu::always_inline]] inline void sat_lanes(const v8i64& in, v8i32& out) {
  v8i64 v = in;
  v = v > INT32_MAX ? v8i64{} + INT32_MAX : v;
  v = v < INT32_MIN ? v8i64{} + INT32_MIN : v;
  out = __builtin_convertvector(v, v8i32);
}

// An 8 x 8 block of 32-bit values transposed: lane i of out[j] is lane j of in[i] (rows of
// slots become rows of lanes and back).
[[gnu::always_inline]] inline void transpose8(const v8i32* in, v8i32* out) {
  v8i32 t[8], u[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = __builtin_shufflevector(in[j], in[j + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[j + 1] = __builtin_shufflevector(in[j], in[j + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int j = 0; j < 8; j += 4) {
    u[j] = __builtin_shufflevector(t[j], t[j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[j + 1] = __builtin_shufflevector(t[j], t[j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[j + 2] = __builtin_shufflevector(t[j + 1], t[j + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[j + 3] = __builtin_shufflevector(t[j + 1], t[j + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int j = 0; j < 4; ++j) {
    out[j] = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[j + 4] = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

}  // namespace codec::lanes
#endif
