// Software watchdog: ten slots that tasks kick to prove they are alive. The hardware watchdog is
// fed only while every enabled slot was kicked within its limit.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr int SWDOG_SLOTS = 10;
inline constexpr uint32_t SWDOG_MIN_MS = 10;

using swdog_callback_t = void (*)(uintptr_t arg);

struct swdog_slot_t {
    uint32_t in_use;
    uint32_t enabled;
    uint32_t kicks;
    uint32_t limit_ms;
    uint32_t elapsed_ms;
    swdog_callback_t callback;
    uintptr_t callback_arg;
};

// The record from `running` on, as swdog_get_state copies it for the shell.
struct swdog_state_t {
    uint32_t running;
    uint32_t period_ms;
    uint32_t feeds;
    swdog_slot_t slots[SWDOG_SLOTS];
};

void swdog_init();
void swdog_enable(int on);
void swdog_set_period(uint32_t ms);
int swdog_alloc(uint32_t limit_ms);
int swdog_slot_enable(int slot, int on);
int swdog_free(int slot);
int swdog_set_callback(int slot, swdog_callback_t fn, uintptr_t arg);
int swdog_clear_callback(int slot);
void swdog_kick(int slot);
void swdog_get_state(swdog_state_t* out);
// The cyclic check (every period_ms / 2).
void swdog_check(VP_INT exinf);
