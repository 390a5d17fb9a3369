// The movie recorder engine: the rec_ operations that hand a recording's parameter records to the
// DSP and the audio pipeline, create its bitstream objects (their notices go to the recorder mux
// manager's queue), and set up, start, stop, pause and resume the encoders, change the bit rate
// while encoding and test the storage reserve before a resume. It runs in its callers' tasks.
#pragma once

#include <cstdint>

#include "src/iav/iav_audio.h"
#include "src/mw/rec/rec_params.h"

// The engine waits for the readiness marks REC_FLG_* of the recorder event flag (rec_core.h).

// The messages the engine posts to the mux-manager queue are the mux manager's (MMGR_MSG_*,
// rec_mux.h).

// Application events the engine posts.
inline constexpr uint32_t REC_EVT_STORAGE_FULL = 0x40060003;
inline constexpr uint32_t REC_EVT_IO_ERROR = 0x4006000c;

// Every wait of the engine on the DSP, the audio pipeline or the mux manager ends after this much
// (simulated) time: a hung DSP or mux manager must not hang the recorder and its callers.
inline constexpr uint32_t REC_ENGINE_WAIT_MS = 5000;

// Encode types.
inline constexpr uint8_t REC_ENC_AV = 0;
inline constexpr uint8_t REC_ENC_VIDEO_ONLY = 1;
inline constexpr uint8_t REC_ENC_AUDIO_ONLY = 2;

// Stop kinds.
inline constexpr uint8_t REC_STOP_NORMAL = 0;
inline constexpr uint8_t REC_STOP_IMMEDIATE = 1;
inline constexpr uint8_t REC_STOP_FORCED = 2;

// The secondary stream's size record.
struct rec_secondary_size_t {
    uint32_t flag;
    uint16_t mode;
    uint16_t width, height;
    uint16_t disp_w, disp_h;
};

// Set-up request of rec_setup_encoders and rec_setup_encoders_by_memory.
struct rec_setup_req_t {
    dsp_video_preproc_t* vpp;
    const rec_secondary_size_t* secondary;
    h264_enc_setup_t* setup[2];
    h264_enc_param_t* enc[2];
    rec_movie_info_t* info[2];
    rec_audio_enc_cfg_t* audio;
    video_fade_t* fade;
    jpeg_enc_cfg_t* jpeg;
    uint32_t* jpeg_enable;
    const rec_calib_fn* calib_cb;
    uint32_t video_bits_size, video_desc_size;
    uint32_t audio_bits_size, audio_desc_size;
    uint8_t vui_enable;
    uint8_t dual_stream;
    uint8_t encode_type;
    uint8_t cavlc;
    uint8_t calibrate;
    uint8_t preview_refresh;
    uint8_t large_reserve; // by memory: hold back 0x80000 bytes more
    int avsync_monitor;
    uint16_t scale_num, scale_den; // frame-rate scale of the movie information
    // Results of the by-memory set-up.
    uint32_t* out_video_threshold;
    uint32_t* out_video_bits;
    uint32_t* out_video_desc;
    uint32_t* out_audio_bits;
    uint32_t* out_audio_desc;
    uint32_t* out_audio_runout;
};

struct rec_start_req_t {
    rec_movie_info_t* info;
    h264_enc_param_t* enc;
    const uint8_t* prerecord;
    dsp_video_preproc_t* vpp;
    mctf_strength_t* mctf;
    uint8_t low_light;
    uint32_t audio_memout, video_memout;
    uint8_t* encoding;
    uint8_t encode_type;
    uint8_t still_mode;
};

struct rec_stop_req_t {
    rec_movie_info_t* info;
    video_fade_t* fade;
    dsp_video_preproc_t* vpp;
    h264_enc_setup_t* setup;
    rec_audio_enc_cfg_t* audio;
    uint8_t encode_type;
    uint8_t* encoding;
    uint8_t stop_kind;
    uint8_t cavlc;
    uint8_t interval_capture;
    int avsync_monitor;
    int second_monitor;
};

struct rec_pause_req_t {
    uint8_t encode_type;
    uint8_t* encoding;
    uint8_t stopped;
    uint32_t frame_rate;
    uint32_t fade_frames;
    uint32_t min_frames;
    uint8_t interval_capture;
    int avsync_monitor;
    const volatile uint8_t* still_busy;
};

struct rec_resume_req_t {
    h264_enc_setup_t* setup;
    h264_enc_param_t* enc;
    rec_audio_enc_cfg_t* audio;
    uint8_t encode_type;
    uint8_t* encoding;
    uint8_t cavlc;
    int avsync_monitor;
};

int rec_setup_encoders(rec_setup_req_t* req);
int rec_setup_encoders_by_memory(rec_setup_req_t* req);
int rec_fill_movie_info(uint32_t audio_tag, uint32_t codec, const rec_setup_req_t* req, int stream,
                        const rec_audio_enc_cfg_t* audio);
int rec_start_encoders(const rec_start_req_t* req);
int rec_stop_movie_recorder(const rec_stop_req_t* req);
// rec_stop_movie_recorder retried every 1 ms while the DSP refuses the encode stop, for the
// engine's bounded time; then the stop is forced, the error event posted and -1 returned.
int rec_stop_movie_recorder_bounded(const rec_stop_req_t* req);
int rec_stop_pre_recording(const rec_stop_req_t* req);
int rec_pause_movie_recorder(const rec_pause_req_t* req);
int rec_resume_movie_recorder(const rec_resume_req_t* req, uint8_t stopped);
int rec_set_video_brate_realtime(uint32_t new_rate, uint32_t configured, uint8_t encoding);
// JPEG capture beside H.264: start (lock 0x2000) binds the video object's notices to the mux
// manager every two frames and its memory-out to the state-transition queue; stop clears the
// enable word and binds the movie's video object back.
int rec_start_mjpeg_capture(uint8_t encoding, int video_obj, uint32_t memout, uint32_t* enable);
int rec_stop_mjpeg_capture(uint32_t memout, const rec_movie_info_t* movie, uint32_t* enable);
int rec_set_busy();
int rec_wait_mux_idle();
int rec_no_capture_pending();

// The storage reserve a resume needs, in KB, for an average bit rate.
constexpr uint32_t rec_resume_reserve_kb(uint32_t average_bitrate) { return (average_bitrate >> 13) * 3 + 1000; }

// The pictures an interval capture's stop waits for when have are coded in groups of N: the
// group completed and the next one's first picture, so the file's end keeps every interval.
uint32_t rec_interval_stop_frames(uint32_t have, uint32_t N);
