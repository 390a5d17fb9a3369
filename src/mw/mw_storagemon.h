// The storage space monitor ("STORAGEMON"): while a recording writes, it compares the active
// drive's free space, less what is still buffered, with the recorder's reserve, and tells the
// recorder (0xba000086) before the card is full.
#pragma once

#include <cstdint>

#include "src/mw/mw_monitor.h"

// The argument of start.
struct mw_storagemon_start_t {
    uint32_t reserve_kb;
    uint32_t count_encoder;
    int32_t stream_id;
};
// A full callback record: its first word is the function.
struct mw_storagemon_cb_t {
    void (*fn)();
};
struct mw_storagemon_activate_t {
    uint32_t slot;
    uint32_t flag;
};

inline constexpr mw_cmd_t MW_REC_STORAGE_FULL = 0xba000086u;

extern const mw_monitor_ops_t storagemon_ops;

int storagemon_start(const mw_storagemon_start_t* arg);
int tavo_preview_proc_register_mw(const mw_storagemon_cb_t* cb);
// One cycle's check (the task's step, open to tests).
void storagemon_cycle();
