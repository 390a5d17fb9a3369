// The recorder's picture input: the switch between the image sensor's modes and the video
// decoder's inputs, and the live image manager's status byte. The core calls them for its VIN
// commands (0xba00203b, 0xba002077, 0xba00204c); they run in the caller's task.
#pragma once

#include <cstdint>

// {u16 input mode, u16 parameter}: modes 100-131 are the video decoder's inputs, any other a
// sensor mode.
struct rec_vin_sel_t {
    uint16_t mode;
    uint16_t param;
};
static_assert(sizeof(rec_vin_sel_t) == 4);

inline constexpr uint16_t REC_VIN_DECODER_FIRST = 100, REC_VIN_DECODER_LAST = 131;
constexpr bool rec_vin_is_decoder(uint32_t mode) { return mode >= REC_VIN_DECODER_FIRST && mode <= REC_VIN_DECODER_LAST; }

// Switches the picture input: the core's input source and image implementation follow the mode;
// a change of mode quiesces the sensor and stops the DSP's video input under the DSP-mode
// resource before the image implementation takes the mode. The answer is the image
// implementation's (0 when the sensor mode is the current one).
int rec_switch_video_source(const rec_vin_sel_t* sel);

// The status byte of the live image manager's state record (the video decoder's for input
// source 1, else the sensor's).
int rec_input_status_byte();
