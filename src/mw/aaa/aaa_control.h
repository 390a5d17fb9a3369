// The 3A algorithm table's entry points: aaa_init at a sensor mode's start and aaa_control once a
// frame in the image manager's task, running ADJ, AE, AWB and AF in that order and handing the
// results to the image pipeline in its 3A result record.
#pragma once

#include <cstdint>

#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_state.h"

// The AF context as far as the control step fills and reads it; the AF engines keep the rest.
struct af_context_t {
    uint32_t word;              // copied back to the image pipeline's AF word after an engine start
    uint8_t mode, algo;         // the AF mode byte and the engine number (5..63, 64..127)
    uint8_t kind, sub_kind;     // the pipeline mode, copied each frame
    const uint8_t* stat;        // the frame's AF statistics
    uint32_t value32;
    uint8_t done;               // read back into the still status
    uint8_t ctrl[14];           // the AF control block
    uint8_t out[402];           // the AF output block, copied into the 3A result
    uint16_t value16;
    uint16_t fine_gain;
    uint8_t video_cfg;
    uint16_t video_value;
    uint32_t zoom_status[4], focus_status[7];
    int32_t focus_pos, focus_target, zoom_pos, zoom_target;
    uint16_t focus_speed, zoom_speed;
    uint8_t zoom_request;
    // Filled by af_prepare_frame for the first engine: the statistics-mode word of the AF
    // statistics (2: normalised per column) and the dark-scene rule of the pipeline (the AE's
    // dark limit in force).
    uint32_t stat_mode;
    uint8_t dark;
};

// The still status kept across frames: still AE done, still AWB done and the AF status byte,
// which also marks that the still results were delivered.
struct aaa_still_status_t {
    uint8_t ae_done = 1, awb_done = 1, af_status = 1;
};

// The control step's own block.
struct aaa_control_block_t {
    uint32_t still_runs;
    af_context_t af;
    ae_result_t ae;
    awb_result_t awb;
    aaa_still_status_t still;
    uint8_t ae_trick; // the AE trick switch of the tuning command
};

int aaa_init(int type);
void aaa_control(img_state_t* state, img_aaa_result_t* result);
int af_prepare_frame(af_context_t* ctx);
int img_af_get_status(uint32_t out[4]);

// The AE trick switch (sensor command 0x827): set 0 reads it into *value, any other set stores 1
// for a non-zero *value, else 0.
void aaa_switch_byte(uint8_t set, uint8_t* value);

// Registers the two entry points with the image pipeline (called at its start); -1 when a table
// was registered already.
int aaa_register();

// The 3A code's start, at the camera's start after the image pipeline's reset and before its
// registration: the control step and its algorithms from a power cycle's state, and their entry
// points handed to the image pipeline (whose start then registers the table above).
void aaa_link();

// The control block (the tuning command and the tests read it).
aaa_control_block_t& aaa_control_block();
// Power-on state of the control step.
void aaa_control_reset();
