// The recorder module's core: the front's registration, the pipeline table, the routing of kind
// commands, state requests and events, the core parameters and the recorder event flag that the
// recorder's tasks and the movie engine share as a set of locks and readiness marks.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/mw/mw_cmd.h"

// The recorder mux-manager task's slot entry (rec_mmgr.h).
struct mw_mmgr_slot_t;

// ---- Codes -------------------------------------------------------------------------------------

// The front's own codes (0xba000001 and 0xba000002 are in mw_cmd.h).
enum : mw_cmd_t {
    MW_REC_CREATE_PIPE = 0xba000003u,  // kind id, out s32 pipe id
    MW_REC_RELEASE_PIPE = 0xba000004u, // pipe id
    MW_REC_CORE_SET = 0xba000005u,     // param code, value
    MW_REC_CORE_GET = 0xba000006u,     // param code, out value
};

// The bit patterns the core sorts the other codes by, in this order.
inline constexpr mw_cmd_t REC_CODE_KIND = 0xba002000u;
inline constexpr mw_cmd_t REC_CODE_STATE = 0xba000100u;
inline constexpr mw_cmd_t REC_CODE_EVENT = 0xba000080u;
inline constexpr mw_cmd_t REC_CODE_EVBITS = 0xba000040u;

// Kind commands.
inline constexpr mw_cmd_t REC_KIND_FIRST = 0xba002001u;
inline constexpr mw_cmd_t REC_KIND_LAST = 0xba002090u;
inline constexpr mw_cmd_t REC_GET_STATE = 0xba002003u;

// State requests 0xba0001RR; bits 16-23 are flags handed on to the transition.
enum : mw_cmd_t {
    REC_REQ_IDLE = 0xba000101u,
    REC_REQ_PREVIEW = 0xba000102u,
    REC_REQ_MRECORD = 0xba000103u,
    REC_REQ_STILL_PREVIEW = 0xba000104u,
    REC_REQ_STILL_CAPTURE = 0xba000105u,
    REC_REQ_MJPEG = 0xba000106u,
    REC_REQ_SOUND = 0xba000107u,
    REC_REQ_PRERECORD = 0xba000108u,
};
inline constexpr uint32_t REC_REQ_FLAGS_MASK = 0x00ff0000u;
inline constexpr uint32_t REC_REQ_WAIT = 0x10000u;        // the requester waits for the end
inline constexpr uint32_t REC_REQ_FLOCK_STILL = 0x20000u; // take a focus-locked still picture
inline constexpr uint32_t REC_REQ_STILL = 0x40000u;       // take a still picture
inline constexpr uint32_t REC_REQ_SILENT = 0x80000u;      // no state message to the application
inline constexpr uint32_t REC_REQ_FORCE_STOP = 0x100000u; // force-stop the recording

// The state-transition task's messages: a transition request {code, target | flags, pipe}.
inline constexpr uint32_t REC_MSG_TRANSIT = 0x40010001u;

// Recorder states (the `state` byte of an instance; also the state message to the application).
enum : uint8_t {
    REC_STATE_IDLE = 0,
    REC_STATE_PREVIEW = 1,
    REC_STATE_STILL_PREVIEW = 2,
    REC_STATE_FLOCK = 3,
    REC_STATE_STILL_CAPTURE = 4,
    REC_STATE_MRECORD = 5,
    REC_STATE_MJPEG = 6,
    REC_STATE_SOUND = 9,
    REC_STATE_NO_SIGNAL = 10,
    REC_STATE_PRERECORD = 14,
    REC_STATE_RAW_TAKEN = 15,
    REC_STATE_YUV_READY = 16,
    REC_STATE_JPEG_ENCODING = 17,
    REC_STATE_FILE_FLUSH = 18,
};

// Events into the recorder (second = pipe id, 0 = every active pipeline).
enum : mw_cmd_t {
    REC_EV_FILE_LIMIT = 0xba000081u,      // next file failed, or a limit reached without splitting
    REC_EV_RAW_TAKEN = 0xba000082u,       // a captured picture has been taken over
    REC_EV_PBCAPTURE = 0xba000083u,       // playback capture only
    REC_EV_SOUND_LIMIT = 0xba000084u,     // the sound file reached its size limit
    REC_EV_STORAGE_FULL = 0xba000086u,    // the card is full
    REC_EV_WRITE_FAILED = 0xba000087u,    // a write failed
    REC_EV_LOW_SPEED = 0xba000089u,       // unsaved data over the threshold
    REC_EV_INPUT_LOST = 0xba00008au,      // the video-decoder input lost its signal
    REC_EV_MJPEG_DONE = 0xba00008bu,      // a still-MJPEG capture has finished
    REC_EV_INDEX_LIMIT = 0xba00008cu,     // the muxer's index limit without splitting
    REC_EV_FLOCK_REQUEST = 0xba00008du,   // the image pipeline asks for focus lock
};

// Instance event bits 0xba000041-0xba00004f (first = pipe id, 0 = every active pipeline).
inline constexpr mw_cmd_t REC_EVBITS_FIRST = 0xba000041u;
inline constexpr mw_cmd_t REC_EVBITS_LAST = 0xba00004fu;

// Events the recorder posts to the application.
enum : uint32_t {
    HMSG_NEW_MW_STATE_PREVIEW = 1,
    HMSG_NEW_MW_STATE_FLOCK = 3,
    HMSG_NEW_MW_STATE_FILE_FLUSH = 0x12,
    HMSG_REC_STORAGE_FULL = 0x40060003u,
    HMSG_REC_RUN_OUT = 0x40060004u,
    HMSG_REACH_FILE_LIMIT = 0x4006000au,
    HMSG_REC_STORAGE_IO_ERROR = 0x4006000cu,
    HMSG_REACH_INDEX_LIMIT = 0x40060011u,
    HMSG_REC_AUTO_SPLIT = 0x40060013u,
    HMSG_REC_PICTURE_MUX_IDLE = 0x40030003u,
    HMSG_PHOTO_CAPTURE_START = 0x40030004u,
    HMSG_PHOTO_CAPTURE_COMPLETE = 0x40030005u,
    HMSG_PHOTO_QUICKVIEW_START = 0x40030006u,
    HMSG_PHOTO_QUICKVIEW_COMPLETE = 0x40030007u,
};

// Core parameters (set 0xba000005 / get 0xba000006).
enum : mw_cmd_t {
    REC_PARAM_8001 = 0xba008001u,
    REC_PARAM_LARGE_THM = 0xba008004u,
    REC_PARAM_BURST = 0xba008006u,
    REC_PARAM_8007 = 0xba008007u,
    REC_PARAM_RAW_ADDR = 0xba008008u,
    REC_PARAM_Y_ADDR = 0xba008009u,
    REC_PARAM_UV_ADDR = 0xba00800au,
    REC_PARAM_FIRST_OUTPUT = 0xba00800bu,
    REC_PARAM_SECOND_OUTPUT = 0xba00800cu,
    REC_PARAM_SYSINFO = 0xba00800du,
    REC_PARAM_INPUT_SOURCE = 0xba00800eu,
    REC_PARAM_STOP_METHOD = 0xba00800fu,
    REC_PARAM_8010 = 0xba008010u,
    REC_PARAM_BLEND_CHECK = 0xba008011u,
    REC_PARAM_PAN_SCAN = 0xba008012u,
    REC_PARAM_RES_RATE_MIN = 0xba008013u,
};
inline constexpr uint32_t REC_PARAM_8007_MAX = 16;
inline constexpr uint32_t REC_RES_RATE_MIN_MAX = 100;

// ---- The recorder event flag -------------------------------------------------------------------

// Each bit is a two-state lock (taken with recorder_wait_flags, given back with
// recorder_set_flags) or a readiness mark. All of the low 24 start set.
inline constexpr FLGPTN REC_FLG_INIT = 0x00ffffffu;
enum : FLGPTN {
    // Locks of the movie engine's parameter groups.
    REC_FLG_H264_SETUP = 0x1,
    REC_FLG_AUDIO_CFG = 0x2,
    REC_FLG_ENC_PARAM = 0x4,     // encode and movie-information records
    REC_FLG_PREPROC = 0x8,
    REC_FLG_THM_QTABLE = 0x10,
    REC_FLG_STILL_CFG = 0x20,
    REC_FLG_MJPEG_JPEG = 0x80,   // MJPEG and still JPEG configuration
    REC_FLG_MJPEG_CAP = 0x100,
    REC_FLG_PCCAM_PREPROC = 0x200,
    REC_FLG_RAWCAP = 0x400,
    REC_FLG_FADE = 0x800,
    REC_FLG_THM_ENCODE = 0x1000,
    REC_FLG_PIV_JPEG = 0x2000,
    // Readiness marks.
    REC_FLG_PREREC_DRAINED = 0x4000,
    REC_FLG_MUX0_IDLE = 0x10000,
    REC_FLG_MUX1_IDLE = 0x20000,
    REC_FLG_IMG_IDLE = 0x40000,
    REC_FLG_FILE0_OPEN = 0x80000,
    REC_FLG_FILE1_OPEN = 0x100000,
    REC_FLG_PAUSE_DRAINED = 0x400000,
    REC_FLG_QUICKVIEW = 0x2000000,
    REC_FLG_RAWPIC_MUXED = 0x4000000,
    REC_FLG_RAWPIC_END = 0x8000000,
};

// Instance event flag bits every kind shares.
inline constexpr FLGPTN REC_INST_FREE = 0x2000000u;      // no transition running
inline constexpr FLGPTN REC_INST_DONE = 0x40000000u;     // a requested transition finished

// Takes pattern: waits until every bit is set, then clears them. Answers 0; on a time-out prints
// "recorder_wait_flags: timeout waiting %x", leaves the flag as it is and answers -1, so the
// caller never works on a block another task still holds.
int recorder_wait_flags(FLGPTN pattern, TMO timeout_ms);
// Gives the bits back (sets them); 0.
int recorder_set_flags(FLGPTN pattern);
// Clears the bits; 0.
int recorder_clear_flags(FLGPTN pattern);
// 0 when every bit of pattern is set, else -1 ("recorder_ref_flags: can't reference flag." when
// the flag cannot be read).
int recorder_ref_flags(FLGPTN pattern);
// Re-reads the flag every 1 ms until every bit is set; 0.
int recorder_poll_flags(FLGPTN pattern);

// ---- Operation tables --------------------------------------------------------------------------

// A kind's state-controller table: the fourth slot is the state handler.
struct mw_rec_stctl_ops_t {
    int (*init)();
    int (*reserved)();
    int (*query)(uint32_t what);
    int (*handler)(uint32_t code, mw_arg_t param, uint32_t instance);
};

// A kind's mux table: the second slot is the mux handler.
struct mw_rec_mux_ops_t {
    int (*init)();
    int (*handler)(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot);
};

// A recorder kind: ten operations. The registry holds every implementation by its
// {init, func} head, so those two come first; the other eight follow in their order.
struct mw_rec_kind_ops_t {
    // init (): once, at registration; < 0 on failure. func (cmd, instance, param): the kind
    // commands 0xba002001-0xba002090.
    mw_ops_t head;
    int (*create)(uint32_t pipe);                      // instance index, or -1
    int (*release)(uint32_t instance);
    int (*set)(uint32_t instance, mw_cmd_t code, mw_arg_t value);
    int (*get)(uint32_t instance, mw_cmd_t code, mw_arg_t out);
    int (*mux_handler)(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot);
    int (*state_handler)(uint32_t code, mw_arg_t param, uint32_t instance);
    int (*wait_flag)(uint32_t instance, FLGPTN pattern);
    int (*set_flag)(uint32_t instance, FLGPTN pattern);
};

// Each kind's private record next to its table.
struct mw_rec_kind_desc_t {
    int16_t mutex;
    uint8_t initialised;
    uint8_t max_instances;
    const mw_rec_stctl_ops_t* stctl;
    const mw_rec_mux_ops_t* mux;
    void* instances;
};

// The core: init and func in the registry's head, then create, release, set and get.
struct mw_rec_core_ops_t {
    mw_ops_t head; // init: mw_recorder_init; func: mw_rec_core_func
    int (*create)(const mw_rec_kind_ops_t* kind, int32_t* pipe_out);
    int (*release)(uint32_t pipe);
    int (*set)(mw_cmd_t code, mw_arg_t value);
    int (*get)(mw_cmd_t code, mw_arg_t out);
};
extern const mw_rec_core_ops_t mw_rec_core_ops;

// ---- The core record ---------------------------------------------------------------------------

inline constexpr int REC_PIPE_MAX = 16; // entry 0 is never used: pipe ids 1-15

struct mw_rec_pipe_t {
    uint16_t in_use;
    uint16_t instance;
    const mw_rec_kind_ops_t* ops;
};

// The display module's listener record (src/ui/display.h): the core's display-callback table.
struct disp_notify_t;

// The VIN configuration record that rec_set_video_size stores.
struct rec_temp_vin_t {
    uint8_t flag;
    uint32_t width;
    uint32_t height;
    uint32_t aspect;
    uint8_t mode_flags;
};

// The thumbnail YUV picture of the last still capture.
struct rec_rawpic_par_t {
    uint32_t y_addr;
    uint32_t uv_addr;
    uint32_t pitch;
};

// Input sources.
enum : uint8_t {
    REC_INPUT_YUV = 1,
    REC_INPUT_SENSOR = 2,
    REC_INPUT_SENSOR_VIN = 3, // the sensor in VIN mode 11 or 12
};

struct mw_rec_core_t {
    int16_t mutex;
    int16_t flag;
    uint8_t initialised;
    uint8_t input_source;
    uint8_t vin_mode;
    uint8_t param_8001;
    const void* input_impl;
    uint8_t* sysinfo;               // {1, 1, parameter 0xba00800d}
    mw_rec_pipe_t* pipes;           // REC_PIPE_MAX entries
    rec_rawpic_par_t* rawpic_par;
    uint32_t param_8007;
    uint32_t busy;
    uint32_t encode_aspect;
    uint32_t still_aspect;
    uint32_t pccam_aspect;
    uint32_t input_aspect;
    uint32_t still_class;
    uint32_t pccam_class;
    uint32_t rawmem_aspect;
    uint32_t raw_addr;
    uint32_t y_addr;
    uint32_t uv_addr;
    uint32_t required_kb;
    uint8_t space_ok;
    uint8_t second_output;
    uint8_t sd_encoding;
    uint8_t interlaced;
    uint32_t large_thm;             // parameter 0xba008004
    uint32_t burst_count;
    uint32_t burst_param;           // parameter 0xba008006
    disp_notify_t* disp_cb;         // the display-callback table
    rec_temp_vin_t* temp_vin_config;
    uint8_t stop_method;
    uint8_t param_8010;
    uint8_t blend_check;            // parameter 0xba008011
    uint8_t pan_scan;               // parameter 0xba008012
    uint8_t res_rate_min;
};

// The one core record.
mw_rec_core_t& mw_rec_core();
// Back to the values before init (start-up registration and tests): tasks are not touched.
void mw_rec_core_reset();

// ---- Core operations ---------------------------------------------------------------------------

int mw_recorder_init();
int mw_rec_create_pipe(const mw_rec_kind_ops_t* kind, int32_t* pipe_out);
int mw_rec_release_pipe(uint32_t pipe);
int mw_rec_core_set(mw_cmd_t code, mw_arg_t value);
int mw_rec_core_get(mw_cmd_t code, mw_arg_t out);
int mw_rec_core_func(mw_cmd_t cmd, mw_arg_t first, mw_arg_t second);
int mw_rec_route(mw_cmd_t cmd, uint32_t pipe, mw_arg_t param);
int mw_rec_request_state(mw_cmd_t cmd, uint32_t pipe);
int mw_rec_raise_event_bits(mw_cmd_t cmd, uint32_t pipe);

// The kind table of a pipeline in use, or null.
const mw_rec_kind_ops_t* mw_rec_pipe_kind(uint32_t pipe);

// The display module's calls around a change of output vout: begin sends 0xba00206e with vout to
// every active pipeline, end sends 0xba00205b (preview update) to every active pipeline.
void rec_vout_change_begin(int vout);
void rec_vout_change_end(int vout);

// ---- The state-transition task's queue ---------------------------------------------------------

inline constexpr uint32_t REC_STM_QUEUE_LEN = 128;

// Creates the queue and the "Recorder State Transition Manager" task (rec_stm.h), which hands
// each message to its pipeline's kind; called by mw_recorder_init. 0, or -1 when either cannot be
// made.
int rec_stm_init();
// Posts one message {code, param, pipe}; waits while the queue is full once the task reads it.
// Before that, a full queue drops the message with "rec_stm_send: queue full, %x dropped" so that
// no sender hangs on a queue nobody reads. 0, or -1 when dropped or there is no queue.
int rec_stm_send(uint32_t code, mw_arg_t param, uint32_t pipe);
// The queue's id (0 before rec_stm_init).
int16_t rec_stm_get_qid();
// Marks the queue as read by the task (its `ready`).
void rec_stm_set_ready(bool ready);
