// The clock the recording stamp shows. A small task watches the real-time counter and, as soon
// as it turns to a new second (or is set to another time), hands that one reading to the
// application task with HMSG_STAMP_SECOND; the stamp drawn from it (date, minutes and seconds
// alike) is in place for the frames of that second. An application timer would not do: its
// ticks keep whatever phase they started with, so a stamp drawn on them runs up to a second
// behind the clock and, as the two drift, repeats or skips a second.
#pragma once

#include <cstdint>

#include "src/app/app_stamp.h"
#include "src/comsvc/app_msg.h"

// The word that tells the application task a new reading is waiting.
inline constexpr hmsg_t HMSG_STAMP_SECOND = 0x000a0100u;
// How often the task looks at the counter while the watch runs: the stamp follows the counter's
// second (and a clock set) within this.
inline constexpr uint32_t STAMP_CLOCK_POLL_MS = 10;

// Forgets the watch (at the application's start-up, before its first recording).
void stamp_clock_init();

// One reading of the counter, converted (the cached clock is not taken: it would miss a counter
// set behind its back). 0, or the counter driver's code.
int32_t stamp_clock_read(stamp_clock_t* out);

// Starts the watch (the task is made at the first start): the first reading goes out at once, then
// one for each new second. on_second runs in the application task with each reading.
void stamp_clock_start(void (*on_second)(const stamp_clock_t&));
// Ends the watch; a reading still queued is dropped.
void stamp_clock_stop();
bool stamp_clock_running();

// For the application task on HMSG_STAMP_SECOND: hands the newest reading to on_second (nothing
// when the watch stopped meanwhile or the reading was already handed over).
void stamp_clock_dispatch();
