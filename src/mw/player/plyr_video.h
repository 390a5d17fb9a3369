// The video pipe: its context (controller part, then demux part), its kind table and the
// functions its files share.
#pragma once

#include <cstdint>

#include "src/iav/iav_audio.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/plyr_hdmi_audio.h"
#include "src/mw/player/sound_setup.h"

inline constexpr int PLYR_SEGMENTS_MAX = 64;
inline constexpr int PLYR_NAME_UNITS = 64;

// Pipe states and play states.
enum : uint8_t { PLYR_PIPE_IDLE = 0, PLYR_PIPE_PLAY = 7 };
enum : uint32_t {
    PV_NONE = 0,
    PV_NO_MOVIE = 1,
    PV_READY = 2,
    PV_PLAYING = 3,
    PV_PAUSED = 4,
    PV_SCAN_FWD = 5,
    PV_SCAN_BWD = 6,
    PV_CLOSED_KEEP = 7,
    PV_LAST_FED = 0x80,
    PV_STOPPED = 0x81,
    PV_SUSPENDED = 0x90,
};

// Controls of the video pipe (bits 16 to 23 cleared).
enum : mw_cmd_t {
    PV_CTRL_OP_301 = 0xc0000418u,
    PV_CTRL_FORWARD = 0xc0000419u,
    PV_CTRL_BACKWARD = 0xc000041au,
    PV_CTRL_PAUSE = 0xc000041bu,
    PV_CTRL_STEP = 0xc000041cu,
    PV_CTRL_STOP = 0xc000041du,
    PV_CTRL_JUMP = 0xc000041eu,
    PV_CTRL_ENTRY = 0xc000041fu,
    PV_CTRL_RESIZE = 0xc0000420u,
    PV_CTRL_EOS = 0xc0000421u,
    PV_CTRL_PLIST_EOS = 0xc0000422u,
    PV_CTRL_ERROR = 0xc0000423u,
    PV_CTRL_AUDIO_ERROR = 0xc0000424u,
    PV_CTRL_OPEN = 0xc0000415u,
    PV_CTRL_VOUT_RESUME = 0xc000040fu,
    PV_CTRL_MAKERNOTE = 0xc0000438u,
};

// Demux requests.
enum : mw_cmd_t {
    PV_DMX_CLOSE = 0xc0000800u,
    PV_DMX_FEED = 0xc0000801u,
    PV_DMX_FEED_FWD = 0xc0000802u,
    PV_DMX_FEED_BWD = 0xc0000803u,
    PV_DMX_SEEK_V = 0xc0000804u,
    PV_DMX_SEEK_AV = 0xc0000805u,
    PV_DMX_SYNC = 0xc0000807u,
    PV_DMX_OPEN = 0xc0000808u,
    PV_DMX_MODE = 0xc0000809u,
    PV_DMX_SEEK_FWD = 0xc000080au,
    PV_DMX_SEEK_BWD = 0xc000080bu,
    PV_DMX_SEEK_NOTE = 0xc0000814u,
};

// DSP interface events reaching the demux task.
enum : uint32_t {
    PV_EV_BITS_UPDATE = 0x50000000u,
    PV_EV_BITS_0D = 0x5000000du,
    PV_EV_EOS_SHOWN = 0x50000022u,
    PV_EV_PLIST_SHOWN = 0x50000023u,
    PV_EV_RUN_ERROR = 0x50000050u,
};

// A segment of the continuous timeline.
struct pv_segment_t {
    char16_t name[PLYR_NAME_UNITS];
    fmt_movie_t* info;
    uint64_t start;
    uint64_t audio_start;
    uint8_t transition; // 0 only, 1 split follows, 2 next entry follows, 3 last
};

struct pv_demux_t {
    uint32_t initialized;
    int16_t mutex;
    const mw_format_impl_t* fmt;
    ctx_format_t* fctx;
    int32_t seg_count;
    int32_t seg_cur; // 1-based
    int32_t entries;
    uint32_t mode_word;
    uint32_t last_desc;
    fmt_movie_t* cur;
    pv_segment_t seg[PLYR_SEGMENTS_MAX];
    // Pending resume values of a seek that changed segments.
    bool resume_pending;
    uint64_t resume_start;
    uint32_t resume_vno;
    uint32_t resume_pos[2];
    uint8_t eos; // 0 playing, 1 end reported, 2 closed
    uint32_t total_limit;
    uint8_t file_limit;
    uint8_t file_errors;
    uint8_t error_reported;
};

struct pv_ctrl_t {
    uint8_t pipe_state;
    uint32_t reset_count;
    uint32_t reconfig_pending;
    uint32_t dsp_max;
    uint8_t reserve[4];
    uint32_t reserve_extra;
    int32_t vobj;
    uint32_t fifo_size, fill_threshold;
    int32_t aobj;
    uint32_t desc_count;
    uint32_t (*speed_hdlr)(uint16_t gop, uint16_t second, uint32_t product, uint32_t speed);
    uint32_t audio_on;
    uint16_t vout0_used, vout1_used;
    uint32_t notify;
    uint32_t layout;
    uint32_t summary[8];
    int32_t result;
    fmt_movie_t* media;
    char16_t name[PLYR_NAME_UNITS];
    uint32_t scaling[13];
    uint32_t play_state;
    uint32_t speed;
    uint64_t resume_time;
    uint32_t frame_ticks;
    uint32_t direction;
    uint32_t saved_state;
    uint32_t saved_speed;
    uint64_t saved_time;
    uint32_t watch_target, watch_window;
    uint8_t align_v, align_h;
    uint8_t crop_byte;
    uint32_t zoom_factor;
    uint32_t zoom_pct;
    uint32_t pan_x, pan_y;
    uint32_t pic_w, pic_h;
    plyr_formats_t formats;
    uint8_t mb_limit;
    uint32_t total_limit;
    // Playback: the decoder's view of the stream.
    uint64_t first_pts;
    uint64_t stream_end;
    uint64_t base_pts; // the presentation time the DSP's first shown frame stands for
    // The bitstream fed since the last flush, waiting for the decode start.
    bool decoding;
    bool have_start;
    uint32_t data_start;
    uint32_t pics_fed;
    bool slowed;
    bool same_speed;
    bool paused_at_end;
    // Scanning: the movie time one shown picture moves on (or back), and the pictures announced
    // to the decoder since its start.
    uint64_t scan_step;
    uint32_t pics_total;
    // The movie's sound.
    audio_dec_cfg_t audio_cfg;
    sound_dec_params_t audio_params;
    plyr_hdmi_audio_t hdmi; // what HDMI's audio was last set to
    uint8_t rate_class, clock_code;
    uint8_t resample_mode;
    uint32_t resample_ratio;
    // Play-list entry ends reported by the demux side, fed ahead of the picture: the first one
    // watched for on the screen, the later ones waiting their turn.
    bool plist_watching;
    uint32_t plist_waiting;
    uint32_t plist_times[PLYR_SEGMENTS_MAX];
};

struct plyr_video_ctx_t {
    plyr_ctx_head_t head;
    pv_ctrl_t c;
    pv_demux_t d;
    plyr_video_ctx_t* self;
};

extern const mw_plyr_kind_ops_t plyr_video_kind;
extern const plyr_ctrl_ops_t plyr_video_ctrl_ops;
extern const plyr_demux_ops_t plyr_video_demux_ops;

// Start-up: the kind's contexts back to unused.
void plyr_video_reset();
// The context of a pipe index (tests and the kind), or null.
plyr_video_ctx_t* plyr_video_ctx(int pipe);
inline plyr_video_ctx_t* pv_of(plyr_ctx_head_t* h) { return reinterpret_cast<plyr_video_ctx_t*>(h); }

// Controller.
int plyr_video_ctrl_init(plyr_ctx_head_t* ctx);
int plyr_video_ctrl_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_video_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);

// Demux.
int plyr_video_demux_init(plyr_ctx_head_t* ctx);
int plyr_video_demux_dispatch(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_video_demux_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
