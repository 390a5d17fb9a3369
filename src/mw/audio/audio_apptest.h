// The test application's channel: a task of its own ("ddce_apptest_task") that takes command
// words from an eight-entry data queue and tells the application of each with message
// 0x400a0000. Its stack, ID words and queue area sit in one block of system pool 1.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr uint32_t APPTEST_MSG_COMMAND = 0x400a0000u;
inline constexpr PRI APPTEST_TASK_PRI = 64;
inline constexpr uint32_t APPTEST_STACK_BYTES = 8192;
inline constexpr uint32_t APPTEST_QUEUE_ENTRIES = 8;
inline constexpr uint32_t APPTEST_BLOCK_BYTES = 8248;

// The one command record whose address ddce_apptest_send puts on the queue.
struct apptest_cmd_t {
    uint16_t code;
    uint32_t arg1, arg2;
};

// Starts the task: 0, or -1 when the block or a kernel object cannot be had (nothing kept).
int ddce_apptest_init();
// Writes the command record and queues its address: 0, or -1 without a task or with a full queue.
int ddce_apptest_send(uint16_t code, uint32_t arg1, uint32_t arg2);
// Takes the next queued word without waiting: 0, or -1 when there is none.
int ddce_apptest_receive(uint32_t* word);
// Ends and deletes the task, its mutex and queue, and gives the block back.
void ddce_apptest_delete();
// The task's start hook.
void ddce_apptest_hook();
void ddce_apptest_task(VP_INT);
// The command record the last send wrote.
const apptest_cmd_t& ddce_apptest_command();
