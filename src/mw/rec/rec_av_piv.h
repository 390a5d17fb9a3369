// The movie kind's pictures beside the live picture: a picture taken during a recording
// (0xba002009), the frame count and rate of an MJPEG series (0xba002041), and the still step that
// takes such a series from the sensor path into one file per picture.
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_av.h"

// 0xba002009: the picture of the stream being recorded, as a file of its own; 0, or -1 after the
// message of the first condition that does not hold.
int rec_av_piv(rec_av_inst_t& a, mw_arg_t p);

// 0xba002041's record: the pictures of a series and the pictures a second wanted.
struct rec_av_mjpeg_rate_req_t {
    uint32_t frames;
    uint32_t target_rate;
};
static_assert(sizeof(rec_av_mjpeg_rate_req_t) == 8);
int rec_av_mjpeg_rate(rec_av_inst_t& a, mw_arg_t p);

// The capture object of an MJPEG series of n pictures at w x h: room for n + 1 pictures (the end
// takes a descriptor), the bits in whole 8 KB up to 0x1ffe000, 16 bytes of descriptor a picture
// rounded up to 8 KB. When the free IAV memory cannot hold both, the bits shrink to what is left
// (whole 8 KB, less the slack an object's alignment takes) and `shrunk` tells it.
struct rec_av_mjpeg_room_t {
    uint32_t bits, desc;
    bool shrunk;
};
inline constexpr uint32_t REC_AV_MJPEG_BITS_MAX = 0x1ffe000u;
inline constexpr uint32_t REC_AV_MJPEG_ALIGN = 0x2000u;
inline constexpr uint32_t REC_AV_MJPEG_DESC_BYTES = 16;
inline constexpr uint32_t REC_AV_MJPEG_SLACK = 64;
constexpr rec_av_mjpeg_room_t rec_av_mjpeg_room(uint32_t frames, uint32_t w, uint32_t h, int64_t free_iav)
{
    const uint64_t pictures = uint64_t(frames) + 1;
    uint64_t bits = pictures * w * h / REC_AV_MJPEG_ALIGN * REC_AV_MJPEG_ALIGN;
    if (bits > REC_AV_MJPEG_BITS_MAX)
        bits = REC_AV_MJPEG_BITS_MAX;
    uint64_t desc = (pictures * REC_AV_MJPEG_DESC_BYTES + REC_AV_MJPEG_ALIGN - 1) / REC_AV_MJPEG_ALIGN * REC_AV_MJPEG_ALIGN;
    if (desc > REC_AV_MJPEG_BITS_MAX)
        desc = REC_AV_MJPEG_BITS_MAX;
    const int64_t free = free_iav > 0 ? free_iav : 0;
    if (int64_t(bits + desc) <= free)
        return {uint32_t(bits), uint32_t(desc), false};
    const int64_t left = free - int64_t(desc) - int64_t(REC_AV_MJPEG_SLACK);
    const uint64_t fit = left > 0 ? uint64_t(left) / REC_AV_MJPEG_ALIGN * REC_AV_MJPEG_ALIGN : 0;
    return {uint32_t(fit < bits ? fit : bits), uint32_t(desc), true};
}

// The state handler's still step for capture mode 0x10000: the series' object and picture
// context, the sensor into its streaming mode, the DSP's MJPEG capture; returns once the first
// picture has been written (or the wait for it ended). 0, or -1 when the series could not start
// (everything it took given back).
int rec_av_mjpeg_still(rec_av_inst_t& a);
