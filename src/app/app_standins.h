// What the application loop asks of modules that later work adds (memory cards, OSD texts,
// battery, display selection, the alternative application). Until a module lands, its calls
// here answer as if it had nothing to do; the module replaces its stand-in by defining the same
// name (the duplicate symbol makes the replacement impossible to miss).
#pragma once

#include <cstdint>

#include "src/app/app_osd.h"
#include "src/comsvc/app_msg.h"

// Memory cards and internal storage.
int32_t app_card_msg_priority(hmsg_t msg);
int32_t app_card_insert(uint32_t slot);
void app_card_post_insert();
int32_t app_card_removed(uint32_t slot);
int32_t app_card_probe_slot(uint32_t slot);
int32_t app_card_check_nand_storage();
// The alternative application (the OSD texts and icons are app_osd.h's).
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
// Car recorder: the muxer finished closing the recording file.
void rec_car_muxer_idle_hdlr();
// The car recorder (declared with its module in app_gps.h).
int32_t rec_car_sensor_is_recording();
