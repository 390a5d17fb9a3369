// The movie kind's raw-picture commands: a raw picture taken from the preview and handed to the
// caller once the mux manager has it (0xba00201c), and its end (0xba00201d), which gives back what
// the picture borrowed.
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
int rec_av_raw_picture_end(rec_av_inst_t& a, mw_arg_t p);
