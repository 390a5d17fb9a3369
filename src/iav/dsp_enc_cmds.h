// Senders of the H.264 encode commands: stream set-up, video preprocessing, the second stream,
// encode start and stop, encoding from memory, the bits FIFO update and the fast 3A capture.
// Records hold their members in the order given with natural alignment; each sender returns the
// queue's result.
#pragma once

#include <cstdint>

#include "src/iav/cavlc_ctx.h"

struct dsp_h264_encode_setup_t {
    uint8_t stream_sel;
    uint8_t second_sel;
    uint8_t mode;
    uint8_t M;
    uint8_t N;
    uint8_t quality;
    uint32_t average_bitrate;
    uint32_t vbr_cntl;
    uint32_t rate_control; // vbr_setting, allow_I_adv, cpb_buf_idc, en_panic_rc, cpb_cmp_idc, fast_rc_idc
    uint32_t target_storage_space;
    uint16_t vin_frame_rate;
    uint16_t vout_frame_rate;
    uint8_t frame_sync;
    uint16_t initial_fade_in_gain;
    uint16_t final_fade_out_gain;
    uint8_t audio_in_freq;
    uint32_t idr_interval;
    uint32_t cpb_user_size;
    const cavlc_enc_ctx_t* cavlc; // null when the DSP codes the stream itself
    uint32_t vbr_cbp_rate;
    uint8_t qp_min_on_I, qp_max_on_I, qp_min_on_P, qp_max_on_P, qp_min_on_B, qp_max_on_B;
    uint8_t force_intlc_tb_iframe;
    uint8_t custom_level_idc;
    uint32_t h264_obj;
    uint8_t frame_rate_mode;
};

struct dsp_second_stream_t {
    uint32_t primary_stream_channel;
    uint16_t unused;
    uint16_t output_width;
    uint16_t output_height;
    uint16_t encode_width;
    uint16_t encode_height;
};

struct dsp_video_preproc_t {
    uint8_t input_format;
    uint8_t sensor_id;
    uint8_t keep_states;
    uint16_t vin_frame_rate;
    uint16_t vidcap_w, vidcap_h, main_w, main_h, encode_w, encode_h;
    uint16_t reserved20, reserved22;
    uint16_t preview_w, preview_h;
    uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
    uint32_t aaa_data_fifo_start;
    uint32_t sensor_readout_mode;
    uint8_t noise_filter_strength;
    uint8_t image_stabilize_strength;
    uint8_t bit_resolution;
    uint8_t bayer_pattern;
    uint8_t preview_format; // bits 0-6 preview_format, bit 7 no_pipelineflush
    uint8_t preview_frame_rate;
    int8_t vin_decimation_frame_rate;
};

struct dsp_fast_aaa_capture_t {
    uint16_t input_image_width;
    uint16_t input_image_height;
    uint32_t start_record_id;
    uint8_t start_stop;
};

struct dsp_h264_encode_t {
    uint8_t stream_sel;
    uint8_t second_sel;
    uint8_t interval_capture; // byte 2: read by the operation API, not part of the command
    uint32_t start_encode_frame_no;
    uint32_t encode_duration;
    uint8_t is_flush;
    uint8_t sony_avc;
    uint8_t enable_slow_shutter;
    uint8_t res_rate_min;
    int8_t alpha;
    int8_t beta;
    uint8_t en_loop_filter;
    uint8_t max_upsampling_rate;
    uint8_t slow_shutter_upsampling_rate;
    uint8_t frame_cropping_flag;
    uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
    uint8_t num_ref_frame;
    uint8_t byte41, byte42;
    uint16_t height_mjpeg_h264_simultaneous;
    uint16_t width_mjpeg_h264_simultaneous;
    uint16_t vui_flags;
    uint8_t aspect_ratio_idc;
    uint16_t SAR_width, SAR_height;
    uint8_t video_format, colour_primaries, transfer_characteristics, matrix_coefficients;
    uint8_t chroma_loc; // bits 0-3 top field, 4-7 bottom field
    uint8_t max_bytes_per_pic_denom, max_bits_per_mb_denom, log2_max_mv_length_horizontal,
        log2_max_mv_length_vertical;
    uint16_t num_reorder_frames;
    uint16_t max_dec_frame_buffering;
    uint8_t piv_mode_sel;
    uint8_t I_IDR_sp_rc_handle_mask, IDR_QP_adj_str, IDR_class_adj_limit;
    uint8_t I_QP_adj_str, I_class_adj_limit, firstGOPstartB, au_type;
};

struct dsp_h264_encode_from_memory_t {
    uint16_t vidcap_w, vidcap_h, vidcap_pitch, main_w, main_h, encode_w, encode_h, encode_x, encode_y, preview_w,
        preview_h;
    uint32_t input_center_x, input_center_y, zoom_factor_x, zoom_factor_y;
    uint8_t num_images;
    uint32_t h264_bits_fifo_start;
    uint32_t h264_info_fifo_start;
    uint32_t extra[8];
};

struct dsp_h264_encode_stop_t {
    uint8_t stream_sel;
    uint8_t second_sel;
    uint8_t stop_method;
};

int dsp_cmd_h264_encode_setup(const dsp_h264_encode_setup_t* rec);
int dsp_cmd_enable_second_stream(const dsp_second_stream_t* rec);
int dsp_cmd_video_preprocessing(const dsp_video_preproc_t* rec);
int dsp_cmd_fast_aaa_capture(const dsp_fast_aaa_capture_t* rec);
int dsp_cmd_h264_encode(const dsp_h264_encode_t* rec);
int dsp_cmd_h264_encode_from_memory(const dsp_h264_encode_from_memory_t* rec);
// {u32 unused, u32 bits FIFO end}
int dsp_cmd_h264_encode_bits_fifo_update(const uint32_t* rec);
int dsp_cmd_h264_encode_stop(const dsp_h264_encode_stop_t* rec);

// The DSP's video interrupts per vin frame for a vin frame rate (0 unsupported).
uint8_t dsp_vdsp_int_factor(uint32_t vin_frame_rate);
