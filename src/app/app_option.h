// Product options chosen at start-up (file naming, movie container and audio codec), the sensor
// and YUV-input modes kept consistent with what the input offers, the flash-light preference, the
// photo preview size and the face-detection plumbing of the preview.
#pragma once

#include <cstdint>

// ---- file naming (each ends with the play-list store set-up) ------------------------------------
int32_t app_dcf_setup_type1();
int32_t app_dcf_setup_type2(); // the default
int32_t app_dcf_setup_type3();
int32_t app_dcf_setup_cardv();
// AVCHD movies (the navigation database and its play lists), DCF stills; flag: the database's mode.
int32_t app_avchd_setup(uint32_t flag);

// ---- movie container and audio codec ------------------------------------------------------------
int32_t app_avchd_audio_aac();
int32_t app_avchd_audio_ac3();
int32_t app_avchd_audio_lpcm();
// The AVCHD codec of the start-up again, where the audio settings would choose AAC.
int32_t app_avchd_audio_keep();
int32_t app_dcf_mp4_aac();
int32_t app_dcf_mov_aac();
int32_t app_dcf_mov_adpcm();
int32_t app_dcf_ts_aac();
int32_t app_dcf_ts_pcm();
int32_t app_dcf_ts_ac3();
int32_t app_dcf_avi_aac();
int32_t app_dcf_avi_ac3();
int32_t app_dcf_avi_adpcm();
// The core clock above which AAC and PCM are recorded in stereo.
inline constexpr uint32_t APP_STEREO_CORE_HZ = 180000000;

// ---- input modes and resolution ----------------------------------------------------------------
uint32_t app_get_video_resolution();
// The YUV format bits of the decoder to its input code (0x80 after "YUV_NOT_SUPPORTED").
uint32_t app_yuv_format_code(uint32_t bits);
// Mode 3 alternates 3, 2, 3, ... on successive calls; any other mode is returned as it is.
uint32_t app_alternate_mode(uint32_t mode);
// Back to power-on state (tests).
void app_alternate_mode_reset();
// The input set-up applied again and, for a YUV input, the decoder's signal checked; a standard
// the decoder now detects becomes the input mode. Nothing while a video recorder is busy. 0.
int32_t app_yuv_input_check();

// ---- flash light and photo preview --------------------------------------------------------------
int32_t app_flashlight_apply();
int32_t app_set_photo_preview_size(uint32_t aspect);

// ---- face detection on the preview --------------------------------------------------------------
inline constexpr uint32_t APP_FACE_IMAGE_BYTES = 0x3f4800; // 1920 x 1080 x 2
inline constexpr int APP_FACE_TABLE_WORDS = 96;
// The preview frame the recorder's preview task hands its callbacks.
struct app_preview_frame_t {
    const uint8_t* luma;
    const uint8_t* chroma;
    uint16_t width;
    uint16_t height;
};
// The result record handed to the sensor image manager: a leading 1, the frame's size, the table,
// no detections.
struct app_face_result_t {
    uint32_t valid;
    uint32_t width;
    uint32_t height;
    uint16_t table[APP_FACE_TABLE_WORDS];
    uint32_t count;
};
int32_t app_face_detect_setup();
int32_t app_face_detect_cb(const app_preview_frame_t* frame);
int32_t app_face_smile_detect_cb(const app_preview_frame_t* frame);
int32_t app_face_copy_frame(uint16_t width, uint16_t height, const uint8_t* luma, const uint8_t* chroma);
// The preview image the callbacks copy into (null until the set-up got one).
uint8_t* app_face_preview_image();
// Gives the preview image back and forgets the set-up (tests, power-off).
void app_face_release();
int32_t app_face_hook_a();
int32_t app_face_hook_b();
int32_t app_face_hook_c();
int32_t app_face_hook_d();
int32_t app_face_hook_e();
int32_t app_face_hook_f();
void app_face_timer_handler(int32_t event);

// ---- date-stamp removal -------------------------------------------------------------------------
// An empty header for each blend target the stamp registered ("config_info.mode = %d"), then
// the stamp forgets its texts and targets, so that the next set-up draws everything again; the
// last header's answer (0 when none was sent).
int32_t app_stamp_clear();
// The same, then the blending areas' buffers given back. Both answer 0.
int32_t app_stamp_clear_photo();
int32_t app_stamp_clear_movie();
