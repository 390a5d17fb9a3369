// The video class's uncompressed format: 320x240 YUY2 (Y0 U Y1 V for each pair of pixels), made
// from a picture whose Y plane is followed by a half-size plane of U and V bytes interleaved.
#pragma once

#include <cstdint>

inline constexpr uint32_t YUY2_WIDTH = 320, YUY2_HEIGHT = 240;
inline constexpr uint32_t YUY2_FRAME_BYTES = YUY2_WIDTH * YUY2_HEIGHT * 2;
static_assert(YUY2_FRAME_BYTES == 153600);

struct yuy2_source_t {
    const uint8_t* y;  // width x height bytes, rows pitch apart
    const uint8_t* uv; // (width / 2) x (height / 2) pairs {U, V}, rows pitch apart
    uint32_t pitch, width, height;
};

// Bytes [off, off + n) of the YUY2 picture, each sample the nearest of the source's; bytes past
// the picture's end are not written. The caller vouches for the source's planes.
void yuy2_bytes(const yuy2_source_t& src, uint32_t off, uint32_t n, uint8_t* dst);
