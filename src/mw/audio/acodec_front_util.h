// Helpers the codec fronts share.
#pragma once

#include <algorithm>
#include <cstdint>

// True when a front's work area exists and holds its layout.
bool acodec_work_ok(const uint8_t* work, uint32_t work_bytes, uint32_t need);

// Saturating 32-bit sum.
inline int32_t acodec_sat_add(int32_t a, int32_t b) {
  return int32_t(std::clamp<int64_t>(int64_t(a) + b, INT32_MIN, INT32_MAX));
}
