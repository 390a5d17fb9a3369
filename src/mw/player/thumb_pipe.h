// The thumbnail pipe: pages of up to 25 files, each file's picture (a photo's thumbnail, a
// thumbnail file, a movie's companion thumbnail or first picture) decoded by the DSP into one cell
// of a multi-scene page, the cells being the OSD windows of the output's layout. The controller
// runs in the flow-control task, the reading of each picture into the bitstream buffer in the
// demux task (thumb_demux.h).
#pragma once

#include <cstdint>

#include "src/iav/dsp_dec_cmds.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/thumb_demux.h"

// Pipe states and decode sub-states.
enum : uint8_t { THUMB_PIPE_IDLE = 0, THUMB_PIPE_PAGE = 8 };
enum : uint32_t {
    THUMB_SUB_NONE = 0,
    THUMB_SUB_READY = 1,
    THUMB_SUB_OPENING = 2,
    THUMB_SUB_SHOWN = 3,
    THUMB_SUB_FAILED = 4,
};
// The substitution state.
enum : uint32_t { THUMB_SUBST_NONE = 0, THUMB_SUBST_FORCE_STOP = 1, THUMB_SUBST_OPEN_FAIL = 2 };

// Controls of the thumbnail pipe.
enum : mw_cmd_t {
    THUMB_CTRL_RESET_DONE = 0xc000040fu,
    THUMB_CTRL_ADD_ITEM = 0xc000042du,
    THUMB_CTRL_STOP = 0xc0000435u,
    THUMB_CTRL_ITEM_VALUE = 0xc0000436u,
    THUMB_CTRL_MOTION = 0xc0000437u,
};

// Pipe functions of the thumbnail pipe besides the common ones.
enum : mw_cmd_t {
    THUMB_FN_WINDOW = 0xc0000215u,
    THUMB_FN_FORCE_STOP_PIC = 0xc0000216u,
    THUMB_FN_FORCE_STOP = 0xc0000217u,
    THUMB_FN_OPEN_FAIL_PIC = 0xc0000218u,
    THUMB_FN_CACHE = 0xc0000227u,
    THUMB_FN_MOTION_PAGE = 0xc0000228u,
};

// Parameters of 0xc0000003/0xc0000004 besides the two the core names.
inline constexpr uint32_t THUMB_PARAM_MOTION_INTERVAL = 0xc0008107u;

inline constexpr int THUMB_ITEMS = 25;
inline constexpr int THUMB_NAME_UNITS = 64;
inline constexpr int THUMB_VOUTS = 2;
inline constexpr int THUMB_WINDOW_WORDS = 11;

// The page request of 0xc000042d as the media API sends it (a pool block): the item count (low 12
// bits) with the orientation code (high 4 bits) and a second half-word, the file name (a pool
// block), the picture choice, the two stream words the demux handler takes, the format set-up
// word.
struct thumb_page_req_t {
    mw_arg_t count_word;
    char16_t* name;
    mw_arg_t choice;
    const mw_stream_ops_t* stream;
    const mw_stream_ops_t* file_stream;
    mw_arg_t format_word;
};

struct thumb_item_t {
    uint32_t orientation;
    char16_t name[THUMB_NAME_UNITS];
    mw_arg_t value;
};

// One decoded cell: where its picture lies in the bitstream buffer, and where it is shown.
struct thumb_cell_t {
    uint32_t data, size;
    uint32_t orientation;
    int32_t x, y, w, h;
    uint8_t source_type;
    int32_t pic_w, pic_h; // the picture's own size, for a new fit
};

struct thumb_ctrl_t {
    uint8_t pipe_state;
    uint32_t sub_state;
    uint32_t resets;
    uint32_t busy;
    uint32_t buf_max;
    uint8_t reserve_a, reserve_b;
    uint32_t reserve_c;
    int32_t bobj;
    uint32_t bobj_size;
    uint32_t desc_len;
    uint32_t sw_bufs;
    uint32_t expected, received;
    thumb_item_t item[THUMB_ITEMS];
    mw_arg_t next_value; // 0xc0000436's word for the next item
    // The page request being served.
    uint32_t req_count_word;
    const char16_t* req_name;
    uint32_t req_choice;
    mw_arg_t req_format_word;
    thumb_cell_t cell[THUMB_ITEMS];
    uint16_t vout_use[THUMB_VOUTS];
    dsp_jpeg_decode_setup_t setup;
    int32_t window[THUMB_WINDOW_WORDS];
    uint32_t param_8105, param_8106;
    char16_t force_stop_pic[THUMB_NAME_UNITS];
    char16_t open_fail_pic[THUMB_NAME_UNITS];
    uint32_t subst;
    plyr_formats_t formats;
    uint8_t page_clean;
    uint32_t motion_interval;
};

struct plyr_thumb_ctx_t {
    plyr_ctx_head_t head;
    thumb_ctrl_t c;
    thumb_demux_t d;
    plyr_thumb_ctx_t* self;
};
inline plyr_thumb_ctx_t* thumb_of(plyr_ctx_head_t* h) { return reinterpret_cast<plyr_thumb_ctx_t*>(h); }

extern const mw_plyr_kind_ops_t plyr_thumb_kind;
extern const plyr_ctrl_ops_t plyr_thumb_ctrl_ops;
extern const plyr_demux_ops_t plyr_thumb_demux_ops;
// Start-up: the kind's contexts back to unused.
void plyr_thumb_reset();
// The context of a pipe index (tests), or null.
plyr_thumb_ctx_t* plyr_thumb_ctx(int pipe);

// Controller (thumb_ctrl.cpp).
int plyr_thumb_ctrl_init(plyr_ctx_head_t* ctx);
int plyr_thumb_state_transit(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_thumb_state_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
int plyr_thumb_param(plyr_thumb_ctx_t* p, uint32_t code, mw_arg_t value, bool set);

// The page (thumb_page.cpp).
uint32_t thumb_get_sub(plyr_thumb_ctx_t* p);
void thumb_set_sub(plyr_thumb_ctx_t* p, uint32_t sub);
void thumb_make_buffer(plyr_thumb_ctx_t* p);
void thumb_stop_decoding(plyr_thumb_ctx_t* p);
void thumb_refresh_vouts(plyr_thumb_ctx_t* p);
void plyr_thumb_add_item(plyr_thumb_ctx_t* p, mw_arg_t block);
void plyr_thumb_vout_changed(plyr_thumb_ctx_t* p, int vout);
