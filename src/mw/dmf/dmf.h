// The media-file manager front: the registered implementations, the instances binding a drive and a
// media type (vrtype) to one of them, and the wrappers that turn a call with a vrtype into the
// command and record of the implementation that vrtype is bound to.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// vrtype: the media type an instance serves.
enum : uint32_t { DMF_VR_PHOTO = 0, DMF_VR_SOUND = 1, DMF_VR_MOVIE = 2, DMF_VR_MIXED = 3 };
// Bindings of dmf_vrtype_map: the DMF id of the implementation, or dummy / unbound.
enum : uint32_t { DMF_BIND_DCF = 0, DMF_BIND_AVCHD = 1, DMF_BIND_DCF2 = 2, DMF_BIND_DUMMY = 3, DMF_BIND_UNSET = 4 };

inline constexpr int DMF_INST_MAX = 20;

// The record of 0xbc000002 and one entry of the instance table (which keeps the first three).
struct mw_dmf_inst_t {
    uint16_t drive;   // a UTF-16 code unit such as 'A'
    uint32_t vrtype;
    uint32_t dmf_id;
    const void* cfg;  // the DCF's root configuration arguments
};

// Front commands.
enum : mw_cmd_t {
    DMF_CMD_CREATE_INST = 0xbc000002u,
    DMF_CMD_NOP = 0xbc000003u,
    DMF_CMD_FIND = 0xbc000004u,
    DMF_CMD_SET = 0xbc000005u,
    DMF_CMD_GET = 0xbc000006u,
    DMF_CMD_INIT_DRIVE = 0xbc000031u,
    DMF_CMD_SET_CONFIG = 0xbc000034u,
    DMF_CMD_GET_CONFIG = 0xbc000035u,
    DMF_CMD_SET_ROOT_EX = 0xbc000061u,
    DMF_CMD_STATUS = 0xbc000090u,
};

// One binding per vrtype 0..3 (DMF_BIND_*); the media API reads and writes it too.
extern uint32_t dmf_vrtype_map[4];
// "X:": passed as the drive of 0xbc000004 it means the active drive.
extern char16_t dmf_cur_drive[3];

// Power-on state: no instances, every vrtype unbound, "X:".
void dmf_front_reset();
// The number of instances made so far.
int dmf_inst_count();

// The wrappers: the DMF id of (active drive, vrtype), then the command with the bound
// implementation's record. -1 on refusal; the dummy binding answers 0 (and "A:\DUMMY" as a name).
int dmf_create_file(uint32_t vrtype, const char16_t* ext, char16_t* name, int len, uint32_t kind);
int dmf_merge_file(uint32_t vrtype, const char16_t* first, const char16_t* second);
int dmf_add_obj(uint32_t vrtype, const char16_t* name);
int dmf_del_obj(uint32_t vrtype, const char16_t* name, mw_arg_t b, uint32_t check);
int dmf_del_all_object(uint32_t vrtype, uint32_t attr_mask);
int dmf_get_tmp_file(char16_t* out, int len, const char16_t* name);
int dmf_check_tmp_file(char16_t* out, int len, char16_t* name);
int dmf_get_segment_num(uint32_t vrtype, const char16_t* name);
int dmf_get_split_file(uint32_t vrtype, const char16_t* name, char16_t* out, int len, int n);
int dmf_del_all_date_seg(uint32_t vrtype);
int dmf_del_date_seg(uint32_t vrtype, mw_arg_t a);
int dmf_divide_file(uint32_t vrtype, mw_arg_t a, mw_arg_t b);
int dmf_modify_file(uint32_t vrtype, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dmf_get_thumb_blockinfo(uint32_t vrtype, mw_arg_t a, mw_arg_t b, mw_arg_t c, mw_arg_t d);
// (Re)initialises the file index of a drive in every implementation bound on it.
int dmf_init_drive(const char16_t* drive);
