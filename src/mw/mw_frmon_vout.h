// The playback output monitors: "FRMON_VOUT" keeps played video in step with the audio clock by
// nudging the video-output clock; "FRMON_VOUT2" resets the video output when its interrupt stops.
#pragma once

#include <cstdint>

#include "src/mw/mw_monitor.h"

extern const mw_monitor_ops_t frmon_vout_ops;
extern const mw_monitor_ops_t frmon_vout2_ops;

// One sample with the decoded stamp and the clock reading, both 90 kHz (the task's step).
void frmon_vout_sample(uint32_t pts, uint32_t clock);
int32_t frmon_vout_av_delta();
int32_t frmon_vout_delta_limit();
// The adjustment word in sign-and-magnitude form: bit 31 the sign.
uint32_t frmon_vout_scale();
// Moves a sign-and-magnitude word one step towards positive or negative.
uint32_t mw_scale_step(uint32_t scale, bool positive, uint32_t step);

// The video-output reset register the second output monitor pulses.
inline constexpr uint32_t MW_VOUT_RESET_REG = 0x701112d0u;
