// What the rest of the firmware reads of the video DSP driver's state.
#pragma once

#include <cstdint>

// The newest presentation time stamp the DSP wrote into the driver's copy of its decode message;
// read without a mode check and without a lock (one aligned word).
uint32_t iav_get_latest_pts();
