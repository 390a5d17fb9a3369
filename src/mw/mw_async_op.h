// The asynchronous operation manager: long file operations run one after another in the
// "Async Operation Manager" task and report done (0x40060000) or failed (0x40060001) through the
// application callback.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

enum : uint32_t {
    MW_AOP_COPY = 0x07000001u,
    MW_AOP_MOVE = 0x07000002u,
    MW_AOP_REMOVE = 0x07000003u,
    MW_AOP_DEL_FILES = 0x07000004u,
    MW_AOP_DEL_ALL = 0x07000005u,
    MW_AOP_FORMAT = 0x07000006u,
    MW_AOP_DPOF_SET = 0x07000007u,
    MW_AOP_DPOF_PATH = 0x07000008u,
    MW_AOP_FILE_MODE = 0x07000009u,
    MW_AOP_PLAYLIST = 0x0700000au,
    MW_AOP_DBOS_ADD = 0x0700000bu,
    MW_AOP_DBOS_RESET = 0x0700000cu,
    MW_AOP_DBOS_DEL = 0x0700000du,
    MW_AOP_FW_UPDATE = 0x0700000eu,
    MW_AOP_FLUSH = 0x0700000fu,
    MW_AOP_RMDIR = 0x07000010u,
    MW_AOP_DEL_DATE_SEG = 0x07000011u,
    MW_AOP_CLEANDIR = 0x07000012u,
};

inline constexpr hmsg_t MW_EVT_ASYNC_DONE = 0x40060000u;
inline constexpr hmsg_t MW_EVT_ASYNC_FAILED = 0x40060001u;

inline constexpr int MW_AOP_SLOTS = 400;
inline constexpr int MW_AOP_PATH_UNITS = 200;
inline constexpr uint32_t MW_AOP_QUEUE_LEN = 128;
inline constexpr PRI MW_AOP_TASK_PRI = 82;

// The record of 0x07000012: two UTF-16 paths.
struct mw_aop_cleandir_t {
    const char16_t* dir;
    const char16_t* pattern;
};

// The record of 0x07000007 and 0x07000008: a print-order entry.
struct mw_aop_print_t {
    char16_t path[MW_AOP_PATH_UNITS];
    uint8_t value;
    uint8_t b; // 4 bits
    uint32_t c;
};
// What the print order's 0xbe000009 receives.
struct mw_dpof_set_t {
    const char16_t* path;
    uint32_t value;
    uint32_t b;
    uint32_t c;
};
// The record of 0x07000009: a file's protection mode.
struct mw_aop_file_mode_t {
    char16_t path[MW_AOP_PATH_UNITS];
    uint8_t kind; // 4 bits; 4 or more: a play-list entry
    uint8_t mode; // 4 bits
    uint32_t c;
};
// The record of 0x0700000a: two play-list paths.
struct mw_aop_playlist_t {
    char16_t path_a[MW_AOP_PATH_UNITS];
    char16_t path_b[MW_AOP_PATH_UNITS];
    uint32_t c; // carried by the media API's request; the operation does not use it
};

// The media-file manager's calls the delete, file-mode, directory and date-segment operations
// need. The media-file management layer installs them when it is built in; until then those
// operations report failed with a console line. Files are numbered within the instance.
struct mw_aop_dmf_t {
    int (*file_amount)(uint32_t inst);
    int (*cur_file)(uint32_t inst);                       // the current file's number, <0 none
    int (*next_file)(uint32_t inst, int file);            // the file after it, <0 none
    int (*set_cur_file)(uint32_t inst, int file);
    int (*file_mode)(uint32_t inst, int file);            // 1: protected
    int (*file_path)(uint32_t inst, int file, char16_t* out, int cap);
    int (*segment_count)(uint32_t inst, int file);
    int (*split_file)(uint32_t inst, int file, int k, char16_t* out, int cap);
    int (*del_obj)(uint32_t inst, int file, int count, int flag);
    int (*del_all_date_seg)(uint32_t inst);
    int (*del_all_object)(uint32_t inst, uint32_t type_mask);
    int (*del_date_seg)(uint32_t a, uint32_t b);
    int (*set_file_mode)(uint32_t kind, const char16_t* path, uint32_t mode);
    int (*del_dir)(uint32_t kind, const char16_t* path);
};
void mw_async_op_set_dmf(const mw_aop_dmf_t* ops);

inline constexpr int MW_AOP_SPLIT_UNITS = 64;
inline constexpr uint32_t MW_DMF_MASK_MODE0 = 0x21020;
inline constexpr uint32_t MW_DMF_MASK_OTHER = 0x2007f;
inline constexpr uint32_t MW_DMF_DATE_INSTANCE = 3;

int mw_async_op_init();
// Validates and queues; 0 once queued, -1 for an unknown code, a path too long for a slot or
// no free slot. Does not wait for the operation. There is no way to stop an operation once it
// runs; a queued copy is undone by queueing the removal of its destination behind it.
int mw_async_op_request(uint32_t code, mw_arg_t p1, mw_arg_t p2);
// The worker's task id (0 before init).
ID mw_async_op_task_id();
