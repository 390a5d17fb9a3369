// Kernel-object inspection: a snapshot of every kernel object (tasks, semaphores, event flags,
// data queues, mailboxes, mutexes, memory pools, cyclic and alarm handlers, interrupt and
// exception handlers) with the tasks waiting on each, offered to the host as an inspection
// module of the trace and module service.
#pragma once

#include <cstdint>

#include "src/comsvc/hostlink/brs_service.h"

inline constexpr int KOBJ_KINDS = 13;
inline constexpr uint32_t KOBJ_TASK_WORDS = 27;

// The module record (slot 1 of the service's module table).
const brs_module_t* kobj_module();
// Slot 1 of the record: computes the kinds table and the snapshot size.
int kobj_init();
// Slot 4: writes a snapshot; returns the bytes written (0 when size is too small).
int kobj_snapshot(void* buffer, uint32_t size);
uint32_t kobj_snapshot_size();
