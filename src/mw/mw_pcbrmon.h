// The rate-correction monitor ("PCBRMON"): keeps the bit rate of a live stream (PC camera)
// within what its transport takes, scaling the encoder's bit rate around the neutral 256.
#pragma once

#include <cstdint>

#include "src/mw/mw_monitor.h"

// The start argument: the stream whose position is watched, as its position call and context.
struct mw_pcbr_start_t {
    int64_t (*get_pos)(void* ctx);
    void* ctx;
};

inline constexpr uint32_t MW_PCBR_NEUTRAL = 256;

extern const mw_monitor_ops_t pcbrmon_ops;

// One cycle with the stream position (the task's step, open to tests).
void pcbrmon_cycle(int64_t pos);
int32_t pcbrmon_backlog_kb();
// The factor for a backlog before clamping; 256 without a window.
int64_t pcbr_factor(int32_t backlog_kb, uint32_t window_kb);
