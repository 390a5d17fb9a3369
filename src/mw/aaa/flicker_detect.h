// Anti-flicker detection: the mains frequency found from the frames' mean luma, and the AE loop's
// side that waits for a suitable picture, measures and applies the result.
#pragma once

#include <cstdint>

struct flicker_status_t {
    uint8_t enabled, running, result_hz, spare;
};
static_assert(sizeof(flicker_status_t) == 4);

void flicker_detect_get_status(flicker_status_t* out);
void flicker_detect_enable(int on);
uint8_t flicker_detect_result();
void flicker_detect_reset();
// (start, reset): one step of the detection engine; see its source.
int flicker_detect_run(int start, int reset);

// The AE loop's part, every frame while the anti-flicker setting is automatic: the detection state
// of the AE configuration in, the new state out (11 and 22 end the AE frame).
uint8_t ae_flicker_step(uint8_t state);
