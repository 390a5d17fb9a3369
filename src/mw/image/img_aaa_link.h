// The 3A code's entry points that the image pipeline reaches besides the five-slot table, handed
// over by the 3A code at the camera's start, so that the pipeline names nothing of it and the
// dependency runs one way (the 3A code uses the pipeline, not the reverse). An empty slot, or no
// link at all, leaves the pipeline without that part of the 3A code.
#pragma once

#include <cstdint>

#include "src/mw/image/img_state.h"

struct ae_result_t; // the AE's exchange record, the 3A code's own

struct img_aaa_link_t {
    int (*register_table)();                      // fills the five-slot table (the manager's start)
    void (*ae_init)();                            // the AE's start for the sensor mode in force
    void (*awb_init)();                           // the AWB's
    void (*ae_control)(ae_result_t* record);      // one AE step on a caller's record
    void (*awb_one_push)(img_wb_gain_t* out);     // the one-push white of the calibration
    void (*flicker_frame)();                      // the anti-flicker engine's per-frame step
    void (*flicker_restart)();                    // a new source is measured afresh
    int (*af_get_status)(uint32_t out[4]);        // the AF status record of the image API
    void (*switch_byte)(uint8_t set, uint8_t* value); // the AE trick switch (0x827)
    void (*still_params)(uint16_t agc_index, img_state_t* state);  // a still's image parameters
    void (*still_color)(const img_wb_gain_t* gains, int kind);     // a still's colour
};

// Stores the link (nullptr: none, the state of a power cycle before the 3A code's start).
void img_set_aaa_link(const img_aaa_link_t* link);
// The link in force, nullptr when none.
const img_aaa_link_t* img_aaa_link();
