/*
 * Answers the settings interface with constants: no function here reads a preference, keeps state
 * or calls another module. The actions return at once without effect, and the queries give the
 * same result whatever their arguments, so calls may come in any order.
 */
#include "src/app/app_setting.h"

int32_t app_check_special_mode() { return -1; }
int32_t app_switch_pending_mode() { return -1; }
int32_t app_get_start_applet() { return -1; }
int32_t app_apply_file_numbering() { return -1; }
// The -1 has the type of an ordinary bias value, so a caller cannot tell it from one.
int16_t app_ae_bias_value(int32_t, bool) { return -1; }
int32_t app_set_ae_bias(int32_t) { return -1; }
int32_t app_set_ae_bias_night(int32_t) { return -1; }
bool app_is_night(uint32_t, uint32_t) { return false; }
void app_auto_ae_handler(int32_t) {}
void app_apply_ae() {}
void app_apply_ae_meter() {}
void app_apply_sharpness() {}
void app_apply_contrast() {}
void app_apply_digital_effect() {}
void app_apply_white_balance() {}
void app_apply_aeb() {}
void app_apply_sensor_option() {}
void app_apply_exposure_option() {}
void app_auto_ae_start() {}
void app_auto_ae_stop() {}
void app_vignette_update() {}
void app_image_setup() {}
int32_t app_get_capture_count() { return -1; }
void app_set_photo_quality() {}
int32_t app_set_photo_quality_control(uint32_t) { return -1; }
int32_t app_set_photo_quality_control_cur() { return -1; }
// Leaves *out unwritten and returns nothing, so the caller's variable needs a value beforehand.
void app_show_photo_remaining(uint32_t*) {}
// Also leaves *out unwritten; the -1 tells the caller not to read it.
int32_t app_get_video_remain_seconds(uint32_t*) { return -1; }
void app_play_beep(uint32_t) {}
void app_play_beep_wait(uint32_t) {}
void app_set_audio_volume(int32_t) {}
uint32_t app_volume_codec_value(int32_t) { return 0; }
void app_set_audio_format() {}
void app_audio_line_path(uint32_t, uint32_t) {}
void app_audio_line_path2(uint32_t, uint32_t) {}
int32_t app_set_codec_input(uint32_t) { return -1; }
int32_t app_check_media_file(const char16_t*) { return -1; }
void detect_battery_volts_level() {}
uint32_t app_battery_level_of(uint32_t) { return 0; }
void app_show_charging_icon() {}
void app_show_battery_icon() {}
// The project start-up registers this when the DC jack is absent; its ticks leave the preference's
// battery level as it was.
void app_battery_timer_handler(int32_t) {}
void app_select_vout_by_jacks() {}
uint32_t app_change_disp_device(uint32_t) { return 0; }
