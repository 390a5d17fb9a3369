// What the application loop asks of modules that later work adds (memory cards, OSD texts,
// battery, display selection, the alternative application). Until a module lands, its calls
// here answer as if it had nothing to do; the module replaces its stand-in by defining the same
// name (the duplicate symbol makes the replacement impossible to miss).
#pragma once

#include <cstdint>

#include "src/app/app_card.h"
#include "src/comsvc/app_msg.h"

// OSD texts and icons.
void app_osd_show_warning(uint32_t warning, uint32_t blink_mode);
void app_osd_hide_blink_icon();
void app_osd_hide_msg_box();
int32_t app_check_release_file();
// Battery.
void app_show_charging_icon();
void app_show_battery_icon();
void app_battery_timer_handler(int32_t event);
// Display output.
void app_disp_disable_layer(uint32_t layer);
void app_disp_enable_layer(uint32_t layer);
int32_t app_config_video_input();
int32_t app_disp_cmd_b700002c();
int32_t lcd_set_flip(uint32_t lcd, uint32_t flag);
// Used by the memory-card module: the photo budget of a drive (settings), the rate-control
// selection (display and encoder selection), the calibration script and its timer handler.
int32_t app_set_photo_quality_control(uint32_t drive);
int32_t app_rc_qmode_selector();
int32_t cal_load_script(const char* path);
void calib_timer_handler(int32_t event);
// Used by the power-off applet: blanking a video output channel.
int32_t vout_blank(uint32_t channel, uint32_t value);
