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

}  // namespace codec::lanes
#endif
