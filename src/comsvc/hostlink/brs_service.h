// The trace and module service on port 2 "brs": control of the event trace (a ring of 32-byte
// records in target memory that the host reads with the link's memory reads) and of the
// registered inspection modules.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr uint32_t TRACE_CTL_SIZE = 520;
inline constexpr uint32_t TRACE_SET_SIZE = 164;
inline constexpr uint32_t TRACE_RECORD = 32;
enum : uint32_t {
    TRACE_CONFIGURED = 1u << 0,
    TRACE_HELD = 1u << 1,
    TRACE_RECORDING = 1u << 2,
    TRACE_STOP_FULL = 1u << 3,
};
// Offsets in the trace control record.
enum : uint32_t {
    TC_STATE = 0, TC_CAPACITY = 4, TC_COUNT = 8, TC_OLDEST = 12, TC_NEXT = 16, TC_BUFFER = 20,
    TC_EXCLUDE = 24, TC_START = 188, TC_STOP = 352, TC_CALLBACKS = 516,
};

struct brs_module_t {
    uint32_t snapshot_size;
    uint32_t enabled;
    uint32_t info;
    uint32_t reserved;
    int (*disable)();
    int (*enable)();
    int (*query)();
    int (*reset)();
    int (*collect)(void* buffer, uint32_t size);
    // When set, the bytes a snapshot needs now (used instead of snapshot_size).
    uint32_t (*current_size)();
};
inline constexpr int BRS_MODULE_SLOTS = 4;

void brs_server_task(VP_INT);
int trace_start(int reason);
int trace_stop(int reason);
int brs_reset(intptr_t argument);
int brs_module_reset(intptr_t argument);
// Points the trace control word at its record and turns the trace off (first runtime step).
void trace_ctl_reset();
// Physical address of the trace control record.
uint32_t trace_ctl_phys();
// Records one event {type, context kind, context ID, value}: what a trace point or a kernel
// hook reports. Matched against the exclusion, start and stop sets as the trace says.
void trace_record(uint8_t type, uint32_t value);
// Registers a module in slot 1-4 (numbered from 1).
int brs_module_register(int slot, const brs_module_t* module);
// Notifications waiting for the host's wait request (the event task sends them).
bool brs_notifications_waiting();
void brs_send_notification();
