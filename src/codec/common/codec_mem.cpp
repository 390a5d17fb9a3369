/*
 * Copies, clears and fills ranges one element at a time; word counts are in int32_t elements, and
 * a count of 0 touches nothing.
 */
#include "src/codec/common/codec_mem.h"

namespace codec {

// Runs upwards, so with overlapping ranges the copy is right only if dst does not start inside
// src.
void codec_copy_bytes(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
}

void codec_copy_words(int32_t* dst, const int32_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

void codec_zero_bytes(void* dst, std::size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  for (std::size_t i = 0; i < n; ++i) d[i] = 0;
}

void codec_zero_words(int32_t* dst, std::size_t n) { codec_fill_words(dst, 0, n); }

void codec_fill_words(int32_t* dst, int32_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = value;
}

}  // namespace codec
