// The frame rhythm's records: the frame event that lets a task wait for the next frame, the
// Digital Zoom task's record and the interrupt time stamps.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

struct img_frame_sync_t {
    uint8_t eis_kind;       // 0xff: no stabiliser
    ID frame_flag;
    uint32_t last_vin_ms;
    uint32_t last_vdsp_ms;
    uint32_t last_wait_ms;
    // The Digital Zoom task.
    uint8_t dzoom_running;
    ID dzoom_task;
    ID dzoom_flag;
    uint8_t vin_hook_on;
    // The "Image Stabilizer" task, woken each frame while the stabiliser's status is non-zero.
    uint8_t eis_running;
    ID eis_task;
    ID eis_flag;
};
img_frame_sync_t& img_sync();
void img_sync_reset();
// An event flag with several waiters, cleared on release, pattern 0; 0 when none could be made.
ID img_make_flag();
uint32_t img_ms_now();
