// Runs of one colour in a row of RGB pixels. The pictures in front of the lens are mostly runs
// (a sky, a wall, a cell of road texture many pixels wide), and what follows from a pixel's
// colour alone is worked out once a run instead of once a pixel.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim {

// The first pixel after x (before end) whose colour differs from pixel x's; end when none does.
// A pixel carries its run on when its three bytes equal the three before them, so the row's
// bytes are held against themselves three bytes on: 32 at a time in the x86-64 baseline's
// vectors, else a word at a time, and the last few one by one.
inline int colour_run_end(const uint8_t* row, int x, int end)
{
    size_t j = size_t(x) * 3 + 3;
    const size_t stop = size_t(end) * 3;
#if defined(__SSE2__)
    const auto same = [&](size_t at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at - 3));
        return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    };
    for (; j + 32 <= stop; j += 32) {
        const uint32_t equal = same(j) | same(j + 16) << 16;
        if (equal != ~0u)
            return int((j + size_t(std::countr_one(equal))) / 3);
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; j + 8 <= stop; j += 8) {
            uint64_t a, b;
            std::memcpy(&a, row + j, 8);
            std::memcpy(&b, row + j - 3, 8);
            if (const uint64_t d = a ^ b)
                return int((j + size_t(std::countr_zero(d)) / 8) / 3);
        }
    }
    for (; j < stop; ++j)
        if (row[j] != row[j - 3])
            return int(j / 3);
    return end;
}

} // namespace sim
