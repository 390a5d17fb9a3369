// Middleware command codes, the registry of module implementations and the module fronts.
// Every middleware module is reached through one front taking a code and two argument words; the
// code's top byte names the module.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

using mw_cmd_t = uint32_t;
// An argument word: an integer or a pointer, as the command defines.
using mw_arg_t = uintptr_t;

constexpr uint32_t mw_cmd_module(mw_cmd_t code) { return code >> 24; }

enum : uint32_t {
    MW_MOD_SYSTEM = 0xb0,
    MW_MOD_MONITOR = 0xb1,
    MW_MOD_STREAM = 0xb2,
    MW_MOD_FORMAT = 0xb3,
    MW_MOD_INDEX = 0xb4,
    MW_MOD_GRAPHICS = 0xb5,
    MW_MOD_IMAGE = 0xb6,
    MW_MOD_DISPLAY = 0xb7,
    MW_MOD_RESOURCE = 0xb8,
    MW_MOD_RECORDER = 0xba,
    MW_MOD_EDITOR = 0xbb,
    MW_MOD_DMF = 0xbc,
    MW_MOD_PLAYLIST = 0xbd,
    MW_MOD_DPOF = 0xbe,
    MW_MOD_DBOS = 0xbf,
    MW_MOD_PLAYER = 0xc0,
    MW_MOD_EXT = 0xc1,
};

// Registration codes (the module byte followed by 0x000001, with the three exceptions).
enum : mw_cmd_t {
    MW_MONITOR_REGISTER = 0xb1000001u,
    MW_STREAM_REGISTER = 0xb2010000u,
    MW_STREAM_GET_OPS = 0xb2020000u,
    MW_FORMAT_REGISTER = 0xb3000001u,
    MW_FORMAT_GET_OPS = 0xb3000002u,
    MW_INDEX_REGISTER = 0xb4000001u,
    MW_GRAPHICS_REGISTER = 0xb5000001u,
    MW_IMG_YUV_REGISTER = 0xb6000001u,
    MW_IMG_SENSOR_REGISTER = 0xb6000801u,
    MW_DISPLAY_REGISTER = 0xb7000001u,
    MW_RESOURCE_REGISTER = 0xb8000001u,
    MW_RECORDER_REGISTER = 0xba000001u,
    MW_REC_KIND_REGISTER = 0xba000002u,
    MW_EDITOR_REGISTER = 0xbb000001u,
    MW_DMF_REGISTER = 0xbc000001u,
    MW_PLAYLIST_REGISTER = 0xbd000001u,
    MW_DPOF_REGISTER = 0xbe000001u,
    MW_DBOS_REGISTER = 0xbf000001u,
    MW_PLAYER_REGISTER = 0xc0000000u,
    MW_EXT_REGISTER = 0xc1000001u,
};

// The operations table every module implementation starts with: init first, then the slot that
// takes every code the front does not handle itself. Tables with more slots put this record
// first, so the registry holds them all by the same head.
struct mw_ops_t {
    int (*init)();
    int (*func)(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
};

// The table of a module with four operation slots beside init and func (the play-list and DBOS
// modules): its codes 2 and 3 reach op1 and op2 with the first argument, 4 and 5 op3 and op4 with
// both.
struct mw_module_ops_t {
    mw_ops_t head;
    int (*op1)(mw_arg_t a) = nullptr;
    int (*op2)(mw_arg_t a) = nullptr;
    int (*op3)(mw_arg_t a, mw_arg_t b) = nullptr;
    int (*op4)(mw_arg_t a, mw_arg_t b) = nullptr;
};

// A media-file manager's id word: 0..2, or 255 for "the implementation chooses".
struct mw_dmf_reg_t {
    uint32_t id;
};
// A media-file manager's six slots. create takes the front's instance record (src/mw/dmf/dmf.h);
// the third slot is never called; set and get serve 0xbc000005 and 0xbc000006; func every other
// command, with the front call's second argument.
struct mw_dmf_ops_t {
    int (*init)(mw_dmf_reg_t* rec);
    int (*create)(const void* inst);
    int (*reserved)();
    int (*set)(mw_arg_t a, mw_arg_t b);
    int (*get)(mw_arg_t a, mw_arg_t b);
    int (*func)(mw_cmd_t code, mw_arg_t arg);
};

inline constexpr int MW_STREAM_MAX = 15;
inline constexpr int MW_FORMAT_MAX = 31;
inline constexpr int MW_INDEX_MAX = 3;
inline constexpr int MW_MONITOR_MAX = 11;
inline constexpr int MW_REC_KIND_MAX = 15;
inline constexpr int MW_DMF_MAX = 3;
inline constexpr uint32_t MW_DMF_ID_NONE = 0xff;

using mw_app_callback_t = void (*)(hmsg_t msg);

// A format implementation's seven-slot table (src/mw/fmt/fmt_registry.h).
struct mw_format_impl_t;
// An image implementation's seven-slot table (src/mw/image/img_api.h).
struct mw_img_ops_t;

struct mw_registry_t {
    int32_t preset;
    int16_t irq_flag[3];
    int32_t stream_count;
    const mw_ops_t* stream[MW_STREAM_MAX];
    int32_t format_count;
    const mw_format_impl_t* format[MW_FORMAT_MAX];
    int32_t index_count;
    const mw_ops_t* index[MW_INDEX_MAX];
    int32_t monitor_count;
    const mw_ops_t* monitor[MW_MONITOR_MAX];
    const mw_dmf_ops_t* dmf[MW_DMF_MAX];
    const mw_ops_t* editor;
    const mw_img_ops_t* img_yuv;
    const mw_img_ops_t* img_sensor;
    const mw_ops_t* graphics;
    const mw_ops_t* display;
    const mw_ops_t* resource;
    int32_t rec_kind_count;
    const mw_ops_t* recorder;
    const mw_ops_t* rec_kind[MW_REC_KIND_MAX];
    const mw_ops_t* player;
    const mw_ops_t* ext;
    const mw_ops_t* playlist;
    const mw_ops_t* dpof;
    const mw_ops_t* dbos;
    mw_app_callback_t app_callback;
};

// The one registry. Written by start-up registration, read by every front.
mw_registry_t& mw_registry();
// Zero-fills the registry (the first step of start-up registration).
void mw_registry_clear();

// The fronts, one per module byte.
int VMP_system_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_monitor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_stream_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_format_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_index_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_graphics_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_img_yuv_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_img_sensor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_display_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_resource_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_recorder_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_editor_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_dmf_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_playlist_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
// The play-list and DBOS modules' direct entry points, with their fronts' checks and messages.
int mw_playlist_register(const mw_module_ops_t* ops);
int mw_playlist_op3(mw_arg_t a, mw_arg_t b);
int mw_playlist_op4(mw_arg_t a, mw_arg_t b);
int mw_playlist_func(mw_cmd_t code, mw_arg_t a, mw_arg_t b);
int mw_dbos_register(const mw_module_ops_t* ops);
int mw_dbos_op1(mw_arg_t a);
int mw_dbos_op2(mw_arg_t a);
int mw_dbos_op3(mw_arg_t a, mw_arg_t b);
int mw_dbos_op4(mw_arg_t a, mw_arg_t b);
int mw_dbos_func(mw_cmd_t code, mw_arg_t a, mw_arg_t b);
int mw_dpof_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_dbos_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_player_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
int mw_ext_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);

// Any code to the front its top byte names; -1 for a byte no module has.
int mw_cmd(mw_cmd_t code, mw_arg_t p1, mw_arg_t p2);
