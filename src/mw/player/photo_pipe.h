// The photo pipe: one JPEG picture (its main picture, screennail or thumbnail) decoded by the DSP
// into a window fitted to each output in use, then zoomed, panned, rotated, faded and re-decoded
// on request. The controller runs in the flow-control task, the read of the picture into the
// bitstream buffer in the demux task (through the EXIF demuxer).
#pragma once

#include <cstdint>

#include "src/iav/dsp_dec_cmds.h"
#include "src/mw/mw_stream.h"
#include "src/mw/player/photo_overview.h"
#include "src/mw/player/photo_view.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"

// Pipe states and sub-states.
enum : uint8_t { PHOTO_PIPE_IDLE = 0, PHOTO_PIPE_PLAY = 7 };
enum : uint32_t {
    PHOTO_SUB_IDLE = 0,
    PHOTO_SUB_READY = 1,
    PHOTO_SUB_DECODING = 2,
    PHOTO_SUB_FAILED = 3,
    PHOTO_SUB_SHOWN = 4,
    PHOTO_SUB_ZOOMING = 5,
    PHOTO_SUB_ROTATING = 6,
    PHOTO_SUB_CAPTURE = 7,
};

// Controls and demux requests of the photo pipe.
enum : mw_cmd_t {
    PHOTO_CTRL_OPEN = 0xc000042eu,
    PHOTO_CTRL_ZOOM = 0xc000042fu,
    PHOTO_CTRL_FADE = 0xc0000430u,
    PHOTO_CTRL_FADE_CLEAR = 0xc0000431u,
    PHOTO_CTRL_ROTATE = 0xc0000432u,
    PHOTO_CTRL_STOP = 0xc0000433u,
    PHOTO_CTRL_VOUT_RESET_DONE = 0xc000040fu,
    PHOTO_DMX_SYNC = 0xc0000807u,
    PHOTO_DMX_READ = 0xc0000810u,
};

// Pipe functions of the photo pipe besides the common ones.
enum : mw_cmd_t {
    PHOTO_FN_PAN_LIMIT = 0xc0000202u,
    PHOTO_FN_ASPECT = 0xc0000204u,
    PHOTO_FN_KEEP_YUV = 0xc000020du,
    PHOTO_FN_OVERVIEW_POS = 0xc000020eu,
    PHOTO_FN_OVERVIEW_RECTS = 0xc000020fu,
    PHOTO_FN_PP_REGISTER = 0xc0000212u,
    PHOTO_FN_PP_ENABLE = 0xc0000213u,
    PHOTO_FN_PP_DISABLE = 0xc0000214u,
    PHOTO_FN_CSC = 0xc0000215u,
    PHOTO_FN_CAPTURE_ENTER = 0xc0000220u,
    PHOTO_FN_CAPTURE_LEAVE = 0xc0000221u,
    PHOTO_FN_CAPTURE_RECORD = 0xc0000222u,
    PHOTO_FN_OVERVIEW_FRAME = 0xc0000223u,
    PHOTO_FN_ALIGN = 0xc0000225u,
    PHOTO_FN_SHRINK = 0xc0000226u,
    PHOTO_FN_CROP = 0xc0000229u,
};

// The open request of 0xc000042e: the name (a pool block), the mode word, the stream operations,
// the format word. Mode word: bits 0-11 the initial zoom (0: 100), 12-15 the rotation, 24-31 the
// picture choice.
struct photo_open_req_t {
    char16_t* name;
    mw_arg_t mode;
    const mw_stream_ops_t* stream;
    mw_arg_t format_word;
};
enum : uint32_t { PHOTO_CHOICE_SCREEN = 0x01, PHOTO_CHOICE_THUMB = 0x02 };

inline constexpr int PHOTO_FORMATS = 5;
inline constexpr int PHOTO_POSTPROCS = 5;
inline constexpr int PHOTO_VOUTS = 2;

// A post-processing implementation: its first word is its process function.
struct photo_postproc_t {
    int (*process)(const uint32_t* call_record);
};

// The capture-from-playback record 0xc0000222 fills.
struct photo_capture_rec_t {
    uint32_t flag;
    uint32_t main_w, main_h;
    uint16_t thumb_w, thumb_h;
    uint16_t thumb_x, thumb_y;
    uint8_t fill_y, fill_cb, fill_cr;
    const char16_t* name;
    uint32_t zero;
    uint32_t largest;
    const void* exif;
};

// The keep-YUV copy of one VOUT's shown picture at its OSD layer's resolution (luma plane, then
// the interleaved chroma plane, pitch x height bytes each, in a block of heap 1).
struct photo_yuv_copy_t {
    uint8_t* y;
    uint8_t* uv;
    void* raw;
    int32_t pitch, rows;   // the OSD layer's width and height
    photo_rect_t kept;     // where the whole picture lies in the copy
    int32_t shown_pitch;   // the rescaled picture's
};

struct photo_ctrl_t {
    uint8_t pipe_state;
    uint32_t sub_state;
    uint32_t resets;
    uint32_t open_pending;
    uint32_t pic_present;
    uint32_t buf_max;
    uint8_t extra_reserve;
    uint32_t reserve;
    int32_t bobj;
    uint32_t bobj_size;
    uint32_t desc_len;
    int32_t pic_w, pic_h;
    int32_t cx, cy;
    uint32_t zoom;
    uint32_t sampling;
    char16_t name[64];
    uint32_t aspect;
    uint32_t fade_time;
    uint16_t vout_use[PHOTO_VOUTS];
    uint32_t keep_yuv;
    uint32_t overview_pos;
    int32_t overview[PHOTO_VOUTS][8]; // overview and visible-region rectangles
    plyr_vout_window_t fit[PHOTO_VOUTS];
    dsp_jpeg_decode_setup_t setup;
    dsp_jpeg_decode_t dec;
    dsp_rescale_postproc_t rescale;
    uint32_t csc_word;
    plyr_csc_t csc;
    // The open request being served.
    const char16_t* req_name;
    uint32_t req_choice;
    uint16_t req_rotation; // x 4096
    uint32_t req_zoom;
    const void* exif;
    uint32_t rotation;     // the shown picture's rotation code
    uint32_t pp_enable[PHOTO_POSTPROCS];
    const photo_postproc_t* pp_impl[PHOTO_POSTPROCS];
    plyr_formats_t formats;
    uint32_t freeze;
    uint8_t ov_frame[4];
    mw_arg_t format_word;
    uint8_t v_align, h_align;
    uint8_t shrink;
    uint8_t crop;
    uint32_t fit_zoom;
    uint16_t shown_h, shown_w;
    photo_yuv_copy_t ycopy[PHOTO_VOUTS];
};

struct photo_demux_t {
    uint32_t initialized;
    int16_t mutex;
    uint32_t sync_gen;
    uint32_t gen;
    const mw_stream_ops_t* stream;
};

struct plyr_photo_ctx_t {
    plyr_ctx_head_t head;
    photo_ctrl_t c;
    photo_demux_t d;
    plyr_photo_ctx_t* self;
};
inline plyr_photo_ctx_t* photo_of(plyr_ctx_head_t* h) { return reinterpret_cast<plyr_photo_ctx_t*>(h); }

extern const mw_plyr_kind_ops_t plyr_photo_kind;
extern const plyr_ctrl_ops_t plyr_photo_ctrl_ops;
extern const plyr_demux_ops_t plyr_photo_demux_ops;
// Start-up: the kind's contexts back to unused.
void plyr_photo_reset();
// The context of a pipe index (tests), or null.
plyr_photo_ctx_t* plyr_photo_ctx(int pipe);

// Controller.
int plyr_photo_ctrl_init(plyr_ctx_head_t* ctx);
int plyr_photo_state_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_photo_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_photo_pipe_control(plyr_photo_ctx_t* p, mw_cmd_t cmd, mw_arg_t arg);

// Demux.
int plyr_photo_demux_init(plyr_ctx_head_t* ctx);
int plyr_photo_demux_handler(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);

// The decode steps the view commands share (photo_decode.cpp).
uint32_t photo_get_sub(plyr_photo_ctx_t* p);
void photo_set_sub(plyr_photo_ctx_t* p, uint32_t sub);
void photo_decode_setup(plyr_photo_ctx_t* p);
void photo_stop_decoding(plyr_photo_ctx_t* p);
int photo_open(plyr_photo_ctx_t* p);
void photo_wait_alpha_zero(plyr_photo_ctx_t* p);
// kind: what asked for the decode (it decides the freeze steps).
enum photo_decode_kind { PHOTO_DEC_OPEN, PHOTO_DEC_ZOOM, PHOTO_DEC_ROTATE, PHOTO_DEC_REDECODE, PHOTO_DEC_VOUT };
int photo_decode(plyr_photo_ctx_t* p, photo_decode_kind kind);
// The decode with its freeze steps and no copy (the keep-YUV copy's own decodes): 0 or -1.
int photo_decode_plain(plyr_photo_ctx_t* p);

// The keep-YUV copy and the overview (photo_keep_yuv.cpp). new_copy: after an open, a rotation,
// a re-decode or a display change; else (a zoom or pan) the old copy stays and only the overview
// is drawn again. 0, or -1 when VOUT 0 is not in use or its picture was not reported.
int photo_keep_yuv(plyr_photo_ctx_t* p, bool new_copy);
int photo_draw_overview(plyr_photo_ctx_t* p);
// Fills v's fitting record from its device record, with the current rotation.
void photo_fill_fit(plyr_photo_ctx_t* p, int v);
// The window computation of one output: the rescale record, handed to the DSP once per round.
void photo_compute_window(plyr_photo_ctx_t* p, int v);
// Every output in use fitted and its window computed (the rescale record cleared first); false
// with none in use.
bool photo_fit_all(plyr_photo_ctx_t* p);
void photo_make_buffer(plyr_photo_ctx_t* p);
// Which VOUTs are in use now (0xb7000008), with 0xb7000020 for each that turned on.
void photo_refresh_vouts(plyr_photo_ctx_t* p);

// The view commands (photo_view_cmds.cpp).
void plyr_photo_zoom(plyr_photo_ctx_t* p, mw_arg_t block);
void plyr_photo_fade(plyr_photo_ctx_t* p, mw_arg_t block);
void plyr_photo_redecode(plyr_photo_ctx_t* p);
void plyr_photo_rotate(plyr_photo_ctx_t* p, mw_arg_t arg);
void plyr_photo_vout_changed(plyr_photo_ctx_t* p, int vout);
int plyr_photo_pan_check(plyr_photo_ctx_t* p, photo_pan_req_t* req);
