// The video input/output page (applet 2): two columns, the video input ("VIN") and the video
// output ("VOUT"), each opening a list of choices. A confirmed input re-detects the source, a
// confirmed output becomes the output the display drives; once both lists have been confirmed the
// page hands over to the working applet. Key 51 opens it over a recorder that is not recording
// and, once the selection is done, closes it again.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

inline constexpr int32_t APP_VIO = 2;
// The page's start message; the key that opens and closes it.
inline constexpr hmsg_t HMSG_VIO_START = 7;
inline constexpr hmsg_t HMSG_VIO_BUTTON = 0xfffe0033u;

// One column's list of choices.
inline constexpr int32_t VIO_ROWS = 6;
struct vio_list_t {
    uint32_t bit;   // 1 VIN, 2 VOUT: in flags2 while the list is open
    int32_t count;  // choices shown
    int32_t chosen; // the choice last confirmed
    int32_t top;    // first choice on row 0
    int32_t row;    // cursor row
    void (*apply)(vio_list_t& list, int32_t index);
    uint32_t choices[VIO_ROWS]; // string ids
};

// String ids of the choices and headers.
inline constexpr uint32_t VIO_STR_BLANK = 38, VIO_STR_SENSOR = 56, VIO_STR_YUV_576P = 62, VIO_STR_YUV_576I_COMPONENT = 63;
inline constexpr uint32_t VIO_STR_YUV_576I_COMPOSITE = 64, VIO_STR_YUV_AUTO = 65;
inline constexpr uint32_t VIO_STR_VIN = 66, VIO_STR_VOUT = 67;
inline constexpr uint32_t VIO_STR_HDMI = 70, VIO_STR_COMPONENT = 71, VIO_STR_COMPOSITE = 72, VIO_STR_LCD = 73;

// GUI objects: the column headers and their texts, the frame, the six rows and their texts.
inline constexpr uint32_t VIO_OBJ_HEADER[2] = {140, 141}, VIO_OBJ_HEADER_TEXT[2] = {144, 145};
inline constexpr uint32_t VIO_OBJ_FRAME = 148, VIO_OBJ_ROW_BG = 150, VIO_OBJ_ROW_TEXT = 156;
// The layer the page draws on (cleared when it stops).
inline constexpr uint32_t VIO_LAYER = 3;

// Input kinds of sys_status.vio_input_kind.
inline constexpr uint8_t VIO_INPUT_SENSOR = 0, VIO_INPUT_YUV = 1, VIO_INPUT_YUV_COMPOSITE = 3;
// The capture mode "YUV auto detect" picks: the 720p YUV mode.
inline constexpr uint8_t VIO_YUV_720P_MODE = 101;

vio_list_t& vio_input_list();
vio_list_t& vio_output_list();

int32_t vio_on_message(hmsg_t msg);
int32_t vio_start();
int32_t vio_stop();
int32_t vio_list_on_message(vio_list_t& list, hmsg_t msg);
void vio_apply_input(vio_list_t& list, int32_t index);
void vio_apply_output(vio_list_t& list, int32_t index);
// Back to power-on: both lists at their first choice, nothing chosen yet.
void vio_reset();

inline constexpr applet_ops_t APP_VIO_OPS{vio_on_message, vio_start, vio_stop};
