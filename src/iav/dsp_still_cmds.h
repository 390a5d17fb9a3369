// Senders of the still-picture and JPEG commands: the JPEG encode set-up, still capture from the
// sensor and from memory, JPEG FIFO update and stop, MJPEG capture and the captures during H.264
// encoding, video fades, OSD insertion and blending, interval capture, the CAVLC results report
// and the rate adjustments during encoding. Records hold their members in the order given with
// natural alignment; each sender returns the queue's result.
#pragma once

#include <cstdint>

#include "src/iav/cavlc_ctx.h"

inline constexpr uint32_t DSP_QUANT_MATRIX_SIZE = 128;
// The command parameter buffer that carries a quantisation matrix to the DSP.
inline constexpr unsigned DSP_QUANT_MATRIX_BUF = 11;

struct dsp_jpeg_encode_setup_t {
    uint8_t unused0;
    uint8_t unused1;
    uint8_t chroma_format;
    uint8_t quant_matrix[DSP_QUANT_MATRIX_SIZE];
    uint8_t frame_rate;
    uint32_t jpeg_obj;
};

struct dsp_still_capture_t {
    uint8_t output_select, input_format, vsync_skip, resume;
    uint32_t number_frames_to_capture;
    uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h, encode_x, encode_y, preview_w, preview_h,
        thumbnail_w, thumbnail_h;
    uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
    uint32_t sensor_readout_mode;
    uint8_t sensor_id, field_format, sensor_resolution, sensor_pattern;
    uint8_t first_line_field[8];
    uint32_t thumbnail_active_h;
    uint32_t jpeg_obj;
};

struct dsp_still_from_memory_t {
    uint8_t output_select, input_format, bayer_pattern, resolution;
    uint32_t input_address;
    uint32_t input_chroma_address;
    uint16_t input_pitch;
    uint32_t input_chroma_pitch;
    uint16_t input_h;
    uint16_t input_w;
    uint16_t main_w, main_h, encode_w, encode_h, encode_x, encode_y, preview_w, preview_h, thumbnail_w, thumbnail_h;
    uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
    uint32_t thumbnail_active_h;
    uint32_t jpeg_obj;
};

struct dsp_mjpeg_capture_t {
    uint32_t start_encode_frame_no;
    uint32_t encode_duration;
    uint8_t framerate_control_M;
    uint8_t framerate_control_N;
};

struct dsp_osd_insert_t {
    uint32_t enable;
    uint32_t y_osd_addr_h264, uv_osd_addr_h264;
    uint16_t osd_width_h264, osd_pitch_h264, osd_height_h264, osd_vertical_position_h264;
    uint32_t y_osd_addr_mjpeg, uv_osd_addr_mjpeg;
    uint16_t osd_width_mjpeg, osd_pitch_mjpeg, osd_height_mjpeg, osd_vertical_position_mjpeg;
};

struct dsp_cavlc_report_t {
    const cavlc_enc_ctx_t* ctx;
};

struct dsp_osd_blend_t {
    uint8_t chan_id, stream_id, enable, still_osd;
    uint32_t osd_addr_y, osd_addr_uv, alpha_addr_y, alpha_addr_uv;
    uint16_t osd_width, osd_reserved, osd_height, osd_start_x, osd_start_y;
    uint8_t blend_area2_enable;
    uint16_t blend_area2_width, blend_area2_pitch, blend_area2_height, blend_area2_start_x, blend_area2_start_y;
    uint32_t blend_area2_y_addr, blend_area2_uv_addr, blend_area2_alpha_addr;
    uint8_t blend_area3_enable;
    uint16_t blend_area3_width, blend_area3_pitch, blend_area3_height, blend_area3_start_x, blend_area3_start_y;
    uint32_t blend_area3_y_addr, blend_area3_uv_addr, blend_area3_alpha_addr;
};

struct dsp_interval_capture_t {
    uint32_t action;
    uint32_t num_of_frame;
};

struct dsp_adjust_pts_rc_t {
    uint8_t adjusted_new_frame_rate;
    uint32_t average_bitrate_primary;
    uint32_t average_bitrate_secondary;
    uint8_t frame_rate_mode;
    uint8_t adjusted_new_frame_rate_secondary;
};

struct dsp_frame_skip_t {
    uint8_t skip_mode;
    uint8_t skip_rate;
    uint32_t skip_num;
};

int dsp_cmd_jpeg_encode_setup(const dsp_jpeg_encode_setup_t* rec, int no_buffers);
int dsp_cmd_still_capture(const dsp_still_capture_t* rec, int no_buffers);
int dsp_cmd_still_processing_from_memory(const dsp_still_from_memory_t* rec);
int dsp_cmd_jpeg_bits_fifo_update(uint32_t bits_fifo_end);
int dsp_cmd_jpeg_stop();
int dsp_cmd_mjpeg_capture(const dsp_mjpeg_capture_t* rec);
// The command byte is the record's third byte.
int dsp_cmd_video_fin_fout(const uint8_t* rec);
// {u32 enable}
int dsp_cmd_mjpeg_with_h264_capture(const uint32_t* rec);
int dsp_cmd_jpeg_with_h264_capture(const uint32_t* rec);
int dsp_cmd_osd_insert(const dsp_osd_insert_t* rec);
int dsp_cmd_cavlc_results_report(const dsp_cavlc_report_t* rec);
int dsp_cmd_osd_blend(const dsp_osd_blend_t* rec);
int dsp_cmd_interval_capture(const dsp_interval_capture_t* rec);
int dsp_cmd_adjust_pts_and_rc(const dsp_adjust_pts_rc_t* rec);
int dsp_cmd_encode_frame_skip(const dsp_frame_skip_t* rec);

// Copies a quantisation matrix into its command parameter buffer, cleans it from the data cache
// and gives the buffer's DSP address.
uint32_t dsp_quant_matrix_put(const uint8_t* matrix);
