// The host-link runtime's own core: a nestable IRQ-masking critical section, a heap over three
// fixed regions cut into allocation units, wait lists of tasks and three two-word channels.
// The runtime and the console device use nothing else for memory and short exclusion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/kernel/itron.h"

// Where the runtime's heap lies in DRAM: three regions of 32 KB back to back, in the image's
// uninitialised data, so a debugger reading memory sees the blocks the host was told about.
inline constexpr uint32_t RT_HEAP_PHYS = 0xc0700000u;
inline constexpr uint32_t RT_REGION_BYTES = 32768;
inline constexpr uint32_t RT_HEAP_BYTES = 3 * RT_REGION_BYTES;
// The trace control record sits right behind the heap (see brs_service.h).
inline constexpr uint32_t RT_TRACE_CTL_PHYS = RT_HEAP_PHYS + RT_HEAP_BYTES;

inline constexpr int RT_ERR = -100;
inline constexpr int RT_ERR_CHAN = -101;
inline constexpr uint32_t RT_BLOCK_HEADER = 16;
inline constexpr int RT_REGIONS_MAX = 10;
inline constexpr int RT_WAITERS = 10;
inline constexpr int RT_CHANNELS = 3;
inline constexpr uint32_t RT_CHAN_CAPACITY = 30;

struct rt_region_cfg_t {
    uintptr_t start; // 0 ends a table
    uint32_t length;
    uint32_t unit;
};

struct rt_wait_list_t {
    int16_t first = -1;
    int16_t last = -1;
};

struct rt_heap_info_t {
    uintptr_t start;
    uint32_t length;
    uint32_t free_units;
};

void rt_crit_enter();
void rt_crit_leave();
int32_t rt_crit_depth();

// RAII form of the pair for a scope.
class rt_crit_guard {
public:
    rt_crit_guard() { rt_crit_enter(); }
    ~rt_crit_guard() { rt_crit_leave(); }
    rt_crit_guard(const rt_crit_guard&) = delete;
    rt_crit_guard& operator=(const rt_crit_guard&) = delete;
};

int rt_heap_add(const rt_region_cfg_t* regions);
void* rt_malloc(size_t size);
int rt_free(void* p);
int rt_free_owner(ID owner);
int rt_heap_remove(uintptr_t start);
int rt_heap_count();
int rt_heap_info(rt_heap_info_t* table, int n);
// The runtime's resize: a new block with the smaller of the two sizes copied, the old one freed.
void* rt_realloc(void* p, size_t size);
// Bytes a block can hold (its units minus the header), 0 for no block.
size_t rt_block_size(const void* p);

int rt_wait_enqueue(ID task, int kind, rt_wait_list_t* list);
int rt_wait_dequeue(int index, rt_wait_list_t* list);
int rt_wait_rearm(int index);
int rt_wake_all(rt_wait_list_t* list);
int rt_wake_one(rt_wait_list_t* list);
int rt_mem_wait_enqueue(ID task);
int rt_mem_wait_dequeue(int index);

int rt_chan_send(int channel, uint32_t word1, uint32_t word2);
int rt_chan_recv(int channel, uint32_t* words);
int rt_chan_wait_send(int channel, ID task);
int rt_chan_wait_recv(int channel, ID task);
int rt_chan_unwait_send(int channel, int index);
int rt_chan_unwait_recv(int channel, int index);

int rt_core_init();

// A runtime-heap block for a scope.
struct rt_block {
    explicit rt_block(size_t size) : p(rt_malloc(size)) {}
    ~rt_block()
    {
        if (p)
            rt_free(p);
    }
    rt_block(const rt_block&) = delete;
    rt_block& operator=(const rt_block&) = delete;
    template <class T> T* as() const { return static_cast<T*>(p); }
    void* p;
};
