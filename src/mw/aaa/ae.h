// Auto exposure: metering, the exposure programs, initialisation, the per-frame control loop and
// the still exposure. The 3A control step reaches it through ae_init and ae_control only.
#pragma once

#include <array>
#include <cstdint>
#include <span>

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

// The image pipeline's AE parameters. The AE scene, the anti-flicker setting, the metering mode,
// the slow-shutter rate (AE table configuration) and the EV bias are taken from the image state
// each frame (ae_params_sync); the rest are kept here for the tuning commands and the applets.
struct ae_params_t {
    uint8_t target = 160;       // luma target in the statistic's units (14-bit tile luma / 16)
    uint8_t metering = 0;       // 0 centre-weighted, 1 average, 2 spot, 3 none
    uint8_t luma_priority = 128;
    int16_t ev_bias = 0;        // 1/16 EV
    uint8_t face_detect = 0, face_wb = 0;
    uint8_t face_scale = 128;   // face target scale, 128 = 1.0
    uint8_t flash_mode = 0;     // 0 off, 1 automatic, 2 forced
    uint8_t manual_iso = 0;     // 0 automatic, 1..8 ISO 50..6400
    uint8_t gain_to_shutter = 0; // 0..10
    uint8_t bracket_enable = 0, bracket_count = 0;
    int8_t bracket_offset[5] = {};  // 1/32 EV
    uint8_t scene = 0, mode = 0;
    uint8_t flicker_setting = 2;    // 0 automatic, 1 60 Hz, 2 50 Hz
    uint8_t flicker = 0;            // the mains frequency in force: 1 60 Hz, 2 50 Hz
    uint8_t slow_enable = 0, slow_rate = 0;
    uint8_t force_rebuild = 0, restart = 0;
    uint16_t restart_ev = 0;
    uint8_t bright_flag = 0;        // 0 normal, 255 bright scene, 254 flash picture
    uint16_t bright_threshold = 1000;
    uint8_t dark_still = 0;         // the AE configuration's dark-scene byte of the still exposure
    uint8_t flash_measure = 0;      // the flash pre-measurement byte (200 and more: no measurement)
    uint16_t flash_sync_sht = 808;
};
ae_params_t& ae_params();
// Takes the scene, anti-flicker setting, metering mode, slow-shutter rate and EV bias from the
// image state.
void ae_params_sync();

// The face detector's result record.
inline constexpr unsigned AE_FACES_MAX = 20;
struct ae_face_result_t {
    uint8_t valid;
    uint16_t busy;
    uint8_t count;
    uint32_t id;
    uint16_t rect[AE_FACES_MAX][4]; // x0, y0, x1, y1 in the AE tile grid's coordinates
};
ae_face_result_t& ae_face_result();

// What the AE reads of the sensor and the lens.
struct ae_sensor_t {
    uint16_t fps;                 // the sensor mode's frame rate
    uint8_t model;                // the model byte of the video-input configuration
    uint16_t shutter_count;       // shutter indices 0 .. count - 1
    uint16_t sht_per_ev;          // shutter steps per EV
    uint16_t t240, t200, t120, t100, t60, t50, t30, t4; // shutter indices of 1/240 s .. 1/4 s
    uint16_t agc_per_ev;          // AGC-index steps per EV
    uint16_t agc_max;             // the largest AGC index (least gain)
    uint16_t agc_min;             // the smallest AGC index the sensor takes (most gain)
    uint16_t agc_cfg0, agc_cfg1;  // the first two words of the AGC configuration
    uint8_t iris_kind, iris_second, iris_mode;
    uint16_t iris_per_ev, iris_pos, iris_offset;
};
// The real drivers' values, or a test's fixed record (nullptr: the drivers again).
ae_sensor_t ae_sensor();
void ae_sensor_override(const ae_sensor_t* rec);

// ---- Metering and face priority ----
inline constexpr unsigned AE_CURVE_ENTRIES = 64, AE_GRID_TILES = 96;
std::span<const uint8_t, AE_GRID_TILES> ae_meter_table(unsigned mode);
void ae_build_luma_curve(uint8_t priority, std::span<uint8_t, AE_CURVE_ENTRIES> out);
uint32_t ae_curve_weight(uint32_t y, std::span<const uint8_t, AE_CURVE_ENTRIES> curve);
uint32_t ae_luma_stat(uint8_t mode);
uint16_t ae_brightest_tile();
unsigned ae_face_lumas(uint32_t values[AE_FACES_MAX], uint32_t* id);
int ae_face_priority(uint8_t mode, uint32_t* luma, uint32_t* target, uint8_t first);
uint32_t ae_face_luma();
void ae_still_face_priority(uint32_t* luma, uint32_t* target);
int ae_grid_index(int x, int origin, int step, int span, int limit, int extra);

// ---- Exposure programs ----
inline constexpr unsigned AE_PROGRAM_SIZE = 4000;
struct ae_program_t {
    std::array<uint16_t, AE_PROGRAM_SIZE> sht, agc, iris, dgain;
    uint16_t count = AE_PROGRAM_SIZE;
    uint8_t steps_per_ev = 128;
};
struct ae_gain_limits_t {
    uint16_t agc_db[4], dgain_db[4]; // stages 0..3: 60, 30, 15 and 120 frames per second
};
// The programs and the layout the control loop steps through.
struct ae_layout_t {
    uint16_t l1, l2;                       // gain and shutter segment lengths
    uint16_t floor_half, floor_native, floor_slow;
    uint16_t ev_min, ev_max;               // video: the last two EV left out
    uint16_t ev_max_still;
    int32_t anchor;                        // shutter index + gain position - EV index, the same at
                                           // every entry: what an index means in exposure
};
const ae_program_t& ae_program(unsigned n);
unsigned ae_current_program();
const ae_layout_t& ae_layout();
void ae_build_gain_extension(uint16_t code, const ae_gain_limits_t& limits);
void ae_exposure_from_ev(uint8_t mode, uint16_t ev, ae_info_t* out);
// The floor in force this frame.
uint16_t ae_floor();

// ---- Still exposure ----
int ae_still_exposure(uint8_t kind, int32_t e, ae_info_t* out);
void ae_apply_iris(ae_info_t* rec);
void ae_iris_flicker_limit(ae_info_t* rec);
void ae_flicker_quantize(ae_info_t* rec);
void ae_apply_manual_iso(ae_info_t* rec);
void ae_flash_exposure(ae_info_t* rec);
uint16_t ae_flash_decision(int32_t d, const ae_info_t& cur);

// ---- Init, control and the tuning side ----
void ae_init();
void ae_control(ae_result_t* result);

void ae_set_test_mode(uint8_t mode, uint16_t value);
void ae_set_dark_threshold(int16_t value);
void ae_get_test_value(uint16_t* value, uint16_t* threshold);
void ae_dark_limit_access(int set, uint8_t* flag);
// The AE log line ("ae_luma_stat=...,ae_target=...") each converted frame; returns the new flag.
uint8_t ae_toggle_log();
uint8_t ae_log_enabled();

// Power-on state of the AE (tests and a restart of the image pipeline).
void ae_reset_state();
