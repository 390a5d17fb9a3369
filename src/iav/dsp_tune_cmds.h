// Senders of the image tuning commands (0xf001-0xf007), the debug and special commands
// (0xff00-0xff0a) and the no-delay parameter slots that the DSP reads at every frame.
#pragma once

#include <cstdint>

#include "src/iav/dsp_pipe_cmds.h"

inline constexpr uint32_t DSP_NO_DELAY_BUF_SIZE = 0xc00;
inline constexpr uint32_t DSP_NO_DELAY_SLOT = 32;
inline constexpr uint32_t DSP_GENERIC_MAX_PARAMS = 31;

// Records whose 16-bit values need no alignment are byte records (read little-endian):
// cfa noise filter: enable, center_weight_red/green/blue, then thresh_red/green/blue (16 bits).
int dsp_cmd_cfa_noise_filter_setup(const uint8_t* rec);
// digital gain saturation level: one 16-bit value.
int dsp_cmd_digital_gain_sat_level(const uint8_t* rec);
int dsp_cmd_chroma_median_filter_setup(const uint8_t* rec);
int dsp_cmd_luma_direction_filter_setup(const uint8_t* rec);
// luma sharpness: byte 0 (not logged), lp_coef[6] from bytes 1-6, alpha_max_pos, alpha_max_neg,
// thresh_gradient (16 bits at bytes 9-10).
int dsp_cmd_luma_sharpness_setup(const uint8_t* rec);
int dsp_cmd_main_resampler_bandwidth(uint8_t strength_luma, uint8_t strength_chroma);
int dsp_cmd_cfa_resampler_bandwidth(uint8_t strength);
// The record's first word: where the DSP writes its debug data.
int dsp_cmd_dsp_debug_0(const uint32_t* rec);
int dsp_cmd_dsp_debug_1(const uint32_t* rec);
// words[0] the command code, words[1..n] its parameters; n at most 31.
int dsp_cmd_set_generic(const uint32_t* words, uint32_t n);
int dsp_cmd_special(const uint32_t* rec);

struct dsp_af_filter_t {
    uint8_t mode;
    uint8_t stage1_enb;
    uint8_t stage2_enb;
    uint8_t stage3_enb;
    uint16_t gain[7];
    uint16_t shift[4];
    uint16_t bias_off;
    uint16_t vertical_thresh;
    uint16_t fv_horizontal_shift;
    uint16_t fv_vertical_shift;
    uint16_t fv_horizontal_weight;
    uint16_t fv_vertical_weight;
    uint16_t horizontal_thresh;
};

struct dsp_aaa_stat_debug_t {
    uint8_t ae_awb_enb; // the enables in block order
    uint8_t histogram_enb;
    uint8_t af_enb;
    dsp_aaa_stat_t stat; // its af_tile_strength is not part of these commands
    dsp_af_filter_t filter[2];
};
// Sends AAA statistics debug1 (0xff04) then debug2 (0xff05); the results ORed.
int dsp_cmd_aaa_statistics_debug(const dsp_aaa_stat_debug_t* rec);

struct dsp_bad_pixel_crop_t {
    uint8_t enable;
    uint16_t offset_horiz;
    uint16_t offset_vert;
};
int dsp_cmd_bad_pixel_mask_cropping(const dsp_bad_pixel_crop_t* rec);
int dsp_cmd_switch_vout_in_encoding(uint8_t enable);
int dsp_cmd_enable_no_delay(uint8_t bits);
int dsp_cmd_disable_no_delay(uint8_t bits);
int dsp_cmd_rate_control(uint8_t sel);
int dsp_cmd_set_video_brate(uint32_t brate);

// No-delay slot writers: 0, or -1 while the slot's enable bit is off.
int dsp_no_delay_bayer_pattern(const uint32_t* rec);
int dsp_no_delay_eis_bad_crop(const uint32_t* rec);
// {r_gain, second gain, g_odd_row_gain, b_gain}
int dsp_no_delay_wb_gain(const uint32_t* rec);
int dsp_no_delay_bad_pixel(const uint32_t* rec);
// The buffer's base (slot 0), 0 before the first enable.
uint32_t dsp_no_delay_buf_get();
uint8_t dsp_no_delay_mask();
