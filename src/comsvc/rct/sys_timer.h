// The three hardware timers of the timer block (0x7000b000): timer 1 is the kernel's 1 ms tick,
// timers 2 and 3 are free for the system (ids 1 and 2 of the hw_timer calls).
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Interrupt lines of timers 1, 2 and 3.
inline constexpr unsigned SYS_TIMER1_LINE = 12;
inline constexpr unsigned SYS_TIMER2_LINE = 13;
inline constexpr unsigned SYS_TIMER3_LINE = 14;

// The bit a timer-2 or timer-3 interrupt sets in the timer's event flag.
inline constexpr FLGPTN HW_TIMER_FLAG_BIT = 0x2;

// Run by init_task: timer 1 as the kernel tick, timers 2 and 3 ready with their event flags.
void sys_timer_init();

// id 1 = hardware timer 2, id 2 = hardware timer 3; -1 for any other id.
int hw_timer_enable(int id);
int hw_timer_disable(int id);
int hw_timer_set(int id, uint32_t count, uint32_t reload);
// The event flag a timer's interrupt sets (created by sys_timer_init), or -1 for another id.
ID hw_timer_flag(int id);

// Keeps the tick at 1 ms after the core clock changed from old_hz to new_hz.
void sys_tick_clock_changed(uint32_t old_hz, uint32_t new_hz);
// Ticks counted by the timer-1 handler.
uint32_t sys_tick_count();
