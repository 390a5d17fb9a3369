// Output scaling shared by the modulation stages of the QMF banks.
#pragma once
#include <cstdint>

#include "src/codec/common/fixed_q31.h"

namespace codec::sbrq {

// p * 2^t saturated to 32 bits (t of either sign).
inline int32_t scale_sat(int64_t p, int t) {
  if (t <= 0) return sat32(p >> (-t > 63 ? 63 : -t));
  if (t > 31) return p > 0 ? INT32_MAX : p < 0 ? INT32_MIN : 0;
  if (p > (int64_t(INT32_MAX) >> t)) return INT32_MAX;
  if (p < (int64_t(INT32_MIN) >> t)) return INT32_MIN;
  return int32_t(p * (int64_t(1) << t));
}

}  // namespace codec::sbrq
