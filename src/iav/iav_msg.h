// The DSP's status messages: the result queue it writes one 128-byte message a frame into, the
// ARM side's copies of the encode and decode messages, their per-frame handling, and the
// accessors the rest of the system reads them through.
#pragma once

#include <cstdint>

struct iav_result_queue_t {
    uint32_t msg_size;
    uint32_t queue_size;
    uint8_t* current;
    uint8_t* start;
    uint8_t* end; // final byte
};

struct iav_enc_copy_t {
    uint32_t num_cmds, aaa_data_fifo, aaa_data_size, h264_bits_fifo, h264_bits_size, jpeg_bits_fifo,
        jpeg_bits_size, raw_pic_addr, thumbnail_pic_y_addr, thumbnail_pic_uv_addr, thumbnail_pic_y_pitch,
        encode_y_pic_addr, encode_uv_pic_addr, encode_yuv_pitch, preview_y_pic_addr, preview_uv_pic_addr,
        preview_yuv_pitch, total_pic_encoded_h264_mode, total_pic_encoded_jpeg_mode,
        total_thumbnail_encoded_jpeg_mode;
    uint8_t encode_op_mode, prev_encode_op_mode, state, pre_state, capture_state;
    uint32_t h264_pic_counter, jpeg_pic_counter, thumb_pic_counter, total_still_pic_counter, over_thresh_flg,
        pts_value, error_code, fade_in_out_gain, raw_pic_pitch, raw_pic_width, raw_pic_height;
};

struct iav_dec_copy_t {
    uint32_t num_cmds, latest_clock_counter, latest_pts, jpeg_frame_count, yuv422_y_addr, yuv422_uv_addr,
        h264_bits_fifo, jpeg_bits_fifo;
    uint8_t state, pre_state;
    uint32_t error_status, total_error_count, decode_count, decoded_pic_number, bits_fifo_length,
        jpeg_thumbnail_size, jpeg_rescale_pitch;
    uint16_t jpeg_rescale_width, jpeg_rescale_height;
    uint32_t jpeg_rescale_y_addr, jpeg_rescale_uv_addr, jpeg_y_addr, jpeg_uv_addr, jpeg_pitch, jpeg_width,
        jpeg_height, jpeg_capture_count;
};

inline constexpr uint8_t ENC_UNKNOWN_STATE = 6;
inline constexpr uint8_t DEC_UNKNOWN_STATE = 9;

void iav_msg_queue_init(uint32_t msg_size, uint32_t queue_size, uint8_t* start);
const iav_result_queue_t& iav_result_queue();
// First word of the result queue (the mode handshake of a mode change).
uint32_t iav_result_first_word();
void iav_result_mark_first_word();
void iav_result_restart();
void iav_msg_copies_reset(bool enc, bool dec);

// Handles the message at the current pointer; the encode one returns the new H.264 pictures.
// A message that is not a whole message of the mode (wrong mode word, states or modes out of
// their ranges) is refused: "iav: corrupt ... message" and the copy keeps its values.
int iav_enc_msg_handler(int h264_obj, int jpeg_obj);
int iav_dec_msg_handler();

// The bitstream objects' role bindings handed to the message handling: what the DSP needs of an
// object for its role goes into the copies (decode read positions, the 3A buffer). 0, or -1 for
// a role without a binding here.
int iav_bind_object(int role, int id);

// The decode source selector: 0 makes the second H.264 source's object the one whose read
// position the decode messages give back; anything else the H.264 decode object.
void iav_set_dec_source(uint32_t value);
// The video player's PTS windows, each told once (to the H.264 decode object's frame-threshold
// queue) when a decode message's PTS lies inside: window 1 = [centre - margin, centre + margin]
// (0 below), window 2 = [start - 100, start + length - 100] (0 below).
void iav_set_pts_notify1(uint32_t centre, uint32_t margin, int active);
void iav_set_pts_notify2(uint32_t start, uint32_t length, int active);
// The audio side restarted two encode messages from now (a recording resumed).
void iav_arm_audio_resume();
// The audio output started at the first decode message whose PTS lies in [start, start + range].
void iav_arm_audio_start_pts(uint32_t start, uint32_t range);
// The sound player's check of the audio decode object: 0 without one; the object id when its
// consumer does not count descriptors; the filled descriptors when over the memory-out
// parameter; else the memory-out queue is told the count and 0 is returned.
int iav_audio_space_check();

// Closes the H.264 stream from outside the handler: an end marker accounted into the video
// object and the consumer told. 0, -1 when its queue is full, or the object id without a queue.
int iav_detect_enc_busy();

// Accessors.
uint32_t iav_get_operation_mode();
uint32_t iav_get_enc_op_mode();
uint32_t iav_get_enc_state();
uint32_t iav_get_dec_state();
uint32_t iav_get_capture_state();
uint32_t iav_get_prev_aaa_fifo();
uint32_t iav_get_dec_pts_raw();
int32_t iav_get_dec_latest_pts();
int32_t iav_get_decoded_pic_number();
int iav_get_dec_pts_clock(uint32_t* pts, uint32_t* clock);
uint32_t iav_get_raw_pic_addr();
int iav_get_thumbnail_info(uint32_t* y, uint32_t* uv, uint32_t* pitch);
uint32_t iav_get_total_h264_encoded();
uint32_t iav_get_total_jpeg_encoded();
int iav_get_encode_yuv_info(uint32_t* y, uint32_t* uv, uint32_t* pitch);
int iav_get_preview_yuv_info(uint32_t* y, uint32_t* uv, uint32_t* pitch);
uint32_t iav_get_enc_pts();
uint32_t iav_get_enc_start_pts();
int iav_get_jpeg_decode_info(uint32_t* y, uint32_t* uv, uint32_t* pitch, uint32_t* w, uint32_t* h);
int iav_get_jpeg_rescale_info(uint32_t* pitch, uint16_t* w, uint16_t* h, uint32_t* y, uint32_t* uv);
uint32_t iav_get_dec_total_errors();
int iav_get_raw_pic_info(uint32_t* addr, uint32_t* pitch, uint32_t* w, uint32_t* h);
int iav_get_thumbnail_addr(uint32_t* y, uint32_t* uv);
uint32_t iav_get_fade_gain();
int iav_get_yuv422_addr(uint32_t* y, uint32_t* uv);
// Messages refused as corrupt since the boot.
uint32_t iav_msg_refused();
// The copies themselves, for the DSP information command.
const iav_enc_copy_t& iav_enc_copy();
const iav_dec_copy_t& iav_dec_copy();
