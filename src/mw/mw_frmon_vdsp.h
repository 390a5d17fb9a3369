// The frame-rate monitor ("FRMON_VDSP"): checks that the encoder's time stamps advance by one
// frame period per video interrupt and reports dropped, late, early or biased frames.
#pragma once

#include <cstdint>

#include "src/mw/mw_monitor.h"

// Hook records (mw_frmon_hook_t) are called with 2 (frames dropped or late), 3 (early) or 4
// (interrupt lost).

extern const mw_monitor_ops_t frmon_vdsp_ops;

// One measurement with the stamp and the millisecond time (the task's step, open to tests).
void frmon_vdsp_measure(uint32_t pts, uint32_t t_ms);
// Expected ticks per interrupt.
double frmon_vdsp_ticks();
// Frame period in seconds for a frame-rate code.
double mw_frame_period(uint32_t code, bool avsync);
