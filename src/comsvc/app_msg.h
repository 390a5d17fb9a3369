// The application message queue: every event the application reacts to (buttons, jacks, USB and
// power changes, middleware notices, timer ticks) reaches it as one 32-bit word through a single
// kernel data queue. Senders never block: a flood overwrites the oldest unread words. Eight
// numbered timer slots post a fixed word at a fixed period.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

using hmsg_t = uint32_t;

inline constexpr uint32_t HMSG_QUEUE_ENTRIES = 128;
inline constexpr uint32_t HMSG_TIMERS = 8;
// The tick of timer slot i is HMSG_TIMER_TICK + i.
inline constexpr hmsg_t HMSG_TIMER_TICK = 0x000a0000u;

// Creates the semaphore and the data queue; once, from comsvc_init.
void hmsg_queue_init();

// Forced send from a task or an interrupt handler: the kernel's result.
ER hmsg_snd(hmsg_t msg);
// Waits for the next word (forever, or up to timeout ms: E_TMOUT).
ER hmsg_rcv(hmsg_t* msg);
ER hmsg_trcv(hmsg_t* msg, TMO timeout);

// Slot i (0-7) posts HMSG_TIMER_TICK + i every period_ms, the first after period_ms; starting a
// running slot replaces its period and phase. 0, or -1 for i >= 8 or when the handler could not
// be created.
int hmsg_timer_start(uint32_t i, uint32_t period_ms);
// 0, or -1 for i >= 8. A free slot is left as it is.
int hmsg_timer_stop(uint32_t i);
