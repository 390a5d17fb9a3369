#include "src/app/app_disp.h"

uint32_t app_vm(int) { return 0; }
void app_init_vout_modes() {}
uint32_t app_get_disp_mode_for_res() { return 0; }
uint32_t app_select_disp_mode(uint32_t) { return 0; }
void app_map_disp_mode(uint32_t) {}
int VMP_set_disp_device(uint32_t) { return -1; }
void app_disp_enable_layer(uint32_t) {}
void app_disp_disable_layer(uint32_t) {}
void app_set_osd_windows() {}
void app_remove_osd_windows() {}
int32_t app_disp_cmd_b700002c() { return 0; }
uint32_t app_csc_selector() { return 0; }
void app_change_resolution(uint32_t, uint32_t) {}
uint32_t app_get_vin_mode(uint32_t) { return 0; }
int32_t app_check_yuv_input(uint32_t, uint32_t, uint32_t) { return -1; }
int32_t app_config_video_input() { return 0; }
int32_t app_set_gop_structure() { return -1; }
int32_t app_rc_qmode_selector() { return -1; }
int32_t app_set_split() { return -1; }
int32_t app_set_dual_stream() { return -1; }
int32_t app_prerecord(uint32_t, int) { return -1; }
int32_t app_time_lapse_apply() { return -1; }
uint32_t app_bitrate_tenths(uint32_t, uint32_t) { return 0; }
int32_t app_check_decode_capability(int, uint32_t, uint32_t) { return -1; }
uint32_t app_get_playback_vout_mode(uint32_t, int, uint32_t) { return 0; }
void app_hdmi_hotplug_cb(int) {}
int app_hdmi_hotplug_init() { return -1; }
int32_t lcd_set_flip(uint32_t, uint32_t) { return -1; }
