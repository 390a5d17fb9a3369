// Thin glue of the middleware over the button hook, the audio codec, the audio pipeline, the
// recorder and the sensor image module. Calls whose module is not part of this build answer -1.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

int mw_keyhook_enable();
int mw_keyhook_disable();
int mw_fs_shutdown_hook(uint32_t timeout);
int mw_audio_set_input(uint32_t path);
int mw_audio_set_output(uint32_t path);
int mw_audio_bypass(uint32_t on);
int mw_audio_bypass2(uint32_t on);
int mw_audio_switch_a(uint32_t on);
int mw_audio_switch_b(uint32_t on);
int mw_audio_switch_c(uint32_t on);
int mw_audio_switch_d(uint32_t on);
int mw_audio_op_e();
int mw_audio_op_f();
int mw_audio_set_volume(uint32_t level);
int mw_play_beep(uint32_t n);
int mw_play_beep_blocking(uint32_t n);
int mw_wait_beep_done();
int mw_wait_beep_done_wake();
int mw_audio_wake_task();
int mw_audio_set_pll_mode(uint32_t mode);
int mw_audio_spdif_check();
int mw_audio_flag_set(uint32_t which);
int mw_audio_flag_clear(uint32_t which);
int mw_rec_get_capture_info(uint32_t* a, uint32_t* b, uint32_t* c);
int mw_rec_set_limit(uint32_t n);

// The sensor's current mode record (sensor image command 0xb6000812): its first words.
struct mw_sensor_mode_t {
    uint32_t mode;
    uint32_t width;
    uint32_t height;
};
inline constexpr mw_cmd_t MW_IMG_SENSOR_GET_MODE = 0xb6000812u;
// Preview size for the sensor's current mode; 0, or -1 when the mode cannot be read.
int mw_preview_size(uint32_t* width, uint32_t* height);
