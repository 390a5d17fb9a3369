// Auto white balance: white-point estimation over the statistics tiles and the control loop that
// steers the video and still gains.
#pragma once

#include <cstdint>

#include "src/mw/image/img_state.h" // img_wb_gain_t

// The record exchanged with the 3A control step each frame.
struct awb_result_t {
    uint8_t still_request, still_done, spare;
    uint8_t changed;
    img_wb_gain_t video;
    img_wb_gain_t still;
};

void awb_init();
void awb_control(awb_result_t* result);
// 0 when white was found (out = R gain, 1024, B gain), 1 when no tile qualified.
int awb_white_zones(unsigned first_zone, unsigned zone_count, img_wb_gain_t* out);
void awb_face_still(img_wb_gain_t* gains);
void awb_one_push_average(img_wb_gain_t* out);
void awb_print_debug();
// The AWB part of the tuning command ("t img -iq awb ..."); -1 for words it does not take.
int awb_iq_command(int argc, char** argv);

// Power-on state of the AWB (tests and a restart of the image pipeline).
void awb_reset_state();
