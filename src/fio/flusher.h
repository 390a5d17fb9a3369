// The flusher: writes a drive's cached sector back one to two seconds after its last access, in
// its own task, never in the accessing one.
#pragma once

#include <cstdint>

#include "src/fio/storage_hooks.h"

inline constexpr int FLUSHER_DRIVES = 13;
inline constexpr PRI FLUSHER_TASK_PRI = 60;
inline constexpr SIZE FLUSHER_TASK_STACK = 4096;
inline constexpr uint32_t FLUSHER_QUEUE_DEPTH = 10;
inline constexpr RELTIM FLUSHER_PERIOD = 1000;

using flusher_fn_t = int (*)(int from_isr);

// Creates the request queue, the cyclic check and the task; registers the drives' flush functions.
int flusher_init();
// busy non-zero: an access is in progress (nothing to flush); 0: the access ended now.
void flusher_mark_io(int drive, int busy);
uint32_t flusher_last_access(int drive);
// The medium's flusher write (card-manager operation 6), or -1.
int fs_flush_write(int drive, const uint8_t* buf, uint32_t sector, uint32_t count);
// The flusher's cyclic handler.
void stg_io_check_timeouts(VP_INT exinf);
