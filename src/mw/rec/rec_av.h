// The movie recorder kind (kind 0, the audio-video pipeline): its instance record, its kind table
// and descriptor, and the operations the state handler and the mux manager use beside the table.
// The kind commands 0xba002001-0xba002090 only store settings or hand them to the movie engine;
// transitions run in the state-transition task and the muxing in the mux-manager task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/mw/mw_ext.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_engine.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_params.h"
#include "src/mw/rec/rec_still.h"
#include "src/mw/rec/rec_still_capture.h"

// The encoder configuration (0xba00200a): {u32 type, u32 width, u32 height, u32 aspect code, u8,
// u8 stream id}; type 1 sizes a video stream, 2 the still, 4 the raw picture in memory.
struct rec_encoder_config_t {
    uint32_t type, width, height, aspect;
    uint8_t b16, stream;
};
static_assert(offsetof(rec_encoder_config_t, stream) == 17);

// Buffer sizes set by 0xba002061.
struct rec_av_video_size_t {
    uint32_t bits_size;
    uint32_t threshold;
    uint32_t desc_size;
    uint32_t word3;
    uint32_t word4; // [3]
};
struct rec_av_audio_size_t {
    uint32_t bits_size;
    uint32_t threshold;
    uint32_t desc_size;
    uint32_t word3;
    uint32_t word4; // [1]
};
struct rec_av_capture_size_t {
    uint32_t bits_size;
    uint32_t threshold;
    uint32_t desc_size;
};

// A media record of the still-picture kinds: format and stream of the file, its extension.
struct rec_av_media_t {
    uint32_t format_id;
    uint32_t stream_id;
    char16_t name[5];
};
// The media kinds with a record, in their order in rec_av_inst_t::media.
inline constexpr uint32_t REC_AV_MEDIA_KINDS[5] = {2, 7, 4, 8, 9};

// An extra-data track.
struct rec_av_ext_track_t {
    uint8_t enable;
    uint8_t type;       // 0 = free
    int8_t ext_task;    // [0xff]
    uint32_t period_ms;
    uint32_t param;
    uint32_t bits_size; // [0x2000]
    uint32_t word5;
    uint32_t desc_size; // [0x400]
    uint32_t word7;
    void* bsobj;
    mw_ext_obj_t view; // what the EXT task writes through into bsobj while it is attached
};
inline constexpr int REC_AV_EXT_TRACKS = 2;
inline constexpr uint32_t REC_AV_EXT_PERIOD_MIN = 500;

// One picture of the post-processing information record: Y, UV, pitch, width, height.
struct rec_av_pp_pic_t {
    uint32_t y_addr, uv_addr, pitch, width, height;
};
// The capture information handed to the post-processing callbacks.
struct rec_av_pp_info_t {
    uint32_t counter;
    uint32_t raw_addr[16];
    uint32_t raw_count;
    uint32_t raw_w, raw_pitch, raw_h;
    rec_av_pp_pic_t thumb;
    uint32_t jpeg_ctrl;
    rec_av_pp_pic_t main;
    uint32_t unused[6];
    rec_av_pp_pic_t screennail;
};
using rec_av_pp_fn_t = int (*)(rec_av_pp_info_t* info);
inline constexpr int REC_AV_PP_SLOTS = 4;
// The post-processing table of a kind: the implementation stored in the first empty slot (its
// number, or -1 with the message for a null one or a full table); {u32 slot, u32 mode} set with
// the any-enabled flag recomputed (-1 for an unknown slot, unknown_mode for a mode above 2, both
// with their message).
int rec_pp_register(rec_av_pp_fn_t (&slots)[REC_AV_PP_SLOTS], mw_arg_t impl);
int rec_pp_enable(uint8_t (&modes)[REC_AV_PP_SLOTS], uint8_t& any, mw_arg_t slot_mode, int unknown_mode);

// Monitor ids in the order of 0xba002070-0xba002075.
enum : int {
    REC_AV_MON_VDSP = 0,
    REC_AV_MON_VDSP2 = 1,
    REC_AV_MON_AVSYNC = 2,
    REC_AV_MON_STORAGE = 3,
    REC_AV_MON_RATE_CORR = 4,
    REC_AV_MON_SIXTH = 5,
    REC_AV_MON_COUNT = 6,
};

// Instance event bits of the movie kind beyond those every kind shares.
enum : FLGPTN {
    REC_AV_INST_AUDIO_FREE = 0x1,
    REC_AV_INST_LIVE_FREE = 0x2,
    REC_AV_INST_MODE_FREE = 0x4,
    REC_AV_INST_STILL_ANSWERED = 0x8,
    REC_AV_INST_ENC_ANSWERED = 0x10,
    REC_AV_INST_3A_LOCKED = 0x20,
    REC_AV_INST_MJPEG_DONE = 0x10000,
    REC_AV_INST_FIRST_PIC = 0x40000,
    REC_AV_INST_YUV_DONE = 0x80000,
    REC_AV_INST_THIRD_STEP = 0x100000,
};

struct rec_av_inst_t {
    uint8_t in_use;
    uint8_t pipe;
    uint8_t index;
    int16_t flag;
    uint8_t state;

    // The records the engine works on, each from the middleware pool, cleared at init.
    mw_mmgr_pool_t* mux_pool;
    h264_enc_setup_t* venc_cfg;     // [2]: stream 0, stream 1
    rec_movie_info_t* movie_cfg;    // [2]
    video_preproc_t* vin_cfg;
    video_fade_t* fade_cfg;
    h264_enc_param_t* enc_param;    // [2]
    jpeg_enc_cfg_t* piv_jpeg;
    uint32_t* piv_jpeg_enable;
    rec_audio_enc_cfg_t* audio_cfg;
    rec_secondary_size_t* secondary_size;
    jpeg_enc_cfg_t* jpeg_cfg;
    rec_still_rec_t* still_cfg;     // the thumbnail configuration
    rec_still_mem_t* stillmem_cfg;
    rec_rawmem_cfg_t rawmem;        // a raw picture in memory: its size and window (0xba00200a type 4)
    dsp_mjpeg_capture_t* mjpeg_cfg;
    jpeg_enc_cfg_t* mjpeg_jpeg;
    mctf_strength_t* mctf_cfg;

    uint8_t cap1080;
    uint16_t cap1080_w;
    uint32_t cavlc;
    uint32_t win_x, win_y;

    uint8_t piv_busy;
    uint8_t stop_pending;
    uint8_t encoding;
    uint8_t vui_enable;
    uint8_t deinterlace;
    uint8_t rec_thm_prerec;

    rec_av_video_size_t video_size;
    rec_av_audio_size_t audio_size;
    rec_av_capture_size_t capture_size;

    rec_av_media_t media[5];        // kinds 2, 7, 4, 8, 9

    // Capture results written by the engine, and what the raw picture saves and restores.
    uint32_t capture_result[4];
    uint32_t saved_sensor_setting;
    uint32_t saved_still_count;
    uint32_t saved_kind2_format;
    uint8_t h_align;
    uint8_t v_align;
    uint32_t thm_buf_addr, thm_buf_addr2, thm_buf_size, thm_buf_w, thm_buf_h;
    uint16_t thumb_w, thumb_h, thumb_x3, thumb_x4;
    uint8_t rec_thm;
    uint8_t pause_new_file;
    uint8_t encode_type;
    uint32_t capture_mode;
    uint8_t raw_flag;
    uint8_t prerec_state;
    uint8_t prerec_mode;
    uint32_t prerec_size;
    uint32_t prerec_ms;

    uint8_t pp_mode[REC_AV_PP_SLOTS];
    rec_av_pp_fn_t pp_fn[REC_AV_PP_SLOTS];
    rec_av_pp_info_t pp_info;
    uint8_t pp_any;

    uint8_t raw_mode;
    uint8_t raw_cnt_a, raw_cnt_b, raw_cnt_c;
    uint8_t pictures_left;
    int16_t trick_num, trick_den;
    uint8_t interval_capture;
    uint8_t interval_active;
    uint8_t car_surveillance;

    uint32_t monitor[REC_AV_MON_COUNT];

    uint8_t vbr_calibrate;
    rec_calib_fn* calib_cb;         // the word that holds the calibration callback
    uint8_t mctf_on;
    mctf_strength_t* mctf_info;
    uint32_t rawpic_out[3];
    uint8_t gblend_on;
    uint8_t gblend_direct;
    rec_osd_blend_t* blend;         // [REC_BLEND_AREAS]
    uint8_t blend_mode[3];
    uint32_t rec_limit;
    uint32_t rec_time;
    uint8_t quality_auto;
    int (*quality_cb)(uint16_t arg); // the quality of the next picture
    uint16_t quality_arg;           // the u16 handed to quality_cb
    uint8_t raw_only;
    uint8_t still_type;             // the type byte of the last still capture start

    rec_av_ext_track_t* ext_tracks; // [REC_AV_EXT_TRACKS]
};

inline constexpr int REC_AV_MAX_INSTANCES = 1;

// The kind's table and descriptor.
extern const mw_rec_kind_ops_t mw_rec_av_ops;
mw_rec_kind_desc_t& mw_rec_av_desc();
// The instance array (null before init).
rec_av_inst_t* rec_av_instances();
// Back to before init (start-up registration and tests).
void mw_rec_av_reset();

// The ten operations.
int mw_rec_av_init();
int mw_rec_av_create(uint32_t pipe);
int mw_rec_av_release(uint32_t instance);
int mw_rec_av_set(uint32_t instance, mw_cmd_t code, mw_arg_t value);
int mw_rec_av_get(uint32_t instance, mw_cmd_t code, mw_arg_t out);
int mw_rec_av_mux_handler(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot);
int mw_rec_av_state_handler(uint32_t code, mw_arg_t param, uint32_t instance);
int mw_rec_av_wait_flag(uint32_t instance, FLGPTN pattern);
int mw_rec_av_set_flag(uint32_t instance, FLGPTN pattern);
int mw_rec_av_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param);
// Beside the table, for the state handler: clear bits, and 0 when every bit is set
// (-1 otherwise, "mw_rec_av_refer: can't reference flag." when the flag cannot be read).
int mw_rec_av_clear_flag(uint32_t instance, FLGPTN pattern);
int mw_rec_av_refer(uint32_t instance, FLGPTN pattern);

// Copies what the mux manager reads of the instance (pipeline, event flag, recorder mutex, the
// thumbnail switch, the storage and rate-correction monitors) into its mux pool.
void rec_av_link_pool(const rec_av_inst_t& a);

// The tick of the movie time scale 180000 for an output frame-rate code: 0-1 6006, 2-3 3003,
// others 180000 / code.
uint32_t rec_av_movie_tick(uint32_t code);

// Time-out of the kind's wait_flag.
inline constexpr TMO REC_AV_WAIT_FLAG_MS = 10000;
// The largest size limit in MB (0xba00201f).
inline constexpr uint32_t REC_AV_SIZE_LIMIT_MAX_MB = 3750;
