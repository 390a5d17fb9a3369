// The application timers: eight slots, each with a fixed period and up to eight handlers. A
// slot's ticks arrive as application messages (HMSG_TIMER_TICK + slot), so every handler runs in
// the application task between two messages and needs no lock.
#pragma once

#include <cstdint>

inline constexpr uint32_t APP_TIMER_SLOTS = 8;
inline constexpr uint32_t APP_TIMER_HANDLERS = 8;
// The argument a handler gets: a tick, or its one call when it is taken off its slot.
inline constexpr int32_t TIMER_TICK = 1;
inline constexpr int32_t TIMER_UNREGISTER = 2;

using app_timer_fn = void (*)(int32_t event);

struct app_timer_t {
    uint32_t count;
    uint32_t period_ms;
    app_timer_fn handler[APP_TIMER_HANDLERS];
};

// Clears every slot and sets the slots' periods.
void app_timer_init();
// -1 for a slot above 7 or no handler; 0 otherwise (also when fn is already there or the slot
// is full). The first handler of a slot starts the slot's ticks.
int32_t app_timer_register(uint32_t slot, app_timer_fn fn);
// -1 for a slot above 7, no handler or an empty slot; 0 otherwise. fn is called once with
// TIMER_UNREGISTER; the last handler out stops the slot's ticks.
int32_t app_timer_unregister(uint32_t slot, app_timer_fn fn);
// Calls every handler of the slot with TIMER_TICK: -1 for a slot above 7 or an empty slot.
int32_t app_timer_dispatch(uint32_t slot);
// Empties slots 1-7 without calling their handlers and stops their ticks; slot 0 stays.
int32_t app_timer_reset();
// The slot record (the diagnostics and the tests read it).
const app_timer_t& app_timer_slot(uint32_t slot);
// The kernel's time in milliseconds, as the applets stamp starts, pauses and resumes.
uint32_t app_now_ms();
