// The AE's own running state, shared by its source files only.
#pragma once

#include <array>
#include <cstdint>

#include "src/mw/aaa/ae.h"

inline constexpr unsigned AE_STILL_AVG_MAX = 16; // averaging frames kept for a still picture
inline constexpr uint8_t AE_WAIT_HOLE_NEAR = 3, AE_WAIT_HOLE_FAR = 2; // frames after a program switch

struct ae_state_t {
    // Targets and the statistic (the shared ones live in ae_status_t).
    int32_t target_smooth;
    uint32_t target_raw;
    uint16_t brightest;
    // Test modes.
    uint8_t test_mode;
    uint16_t test_value;
    // Loop.
    uint8_t wait_frames;
    uint8_t still_done, still_count;
    int16_t still_avg[AE_STILL_AVG_MAX];
    uint8_t pending_change;
    int16_t reapply;
    int16_t last_step;
    int32_t accum;
    int32_t sweep_pos[2];
    uint8_t tol_near, tol_far;
    std::array<int16_t, 14> step;
    std::array<uint8_t, 14> speed;
    uint8_t settle[3];
    // Programs.
    uint8_t cur_prog;
    uint16_t last_build_fps;
    uint8_t slow_shutter;
    int32_t dark_offset;
    // Limits loaded by ae_init.
    uint16_t flash_threshold;
    uint16_t target_scale;
    uint16_t sht_min_normal, sht_min_long, sht_max;
    uint16_t agc_min_normal, agc_min_long, agc_max;
    uint16_t iris_limits[3];
    uint16_t sht_min_cur, agc_min_cur;
    // Fine digital gain of the sensor model.
    uint16_t fine_start, fine_len;
    const uint32_t* fine_table;
    // Still and flash.
    int32_t last_flash;
    uint16_t flash_decision; // of the latest video or still frame
    uint8_t flash_row;
    // Metering and face priority.
    std::array<uint8_t, AE_CURVE_ENTRIES> curve;
    uint8_t faces_last;
    uint32_t face_id;
    uint32_t face_same;
    uint32_t face_smooth;
    int32_t face_weight;
    ae_face_result_t face_copy;
    // Log.
    uint8_t log;
};

ae_state_t& ae_st();

// The sensor and gain facts ae_init read, kept for the per-frame code.
const ae_sensor_t& ae_sensor_cached();
void ae_sensor_cache(const ae_sensor_t& s);
// The step tables and floors written by the segment builder.
void ae_programs_reset();
