// Memory utilities of the codec library (plain loops; no alignment needed).
#pragma once
#include <cstddef>
#include <cstdint>

namespace codec {

void codec_copy_bytes(void* dst, const void* src, std::size_t n);
void codec_copy_words(int32_t* dst, const int32_t* src, std::size_t n);
void codec_zero_bytes(void* dst, std::size_t n);
void codec_zero_words(int32_t* dst, std::size_t n);
void codec_fill_words(int32_t* dst, int32_t value, std::size_t n);

}  // namespace codec
