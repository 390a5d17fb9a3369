#include "src/app/app_standins.h"

void app_osd_show_warning(uint32_t, uint32_t) {}
void app_osd_hide_blink_icon() {}
void app_osd_hide_msg_box() {}
int32_t app_check_release_file() { return -1; }

void app_show_charging_icon() {}
void app_show_battery_icon() {}
void app_battery_timer_handler(int32_t) {}

void app_disp_disable_layer(uint32_t) {}
void app_disp_enable_layer(uint32_t) {}
int32_t app_config_video_input() { return 0; }
int32_t app_disp_cmd_b700002c() { return 0; }
int32_t lcd_set_flip(uint32_t, uint32_t) { return -1; }

int32_t app_set_photo_quality_control(uint32_t) { return 0; }
int32_t app_rc_qmode_selector() { return 0; }
int32_t cal_load_script(const char*) { return -1; }
void calib_timer_handler(int32_t) {}
int32_t vout_blank(uint32_t, uint32_t) { return 0; }
