// The scaled YUY2 picture, byte by byte, so that a payload is made where it is sent.
#include "src/mw/mw_stream_yuy2.h"

namespace {

// The DSP's pictures use the full 0..255 range (as JPEG does); a host reads YUY2 in the video
// range, luma 16..235 and chroma 16..240 around 128.
uint8_t video_luma(uint8_t y) { return uint8_t(16 + (uint32_t(y) * 219 + 127) / 255); }
uint8_t video_chroma(uint8_t c)
{
    const int32_t d = (int32_t(c) - 128) * 224;
    return uint8_t(128 + (d + (d < 0 ? -127 : 127)) / 255);
}

} // namespace

void yuy2_bytes(const yuy2_source_t& src, uint32_t off, uint32_t n, uint8_t* dst)
{
    const uint32_t end = off + n > YUY2_FRAME_BYTES ? YUY2_FRAME_BYTES : off + n;
    for (uint32_t at = off; at < end; ++at) {
        const uint32_t pair = at / 4, row = pair / (YUY2_WIDTH / 2), x = 2 * (pair % (YUY2_WIDTH / 2));
        const uint32_t sy = row * src.height / YUY2_HEIGHT;
        // The pair's chroma is its first pixel's.
        const uint32_t sx = (x + (at % 4 == 2 ? 1 : 0)) * src.width / YUY2_WIDTH;
        switch (at % 4) {
        case 0:
        case 2: *dst++ = video_luma(src.y[sy * src.pitch + sx]); break;
        case 1: *dst++ = video_chroma(src.uv[sy / 2 * src.pitch + sx / 2 * 2]); break;
        default: *dst++ = video_chroma(src.uv[sy / 2 * src.pitch + sx / 2 * 2 + 1]); break;
        }
    }
}
