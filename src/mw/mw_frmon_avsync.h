// The A/V-sync monitor ("FRMON_AVSYNC"): every so many frames compares the encoded frame count
// with the video time stamps and, when audio and video have drifted apart by more than a share
// of a frame, has the audio encoder drop or insert samples.
#pragma once

#include <cstdint>

#include "src/mw/mw_monitor.h"

// The audio encoder's sample adjustment. The audio pipeline installs it when it is built in;
// without it the monitor still measures and reports.
struct mw_audio_adjust_t {
    void (*drop)(uint32_t samples);
    void (*insert)(uint32_t samples);
};
void frmon_avsync_set_audio(const mw_audio_adjust_t* ops);

extern const mw_monitor_ops_t frmon_avsync_ops;

enum : uint8_t { AVSYNC_IDLE = 0, AVSYNC_RECORDING = 1, AVSYNC_STOPPING = 2, AVSYNC_ARMED = 3 };

// One measurement with the stamp and the encoded picture count (the task's step, open to tests).
void frmon_avsync_measure(uint32_t pts, uint32_t frames);
uint8_t frmon_avsync_state();
double frmon_avsync_frame_ticks();
// Samples dropped and inserted since the last re-base at the start of a recording.
uint32_t frmon_avsync_dropped();
uint32_t frmon_avsync_inserted();
