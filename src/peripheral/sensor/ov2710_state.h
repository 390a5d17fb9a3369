// The sensor driver's one state record, shared by its mode half and its exposure half.
#pragma once

#include <cstdint>

#include "src/peripheral/sensor/ov2710.h"

struct ov2710_state_t {
    uint8_t raw_capture_active;
    uint8_t gain_range_ready;
    uint8_t defaults_ready;
    uint8_t zoom_aux;
    uint8_t saved_calib;
    uint16_t zoom_step;
    // Exposure.
    uint16_t shutter_index;
    uint16_t gain_value;
    uint16_t gain_db;
    uint16_t agc_index;
    uint16_t frame_length;
    uint32_t line_time_ns;
    // Shadows of 0x380c, 0x380d, 0x380e, 0x380f.
    uint16_t shadow_380c, shadow_380d, shadow_380e, shadow_380f;
    uint32_t vin_cfg_ready;
    uint32_t init_done;
    ov2710_mode_status_t status;
    ov2710_gain_range_t gain_range;
    unsigned current_zoom; // Z0-Z7
};

ov2710_state_t& ov2710_st();
// Line length and frame length from the register shadows.
inline uint16_t ov2710_line_length()
{
    return uint16_t((ov2710_st().shadow_380c << 8) + ov2710_st().shadow_380d);
}
inline uint16_t ov2710_frame_lines()
{
    return uint16_t((ov2710_st().shadow_380e << 8) + ov2710_st().shadow_380f);
}
