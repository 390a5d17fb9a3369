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

int mw_async_op_init();
// Validates and queues; 0 once queued, -1 for an unknown code, a path too long for a slot or
// no free slot. Does not wait for the operation.
int mw_async_op_request(uint32_t code, mw_arg_t p1, mw_arg_t p2);
// The worker's task id (0 before init).
ID mw_async_op_task_id();
