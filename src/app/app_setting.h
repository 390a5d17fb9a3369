// Settings: preference values turned into actions of the middleware — exposure and image-pipeline
// parameters, photo and video space estimates, audio volume and formats, battery level and the
// low-battery shutdown, the output device chosen by the jacks, and the applet to run when a mode
// ends. Everything here runs in the application task.
#pragma once

#include <cstdint>

// ---- mode restart --------------------------------------------------------------------------
// Switches to a special applet (movie recovery, firmware, format page, USB functions) and
// answers 0, or answers -1 when there is none.
int32_t app_check_special_mode();
// Runs the pending output, resolution and card changes and the pending applet switch; -1 while an
// applet on the active chain is busy, else 0.
int32_t app_switch_pending_mode();
// The applet to start after the boot splash (-1: none can record or play).
int32_t app_get_start_applet();
// File numbering (reset or serial) into the file manager's configuration; -1 on its failure.
int32_t app_apply_file_numbering();
// Under serial numbering, the file manager's creation cursors of movies, photos and sounds as the
// preferences kept them (at power-off and after captures), so numbering goes on where it stood
// after a restart, also when the files with the highest numbers were deleted.
void app_restore_file_positions();
// Under serial numbering, the file manager's current ids of movies, photos and sounds into the
// preferences (dcf_kept_ids), where the restart takes them back; a kind the file manager cannot
// answer for keeps what was kept.
void app_keep_file_positions();

// ---- exposure and image --------------------------------------------------------------------
inline constexpr int APP_AE_STEPS = 13;
// The sensor value of an EV step (0-12) of the day and night tables.
int16_t app_ae_bias_value(int32_t index, bool night);
int32_t app_set_ae_bias(int32_t index);
int32_t app_set_ae_bias_night(int32_t index);
// Whether the clock's hour falls in the night window of its month (January = 0).
bool app_is_night(uint32_t month, uint32_t hour);
void app_auto_ae_handler(int32_t event);
void app_apply_ae();
void app_apply_ae_meter();
void app_apply_sharpness();
void app_apply_contrast();
void app_apply_digital_effect();
void app_apply_white_balance();
void app_apply_aeb();
void app_apply_sensor_option();
void app_apply_exposure_option();
void app_auto_ae_start();
void app_auto_ae_stop();
void app_vignette_update();
void app_image_setup();

// ---- photo and video space -----------------------------------------------------------------
int32_t app_get_capture_count();
void app_set_photo_quality();
int32_t app_set_photo_quality_control(uint32_t drive);
int32_t app_set_photo_quality_control_cur();
void app_show_photo_remaining(uint32_t* out);
int32_t app_get_video_remain_seconds(uint32_t* out);

// ---- audio ---------------------------------------------------------------------------------
// The sample rate of the preference's audio_freq choice (48000 for 0 and the unknown ones).
uint32_t app_audio_rate_of(uint8_t freq);
void app_play_beep(uint32_t n);
void app_play_beep_wait(uint32_t n);
void app_set_audio_volume(int32_t v);
// The codec value of a volume step 0-7 (0xff mutes).
uint32_t app_volume_codec_value(int32_t v);
void app_set_audio_format();
void app_audio_line_path(uint32_t on, uint32_t arg);
void app_audio_line_path2(uint32_t on, uint32_t arg);
int32_t app_set_codec_input(uint32_t on);
int32_t app_check_media_file(const char16_t* path);

// ---- battery -------------------------------------------------------------------------------
void detect_battery_volts_level();
// Back to power-on: an empty sample ring, the low-battery count at its start.
void app_battery_reset();
// The level 0-4 of a 20-sample average.
uint32_t app_battery_level_of(uint32_t average);
void app_show_charging_icon();
void app_show_battery_icon();
void app_battery_timer_handler(int32_t event);
// The recorders' power icon: the charging icon on external power, the battery's level with its
// tick on the seconds slot on the battery.
void app_show_power_icon();

// ---- output device -------------------------------------------------------------------------
void app_select_vout_by_jacks();
uint32_t app_change_disp_device(uint32_t mode);
