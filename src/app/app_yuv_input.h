// The recording applets' view of the external video input (the YUV video decoder): its signal
// read, the capture mode chosen from the standard it detects, and the recorder's input set to it.
#pragma once

#include <cstdint>

// Capture modes of sys_status.sensor_mode: 1..19 the sensor's, 100..131 the video input's.
inline constexpr uint8_t APP_YUV_MODE_FIRST = 100, APP_YUV_MODE_LAST = 131;
constexpr bool app_is_yuv_mode(uint8_t m) { return m >= APP_YUV_MODE_FIRST && m <= APP_YUV_MODE_LAST; }
constexpr bool app_is_sensor_mode(uint8_t m) { return m >= 1 && m <= 19; }
// The decoder's composite standards as capture modes: NTSC (15) and PAL (31).
inline constexpr uint8_t APP_YUV_MODE_NTSC = 115, APP_YUV_MODE_PAL = 131;
constexpr bool app_is_composite_mode(uint8_t m) { return m == APP_YUV_MODE_NTSC || m == APP_YUV_MODE_PAL; }

// The decoder's lock status: 0, 0x80 (not set up) or -1 when there is no usable signal, else the
// status; a detected standard becomes the capture mode byte.
int32_t app_read_yuv_input();
// The input detected again (the capture mode follows the standard).
int32_t app_refresh_yuv_input();
// The recorder's picture input set to the capture mode (the decoder set up by the recorder).
int32_t app_setup_yuv_input();
// The input a source already locked on asks for, set up before the first preview: the default
// entry would load the wrong decoder table and that preview would report the input lost.
int32_t app_take_yuv_input();
// A sensor capture mode replaced by the decoder's default mode.
int32_t app_select_yuv_input();
// The encoder's size and rate set again when the video mode changed.
int32_t app_apply_capture_mode(uint32_t old_mode, uint32_t new_mode);
// The video input for the current resolution handed to the recorder.
int32_t app_configure_video_input();
