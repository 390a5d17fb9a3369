// What the DCF implementation's modules share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/fio/ff.h"
#include "src/mw/dmf/dcf.h"
#include "src/peripheral/rtc/rtc.h"

uint32_t dcfu_pow10(int n);
// Pool-1 blocks, zeroed; a failure prints "Fail to get mpl, size %x".
void* dcf_alloc(uint32_t size);
void dcf_free(void* p);
// The directory table: which numbers exist and their name parts.
void dcf_dir_table_set(uint32_t dir, const char16_t* part);
bool dcf_dir_table_has(uint32_t dir);
void dcf_dir_table_clear();
// The commands on roots and objects (after the control-record commands).
int dcf_command(mw_cmd_t cmd, mw_arg_t arg);
extern const char16_t* const dcf_ext_table[4][4];
int dcfu_kind_to_root_type(int kind);
int dcfu_check_index_in(const dcf_root_t* root, dcf_obj_id_t index);
int dcfu_get_small_suffix(char16_t* out);
// Pieces of a file's path under a root: the name part of its folder (0, -1 no folder level or no
// separator, -2 longer than 8; out holds 9 units), the folder's number (0 when not D digits), the
// number rewritten in place (-1 when it has no D digits or the number does not fit them).
int dcfu_get_dir_part(const dcf_root_t* root, const char16_t* path, char16_t* out);
int dcfu_get_dir_num_of_fn(const dcf_root_t* root, const char16_t* path);
int dcfu_set_dir_num_of_fn(const dcf_root_t* root, char16_t* path, int number);
// The name part the directory table records for the index's folder (out holds 9 units).
int dcfu_get_dir_part_of_index(const dcf_root_t* root, dcf_obj_id_t index, char16_t* out);
// The text after the last "." into out of cap units; -1 (out empty) without "." or when it does
// not fit.
int dcfu_get_ext(const char16_t* name, char16_t* out, int cap);
// 1 when the text is 1 to 6 ASCII letters.
int dcfu_check_ext_letters(const char16_t* text);
// The main file of an object of a type in the active drive's root of that type: its full path in
// out (DCF_PATH_UNITS), 0; -1 and out empty when there is none.
int dcfu_find_obj_file(dcf_obj_id_t index, char16_t* out, uint32_t type);
// The first slot of a group in the table of root slots.
constexpr int dcfu_group_base(int group) { return group * 4; }
// The root slot of a file by its drive and its extension's root type (the root record in *root),
// -1 when the extension has no root type or the drive no group.
int dcfu_check_dcfr_by_fn(const dcf_ctrl_t* c, const char16_t* name, dcf_root_t** root);
// The first of count root slots whose type, path, folder name part and file prefix fit the file.
int dcfu_check_proot_by_fn(const dcf_ctrl_t* c, const char16_t* name, int count);
// The first of count roots set up with exactly this configuration, -1.
int dcfu_find_root_by_cfg(const dcf_root_t* roots, const dcf_root_cfg_t* cfg, int count);
// Sorts array[first..last] ascending in place.
void dcfu_sort_numbers(uint16_t* array, int first, int last);

// The directory's recorded name part (empty when none), and the directory path of a number.
const char16_t* dcfu_dir_part(uint32_t dir);
void dcfu_dir_path(const dcf_root_t* root, uint32_t dir, char16_t* out, int cap);
// The object's file pattern (its directory, "?" per prefix character, the number and "*") and its
// directory path, each of DCF_PATH_UNITS; false when they do not fit.
bool dcfu_make_obj_pattern(const dcf_root_t* root, dcf_obj_id_t index, char16_t* pattern, char16_t* dir);
// Every file of the object whose type is type gets the attributes (old & keep) | set; 0, or -1 at
// the first file the card refuses.
int dcfu_chmod_obj(const dcf_root_t* root, dcf_obj_id_t index, int type, uint8_t keep, uint8_t set);
// Appends the date-stamp prefix of file_pfix_mode; -1 when it does not fit its width.
int dcfu_date_prefix(char16_t* buf, int mode, uint32_t dir, int dir_digits);

// The MBR partition types of the FAT volumes the DCF works on. Any other medium (a PC's exFAT or
// NTFS card, a Linux partition, an extended partition's table, a card whose sector 0 could not be
// read: type 0) is left alone: never written, never formatted.
enum : int32_t {
    DCF_PART_FAT12 = 0x01,
    DCF_PART_FAT16_SMALL = 0x04,   // FAT16 below 32 MiB
    DCF_PART_FAT16 = 0x06,
    DCF_PART_FAT32 = 0x0b,
    DCF_PART_FAT32_LBA = 0x0c,
    DCF_PART_FAT16_LBA = 0x0e,
};
constexpr bool dcf_fat_partition(int32_t media_type)
{
    switch (media_type) {
    case DCF_PART_FAT12: case DCF_PART_FAT16_SMALL: case DCF_PART_FAT16: case DCF_PART_FAT32:
    case DCF_PART_FAT32_LBA: case DCF_PART_FAT16_LBA:
        return true;
    default:
        return false;
    }
}
// The card of the drive letter is present and holds a FAT volume.
bool dcf_fat_medium(char16_t drive_letter);

// The active group and its root of a type (null when missing or the medium is not FAT).
dcf_root_group_t* dcf_active_group();
dcf_root_t* dcf_active_root(uint32_t type);
dcf_root_t* dcf_group_root(const dcf_root_group_t* g, uint32_t type);

// Root locks.
struct dcf_lock {
    explicit dcf_lock(const dcf_root_t* r);
    ~dcf_lock();
    dcf_lock(const dcf_lock&) = delete;
    dcf_lock& operator=(const dcf_lock&) = delete;
    int16_t id;
};

// The calling task's file names are UTF-16 while one of these lives.
struct dcf_wide_names {
    dcf_wide_names();
    ~dcf_wide_names();
    dcf_wide_names(const dcf_wide_names&) = delete;
    dcf_wide_names& operator=(const dcf_wide_names&) = delete;
    int old;
};

// A search record from pool 1, given back at the end of its scope.
struct dcf_dta {
    dcf_dta();
    ~dcf_dta();
    dcf_dta(const dcf_dta&) = delete;
    dcf_dta& operator=(const dcf_dta&) = delete;
    FF_DTA* d = nullptr;
    void* raw = nullptr;
};
// The read-ahead of a directory walk, from pool 1; a nullptr when the pool has no room for it.
struct dcf_find_ahead {
    dcf_find_ahead();
    ~dcf_find_ahead();
    dcf_find_ahead(const dcf_find_ahead&) = delete;
    dcf_find_ahead& operator=(const dcf_find_ahead&) = delete;
    ff_find_ahead_t* a = nullptr;
};
// The entry's name as the DCF reads it: its long name, or the short one when it has none.
const char16_t* dcf_dta_name(const FF_DTA* d);

// Maps and bookkeeping.
int dcfu_alloc_maps(dcf_root_t* root);
void dcfu_ring_init(dcf_ring_t* ring);
int dcfu_ring_push(dcf_ring_t* ring, dcf_obj_id_t index);
int dcfu_ring_remove(dcf_ring_t* ring, dcf_obj_id_t index);
int dcfu_flush_size_ring(dcf_root_t* root, dcf_root_t* second);
int dcfu_add_obj(dcf_root_t* root, dcf_obj_id_t index, uint32_t attr, uint64_t size, uint32_t kind);
int dcfu_reset_root_scan(dcf_root_t* root, int keep_cursor);
int dcfu_create_obj_dir(dcf_root_group_t* g, dcf_root_t* root, dcf_obj_id_t index);
int del_dcf_ele(dcf_root_t* root, dcf_obj_id_t index, const char16_t* name, uint32_t reserved, uint64_t size);
int dcfu_sub_size(dcf_root_t* root, dcf_obj_id_t index, uint64_t size);
dcf_dirset_t* dcf_root_set(const dcf_root_group_t* g, const dcf_root_t* root);
dcf_root_group_t* dcf_root_owner(const dcf_root_t* root);
uint32_t dcf_set_dir_files(const dcf_root_group_t* g, const dcf_dirset_t* set, uint32_t dir);

// Object information.
struct dcf_ele_info_t {
    uint8_t count;
    uint8_t thm;
    uint8_t ifo;
    uint8_t small;
    uint32_t read_only;
    uint32_t size;
};
int dcfu_get_obj_info(dcf_root_t* root, dcf_ele_info_t* info, dcf_obj_id_t index, char16_t* name);
// The root's lowest object with its information (and main file's path in name, when given); -1
// when the root is empty or its information cannot be had.
int64_t dcfu_first_obj(dcf_root_t* root, dcf_ele_info_t* info, char16_t* name = nullptr);
// The file number of the position-th (from 1) object of the current map, -1.
int dcfu_get_num_at_pos(const dcf_root_t* root, int position);
// Every file of the object but its ".THM" and ".IFO" companions takes the extension ("." and 1 to
// 6 letters); stops at a file that already has it. 0, or -1 when the object has no file or at the
// first rename the card refuses.
int dcfu_set_obj_ext(dcf_root_t* root, dcf_obj_id_t index, const char16_t* ext);
int64_t dcfu_next_obj(dcf_root_t* root, dcf_obj_id_t index);
int64_t dcfu_prev_obj(dcf_root_t* root, dcf_obj_id_t index);
int dcfu_set_cur_obj(dcf_root_t* root, dcf_obj_id_t index);
int check_dcf_ele_by_fn(dcf_root_t* root, const char16_t* name, dcf_ele_info_t* info);
int dcfu_sync_read_only(dcf_root_t* root, dcf_obj_id_t index, int* flag);
void dcfu_snd_message(uint32_t root_type, uint32_t msg_type);

// Pending segments of a scan (per group).
int dcfu_add_pending(dcf_root_group_t* g, dcf_obj_id_t index, uint64_t size);
uint64_t check_pending_dcf_ele(dcf_root_group_t* g, dcf_obj_id_t index);
int release_pending_list(dcf_root_group_t* g);
// Prepares the spare maps of the root's set for the folder creation will move to after dir (the
// next one of the set with room, wrapping): taken from a navigation map, cleared, or queued to the
// refresh task without waiting. -1 when no folder has room (the spare maps are marked so).
int dcf_prefetch_next_dir(dcf_root_group_t* g, dcf_root_t* root, uint32_t dir);
// Makes the map hold dir: copied from another of the root's maps that holds it, else rebuilt by
// the refresh task (kind) and waited for. 0 or -1.
int dcf_bring_map(dcf_root_t* root, dcf_num_map_t* map, uint32_t dir, uint32_t kind);

// The bookkeeping half of a deletion, in the root and its second root (size 0: read from the card).
int dcf_del_file_at_real_root(dcf_root_t* root, const char16_t* name, dcf_obj_id_t index, uint64_t size);

// The object list: a sortable list of file entries in one block of pool 1.
struct dcfu_list_entry_t {
    uint8_t kind;
    uint8_t type;
    uint32_t index;
    uint32_t size;
    char16_t name[17];
    char16_t ext[5];
};
static_assert(sizeof(dcfu_list_entry_t) == 56);
static_assert(offsetof(dcfu_list_entry_t, index) == 4 && offsetof(dcfu_list_entry_t, name) == 12 &&
              offsetof(dcfu_list_entry_t, ext) == 46);
struct dcfu_list_t {
    uint32_t count;
    dcfu_list_entry_t* entries;
    uint32_t limit;
};
inline constexpr uint32_t DCFU_LIST_ENTRIES = 30000;
inline constexpr uint32_t DCFU_LIST_LIMIT = 1000;
int dcfu_list_create(dcfu_list_t** out);
void dcfu_list_free(dcfu_list_t* list);
// Appends; -1 when the list holds its limit. A ".thm" entry or one of type 7 raises the limit by
// one (never past the entries the block holds). Names and extensions longer than their fields are
// cut.
int dcfu_list_add(dcfu_list_t* list, dcf_obj_id_t index, const char16_t* name, const char16_t* ext, uint8_t kind,
                  uint32_t size, uint8_t type);
// Removes the entry of the index, later entries moving down; -1 when there is none.
int dcfu_list_remove(dcfu_list_t* list, dcf_obj_id_t index);
// Sorts by index (heap sort) and takes max_file_num as the limit.
int dcfu_list_sort(dcfu_list_t* list);

// Refresh-task internals.
int dcf_refresh_start();
int dcf_scan_dir(dcf_root_group_t* g, const uint8_t* types, dcf_root_t* root, uint32_t dir, uint32_t kind);
