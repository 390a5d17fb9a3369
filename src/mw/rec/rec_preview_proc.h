// The "Preview YUV Processor": while the DSP codes video, every new preview picture is handed to
// up to four registered post-processing callbacks (face detection and the like), each switched on
// and off by its slot.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// The picture record a callback gets (its argument points at it): the preview's luma and chroma
// planes as physical addresses, their pitch, and the size of the current output mode.
struct rec_preview_pic_t {
    uint32_t unused[3]; // kept 0
    uint32_t y_addr;
    uint32_t uv_addr;
    uint32_t pitch;
    uint32_t width;
    uint32_t height;
};
static_assert(sizeof(rec_preview_pic_t) == 32);

using rec_preview_cb_t = int32_t (*)(mw_arg_t picture);

inline constexpr int REC_PREVIEW_SLOTS = 4;
inline constexpr const char* REC_PREVIEW_TASK_NAME = "Preview YUV Processor";

// The record cleared, the task and its mutex made (a task an earlier init left running keeps
// serving). 0; -1 when neither can be had.
int tavo_preview_proc_init();
// The first free slot takes the callback: its number, or -1 (null, or no slot free).
int tavo_preview_proc_register_rec(mw_arg_t callback);
// Slot's mode (1 call, 0 not); the processor is active while any slot is on. 0.
int tavo_preview_proc_enable(uint32_t slot, uint32_t mode);
