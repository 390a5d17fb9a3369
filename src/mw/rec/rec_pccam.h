// The PC-camera recorder kind: one instance streaming the live picture as H.264 or motion JPEG
// into the stream implementation the caller names: its parameter blocks, commands and streaming
// states, and the PCCAMMUX mux manager.
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_params.h"
#include "src/iav/dsp_still_cmds.h"

// The six monitor ids in the movie kind's order (0xba002070-0xba002075).
enum : uint8_t {
    REC_PCCAM_MON_VDSP = 0,
    REC_PCCAM_MON_VDSP2 = 1,
    REC_PCCAM_MON_AVSYNC = 2,
    REC_PCCAM_MON_STORAGE = 3,
    REC_PCCAM_MON_RATE_CORR = 4,
    REC_PCCAM_MON_SIXTH = 5,
    REC_PCCAM_MONITORS = 6,
};

// Pipeline states of the kind.
enum : uint8_t { REC_PCCAM_IDLE = 0, REC_PCCAM_H264 = 5, REC_PCCAM_MJPEG = 6 };

struct mw_pccam_inst_t {
    uint8_t in_use;
    uint8_t pipe;
    uint8_t index;
    uint8_t mon_on;
    uint8_t video_only; // 0 picture and sound, 1 picture only, 2 sound only
    uint8_t encoding;
    uint8_t vui_enable;
    int16_t flag;
    uint8_t state;
    uint32_t mjpeg_mode; // 1 picture and sound, 2 picture only, 3 sound only
    uint32_t mjpeg_format_id;
    uint16_t mjpeg_ext[5]; // UTF-16
    uint32_t mjpeg_stream;
    video_preproc_t* preproc;
    h264_enc_setup_t* setup;
    rec_audio_enc_cfg_t* audio_cfg;
    rec_movie_info_t* movie;
    h264_enc_param_t* enc;
    uint8_t h_align, v_align;
    uint32_t frame_rate;
    uint16_t scale_num, scale_den;
    uint32_t monitor[REC_PCCAM_MONITORS];
    uint8_t vbr_range;
    mw_mmgr_pool_t* mux_pool; // one mux instance, one movie context
    jpeg_enc_cfg_t* mjpeg_cfg;     // the MJPEG stream's JPEG configuration
    dsp_mjpeg_capture_t* capture;  // the MJPEG capture record
    jpeg_enc_cfg_t* piv_jpeg;      // the JPEG capture beside H.264
    uint32_t* piv_enable;          // and its enable word
    video_fade_t* fade;
    // What the set-ups returned.
    uint32_t video_memout, audio_memout;
    uint32_t mjpeg_bits, mjpeg_runout, mjpeg_desc;
    uint32_t audio_bits, audio_desc, audio_runout;
    uint32_t win_x, win_y; // the preview's place in the display
    uint32_t mjpeg_x, mjpeg_y; // the MJPEG stream's preview in the display
    uint16_t cap1080_w;
    uint8_t cap1080;
};

// Instance event flag bits PCCAMMUX raises for the pipe.
enum : FLGPTN {
    PCCAM_INST_LIVE_OFF = 0x1,        // the live picture has left the streaming mode
    PCCAM_INST_LIVE_STREAMING = 0x10, // the live picture runs in the streaming mode
    PCCAM_INST_STREAM_OPEN = 0x10000,
    PCCAM_INST_STREAM_CLOSED = 0x20000,
};

inline constexpr int REC_PCCAM_MAX_INSTANCES = 1;
// A monitor id the instance was not given.
inline constexpr uint8_t REC_PCCAM_NO_MONITOR = 0xff;
// The id of one of the instance's monitors, or -1 where it has none.
inline int rec_pccam_monitor_id(const mw_pccam_inst_t& p, uint8_t which)
{
    return p.monitor[which] == REC_PCCAM_NO_MONITOR ? -1 : int(p.monitor[which]);
}
inline constexpr TMO REC_PCCAM_WAIT_FLAG_MS = 10000;

extern const mw_rec_kind_ops_t mw_rec_pccam_ops;
mw_pccam_inst_t* mw_pccam_instances();
void mw_pccam_reset();
int mw_pccam_recorder_init();
int mw_pccam_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param);
int mw_pccam_pipe_func(uint32_t code, mw_arg_t param, uint32_t instance);

// ---- PCCAMMUX: the mux manager of the kind (rec_pccam_mux.cpp) ----
// The MJPEG stream's modes: picture and sound, picture only, sound only.
enum : uint32_t { PCCAM_MJPEG_AV = 1, PCCAM_MJPEG_VIDEO = 2, PCCAM_MJPEG_AUDIO = 3 };
// The index kind PCCAMMUX asks its index store of (no implementation: the muxer gets none).
inline constexpr uint8_t PCCAMMUX_INDEX_KIND = 0xff;
inline constexpr uint32_t PCCAMMUX_MJPEG_CODEC = 0x4d4a5047u; // "MJPG"
inline constexpr uint32_t PCCAMMUX_MJPEG_SIZE_LIMIT_KB = 0x3a9800u;
inline constexpr uint32_t PCCAMMUX_MJPEG_BITRATE = 8000000u;
inline constexpr uint32_t PCCAMMUX_MSG_AUDIO_READY = 0x50000006u;

struct pccammux_mjpeg_args_t {
    uint32_t mode;       // PCCAM_MJPEG_*
    uint32_t frame_rate; // the instance's
    uint32_t stream_id;
    mw_pccam_inst_t* instance;
};

mw_mmgr_inst_t* pccammux_get_context(mw_pccam_inst_t& p);
int pccammux_rel_context(mw_mmgr_inst_t* inst);
int pccammux_init_h264(const rec_movie_info_t* info, mw_pccam_inst_t& p);
int pccammux_init_mjpeg(const video_preproc_t* preproc, const jpeg_enc_cfg_t* jpeg, const rec_audio_enc_cfg_t* audio,
                        uint32_t format_id, const pccammux_mjpeg_args_t& args);
int pccammux_func(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot);
void pccammux_process(int flush, uint32_t count, mw_mmgr_inst_t* inst);
// Whether the card has room for a second of the stream before it starts (frames x width x height
// bytes, the core's required_kb): only a file stream is checked, any other always has room. The
// answer is also the core's space_ok.
int rec_pccam_check_space(uint32_t stream_impl, video_preproc_t* preproc, uint32_t frames);
int mw_pccam_wait_flag(uint32_t instance, FLGPTN pattern);
int mw_pccam_set_flag(uint32_t instance, FLGPTN pattern);
int mw_pccam_clear_flag(uint32_t instance, FLGPTN pattern);

// ---- the kind's picture geometry (rec_pccam_video.cpp) ----
rec_preview_args_t rec_pccam_preview_args(mw_pccam_inst_t& p);
// 0xba00205b: the preview refitted and, while streaming, re-issued.
int rec_pccam_update_preview(mw_pccam_inst_t& p);
// 0xba00200b: the input's video mode, the preview, the stream's time base.
int rec_pccam_video_mode(mw_pccam_inst_t& p);
// 0xba002077: a new input format; the request is the size request of the video-input change.
int rec_pccam_vin_change(mw_pccam_inst_t& p, const rec_size_req_t* request);
// The size request the first H.264 start builds from the recorder's VIN configuration: the rate
// code is the flags byte without bit 7; codes below 10 are progressive with bit 0 set, the others
// interlaced with bit 7 set.
rec_size_req_t rec_pccam_size_from_vin(const rec_temp_vin_t& vin);
// The first H.264 start (no encode height yet): the size, the video mode and the preview from
// the VIN configuration; later starts keep what the commands set.
int rec_pccam_first_size(mw_pccam_inst_t& p);
