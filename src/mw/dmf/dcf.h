// The DCF media-file manager: photos, sounds and movies in numbered directories and files under a
// root folder ("A:\DCIM\100MEDIA\TAVO0001.MP4"). One control record, five root groups (one per
// drive), twenty roots (four types per group), per-directory number maps and a background task
// that scans the card. Registered twice with the media-file manager front: DMF id 0 (strict DCF
// naming) and id 2 (custom digit counts), sharing all of this state.
#pragma once

#include <cstdint>

#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_cmd.h"

struct ff_file_t;

// ---- Object index -------------------------------------------------------------------------------
// 0x40000000 | (directory & 0x3ff) << 17 | (file & 0x1ffff); 0 means none. Numeric order is
// (directory, file) order.
using dcf_obj_id_t = uint32_t;
inline constexpr dcf_obj_id_t DCF_ID_BASE = 0x40000000u;

// Root types (also the row of the extension table).
enum : uint32_t { DCF_ROOT_PHOTO = 0, DCF_ROOT_SOUND = 1, DCF_ROOT_MOVIE = 2, DCF_ROOT_MIXED = 3 };

inline constexpr int DCF_GROUPS = 5;
inline constexpr int DCF_ROOTS = 20;
inline constexpr int DCF_DIRS = 900;     // directory numbers 100..999
inline constexpr int DCF_DIR_MIN = 100;
inline constexpr int DCF_PATH_UNITS = 200;
inline constexpr int DCF_SETS = 3;       // directory sets per group
inline constexpr int DCF_RING = 16;
inline constexpr int DCF_NAME_PART = 9;  // 8 characters and terminator
inline constexpr int DCF_PREFIX = 17;    // 16 characters and terminator
inline constexpr int DCF_ROOT_PATH = 65; // 64 characters and terminator
inline constexpr int DCF_DIRSET_BYTES = 113;
inline constexpr int DCF_PARAM_BYTES = 128;
inline constexpr uint32_t DCF_STACK_BYTES = 0x2500;
// The platform's memory size: the DRAM of the memory map. Spare maps and date sorting need 128 MiB.
inline constexpr uint32_t DCF_MEM_SIZE = 0x8000000u;
inline constexpr uint32_t DCF_MEM_FOR_DATES = 0x8000000u;

// Configuration flags.
enum : uint32_t {
    DCF_CFG_MKDIR = 0x1,
    DCF_CFG_WRAP_DIR = 0x2,
    DCF_CFG_STRICT_NEXT = 0x4,
    DCF_CFG_STOP_AT_TOP = 0x8,
    DCF_CFG_FOREIGN_DIRS = 0x20,
    DCF_CFG_STRICT_MOVIE_DIRS = 0x40,
    DCF_CFG_KEEP_DIR = 0x80,
    DCF_CFG_CURSOR_FILE_ONLY = 0x200,
    DCF_CFG_DIR_PREFIX = 0x400,
    DCF_CFG_DATE_SORT = 0x800,
    DCF_CFG_ASYNC_DIR = 0x1000,
    DCF_CFG_2000 = 0x2000,
    DCF_CFG_RO_ALL_TYPES = 0x8000,
    DCF_CFG_DATE_PREFIX = 0x10000,
    DCF_CFG_DEFAULT = 0x101b,
};

// Status bits of the control record.
enum : uint32_t { DCF_ST_FAILED = 0x1, DCF_ST_NO_DIR = 0x2, DCF_ST_NO_FILE = 0x4, DCF_ST_NO_ROOT = 0x8 };

// Refresh-task messages and directory-information rebuild types (map kinds).
enum : uint32_t { DCF_MSG_REFRESH = 0xdcf00001u, DCF_MSG_DIR_INFO = 0xdcf00002u, DCF_MSG_REFRESH_WAIT = 0xdcf00003u };
enum : uint32_t {
    DCF_KIND_TOTALS = 0, DCF_KIND_WORK = 1, DCF_KIND_TOTALS2 = 2, DCF_KIND_WORK_ALL = 3, DCF_KIND_CUR = 4,
    DCF_KIND_PREV = 5, DCF_KIND_NEXT = 6, DCF_KIND_PREV_ALL = 7, DCF_KIND_NEXT_ALL = 8, DCF_KIND_CUR_ALL = 9,
    DCF_KIND_SPARE = 10, DCF_KIND_SPARE_ALL = 11,
};
// Events to the application.
inline constexpr uint32_t DCF_EVT_REFRESH_QUEUED = 0x4006000du;
inline constexpr uint32_t DCF_EVT_REFRESH_DONE = 0x4006000eu;

// ---- Number maps (one directory's file numbers) -------------------------------------------------
struct dcf_num_map_t {
    uint32_t dir;          // 0 none; -1 (as u32) marks a spare map with nothing to hold
    int32_t length;        // bytes of bits: ceil((10^F - 1) / 8)
    uint8_t* bits;         // number n: 0x80 >> ((n-1) % 8) of byte (n-1) / 8
    dcf_obj_id_t highest;
    int32_t protect;       // read-only objects
    int32_t count;
    uint64_t size;
};

// A spare map marked so: no folder with room was left to prefetch.
inline constexpr uint32_t DCF_SPARE_NONE = 0xffffffffu;

// The size-update ring: objects whose size joins the totals once their files are written.
struct dcf_ring_t {
    uint32_t head;
    uint32_t tail;
    dcf_obj_id_t entry[DCF_RING];
};

// One directory set: the directories shared by the roots of a drive that use the same names.
struct dcf_dirset_t {
    int32_t newest_slot;        // highest directory (minus 100) the first scan found with files
    dcf_obj_id_t last_movie;    // the last movie created
    int32_t cur_slot;           // directory browsing
    uint8_t types[4];           // root types sharing the set, 0xff-terminated
    uint8_t marks[DCF_DIRSET_BYTES];
};

// The root configuration, checked before a root is set up.
struct dcf_root_cfg_t {
    uint32_t mode;         // 0 DCF naming, 2 free naming
    uint32_t dir_digits;
    uint32_t file_digits;
    uint32_t root_type;
    char16_t root_path[DCF_ROOT_PATH];
    char16_t dir_prefix[DCF_NAME_PART];
    char16_t file_prefix[DCF_PREFIX];
    char16_t dcim[DCF_NAME_PART];
};

// Configuration arguments of the DCF create slot (the fourth word of the instance record).
struct dcf_create_args_t {            // DMF id 0
    const char16_t* root_path;
    const char16_t* dcim;             // null: "DCIM"
    const char16_t* dir_prefix;
    const char16_t* file_prefix;
};
struct dcf_create_args2_t {           // DMF id 2
    const char16_t* root_path;
    const char16_t* dir_prefix;
    const char16_t* file_prefix;
    uint32_t reserved;
    uint32_t dir_digits;              // at most 3
    uint32_t file_digits;             // at most 5
};

// The record of 0xbc000034 / 0xbc000035.
struct dcf_config_t {
    uint32_t flags;
    uint16_t max_file_num;
    uint16_t max_dir_count;
    uint16_t max_dir_num;
    uint16_t min_dir_num;
    uint8_t create_mode;
    uint8_t file_pfix_mode;
};

// ---- Date-sorted list state of a group (kept by the date-list module) ---------------------------
inline constexpr int DCF_DATES = 256;
struct dcf_date_sort_t {
    uint32_t status;              // 0 usable; 0x10000 write-protected card; 0x20000 failure
    int32_t dates[DCF_DATES];     // FAT dates ascending; unused entries -1
    int32_t count;
    int32_t current;
    int32_t position;             // byte offset of the current record (multiple of 4)
    ff_file_t* file;              // date file open for appending, or the scan's pair file
    char16_t cache_path[32];      // "D:\MISC\D\"
    // The scan's pairs not yet in the pair file: written a sector at a time, not one by one.
    uint8_t pair_buf[512];
    uint32_t pair_used;
};

// Pending segments of a movie whose main file the scan has not seen yet.
struct dcf_pending_t {
    dcf_pending_t* prev;
    dcf_obj_id_t index;
    uint64_t size;
    dcf_pending_t* next;
};

struct dcf_root_t;

struct dcf_root_group_t {
    int32_t index;                 // -1 free
    dcf_root_t* root[4];           // by root type; null when absent
    uint32_t naming_mode;          // the DMF id the group was created with
    dcf_root_cfg_t* cfg;
    uint32_t flags;                // bit 0 keep the creation cursor at the first scan; 16..23 date list
    dcf_dirset_t* sets;            // DCF_SETS records
    dcf_date_sort_t dsort;
    dcf_pending_t* pending;
    char16_t drive[3];             // "D:"
};

struct dcf_root_t {
    uint8_t naming_mode;
    uint8_t root_type;
    uint8_t set_index;
    uint8_t cur_count;             // segment count of the current object
    uint16_t cur_flags;            // 1 .THM, 2 .IFO, 4 small thumbnail
    uint16_t cur_read_only;
    uint32_t cur_size;
    int16_t mutex;
    uint8_t dir_digits;
    uint8_t file_digits;
    dcf_obj_id_t cursor;           // creation cursor
    dcf_obj_id_t highest;          // highest existing index
    dcf_obj_id_t highest_possible;
    dcf_obj_id_t lowest;           // highest_possible + 1 when empty
    uint32_t dir_count;
    uint32_t obj_count;
    uint32_t protect_count;
    uint64_t total_size;
    dcf_num_map_t* work;
    dcf_num_map_t* spare;
    dcf_num_map_t* prev;
    dcf_num_map_t* cur;
    dcf_num_map_t* next;
    dcf_obj_id_t cur_index;
    uint16_t* dir_counts;          // DCF_DIRS entries
    dcf_ring_t ring;
    char16_t path[DCF_ROOT_PATH + DCF_NAME_PART + 1];
    char16_t dir_prefix[DCF_NAME_PART];
    char16_t file_prefix[DCF_PREFIX];
    char16_t sep[2];
};

struct dcf_ctrl_t {
    uint32_t root_count;
    int32_t* type_map;             // DCF_ROOTS entries
    dcf_root_group_t* groups;      // DCF_GROUPS
    dcf_root_t* roots;             // DCF_ROOTS
    int32_t active_group;
    uint32_t status;
    int32_t fat_cache;
    int32_t data_cache;
    char16_t* path_buf[2];         // DCF_PATH_UNITS each
    uint16_t* dir_table;           // DCF_DIRS numbers, then DCF_DIRS name parts of DCF_NAME_PART
    uint32_t flags;
    uint16_t max_file_num;
    uint16_t max_dir_count;
    uint16_t max_dir_num;
    uint16_t min_dir_num;
    uint8_t create_mode;
    uint8_t file_pfix_mode;
    uint16_t dsort_drive;
    char16_t thumb_name[8];
    uint8_t* task_stack;
    uint8_t* param;                // DCF_PARAM_BYTES
    uint8_t busy;
    uint8_t abort;
    int16_t queue;
    int16_t task;
    uint16_t group_drive[DCF_GROUPS];
};

// The control record (null before the first init).
dcf_ctrl_t* dcf_ctrl();
// Power-on state: no control record (start-up, before the DCF registers; its old blocks went with
// the previous run's pools).
void dcf_reset();

// ---- The implementation tables and commands -----------------------------------------------------
extern const mw_dmf_ops_t dcf_dmf_ops;
// The two id words the DCF is registered with: the first gets DMF id 0, the second 2.
extern mw_dmf_reg_t dcf_id_word[2];
int dcf_func(mw_cmd_t cmd, mw_arg_t arg);

// Command codes (the low byte; the front's code is 0xbc000000 | low).
enum : mw_cmd_t {
    DCF_SET_CUR = 0xbc000010u, DCF_CUR = 0xbc000011u, DCF_NEXT = 0xbc000012u, DCF_PREV = 0xbc000013u,
    DCF_FIRST = 0xbc000014u, DCF_LAST = 0xbc000015u, DCF_IS_FIRST = 0xbc000016u, DCF_IS_LAST = 0xbc000017u,
    DCF_SET_MODE = 0xbc000018u, DCF_GET_MODE = 0xbc000019u, DCF_SIZE = 0xbc00001au, DCF_POS = 0xbc00001bu,
    DCF_DEL_FILE = 0xbc00001cu, DCF_COUNT = 0xbc00001du, DCF_TOTAL_SIZE = 0xbc00001eu, DCF_ANY_PROT = 0xbc00001fu,
    DCF_DEL_ALL_ASYNC = 0xbc000020u, DCF_CREATE = 0xbc000021u, DCF_COPY = 0xbc000022u, DCF_MOVE = 0xbc000023u,
    DCF_MERGE = 0xbc000024u, DCF_MOD_NAME = 0xbc000025u, DCF_COR_NAME = 0xbc000026u, DCF_FIND_COR = 0xbc000027u,
    DCF_TMP_NAME = 0xbc000028u, DCF_CHECK_TMP = 0xbc000029u, DCF_SPLIT_NAME = 0xbc00002au, DCF_SEG_COUNT = 0xbc00002bu,
    DCF_SET_CURSOR = 0xbc00002cu, DCF_GET_CURSOR = 0xbc00002du, DCF_ADD_OBJ = 0xbc00002eu, DCF_DEL_OBJ = 0xbc00002fu,
    DCF_DEL_ALL = 0xbc000030u, DCF_INIT_DRIVE = 0xbc000031u, DCF_FIND_FILE = 0xbc000032u, DCF_INDEX_OF = 0xbc000033u,
    DCF_SET_CONFIG = 0xbc000034u, DCF_GET_CONFIG = 0xbc000035u, DCF_SET_ALL_MODES = 0xbc000036u,
    DCF_DATE_MODE = 0xbc000040u, DCF_DATE_FIRST_OP = 0xbc000041u, DCF_DATE_LAST_OP = 0xbc000048u,
    DCF_DATE_SET_CUR = 0xbc000049u, DCF_DATE_CUR = 0xbc00004au, DCF_DATE_NEXT = 0xbc00004bu,
    DCF_DATE_PREV = 0xbc00004cu, DCF_DATE_FIRST = 0xbc00004du, DCF_DATE_LAST = 0xbc00004eu,
    DCF_DATE_IS_FIRST = 0xbc00004fu, DCF_DATE_IS_LAST = 0xbc000050u, DCF_DATE_POS = 0xbc000051u,
    DCF_DEL_DIR = 0xbc000052u, DCF_UPDATE_SIZES = 0xbc00005au, DCF_DEL_BY_DATE = 0xbc00005bu,
    DCF_OPEN_DATES = 0xbc00005cu, DCF_DEL_DATE = 0xbc00005du, DCF_INIT_DRIVE_WAIT = 0xbc00005eu,
    DCF_NAMING = 0xbc000067u, DCF_DIR_FIRST = 0xbc000070u, DCF_DIR_NEXT = 0xbc000071u, DCF_DIR_PREV = 0xbc000072u,
    DCF_DIR_LAST = 0xbc000073u, DCF_DIR_CUR = 0xbc000074u, DCF_DIR_SET = 0xbc000075u, DCF_DIR_COUNT = 0xbc000076u,
    DCF_SPLIT_NAME2 = 0xbc000080u, DCF_CHAPTER = 0xbc000081u, DCF_STATUS = 0xbc000090u,
};

// ---- Names and indexes (the dcfu_ utility layer) ------------------------------------------------
constexpr dcf_obj_id_t dcfu_make_index(uint32_t dir, uint32_t file)
{
    return DCF_ID_BASE | (dir & 0x3ffu) << 17 | (file & 0x1ffffu);
}
constexpr uint32_t dcfu_index_to_dir(dcf_obj_id_t index) { return ((index - DCF_ID_BASE) >> 17) & 0x3ffu; }
constexpr uint32_t dcfu_index_to_file(dcf_obj_id_t index) { return index & 0x1ffffu; }

dcf_obj_id_t dcfu_fn_to_index(const char16_t* name, int dir_digits, int file_digits);
void dcfu_index_to_fn(const dcf_root_t* root, dcf_obj_id_t index, const char16_t* ext, int cap, char16_t* out,
                      char16_t* dir_out = nullptr);
int dcfu_get_obj_type(const char16_t* name);
int dcfu_get_media_kind(const char16_t* ext, int thm_flag);
int dcfu_get_container_kind(const char16_t* ext);
int dcfu_ext_root_type(const char16_t* name);   // the extension table's row for the name, -1
int dcfu_check_root_cfg(const dcf_root_cfg_t* cfg);
int dcfu_check_index(uint32_t type, dcf_obj_id_t index);
int dcfu_parse_dir_name(const dcf_root_t* root, const char16_t* name, int* number);
int dcfu_check_dir_name(const dcf_root_t* root, const char16_t* name);
int dcfu_is_main_file(const dcf_root_t* root, const char16_t* name);
int dcfu_is_small_name(const char16_t* name);
int dcfu_is_seg_name(const dcf_root_t* root, const char16_t* name);
int dcfu_is_thm(const char16_t* name);
int dcfu_is_ifo(const char16_t* name);
int dcfu_split_path(const char16_t* path, char16_t* dir, char16_t* base);
int dcfu_make_dirs(const char16_t* path);
int dcfu_check_dir(const char16_t* path);

// ---- Number maps and directory sets -------------------------------------------------------------
int dcfu_map_next(const dcf_num_map_t* map, int n);
int dcfu_map_prev(const dcf_num_map_t* map, int n);
int dcfu_map_last(const dcf_num_map_t* map);
int dcfu_map_next_free(const dcf_num_map_t* map, int n);
int64_t dcfu_map_next_free_index(const dcf_num_map_t* map, dcf_obj_id_t index);
int64_t dcfu_map_first_free_index(const dcf_num_map_t* map);
int64_t dcfu_map_next_index(const dcf_num_map_t* map, dcf_obj_id_t index);
int64_t dcfu_map_prev_index(const dcf_num_map_t* map, dcf_obj_id_t index);
int dcfu_map_prev_free(const dcf_num_map_t* map, int n);
int64_t dcfu_map_prev_free_index(const dcf_num_map_t* map, dcf_obj_id_t index);
int64_t get_last_file_index(const dcf_num_map_t* map);
int dcfu_map_has(const dcf_num_map_t* map, int n);
int dcfu_map_has_index(const dcf_num_map_t* map, dcf_obj_id_t index);
void dcfu_map_set(dcf_num_map_t* map, int n);
int dcfu_map_set_index(dcf_num_map_t* map, dcf_obj_id_t index);
void dcfu_map_clear(dcf_num_map_t* map, int n);
void dcfu_reset_map(dcf_num_map_t* map);
int dcfu_copy_map(dcf_num_map_t* dst, const dcf_num_map_t* src);
int dcfu_dirset_next(const dcf_dirset_t* set, int d);
int dcfu_dirset_prev(const dcf_dirset_t* set, int d);
int dcfu_dirset_first(const dcf_dirset_t* set);
int dcfu_dirset_last(const dcf_dirset_t* set);
int dcfu_dirset_count(const dcf_dirset_t* set);
void dcfu_dirset_add(dcf_dirset_t* set, int d);
void dcfu_dirset_remove(dcf_dirset_t* set, int d);
int dcfu_dirset_has(const dcf_dirset_t* set, int d);

// ---- Refresh task and drive initialisation ------------------------------------------------------
int dmf_dcf_init_drive(const char16_t* drive, int wait);
int dcf_request_dir_info(dcf_root_t* root, uint32_t dir, uint32_t type, uint32_t reserved);
// Polls (50 ms) until the refresh task is idle.
void dcf_wait_idle();

// ---- Index-file naming (the recorder's and the index store's) -----------------------------------
// The source name up to its last "." followed by ".IDX"; 0, or -1 for null arguments or no ".".
int dcf_get_tmp_name(char16_t* out, int len, const char16_t* source);

// ---- Date-sorted list hooks (the date-list module owns them) ------------------------------------
// The group's date list opened at drive initialisation; 0 or -1.
int init_date_sort_file(dcf_root_group_t* group, uint16_t drive_letter);
// One (object, FAT date) pair collected by a scan; the refresh task sorts them all afterwards.
int dsort_add_pair(dcf_root_group_t* group, dcf_obj_id_t index, uint16_t fdate);
int dsort_sort_all(dcf_root_group_t* group);
int dsort_add_file_ymd(dcf_root_group_t* group, dcf_obj_id_t index, int year, int month, int day);
int delete_from_data_seg(dcf_root_group_t* group, dcf_obj_id_t index);
// 0xbc000041 to 0xbc000048, in this order, with the record's (a, b, c).
int dsort_set_ymd(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dsort_get_cur_ymd(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dsort_next_ymd(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dsort_prev_ymd(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dsort_first_ymd(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dsort_last_ymd(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dsort_find_ymd(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
int dsort_cur_seg_index(dcf_root_group_t* group, mw_arg_t a, mw_arg_t b, mw_arg_t c);
// Date-order navigation: an object index (> 0), or 0 / negative when there is none.
int dsort_set_cur_file(dcf_root_group_t* group, dcf_obj_id_t index);
int64_t get_curr_file_date_seg(dcf_root_group_t* group);
int64_t dsort_get_next_in_seg(dcf_root_group_t* group);
int64_t dsort_get_prev_in_seg(dcf_root_group_t* group);
int64_t dsort_get_first_in_seg(dcf_root_group_t* group);
int64_t dsort_get_last_in_seg(dcf_root_group_t* group);
int dsort_is_first_in_seg(dcf_root_group_t* group, dcf_obj_id_t index);
int dsort_is_last_in_seg(dcf_root_group_t* group, dcf_obj_id_t index);
int get_file_pos_date_seg(dcf_root_group_t* group, dcf_obj_id_t index);
// Deletes from the card every object listed for the FAT date a (protected ones stay listed).
int delete_files_in_one_date_seg_fdate(dcf_root_group_t* group, dcf_root_t* root, mw_arg_t a);
int dsort_delete_ymd(dcf_root_group_t* group, dcf_root_t* root, int year, int month, int day);
// Prints the active group's dates with their records, then the cursor's moves in the current date.
void dsort_dump();
