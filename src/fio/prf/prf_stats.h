// The I/O statistics a block-device profile keeps per drive while they are switched on: bytes
// and milliseconds each way, and a histogram of request sizes (bucket n: up to 2^n sectors).
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr int PRF_STATS_HIST = 16;

struct prf_stats_t {
    uint8_t enabled;
    uint64_t rd_bytes, wr_bytes;
    uint32_t rd_time, wr_time;
    uint32_t rd_hist[PRF_STATS_HIST], wr_hist[PRF_STATS_HIST];
};

// Switching on starts the counts afresh; 0.
int prf_stats_enable(prf_stats_t& st, int flag);
// Copies the counts out (each pointer may be null); -1 while switched off.
int prf_stats_read(const prf_stats_t& st, uint64_t* rb, uint64_t* wb, uint32_t* rt, uint32_t* wt, uint32_t* rh,
                   uint32_t* wh);
// Counts one request of count sectors that started at t0.
void prf_stats_count(prf_stats_t& st, bool write, uint32_t count, const SYSTIM& t0);
