// What the application loop asks of modules that later work adds (memory cards, OSD texts,
// battery, display selection, the alternative application). Until a module lands, its calls
// here answer as if it had nothing to do; the module replaces its stand-in by defining the same
// name (the duplicate symbol makes the replacement impossible to miss).
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

// Memory cards and internal storage.
int32_t app_card_msg_priority(hmsg_t msg);
int32_t app_card_insert(uint32_t slot);
void app_card_post_insert();
int32_t app_card_removed(uint32_t slot);
int32_t app_card_probe_slot(uint32_t slot);
int32_t app_card_check_nand_storage();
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
// What the car recorder calls in modules that land beside it (settings, display and encoder
// selection, middleware calls, memory cards, OSD, date stamp, loop recording, G-sensor and GPS).
// Display output and encoder selection.
uint32_t app_get_disp_mode_for_res();
uint32_t app_select_disp_mode(uint32_t wanted);
void app_map_disp_mode(uint32_t mode);
int VMP_set_disp_device(uint32_t wanted);
void app_set_osd_windows();
int32_t app_set_gop_structure();
int32_t app_rc_qmode_selector();
int32_t app_set_split();
int32_t app_set_dual_stream();
// Settings.
int32_t app_get_start_applet();
int32_t app_check_special_mode();
int32_t app_switch_pending_mode();
void app_image_setup();
int32_t app_get_video_remain_seconds(uint32_t* out);
void app_play_beep(uint32_t n);
void app_audio_line_path(uint32_t on, uint32_t arg);
void app_audio_line_path2(uint32_t on, uint32_t arg);
int32_t app_set_codec_input(uint32_t on);
// Memory cards: 0 ready, -4 less than 0x3000 KB free, other negative values other faults.
int32_t app_card_check_recordable(uint32_t movie);
int32_t app_card_check_status();
int32_t app_get_active_slot();
// OSD.
void app_osd_show_msg_box(uint32_t box);
void app_osd_cycle_display_mode();
// Date stamp.
int32_t stamp_setup(uint32_t on);
// Loop recording and emergency clips.
uint32_t rec_car_video_choose_split(uint32_t current);
int32_t rec_car_sensor_emergency_on_message(hmsg_t code);
void rec_car_sensor_clean_simp_emergency(int32_t event);
int32_t rec_car_loop_on_message(hmsg_t msg);
int32_t rec_car_video_emergency_state();
void rec_car_video_clear_emergency();
int32_t& rec_car_video_force_restart();
void app_emg_finish_on_stop();
void rec_car_video_reset();
// G-sensor and GPS.
void handler_on_dmtard07_event(int32_t event);
void rec_car_sensor_gps_timer_handler(int32_t event);
void rec_car_sensor_gps_open();
void rec_car_sensor_gps_close();
