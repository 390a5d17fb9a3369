// Auto exposure: metering, the exposure programs, initialisation, the per-frame control loop and
// the still exposure. The 3A control step reaches it through ae_init and ae_control only.
#pragma once

#include <cstdint>

#include "src/mw/image/img_state.h" // ae_info_t

// The record exchanged with the 3A control step each frame.
struct ae_result_t {
    uint8_t done;          // still exposure finished
    uint8_t awb_status, af_status;
    uint8_t changed;       // the video exposure below was recalculated this frame
    ae_info_t video;       // in: the applied exposure; out: the new one
    ae_info_t still;       // its flash field receives the flash decision
    ae_info_t bracket[4];
};

// The AE configuration: initialised data written by the AE and the tuning commands.
struct ae_config_t {
    uint8_t reset_frames = 1;
    uint8_t start_mode = 1;
    uint8_t flicker_state = 20; // anti-flicker detection: 20 idle, 10 waiting, 11 measuring, 22 applied
    uint8_t dark_limit_disable = 1;
    uint8_t luma_priority = 128;
    uint8_t last_scene = 255, last_mode = 255, last_flicker = 255, last_fps = 255, last_sensor_mode = 20,
            last_mains = 255;
    uint8_t tolerance = 3;
    uint8_t loop_sensor_mode = 20;
    uint8_t still_avg_frames = 1;
    uint8_t face_first = 1;
    int16_t dark_threshold = -1;
    uint16_t last_ev_bias = 255;
    uint16_t gain_sweep_agc = 512, gain_sweep_dgain = 1024, sht_sweep_agc = 512, sht_sweep_dgain = 1024;
    uint32_t adj_units_per_ev = 1024;
    uint16_t face_base = 14, face_max = 2048, face_down = 1, face_up = 1;
    uint16_t max_gain_copy[8] = {255, 255, 255, 255, 255, 255, 255, 255};
};

// The part of the AE's running state that the other 3A parts share (the anti-flicker step reads
// and writes it, the ADJ reads it); the AE keeps more of its own.
struct ae_status_t {
    uint32_t target;        // the luma target in force (EV bias applied)
    uint32_t luma;          // the frame's weighted luma statistic
    uint8_t clamped;        // the exposure sits at a program end and the statistic is still off target
    uint8_t fps;            // the sensor mode's frame rate
    uint8_t mains;          // 1 60 Hz, 2 50 Hz
    uint32_t flicker_frames; // the anti-flicker detection's frame counter
};

ae_config_t& ae_cfg();
ae_status_t& ae_status();

void ae_init();
void ae_control(ae_result_t* result);

void ae_set_test_mode(uint8_t mode, uint16_t value);
void ae_set_dark_threshold(int16_t value);
void ae_get_test_value(uint16_t* value, uint16_t* threshold);
void ae_dark_limit_access(int set, uint8_t* flag);
// Switches the per-frame AE log line on or off ("t img -iq ae video").
void ae_toggle_log();

// Power-on state of the AE (tests and a restart of the image pipeline).
void ae_reset_state();
