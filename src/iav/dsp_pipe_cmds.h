// Senders of the general commands that configure the DSP as a whole and of the image-pipeline
// commands (sensor input, colour, filters, statistics, bad pixels, fades). The mode reset, timer
// mode and chip select senders live with the DSP's control path (dsp_ctrl_cmds.h). Records hold
// their members in block order with natural alignment; each sender returns the queue's result.
#pragma once

#include <cstdint>

// Table copies made by the senders that hand the DSP tables (vignette, gamma).
inline constexpr uint32_t DSP_VIGNETTE_TABLE_SIZE = 2048;
inline constexpr uint32_t DSP_GAMMA_CURVE_ENTRIES = 256;

struct dsp_system_info_t {
    uint8_t preview_type;
    uint8_t slow_shutter_possible;
    uint8_t lcd_rotate;
};

struct dsp_sensor_input_t {
    uint8_t sensor_id;
    uint8_t field_format;
    uint8_t sensor_resolution;
    uint8_t sensor_pattern;
    uint8_t first_line_field[8];
};

struct dsp_rgb_gain_t {
    uint32_t r_gain;
    uint32_t g_even_gain;
    uint32_t g_odd_gain;
    uint32_t b_gain;
};

struct dsp_vignette_t {
    uint8_t enable;
    uint8_t tile_size;
    uint8_t num_tiles_horizontal;
    uint8_t num_tiles_vertical;
    const uint8_t* tile_gain_red;        // four tables of 2048 bytes each
    const uint8_t* tile_gain_green_even;
    const uint8_t* tile_gain_green_odd;
    const uint8_t* tile_gain_blue;
    uint8_t lookup_shift;
};

struct dsp_aaa_stat_t {
    uint16_t ae_awb_tile_num_col;
    uint16_t ae_awb_tile_num_row;
    uint16_t ae_awb_tile_col_start;
    uint16_t ae_awb_tile_row_start;
    uint16_t ae_awb_tile_width;
    uint16_t ae_awb_tile_height;
    uint32_t ae_awb_pix_min_value;
    uint32_t ae_awb_pix_max_value;
    uint16_t ae_awb_tile_rgb_shift;
    uint16_t ae_awb_tile_y_shift;
    uint16_t ae_awb_tile_min_max_shift;
    uint16_t af_tile_num_col;
    uint16_t af_tile_num_row;
    uint16_t af_tile_col_start;
    uint16_t af_tile_row_start;
    uint16_t af_tile_width;
    uint16_t af_tile_height;
    uint16_t af_tile_active_width;
    uint16_t af_tile_active_height;
    uint16_t af_tile_focus_value_shift;
    uint16_t af_tile_y_shift;
    uint16_t af_tile_strength;
    int32_t aaa_data_obj; // the 3A data bitstream object
};

struct dsp_aaa_enable_t {
    uint8_t ae_awb_enb;
    uint8_t af_enb;
    uint8_t histogram_enb;
};

struct dsp_bad_pixel_t {
    uint8_t dynamic_bad_pixel_enable;
    uint32_t bad_pixel_input_addr;
    uint32_t bad_pixel_buf_size;
    uint32_t bad_pixel_input_pitch;
    uint32_t window_offset_vertical;
    uint32_t window_offset_horizontal;
    uint32_t window_width;
    uint32_t window_height;
    uint8_t hot_pixel_thresh[32];
    uint32_t v7s_thresh_tables_addr;
    uint16_t shift0_to_4;
    uint8_t shift5;
    uint8_t mode;
};

struct dsp_fin_fout_t {
    uint16_t type; // not part of the command
    uint16_t fade_in_duration;
    uint16_t fade_out_duration;
};

int dsp_cmd_interrupt_setup(uint8_t vin_int, uint8_t second);
int dsp_cmd_video_output_restart();
int dsp_cmd_hd_echo_setup(uint8_t enable);
int dsp_cmd_system_info_setup(const dsp_system_info_t* rec);
int dsp_cmd_vout_switch_in_eis(uint8_t enable);
int dsp_cmd_sensor_input_setup(const dsp_sensor_input_t* rec);
int dsp_cmd_rgb_gain_adjustment(const dsp_rgb_gain_t* rec);
int dsp_cmd_vignette_compensation(const dsp_vignette_t* rec);
int dsp_cmd_aaa_statistics_setup(const dsp_aaa_stat_t* rec, const dsp_aaa_enable_t* enable);
int dsp_cmd_luma_sharpen_setup(uint8_t strength);
// Nine 16-bit little-endian values, read byte by byte.
int dsp_cmd_rgb_to_rgb_setup(const uint8_t* rec);
// Nine matrix values then y, u and v offsets (signed), 16 bits each, little-endian.
int dsp_cmd_rgb_to_yuv_setup(const uint8_t* rec);
// Three curves of 256 values (red, green, blue), contiguous.
int dsp_cmd_gamma_curve_setup(const uint16_t* curves);
int dsp_cmd_noise_filter_setup(uint8_t strength);
int dsp_cmd_bad_pixel_correct_setup(const dsp_bad_pixel_t* rec);
int dsp_cmd_video_fin_fout_setup(const dsp_fin_fout_t* rec);
// alpha_rr, alpha_rb_duration, alpha_br, alpha_bb, saturation_level (16 bits), threah_k0 (16
// bits), threah_k1: nine bytes, the 16-bit values little-endian.
int dsp_cmd_cfa_leakage_filter_setup(const uint8_t* rec);
// alpha_table[4], threshold_1[4], threshold_2[4], mv_coh, edge_1..edge_4, selection_mode.
int dsp_cmd_mctf_strength_setup(const uint8_t* rec);
int dsp_cmd_slow_shutter_upsampling_rate(const uint8_t* rec);
int dsp_cmd_sensor_repeat_frame(uint32_t repeat);

// The vignette toggle: which of the two table sets the next vignette command fills (0 or 1).
uint8_t dsp_vignette_next_set();

// The statistics part that the AAA statistics debug commands share with 0x2004: the enables
// word, the data FIFO of the record's 3A data object and the tile fields of offsets 16-61.
class dsp_cmd_blk;
void dsp_cmd_fill_aaa_common(dsp_cmd_blk& b, const dsp_aaa_stat_t* rec, uint8_t ae_awb, uint8_t histogram, uint8_t af);
