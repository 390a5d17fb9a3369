// Senders of the decode and playback commands: the H.264 and JPEG decode set-ups, decoding, the
// notice of new bitstream data, playback speed, trick play and stop, multi-scene decoding, the
// picture captures during playback and the decoder configuration. Records hold their members in
// the order given with natural alignment; each sender returns the queue's result.
#pragma once

#include <cstdint>

#include "src/iav/dsp_still_cmds.h"

// The thumbnail's share at the end of a JPEG object's bits buffer in the capture commands.
inline constexpr uint32_t DSP_THUMBNAIL_SPACE = 0xc800;

struct dsp_h264_decode_setup_t {
    uint32_t fade_in_pic_addr, fade_in_pic_pitch, fade_in_alpha_start, fade_in_alpha_step, fade_in_total_frames;
    uint32_t fade_out_pic_addr, fade_out_pic_pitch, fade_out_alpha_start, fade_out_alpha_step, fade_out_total_frames;
    uint32_t obj_a; // vid_dec
    uint32_t obj_b; // the second decode source
    uint32_t dec_source;
};

struct dsp_jpeg_decode_setup_t {
    uint32_t cross_fade_alpha_start, cross_fade_alpha_step, cross_fade_total_frames;
    uint8_t background_y, background_cb, background_cr;
    uint32_t jpeg_obj;
};

struct dsp_h264_decode_t {
    uint32_t bits_fifo_start, bits_fifo_end, num_pics, num_frame_decode, first_frame_display, fade_in_on, fade_out_on;
};

struct dsp_jpeg_decode_t {
    uint32_t bits_fifo_start, bits_fifo_end;
    uint8_t rotation, ycbcr_position;
    uint32_t frame_duration, num_frame_decode;
    uint8_t already_decoded;
};

struct dsp_raw_pic_decode_t {
    uint32_t raw_pic_addr;
    uint16_t input_width, input_height, input_pitch;
    uint8_t rotation, bayer_pattern, resolution, already_decoded;
};

struct dsp_rescale_postproc_t {
    uint16_t input_center_x, input_center_y, display_win_offset_x, display_win_offset_y, display_win_width,
        display_win_height;
    uint32_t zoom_factor_x, zoom_factor_y;
    uint8_t apply_yuv, apply_luma, apply_noise, pip_enable;
    uint16_t pip_x_offset, pip_y_offset, pip_x_size, pip_y_size;
};

struct dsp_decode_bits_update_t {
    uint32_t data_start;
    uint32_t bits_wp; // the last byte written
    uint32_t pictures;
};

struct dsp_playback_speed_t {
    uint16_t speed;
    uint8_t scan_mode;
    uint8_t direction;
};

inline constexpr unsigned DSP_MULTI_SCENES = 6;
struct dsp_scene_t {
    uint16_t offset_x, offset_y, width, height;
    uint32_t source_base;
    uint32_t source_size;
    uint8_t source_type, rotation, thumbnail_id, decode_only;
};
struct dsp_multi_scene_decode_t {
    uint8_t total_scenes, start_scene_num, scene_num, end;
    dsp_scene_t scene[DSP_MULTI_SCENES];
    uint8_t fast_mode;
};

struct dsp_capture_video_picture_t {
    uint8_t quant_matrix[DSP_QUANT_MATRIX_SIZE];
    uint16_t target_pic_width, target_pic_height;
    uint32_t pic_structure;
    uint16_t thumbnail_width, thumbnail_height;
    uint8_t strip_height, strip_y, strip_cb, strip_cr;
    uint32_t jpeg_obj;
};

struct dsp_capture_still_picture_t {
    uint16_t thumbnail_width, thumbnail_height, strip_width, strip_height;
    uint8_t strip_y, strip_cb, strip_cr;
    uint8_t quant_matrix[DSP_QUANT_MATRIX_SIZE];
    uint32_t jpeg_obj;
};

struct dsp_h264_decode_cfg_t {
    uint8_t if_low_pow_mode, if_default_mvmax, if_half_clipped, ver_mvmax;
};

struct dsp_multi_scene_setup_t {
    uint8_t if_save_thumbnail, total_thumbnail;
    uint16_t saving_thumbnail_width, saving_thumbnail_height;
};

int dsp_cmd_h264_decode_setup(const dsp_h264_decode_setup_t* rec);
int dsp_cmd_jpeg_decode_setup(const dsp_jpeg_decode_setup_t* rec);
int dsp_cmd_jpeg_decode_setup_reset();
int dsp_cmd_h264_decode(const dsp_h264_decode_t* rec);
int dsp_cmd_jpeg_decode(const dsp_jpeg_decode_t* rec);
int dsp_cmd_raw_pic_decode(const dsp_raw_pic_decode_t* rec);
int dsp_cmd_rescale_postproc(const dsp_rescale_postproc_t* rec);
int dsp_cmd_decode_bits_update(const dsp_decode_bits_update_t* rec);
int dsp_cmd_h264_playback_speed(const dsp_playback_speed_t* rec);
// The mode (trick play) and the stop flag (stop) are the record's second byte.
int dsp_cmd_h264_trickplay(const uint8_t* rec);
int dsp_cmd_h264_decode_stop(const uint8_t* rec);
int dsp_cmd_multi_scene_decode(const dsp_multi_scene_decode_t* rec);
int dsp_cmd_capture_video_picture(const dsp_capture_video_picture_t* rec);
int dsp_cmd_jpeg_decode_freeze(uint8_t if_freeze);
int dsp_cmd_h264_decode_cfg(const dsp_h264_decode_cfg_t* rec);
int dsp_cmd_capture_still_picture(const dsp_capture_still_picture_t* rec);
int dsp_cmd_multi_scene_setup(const dsp_multi_scene_setup_t* rec);
