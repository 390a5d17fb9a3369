// The system's two heaps (kernel variable-size memory pools over DRAM), buffers with a guaranteed
// alignment, and millisecond time stamps.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// A memory pool handle: the kernel's variable-pool id of one of the two heaps.
using mpl_id = ID;
inline constexpr mpl_id MPL_CACHED = 1;    // the cached heap: general allocation
inline constexpr mpl_id MPL_NONCACHED = 2; // the non-cached heap: buffers shared with DMA and the DSP

// Creates pool 1 over the cached heap and pool 2 over the non-cached heap of the memory map.
// Part of comsvc_init; 0, or -1 when a pool could not be created.
int mempool_init();

// A buffer of size bytes whose address is a multiple of align (a power of two), from pool 1 when
// cached is non-zero, else from pool 2, without waiting. *aligned lies 1 to align bytes past
// *raw; give *raw back with rel_align_buf. 0, or -1 after a message.
int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int cached);
int rel_align_buf(void* raw, int cached);

// Prints every variable-size pool with its free holes.
void mpl_status_print();

// Millisecond time stamps from the system time.
void get_time_start(SYSTIM* stamp);
uint32_t get_time_end(const SYSTIM* start, SYSTIM* end);
