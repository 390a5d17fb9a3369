// The application's editor, file and print-order calls: editor calls that pick the editor context
// from an editor kind, file calls straight to the file system or through the asynchronous
// operation manager, and the print order's calls. Each sends one command, or a short fixed
// sequence, and hands back the answer.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// ---- editor kinds -------------------------------------------------------------------------------
// 0 ISO files (MP4, MOV); 1 and 2 handles the start-up never fills, which reach context 0; 3 the
// TS mark editor; 4 the EXIF editor (only for app_editor_setup_edit and app_editor_calc_progress);
// 5 the AVI editor. Any other kind prints "ERROR: do not support this editting !!!" and sends
// nothing (-1).
enum : uint32_t {
    APP_EDIT_ISO = 0,
    APP_EDIT_KIND1 = 1,
    APP_EDIT_KIND2 = 2,
    APP_EDIT_TSMARK = 3,
    APP_EDIT_EXIF = 4,
    APP_EDIT_AVI = 5,
};

int32_t app_editor_merge(uint32_t kind);
// Adds the file to the kind's edit list (read through the file stream); the editor's answer.
int32_t app_editor_setup_edit(uint32_t kind, const char16_t* name);
int32_t app_editor_op_23(uint32_t kind); // crop
int32_t app_editor_op_29(uint32_t kind); // partial delete
int32_t app_editor_cmd(uint32_t kind, mw_cmd_t cmd, mw_arg_t param);
int32_t app_editor_set_mark_a(uint32_t kind, uint32_t ms);
int32_t app_editor_set_mark_b(uint32_t kind, uint32_t ms);
int32_t app_editor_check_merge(uint32_t kind);
// Empties the kind's edit list.
int32_t app_editor_calc_progress(uint32_t kind);
// The picture's EXIF orientation, through the EXIF editor, waiting for it.
int32_t app_editor_set_file_orientation(const char16_t* path, uint32_t orientation);

// ---- files ----------------------------------------------------------------------------------------
// Names in the calling task's form, as the file system takes them.
struct app_file_info_t {
    uint32_t size;
    uint16_t date; // modification
    uint16_t time;
    uint8_t attr;
};
int32_t app_rename(const void* path, const void* new_name);
int32_t app_copy_file_async(const char16_t* source, const char16_t* destination);
int32_t app_move_file_async(const char16_t* source, const char16_t* destination);
int32_t app_delete_file_async(const char16_t* path);
// One search at a time: the find record is shared. out receives the long name when it has 1-62
// characters, else the short name (out_chars in the task's form).
int32_t app_find_first(const void* pattern, int attr, void* out, uint32_t out_chars);
int32_t app_find_next(void* out, uint32_t out_chars);
int32_t app_mkdir(const void* path);
int32_t app_rmdir(const void* path);
int32_t app_chdir(const void* path);
int32_t app_chmod(const void* path, int attr);
int32_t app_cleandir(const void* dir, const void* pattern, int flags, uint32_t* result);
int32_t app_get_file_info(const void* path, app_file_info_t* out);
int32_t app_cleandir_async(const char16_t* dir, const char16_t* pattern);

// ---- print order ----------------------------------------------------------------------------------
int32_t app_dpof_reset(uint32_t a, uint32_t b, uint32_t c);
int32_t app_dpof_cmd_0a(uint32_t value);
int32_t app_dpof_cmd_0b();
int32_t app_dpof_cmd_0c();
int32_t app_dpof_set_async(const char16_t* path);
int32_t app_dpof_set_count_async(const char16_t* path, uint32_t value);
int32_t app_dpof_set2_async(const char16_t* path, uint32_t a, uint32_t b);
int32_t app_dpof_set3_async(const char16_t* path, uint32_t a, uint32_t b, uint32_t c);

// ---- others ---------------------------------------------------------------------------------------
// The "\" bytes among the first length bytes.
int32_t app_count_backslashes(const uint8_t* bytes, int32_t length);
// The largest power of two from 0x400 to 0x80000 that memory pool 1's largest free block exceeds;
// else 0x200 above 0x200, else the size with its two low bits cleared.
uint32_t app_get_largest_free_block();
// The same choice for a given size.
uint32_t app_free_block_class(uint32_t size);
