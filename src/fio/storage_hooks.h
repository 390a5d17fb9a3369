// The storage task and the flusher as the card manager and the block drivers reach them.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Storage-task messages: (card-manager slot << 16) | event, 1 inserted, 2 removed.
inline constexpr uint32_t STK_EV_INSERT = 1;
inline constexpr uint32_t STK_EV_EJECT = 2;

// A flusher request: {drive index, sector buffer, first sector, sector count}.
struct stk_flush_req_t {
    uint32_t slot;
    const uint8_t* buf;
    uint32_t sector;
    uint32_t count;
};

// Starts the flusher and the storage task (the card manager's start calls it). 0, or -1.
int stk_start();
int stk_init();
// Posts a storage-task message by forced send, from a task or a handler as the context requires.
void stk_post(uint32_t msg);
void stk_post_insert(int slot);
// Waits until the storage task has handled every message posted before the call (the drives
// present at start mounted, a new flash formatted first), at most `timeout` ms: E_OK, the wait's
// error, or E_OBJ when the task is not running.
ER stk_wait_settled(TMO timeout);
// The same for a drive about to be used below its file system (a format): a card slot's (3, 11)
// insertion is posted again first, so a card the insertion monitor still holds back is brought
// up too. From the storage task itself, E_OK at once.
ER stk_bring_up(int slot, TMO timeout);
void stk_post_a_insert();
void stk_post_a_eject();
void stk_ipost_a_insert();
void stk_ipost_a_eject();
void stk_post_slot6_insert();
void stk_post_slot6_eject();
void stk_ipost_slot6_insert();
void stk_ipost_slot6_eject();
void stk_post_slot3_insert();
void stk_post_slot3_eject();
void stk_ipost_slot3_insert();
void stk_ipost_slot3_eject();
void stk_post_slot11_insert();
void stk_post_slot11_eject();
void stk_ipost_slot11_insert();
void stk_ipost_slot11_eject();
void stk_post_slot25_insert();
void stk_post_slot25_eject();
void stk_ipost_slot25_insert();
void stk_ipost_slot25_eject();
void stk_post_slot3_insert_isr();
void stk_post_slot11_insert_isr();
void stk_sm_ready(int slot);
void stk_set_slot_state(int slot, uint32_t value);
// The format check of the slot's block profile, before a mount.
void stk_check_format(int slot);
void stk_card_hook(int slot, int value);
// Handler called after each storage-task message is handled (tests watch the task with it).
using stk_msg_hook_t = void (*)(uint32_t msg);
void stk_set_msg_hook(stk_msg_hook_t hook);
// Last I/O time stamp per drive: 0 while I/O runs or nothing is pending.
void stg_set_io_task(int slot, int busy);
uint32_t stg_get_io_time(int slot);
// Hands a write-back request to the flusher task.
void flusher_post(stk_flush_req_t* req, int from_isr);
