// The movie kind's picture commands: a raw picture taken from the preview and handed to the
// caller once the mux manager has it (0xba00201c), its end (0xba00201d), which gives back what
// the picture borrowed, and a JPEG made from a picture in memory (0xba002032).
#pragma once

#include "src/mw/rec/rec_av.h"

// {u32 flags, out u32 raw, out u32 Y, out u32 UV}.
struct rec_av_rawpic_req_t {
    uint32_t flags;
    uint32_t raw_addr, y_addr, uv_addr;
};
static_assert(sizeof(rec_av_rawpic_req_t) == 16);

// How long the caller waits for the mux manager to take the raw picture over.
inline constexpr TMO REC_AV_RAWPIC_WAIT_MS = 10000;

int rec_av_raw_picture(rec_av_inst_t& a, mw_arg_t p);
// The caller's side of a raw picture once its transition is asked for: waits at most wait_ms
// for the mux manager to take the picture over, then copies the core's raw, Y and UV places into
// req; 0, or -1 with "raw picture, muxer not ready".
int rec_rawpic_take_over(rec_av_rawpic_req_t* req, TMO wait_ms);
int rec_av_raw_picture_end(rec_av_inst_t& a, mw_arg_t p);
// param: the rec_raw_pic_t of rec_raw_capture.
int rec_av_picture_from_memory(rec_av_inst_t& a, mw_arg_t p);

// The capture object of a picture from memory: the largest IAV block in whole 8 KB, at most
// 0x1ffe000 bytes, with 0x800 of descriptors. The object aligns its buffer inside the block it
// takes, so the alignment's slack stays out of the size (a block of exactly n x 8 KB would not
// hold n x 8 KB once aligned).
inline constexpr uint32_t REC_AV_CAPTURE_BITS_MAX = 0x1ffe000u;
inline constexpr uint32_t REC_AV_CAPTURE_DESC = 0x800u;
inline constexpr uint32_t REC_AV_CAPTURE_ALIGN_SLACK = 64;
constexpr uint32_t rec_av_capture_bits(int largest_free)
{
    const uint32_t usable = largest_free > int(REC_AV_CAPTURE_ALIGN_SLACK) ? uint32_t(largest_free) - REC_AV_CAPTURE_ALIGN_SLACK : 0;
    const uint32_t bits = usable & ~0x1fffu;
    return bits > REC_AV_CAPTURE_BITS_MAX ? REC_AV_CAPTURE_BITS_MAX : bits;
}
