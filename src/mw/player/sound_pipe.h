// The sound pipe: an audio file (AAC, AC-3, MPEG audio, PCM or ADPCM in the containers the format
// module reads) played through the DSP's audio decoder and the audio output, with play, pause,
// resume and stop, pausing and resuming itself around display reconfigurations. The file's
// demuxer feeds the audio bitstream buffer from the demux task; the DSP interface's feed monitor
// asks for more when it runs low.
#pragma once

#include <cstdint>

#include "src/iav/iav_audio.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_stream.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/plyr_hdmi_audio.h"
#include "src/mw/player/sound_setup.h"

enum : uint8_t { SOUND_PIPE_IDLE = 0, SOUND_PIPE_PLAY = 7 };
enum : uint32_t {
    SOUND_SUB_IDLE = 0,
    SOUND_SUB_READY = 1,
    SOUND_SUB_OPENED = 2,
    SOUND_SUB_PLAYING = 3,
    SOUND_SUB_PAUSED = 4,
    SOUND_SUB_SUSPENDED = 0x90,
};

enum : mw_cmd_t {
    SOUND_CTRL_OPEN = 0xc0000425u,
    SOUND_CTRL_PLAY = 0xc0000428u,
    SOUND_CTRL_PLAY2 = 0xc0000429u,
    SOUND_CTRL_PAUSE = 0xc000042au,
    SOUND_CTRL_STOP = 0xc000042bu,
    SOUND_CTRL_EOS = 0xc000042cu,
    SOUND_CTRL_VOUT_RESET_DONE = 0xc000040fu,
    SOUND_DMX_SYNC = 0xc0000807u,
    SOUND_DMX_OPEN = 0xc000080cu,
    SOUND_DMX_FEED_FROM = 0xc000080du,
    SOUND_DMX_FEED = 0xc000080eu,
    SOUND_DMX_CLOSE = 0xc000080fu,
    SOUND_EVT_LOW = 0x50000010u,
    SOUND_EVT_END = 0x50000024u,
};
enum : mw_cmd_t {
    SOUND_FN_POSITION = 0xc0000205u,
    SOUND_FN_DEC_WORD = 0xc000020bu,
    SOUND_FN_DEC_PARAMS = 0xc0000211u,
};

// The open request of 0xc0000425: the name (a pool block), the stream operations, the format word
// (the data stream's id).
struct sound_open_req_t {
    char16_t* name;
    const mw_stream_ops_t* stream;
    mw_arg_t format_word;
};

inline constexpr int SOUND_FORMATS = 10;

struct sound_ctrl_t {
    uint8_t pipe_state;
    uint32_t resets;
    uint32_t open_pending;
    uint32_t sub_state;
    uint32_t saved_sub;
    fmt_sound_t* media;
    int16_t cyc;
    audio_dec_cfg_t setup;
    uint32_t buf_max;
    uint32_t reserve;
    int32_t bobj;
    uint32_t bobj_size;
    uint32_t desc_len;
    uint32_t refill, initial;
    uint32_t dec_word;
    sound_dec_params_t params;
    plyr_formats_t formats;
    mw_arg_t format_word;
    uint32_t out_rate;
    plyr_hdmi_audio_t hdmi; // what HDMI's audio was last set to
};

struct sound_demux_t {
    uint32_t initialized;
    int16_t mutex;
    const mw_format_impl_t* fmt;
    ctx_format_t* fc;
    uint32_t refill;
    fmt_sound_t* media;
    mw_stream_t* stream;
    uint32_t sync_gen, gen;
    const mw_stream_ops_t* ops;
};

struct plyr_sound_ctx_t {
    plyr_ctx_head_t head;
    sound_ctrl_t c;
    sound_demux_t d;
    plyr_sound_ctx_t* self;
};
inline plyr_sound_ctx_t* sound_of(plyr_ctx_head_t* h) { return reinterpret_cast<plyr_sound_ctx_t*>(h); }

extern const mw_plyr_kind_ops_t plyr_sound_kind;
extern const plyr_ctrl_ops_t plyr_sound_ctrl_ops;
extern const plyr_demux_ops_t plyr_sound_demux_ops;
void plyr_sound_reset();
plyr_sound_ctx_t* plyr_sound_ctx(int pipe);

int plyr_sound_ctrl_init(plyr_ctx_head_t* ctx);
int plyr_sound_state_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_sound_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_sound_demux_init(plyr_ctx_head_t* ctx);
int plyr_sound_demux_handler(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);

// The audio pipeline's callbacks: the output has started, has stopped.
void plyr_sound_audio_start_cb();
void plyr_sound_audio_done_cb();
