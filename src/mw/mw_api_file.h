// The media API's file management: which media-file manager serves each media kind, and every
// request about first, next, current files, modes, date segments, directories and companion files
// turned into one command of that manager with a record shaped for it.
#pragma once

#include <cstdint>

#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_cmd.h"

// Media kinds.
enum : uint32_t { VMP_KIND_STILL = 0, VMP_KIND_SOUND = 1, VMP_KIND_MOVIE = 2, VMP_KIND_ALL = 3 };
// Storage types (also the id of the manager that serves them).
enum : uint32_t { DMF_STYPE_DCF = 0, DMF_STYPE_AVCHD = 1, DMF_STYPE_DCF2 = 2, DMF_STYPE_NONE = 3, DMF_STYPE_UNSET = 4 };

// The record of 0xbc000002.
using vmp_dmf_inst_t = mw_dmf_inst_t;

int VMP_config_dmf(uint32_t stype, uint32_t kind, const void* cfg);

int VMP_dmf_get_first_file(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_next_file(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_prev_file(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_cur_file(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_last_file(uint32_t kind, char16_t* name, int len);
// The packed calls take index << 16 | kind.
int VMP_dmf_set_cur_file(uint32_t packed, char16_t* name);
int VMP_dmf_is_first_file(uint32_t kind, char16_t* name);
int VMP_dmf_is_last_file(uint32_t kind, char16_t* name);
int VMP_dmf_get_file_pos(uint32_t packed, char16_t* name);
int VMP_dmf_get_file_amount(uint32_t kind);
int VMP_dmf_get_cur_id(uint32_t kind);
int VMP_dmf_set_cur_id(uint32_t kind, mw_arg_t id);
int VMP_dmf_del_file(uint32_t kind, char16_t* name);
int VMP_dmf_del_all_files(uint32_t kind, mw_arg_t a, mw_arg_t b);
int VMP_dmf_copy_file(uint32_t kind, mw_arg_t a, mw_arg_t b);
int VMP_dmf_mov_file(uint32_t kind, mw_arg_t a, mw_arg_t b);
int VMP_dmf_get_file_size(uint32_t kind, char16_t* name, mw_arg_t out);
int VMP_dmf_get_total_fsize(uint32_t kind, mw_arg_t out);
int VMP_dmf_get_total_fmode(uint32_t kind, mw_arg_t out);
int VMP_dmf_set_file_mode(uint32_t kind, char16_t* name, mw_arg_t mode);
int VMP_dmf_get_file_mode(uint32_t kind, char16_t* name, mw_arg_t out);
int VMP_dmf_set_all_file_mode(uint32_t kind, mw_arg_t mode);
int VMP_dmf_del_dir(uint32_t kind, char16_t* dir);
int VMP_dmf_del_dir_async(uint32_t kind, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_dmf_cmd_5a(uint32_t kind);
int VMP_dmf_get_first_file_in_seg(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_next_file_in_seg(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_prev_file_in_seg(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_cur_file_in_seg(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_last_file_in_seg(uint32_t kind, char16_t* name, int len);
int VMP_dmf_set_cur_file_in_seg(uint32_t packed, char16_t* name);
int VMP_dmf_is_first_file_in_seg(uint32_t kind, char16_t* name);
int VMP_dmf_is_last_file_in_seg(uint32_t kind, char16_t* name);
int VMP_dmf_get_file_pos_in_seg(uint32_t packed, char16_t* name);
int VMP_dmf_set_cur_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day);
int VMP_dmf_get_cur_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day);
int VMP_dmf_get_next_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day);
int VMP_dmf_get_prev_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day);
int VMP_dmf_get_first_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day);
int VMP_dmf_get_last_date_seg(uint32_t kind, mw_arg_t year, mw_arg_t month, mw_arg_t day);
int VMP_dmf_get_date_seg_pos(uint32_t kind, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int VMP_dmf_get_date_seg_amount(uint32_t kind, mw_arg_t a);
int VMP_dmf_get_first_dir(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_next_dir(uint32_t kind, char16_t* name, int len);
int VMP_dmf_cmd_72(uint32_t kind, char16_t* name, int len);
int VMP_dmf_get_last_dir(uint32_t kind, char16_t* name, int len);
int VMP_dmf_cmd_74(uint32_t kind, char16_t* name, int len);
int VMP_dmf_cmd_75(uint32_t kind, char16_t* name);
int VMP_dmf_get_dir_amount(uint32_t kind);
int VMP_dmf_get_cor_file(uint32_t kind, mw_arg_t a, char16_t* name, mw_arg_t c, mw_arg_t d);
int VMP_dmf_check_cor_file(uint32_t kind, mw_arg_t a, char16_t* name, mw_arg_t c, mw_arg_t d);
int VMP_dmf_get_chapter_file(uint32_t kind, const char16_t* path, char16_t* name, int len, mw_arg_t number);
int VMP_dmf_check_chapter(uint32_t kind, mw_arg_t a);
int VMP_dmf_set_internal_storage(uint32_t kind, mw_arg_t value);
int VMP_dmf_set_maker_id(uint32_t kind, mw_arg_t value);
int VMP_dmf_set_maker_code(uint32_t kind, mw_arg_t value);
int VMP_dmf_get_maker_id(uint32_t kind, uint16_t* where);
int VMP_dmf_get_maker_code(uint32_t kind, uint16_t* where);
int VMP_dmf_set_date_sort_mode(mw_arg_t mode, uint32_t drive_letter);

// The storage type of a media kind (4 for a kind outside 0..3).
uint32_t vmp_dmf_stype(uint32_t kind);
// The "X:" string every lookup passes; the front writes the active drive into it.
const char16_t* vmp_dmf_active_drive();
// Back to power-on state: every kind not configured.
void vmp_dmf_reset();

// The media-file manager's services the player calls use.
namespace mwapi {
// Number of split segments of a file (1 or less when it is not split).
int dmf_get_segment_num(uint32_t kind, const char16_t* path);
// The name of segment k of a split file into name (len units at most); -1 on failure.
int dmf_get_split_file(uint32_t kind, const char16_t* path, char16_t* name, int len, int k);
// Re-initialises the drive's file index in every manager in use.
int dmf_init_drive(const char16_t* drive);
} // namespace mwapi
