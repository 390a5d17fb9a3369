// The analogue video decoder on I2C bus 0 (written at 0x42, read at 0x43): registered as the
// video-input device "ADV7403"; programs decoder, clocks and video input for one input format,
// detects the format or standard present and reports the input lock state.
//
// Format numbers are the decoder modes: 1 1080i60, 2 720p60, 3 480p, 4 480i, 15 NTSC, 17 1080i50,
// 18 720p50, 19 576p, 20 576i, 31 PAL.
#pragma once

#include <cstdint>

inline constexpr uint8_t ADV7403_I2C_WRITE = 0x42;
inline constexpr uint8_t ADV7403_I2C_READ = 0x43;
inline constexpr unsigned ADV7403_FORMATS = 32;

struct vdec_format_t {
    uint8_t kind;       // 1 component, 2 composite
    uint8_t b1;
    uint8_t scan;       // 1 interlaced, 2 progressive
    uint8_t frame_rate; // 0 59.94 fields, 1 59.94 frames, else the rate
    uint8_t definition; // 1 standard, 2 high
    uint16_t h_total, v_total, h_start, v_start, width, height, vin_param;
};
static_assert(sizeof(vdec_format_t) == 20);

void adv7403_register();
int adv7403_reset();
int adv7403_init_device(int mode, int variant);
int adv7403_get_formats(void* out);
int adv7403_detect_standard(uint32_t* out);
int adv7403_lock_status();
// Back to the power-on state (a new machine).
void adv7403_state_reset();
