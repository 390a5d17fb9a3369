// The kernel's run statistics as the second inspection module of the trace and module service
// (slot 3; the object snapshot is slot 1): where the CPU's time went, per task and per
// interrupt line, for a host debugger's profile view.
//
// Snapshot (little-endian 32-bit words; 64-bit values high word first):
//   0       1, the layout
//   1-2     system time (ms)          3-4  ticks since the start
//   5-6     idle time (ns)            7    running task (0 idle)
//   8       interrupt nesting         9    bit 0 non-task context, bit 1 CPU locked,
//                                          bit 2 dispatch disabled
//   10      n, then n task records of 7 words:
//           {id, state, current priority, run time (ns, 2 words), dispatches (2 words)}
//   then    m, then m interrupt records of 5 words, one per slot with a handler:
//           {number, calls (2 words), time in the handler (ns, 2 words)}
// Enabling the module or resetting it starts a new measuring window for the interrupt lines.
#pragma once

#include <cstdint>

#include "src/comsvc/hostlink/brs_service.h"

inline constexpr uint32_t KSTAT_INFO = 0x20152;
inline constexpr uint32_t KSTAT_HEAD_WORDS = 10;
inline constexpr uint32_t KSTAT_TASK_WORDS = 7;
inline constexpr uint32_t KSTAT_INT_WORDS = 5;

const brs_module_t* kstat_module();
// Writes a snapshot; returns the bytes written (0 when size is too small).
int kstat_snapshot(void* buffer, uint32_t size);
