// The photo recorder kind (the third kind: still pictures only): its instance record, its table
// and the operations its capture pipe and mux manager use beside the table. Commands store
// settings or start a shot in the caller's task; transitions run in the state-transition task
// (rec_photo_pipe.cpp) and the files are written in the mux-manager task (rec_photo_mux.cpp).
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_params.h"
#include "src/mw/rec/rec_still.h"

// Instance event flag bits of the photo kind (waited for 10 000 ms, then cleared).
enum : FLGPTN {
    PHOTO_INST_SENSOR_STOP = 0x1,      // the sensor reached mode 0
    PHOTO_INST_SENSOR_PREVIEW = 0x2,   // mode 1
    PHOTO_INST_SENSOR_LOCK = 0x4,      // mode 2 (3A lock)
    PHOTO_INST_SENSOR_STILL = 0x8,     // mode 4 (still capture)
    PHOTO_INST_3A_LOCKED = 0x20,
    PHOTO_INST_MUX_STARTED = 0x1000,
    PHOTO_INST_MUX_DONE = 0x2000,
    PHOTO_INST_EXPOSED = 0x40000,
    PHOTO_INST_YUV_READY = 0x80000,
    PHOTO_INST_DSP_0004 = 0x100000,
};

// A file record of the kind: media type (format id), stream id and extension.
struct rec_photo_file_t {
    uint32_t format_id;
    uint32_t stream_id;
    char16_t ext[6];
};

using rec_photo_quality_fn = int (*)(uint16_t arg);

struct mw_photo_rec_t {
    uint8_t in_use;
    uint8_t pipe;
    uint8_t index;
    int16_t flag;
    uint8_t state;
    uint8_t first_done;
    mw_mmgr_pool_t* mux_pool;
    // The engine's records, one each.
    h264_enc_setup_t* venc_cfg;
    h264_enc_param_t* enc_param;
    rec_movie_info_t* movie_cfg;
    video_preproc_t* vin_cfg;
    jpeg_enc_cfg_t* jpeg_cfg;
    rec_still_rec_t* still_cfg;
    rec_still_mem_t* stillmem_cfg;
    // Still bitstream sizes (0xba002061; the first three at preview start too).
    uint32_t bits_size, bits_threshold, desc_size, enc_word4, enc_word5;
    rec_photo_file_t capture_file;
    rec_photo_file_t memory_file;
    uint32_t win_x, win_y;
    uint16_t cap1080_w;
    uint8_t cap1080;
    uint8_t encoding;
    uint8_t layout_a, layout_b;
    // Saved by a raw-picture capture, while it has the settings lent.
    uint32_t saved_raw_output, saved_count, saved_format;
    uint8_t raw_lent, saved_kind, saved_options;
    // Written by the mux manager.
    uint32_t expected_size, free_after;
    uint8_t still_options;
    uint8_t hold_after_capture;
    uint8_t raw_shot; // the shot under way keeps its object for a raw picture's consumer
    uint8_t pp_mode[REC_AV_PP_SLOTS];
    rec_av_pp_fn_t pp_fn[REC_AV_PP_SLOTS];
    rec_av_pp_info_t pp_info;
    uint8_t pp_any;
    uint8_t option_205d;
    uint8_t capture_pp_mode;
    uint8_t capturing;
    uint8_t skip_encode, skip_exposure, skip_yuv;
    uint8_t pictures_left;  // pictures of the current shot
    uint8_t exposures_seen, yuvs_seen;
    uint32_t monitor[3];
    uint32_t monitor_param;
    uint8_t gblend_on;
    rec_osd_blend_t* blend; // [2]
    uint8_t blend_mode[2];
    uint32_t quickview_ms;
    uint32_t last_yuv_ms;
    uint8_t quality_auto;
    uint8_t option_204b;
    uint16_t quality_arg;
    rec_photo_quality_fn quality_cb;
    uint8_t stay_locked;
};

inline constexpr int REC_PHOTO_MAX_INSTANCES = 1;
inline constexpr TMO REC_PHOTO_WAIT_FLAG_MS = 10000;
// How long a raw picture's caller waits for the mux manager to take the picture over.
inline constexpr TMO REC_PHOTO_RAWPIC_WAIT_MS = 5000;
// The quality of the quantisation table at init.
inline constexpr int REC_PHOTO_QUALITY = 95;
// The DSP notice that the picture stage is done (sets instance bit 0x100000).
inline constexpr uint32_t REC_PHOTO_DSP_0004 = 0x50000004u;

extern const mw_rec_kind_ops_t mw_rec_photo_ops;
mw_rec_kind_desc_t& mw_rec_photo_desc();
mw_photo_rec_t* rec_photo_instances();
// Back to before init (start-up registration and tests).
void mw_rec_photo_reset();

int mw_rec_photo_init();
int mw_rec_photo_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param);
int mw_rec_photo_wait_flag(uint32_t instance, FLGPTN pattern);
int mw_rec_photo_set_flag(uint32_t instance, FLGPTN pattern);
int mw_rec_photo_clear_flag(uint32_t instance, FLGPTN pattern);
// 0 when every bit is set; -1 otherwise ("mw_photo_refer: can't reference flag." when the flag
// cannot be read).
int mw_photo_refer(uint32_t instance, FLGPTN pattern);

// The capture pipe (rec_photo_pipe.cpp): the state handler of the kind's state-controller table.
int rec_photo_state_handler(uint32_t code, mw_arg_t param, uint32_t instance);
// The shutter (0xba00202c) {capture mode word, size choice word}: 0 in state 0 or while a shot of
// the instance runs, else the capture's start.
int rec_photo_shutter(mw_photo_rec_t& p, mw_arg_t param);

// The pure-photo mux manager (rec_photo_mux.cpp).
int recmux_photo_func(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot);
// Takes and fills a pure-photo context from the request; 0, or -1 with its message.
int mmgr_init_pure_photo(mw_photo_rec_t& p, const mmgr_image_req_t& req);
