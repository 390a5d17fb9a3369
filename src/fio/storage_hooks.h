// The storage task, the flusher and the file-system server requests that the card manager and the
// block drivers reach. The file-system server and the storage task proper come with the FAT file
// system; until then these are the firmware's stand-ins, named here so the callers stay as built.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Storage-task messages: (card-manager slot << 16) | event, 1 inserted, 2 removed.
inline constexpr uint32_t STK_EV_INSERT = 1;
inline constexpr uint32_t STK_EV_EJECT = 2;

struct stk_flush_req_t {
    uint32_t slot;
    const uint8_t* buf;
    uint32_t sector;
    uint32_t count;
};

// Starts the storage task and the flusher task (their queues first). 0, or -1.
int stk_start();
// Posts a storage-task message by forced send, from a task or a handler as the context requires.
void stk_post(uint32_t msg);
void stk_post_slot3_insert();
void stk_post_slot3_eject();
void stk_post_slot3_insert_isr();
void stk_post_slot11_insert();
void stk_post_slot11_insert_isr();
void stk_sm_ready(int slot);
// Stand-in for the storage task's format check before a mount.
void stk_check_format(int slot);
void stk_card_hook(int slot, int value);
// Handler called for each storage-task message; the storage task itself calls it. Tests and the
// file-system start install one.
using stk_msg_hook_t = void (*)(uint32_t msg);
void stk_set_msg_hook(stk_msg_hook_t hook);
// Last I/O time stamp per slot: 0 while I/O runs.
void stg_set_io_task(int slot, int busy);
uint32_t stg_get_io_time(int slot);
// Hands a write-back request to the flusher task.
void flusher_post(stk_flush_req_t* req, int from_isr);

// File-system server requests (mount 14, FSINFO set-up 30, unmount 39); -1 while no server runs.
int fsrpc_mount(char drive);
int fsrpc_unmount(char drive, int mode);
int fsrpc_setupfsi(char drive, int mode);
// Whether the drive letter is attached to the file system.
bool fs_drive_attached(char drive);
// Whether the drive's FSINFO flag asks for FSINFO caching.
bool fs_drive_fsinfo_flag(char drive);
