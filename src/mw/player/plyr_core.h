// The player module's core: the record behind the front, the pipe-kind and pipe-context
// contracts the four pipe kinds share, the player event flag and the message pool.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/mw/mw_cmd.h"

// ---- Codes -------------------------------------------------------------------------------------

// The front's module commands (0xc0000000 is MW_PLAYER_REGISTER).
enum : mw_cmd_t {
    PLYR_CMD_CREATE = 0xc0000001u,        // pipe type, out s32 player id
    PLYR_CMD_RELEASE = 0xc0000002u,       // player id
    PLYR_CMD_GET = 0xc0000003u,           // parameter code, {id, id, value}
    PLYR_CMD_SET = 0xc0000004u,           // parameter code, {id, id, value}
    PLYR_CMD_RESERVED = 0xc0000005u,
    PLYR_CMD_REGISTER_KIND = 0xc0000006u, // kind table, out s32 pipe type
    PLYR_CMD_MPL = 0xc0000007u,           // size, out void* block
};

// Families of the other codes: (cmd, player id, argument).
inline constexpr mw_cmd_t PLYR_FAMILY_TRANSIT = 0x100u;
inline constexpr mw_cmd_t PLYR_FAMILY_FUNC = 0x200u;
inline constexpr mw_cmd_t PLYR_FAMILY_CTRL = 0x400u;
inline constexpr mw_cmd_t PLYR_FAMILY_DEMUX = 0x800u;
// Caller's flags on a control: wait until it was handled; hold the task until the result is read.
inline constexpr mw_cmd_t PLYR_CTRL_WAIT = 0x10000u;
inline constexpr mw_cmd_t PLYR_CTRL_HOLD = 0x20000u;
// On a transition's argument: the caller waits and checks the resulting state.
inline constexpr uint32_t PLYR_TRANSIT_WAIT = 0x80000000u;
// On a transition's argument: the new state is not passed to the application.
inline constexpr uint32_t PLYR_TRANSIT_SILENT = 0x80000u;

enum : mw_cmd_t {
    PLYR_GO_IDLE = 0xc0000100u,
    PLYR_GO_THUMB = 0xc0000101u,
    PLYR_GO_VIDEO = 0xc0000102u,
    PLYR_GO_PHOTO = 0xc0000103u,
    PLYR_GO_SOUND = 0xc0000104u,
};

// Pipe functions every kind knows.
enum : mw_cmd_t {
    PLYR_FN_WAIT_RESET = 0xc0000200u,
    PLYR_FN_RESULT = 0xc0000201u,
    PLYR_FN_STATE = 0xc0000208u,
    PLYR_FN_PLAY_STATE = 0xc0000209u,
    PLYR_FN_ADD_FORMAT = 0xc0000219u,
    PLYR_FN_MAKERNOTE = 0xc000021au,
    PLYR_FN_FIND_FORMAT = 0xc000021bu,
    PLYR_FN_DSP_BUF = 0xc000021cu,
    PLYR_FN_RESET_BEGIN = 0xc000021du,
    PLYR_FN_RECONFIG = 0xc000021eu,
};

// Controls the display listener sends.
inline constexpr mw_cmd_t PLYR_CTRL_VOUT_CHANGED = 0xc000040eu;
inline constexpr mw_cmd_t PLYR_CTRL_LAYER_CHANGED = 0xc0000410u;

// Demux broadcast and end of the demux task.
inline constexpr mw_cmd_t PLYR_DMX_AUDIO_ERROR = 0xc0000806u;
inline constexpr mw_cmd_t PLYR_DMX_END_TASK = 0xc0000434u;

// Parameter codes of 0xc0000003/0xc0000004.
enum : uint32_t {
    PLYR_PARAM_MB_ERRORS = 0xc0008101u,
    PLYR_PARAM_TOTAL_ERRORS = 0xc0008102u,
    PLYR_PARAM_THUMB_5 = 0xc0008105u,
    PLYR_PARAM_THUMB_6 = 0xc0008106u,
};

// Player events posted to the application.
enum : uint32_t {
    HMSG_PLYR_EOS = 0x40040001u,
    HMSG_PLYR_STARTED = 0x40040003u,
    HMSG_PLYR_STOPPED = 0x40040004u,
    HMSG_PLYR_THUMB_PAGE = 0x40040006u,
    HMSG_PLYR_THUMB_PAGE_SUBST = 0x40040007u,
    HMSG_PLYR_PHOTO_DECODED = 0x40040008u,
    HMSG_PLYR_OPEN_FAILED = 0x40040009u,
    HMSG_PLYR_PHOTO_ZOOMED = 0x4004000au,
    HMSG_PLYR_PHOTO_COPY = 0x4004000bu,
    HMSG_PLYR_WINDOWS_SET = 0x4004000cu,
    HMSG_PLYR_FORCED_STOP = 0x4004000du,
};

// ---- The player event flag ---------------------------------------------------------------------

enum : FLGPTN {
    PLYR_FLG_CTRL = 0x1,          // pipe-control lock
    PLYR_FLG_DEMUX = 0x2,         // demux lock
    PLYR_FLG_VIDEO_PLAY = 0x4,    // the video pipe's play sub-state
    PLYR_FLG_VIDEO_SCAN = 0x8,    // the video pipe's scan direction and time fields
    PLYR_FLG_VIDEO_AUDIO_END = 0x10,
    PLYR_FLG_SOUND = 0x20,
    PLYR_FLG_PHOTO = 0x40,
    PLYR_FLG_THUMB = 0x80,
    PLYR_FLG_SOUND_STARTED = 0x100,
    PLYR_FLG_SOUND_STOPPED = 0x200,
    PLYR_FLG_TRANSIT_DONE = 0x10000,
    PLYR_FLG_CTRL_DONE = 0x20000,
    PLYR_FLG_RESULT_READ = 0x40000,
    PLYR_FLG_DEMUX_DONE = 0x1000000,
};

// Takes the bits: waits until all are set, then clears them. 0.
int plyr_wait_flg(FLGPTN bits);
// As plyr_wait_flg for at most ms milliseconds: 0, or -1 when the bits did not come.
int plyr_wait_flg_tmo(FLGPTN bits, TMO ms);
// Gives the bits (sets them). 0.
int plyr_set_flg(FLGPTN bits);
// Clears the bits, then takes them: a completion older than the call cannot satisfy it. 0.
int plyr_clr_wait_flg(FLGPTN bits);
// A pipe's word guarded by one of the flag's bits (its play sub-state): read or written with the
// bit taken.
uint32_t plyr_guarded_get(FLGPTN bit, const uint32_t& word);
void plyr_guarded_set(FLGPTN bit, uint32_t& word, uint32_t value);
// The flag's bits now (tests and diagnostics).
FLGPTN plyr_flg_now();

// ---- Operation tables and the pipe context -----------------------------------------------------

struct plyr_ctx_head_t;

// Demux operations of a kind, run in the demux task.
struct plyr_demux_ops_t {
    int (*init)(plyr_ctx_head_t* ctx);
    int (*reserved1)();
    int (*reserved2)();
    int (*set)(plyr_ctx_head_t* ctx);
    int (*get)(plyr_ctx_head_t* ctx);
    int (*handler)(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
    int (*func)(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
    int (*reserved3)();
};

// Controller operations of a kind, run in the flow-control task or the caller's task.
struct plyr_ctrl_ops_t {
    int (*init)(plyr_ctx_head_t* ctx);
    int (*set)(uint32_t code, mw_arg_t value);
    int (*get)(uint32_t code, mw_arg_t value);
    int (*transit)(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
    int (*state_func)(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx);
};

// The pair of tables a kind installs in every context it creates.
struct plyr_pipe_desc_t {
    const plyr_demux_ops_t* demux;
    const plyr_ctrl_ops_t* ctrl;
};

// The head every pipe context starts with; a kind's context puts it first and its own address
// as its last word.
struct plyr_ctx_head_t {
    int32_t player_id;
    uint8_t initialized;
    int16_t mutex;
    const plyr_ctrl_ops_t* ctrl;
    const plyr_demux_ops_t* demux;
};

// A pipe kind: nine operations.
struct mw_plyr_kind_ops_t {
    int (*create)(int32_t player_id);
    int (*enable)();
    int (*disable)(int pipe);
    int (*set)(uint32_t code, mw_arg_t value, int pipe);
    int (*get)(uint32_t code, mw_arg_t value, int pipe);
    int (*func)(mw_cmd_t cmd, mw_arg_t arg, int pipe);
    int (*reserved)();
    int (*transit)(mw_cmd_t cmd, mw_arg_t arg, int pipe);
    int (*demux)(mw_cmd_t cmd, mw_arg_t arg, int pipe);
};

// The core's table: the registry's head (init, func) first; func takes every code the front
// passes on and reaches the further slots itself.
struct mw_player_ops_t {
    mw_ops_t head;
    int (*register_kind)(const mw_plyr_kind_ops_t* kind, int32_t* type_out);
    int (*create)(int32_t type, int32_t* id_out);
    int (*release)(int32_t id);
    int (*set)(uint32_t code, const mw_arg_t* record);
    int (*get)(uint32_t code, const mw_arg_t* record);
    void* (*mpl_hdlr)(uint32_t size);
    int (*func)(mw_cmd_t cmd, int32_t id, mw_arg_t arg);
    int (*reserved)();
};
extern const mw_player_ops_t mw_player_ops;

inline constexpr int PLYR_MAX = 4;

// The DSP buffer parameters of 0xc000021c: the largest bitstream memory (-1: all the pool has),
// four reserve flags and an extra reserve.
struct plyr_dsp_buf_t {
    int32_t size;
    uint8_t flag[4];
    uint32_t extra;
};
inline constexpr uint32_t PLYR_MPL_SIZE = 8192;

// The core's record.
struct mw_player_t {
    uint8_t initialized;
    int16_t mutex;
    int16_t flag;
    int16_t mpl;
    const mw_plyr_kind_ops_t* mw_plyr_pipe[PLYR_MAX];
    int32_t pipe_index[PLYR_MAX];
    int32_t pipe_type[PLYR_MAX];
};
const mw_player_t& mw_player_record();
// The message pool's id, as the pipes read it.
extern int16_t plyr_mpl_id;

// ---- The core's operations ---------------------------------------------------------------------

int mw_player_init();
int mw_plyr_register_kind(const mw_plyr_kind_ops_t* kind, int32_t* type_out);
int mw_plyr_create(int32_t type, int32_t* id_out);
int mw_plyr_release(int32_t id);
int mw_plyr_set(uint32_t code, const mw_arg_t* record);
int mw_plyr_get(uint32_t code, const mw_arg_t* record);
void* mw_plyr_mpl_hdlr(uint32_t size);
int mw_plyr_func(mw_cmd_t cmd, int32_t id, mw_arg_t arg);
int mw_plyr_transit(mw_cmd_t cmd, int32_t id, mw_arg_t arg);

// Gives a message-pool block back (the handler that consumed the message).
void plyr_mpl_rel(void* block);
// The kind and pipe index of a player id; false for a free id or one without a kind.
bool plyr_kind_of(int32_t id, const mw_plyr_kind_ops_t** kind, int* pipe);
// Posts a player event to the application.
void plyr_post_event(uint32_t event);
// Back to the state of a power cycle, unless the tasks of an earlier init still serve: start-up
// registration calls it first.
void mw_player_forget();

// ---- The tasks ---------------------------------------------------------------------------------

inline constexpr const char* PLYR_STMGR_NAME = "Player FLOW CTRL Manager";
inline constexpr const char* PLYR_DMGR_NAME = "Player DeMux Manager";
inline constexpr PRI PLYR_STMGR_PRI = 72;
inline constexpr PRI PLYR_DMGR_PRI = 73;
inline constexpr uint32_t PLYR_STMGR_STACK = 8192;
inline constexpr uint32_t PLYR_DMGR_STACK = 12288;
inline constexpr uint32_t PLYR_STMGR_QUEUE = 128;
inline constexpr uint32_t PLYR_DMGR_QUEUE = 256;

int plyr_stmgr_init();
int plyr_dmgr_init();
int plyr_stmgr_snd(mw_cmd_t cmd, int32_t id, mw_arg_t arg);
int plyr_dmgr_snd(mw_cmd_t cmd, int32_t id, mw_arg_t arg);
int16_t plyr_dmgr_get_qid();
// Whether both tasks of an earlier init still read their queues.
bool plyr_tasks_still_serve();
void plyr_tasks_forget();

// ---- The display listener ----------------------------------------------------------------------

void plyr_vout_pre_change(int vout);
void plyr_vout_post_change(int vout);
void plyr_vout_pre_layer(int vout);
void plyr_vout_post_layer(int vout);
