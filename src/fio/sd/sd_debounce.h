// The card insertion monitor: the card-detect edges of the SD host, debounced into storage-task
// insert and eject messages by the task "debou_task".
#pragma once

#include <cstdint>

#include "src/fio/storage_hooks.h"

inline constexpr uint32_t DEBOU_DEFAULT_INSERT_MS = 1500;
inline constexpr uint32_t DEBOU_DEFAULT_EJECT_MS = 1500;

int debou_init();
void debou_isr_slot3_insert();
void debou_isr_slot3_eject();
void debou_isr_slot11_insert();
void debou_isr_slot11_eject();
void debou_set_enable(int slot, int on);
void debou_set_mesg(int slot, int on);
void debou_set_insert_delay(int slot, uint32_t ms);
void debou_set_eject_delay(int slot, uint32_t ms);
// Forced send of a raw message (slot << 16 | event) to the monitor, from any context.
void debou_post(uint32_t msg);
void stk_flush_post(stk_flush_req_t* req, int from_isr);
