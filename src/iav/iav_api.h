// The DSP operation API, as far as its operations stand on the general, image-pipeline, tuning
// and debug commands: each checks the DSP's operation mode (the gate), sends its command through
// the command's sender and returns the sender's result; -1 for a failed gate, with nothing sent.
#pragma once

#include <cstdint>

inline constexpr uint32_t IAV_AAA_HISTORY_SIZE = 0x2700;
inline constexpr unsigned IAV_AAA_HISTORY_SLOTS = 4;

// Gates: camera (encode mode); camera or default (encode mode, or the default-command list is
// being filled for the next boot); decode.
bool iav_gate_camera();
bool iav_gate_camera_or_default();
bool iav_gate_decode();

// The DSP status: two bytes, 1 and 1 in this system.
void iav_get_dsp_status(uint8_t out[2]);
uint32_t iav_get_chip_id();

int dsp_chip_select();
// {u8 enable}; waits 33 ms after the command.
int iav_hd_echo_setup(const uint8_t* rec);
int iav_system_info_setup(const uint8_t* rec);
int iav_sensor_repeat_frame(uint32_t value);
int iav_mctf_setup(const uint8_t* rec);
// {u16 type, u16 fade_in_duration, u16 fade_out_duration}
int iav_video_fin_fout_setup(const uint16_t* rec);
int iav_switch_vout_in_encoding(uint32_t value);
// {u8 sel}
int iav_dsp_rate_control(const uint8_t* rec);
int iav_set_video_brate(uint32_t value);
// {u8 timer_scaler, ...}: waits for video mode, sends the timer-mode command, then waits for
// timer mode (17 ms polls).
int iav_timer_mode_from_video(const uint8_t* rec);

// 3A history: the previous 3A buffer copied into the next of four slots.
int iav_aaa_history_push();
// The history's address in camera mode, else 0.
uint32_t iav_aaa_history_get();

// ---- Encoding, stills and decoding: each operation checks its gate (and the encoder or decoder
// state where it says), binds the bitstream objects it uses and sends its commands. ----
struct dsp_h264_encode_setup_t;
struct dsp_h264_encode_t;
struct dsp_h264_encode_stop_t;
struct dsp_video_preproc_t;
struct dsp_second_stream_t;
struct dsp_jpeg_encode_setup_t;
struct dsp_still_capture_t;
struct dsp_still_from_memory_t;
struct dsp_mjpeg_capture_t;
struct dsp_osd_insert_t;
struct dsp_osd_blend_t;
struct dsp_frame_skip_t;
struct dsp_h264_decode_setup_t;
struct dsp_h264_decode_t;
struct dsp_jpeg_decode_setup_t;
struct dsp_jpeg_decode_t;
struct dsp_raw_pic_decode_t;
struct dsp_multi_scene_setup_t;
struct dsp_multi_scene_decode_t;
struct dsp_h264_decode_cfg_t;
struct dsp_playback_speed_t;
struct dsp_rescale_postproc_t;
struct dsp_capture_video_picture_t;
struct dsp_capture_still_picture_t;

inline constexpr uint32_t IAV_H264_BUF_MAX = 0x1ffe000u;
inline constexpr uint8_t IAV_PLAYING = 1;
inline constexpr uint8_t IAV_PAUSED = 2;

// The operation API's own record.
struct iav_api_state_t {
    uint8_t interval_capture;
    uint8_t encode_mode;
    uint8_t playback_state;
    uint8_t dsp_status[2];
    const dsp_video_preproc_t* preproc;
    int h264_enc_obj;
    int h264_dec_obj;
    int jpeg_dec_obj;
    int audio_obj;
    uint32_t audio_dec_type;
    uint32_t enc_start_tick;
    const dsp_multi_scene_decode_t* multi_scene;
    const dsp_capture_still_picture_t* still_decode;
    const dsp_capture_video_picture_t* video_capture;
};
struct iav_still_state_t {
    uint32_t raw_offset_mode;
    int jpeg_enc_obj;
    int jpeg_dec_obj;
    int still_obj;
    uint32_t capture_type;
};
const iav_api_state_t& iav_api_state();
const iav_still_state_t& iav_still_state();
void iav_set_raw_offset_mode(uint32_t mode);
// The audio block's record of its object and decoder type.
void iav_api_set_audio_obj(int id);
void iav_api_set_audio_dec_type(uint32_t type);
// A new machine: the records forgotten.
void iav_api_clear();

int iav_h264_encode_setup(const dsp_h264_encode_setup_t* recs, uint32_t count);
int iav_h264_encode(const dsp_h264_encode_t* recs, uint32_t count);
int iav_h264_encode_stop(const dsp_h264_encode_stop_t* recs, uint32_t count);
int iav_h264_encode_stop_now();
int start_interval_capture(uint32_t count);
int set_video_preproc(const dsp_video_preproc_t* rec);
int iav_video_preproc_resend();
int iav_enable_second_stream(const dsp_second_stream_t* rec);
int iav_video_fin_fout(uint32_t value);
int iav_adjust_pts_rc(const dsp_frame_skip_t* rec);

int iav_jpeg_encode_setup(const dsp_jpeg_encode_setup_t* rec, int no_buffers);
int iav_jpeg_encode_setup_direct(const dsp_jpeg_encode_setup_t* rec);
int iav_bind_still_object(const uint32_t* rec);
int iav_still_capture(const dsp_still_capture_t* rec, int no_flush);
int iav_raw_capture(const dsp_still_from_memory_t* rec);
int iav_still_proc_from_mem(const dsp_still_from_memory_t* rec);
int iav_mjpeg_capture(const dsp_mjpeg_capture_t* rec);
int iav_mjpeg_h264_capture(const uint32_t* rec);
int iav_jpeg_h264_capture(const uint32_t* rec);
// A picture of the stream being coded, taken beside it ("JPEG with h264 capture" with the enable
// word): -1 unless the encoder codes a stream in video mode.
int iav_piv_capture(uint32_t enable);
int iav_osd_insert(const dsp_osd_insert_t* rec);
int iav_osd_blend(const dsp_osd_blend_t* rec);
int iav_jpeg_stop();

int iav_h264_decode_setup(const dsp_h264_decode_setup_t* rec);
int iav_h264_decode(const dsp_h264_decode_t* rec);
int iav_h264_decode_stop(uint32_t flag);
int iav_h264_decode_stop_flag(uint32_t flag);
int set_video_trick_play(uint32_t mode);
int iav_jpeg_decode_setup(const dsp_jpeg_decode_setup_t* rec);
int iav_jpeg_decode(const dsp_jpeg_decode_t* rec);
int iav_jpeg_decode_freeze(uint8_t freeze);
int iav_raw_pic_decode(const dsp_raw_pic_decode_t* rec);
int iav_multi_scene_setup(const dsp_multi_scene_setup_t* rec);
int iav_multi_scene_decode(const dsp_multi_scene_decode_t* rec);
int iav_h264_decode_cfg(const dsp_h264_decode_cfg_t* rec);
int iav_h264_playback_speed(const dsp_playback_speed_t* rec);
int iav_rescale_postproc(const dsp_rescale_postproc_t* rec);
int iav_bind_video_capture_object(const dsp_capture_video_picture_t* rec);
int iav_capture_video_picture();
int iav_bind_still_decode_object(const dsp_capture_still_picture_t* rec);
int iav_dec_capture_still();
