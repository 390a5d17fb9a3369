// Anti-flicker detection: the mains frequency found from the frames' mean luma, and the AE loop's
// side that waits for a suitable picture, measures and applies the result.
//
// Under mains light a rolling shutter shows bands unless the shutter is a multiple of the
// light's ripple period. At 30 frames per second a 100 Hz ripple drifts through the picture by a
// third of a period a frame, so the top row of AE tiles swings at 10 Hz in the frame sequence;
// a 120 Hz ripple stands still. Two band-pass filters over that sequence tell the two apart.
#pragma once

#include <cstdint>

struct flicker_status_t {
    uint8_t enabled, running, result_hz, spare;
};
static_assert(sizeof(flicker_status_t) == 4);

// The detection states of the AE configuration's byte.
inline constexpr uint8_t FLICKER_WAITING = 10, FLICKER_MEASURING = 11, FLICKER_IDLE = 20, FLICKER_APPLIED = 22;

void flicker_detect_get_status(flicker_status_t* out);
void flicker_detect_enable(int on);
uint8_t flicker_detect_result();
void flicker_detect_reset();
// (sample, reset): one frame of the detection engine. sample != 0 takes this frame's top-row
// tile luma while a measurement runs; reset = 1 clears the histories, counters and result first.
int flicker_detect_run(int sample, int reset);
// The image manager's per-frame call while the detector is enabled.
void flicker_detect_frame();

// The AE loop's part, every frame while the anti-flicker setting is automatic: the detection state
// of the AE configuration in, the new state out (11 and 22 end the AE frame).
uint8_t ae_flicker_step(uint8_t state);

// The image pipeline's anti-flicker bytes the detection shares with the AE:
// - the setting: the AE table configuration's second control byte, where the recorder puts its
//   flicker preference (0 automatic, 1 60 Hz, 2 50 Hz), which the AE takes each frame;
// - the flicker byte (1 60 Hz, 2 50 Hz) and the restart request (1: measure again at the next AE
//   frame), the AE parameters' (ae_params()).
uint8_t& flicker_setting();
uint8_t& flicker_mains();
uint8_t& flicker_restart_request();
