// What the stream implementations share: the module record's head, the module lock, pool blocks,
// the common init, time stamps for the speed watches and UTF-16 mode strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/mw/mw_stream.h"

// The head of every implementation's module record.
struct mw_stream_module_t {
    uint8_t inited;
    uint8_t max_inst;
    int16_t mtx;
    void* pool;     // max_inst instance records
    void* pool_raw; // the block behind pool
};

// Holds the module mutex for a scope.
class mw_stream_lock {
public:
    explicit mw_stream_lock(const mw_stream_module_t& m) : id_(m.mtx) { loc_mtx(id_); }
    ~mw_stream_lock() { unl_mtx(id_); }
    mw_stream_lock(const mw_stream_lock&) = delete;
    mw_stream_lock& operator=(const mw_stream_lock&) = delete;

private:
    ID id_;
};

// The write-sync and speed-check parameters every file-backed stream keeps, on an instance or on
// the module's defaults: read (true when id is one of them) and written. The threshold is kept
// above its stream's base rate (0 for a stream that stores it as given).
template <class R>
bool mw_stream_tuning_get(const R& r, uint32_t id, mw_arg_t* out)
{
    switch (id) {
    case MW_STREAM_SYNC_WRITE_SIZE: *out = r.sync_size; return true;
    case MW_STREAM_SYNC_WRITE_COUNT: *out = r.sync_count; return true;
    case MW_STREAM_SYNC_BYTES: *out = r.sync_bytes; return true;
    case MW_STREAM_SPEED_CHECK: *out = r.speed_check; return true;
    case MW_STREAM_SPEED_MIN_SIZE: *out = r.speed_min; return true;
    case MW_STREAM_SPEED_THRESHOLD: *out = r.speed_thr; return true;
    case MW_STREAM_SYNC_ENABLE:
        if constexpr (requires { r.sync_enable; }) {
            *out = r.sync_enable;
            return true;
        }
        return false;
    default: return false;
    }
}

template <class R>
bool mw_stream_tuning_set(R& r, uint32_t id, uint32_t v, uint32_t threshold_base)
{
    switch (id) {
    case MW_STREAM_SYNC_WRITE_SIZE: r.sync_size = v; return true;
    case MW_STREAM_SYNC_WRITE_COUNT: r.sync_count = v; return true;
    case MW_STREAM_SYNC_BYTES: r.sync_bytes = v; return true;
    case MW_STREAM_SPEED_CHECK: r.speed_check = uint8_t(v); return true;
    case MW_STREAM_SPEED_MIN_SIZE: r.speed_min = v; return true;
    case MW_STREAM_SPEED_THRESHOLD: r.speed_thr = threshold_base + v; return true;
    case MW_STREAM_SYNC_ENABLE:
        if constexpr (requires { r.sync_enable; }) {
            r.sync_enable = uint8_t(v);
            return true;
        }
        return false;
    default: return false;
    }
}

// Takes the first free record of an instance pool: marks it used and numbers it. Null when all
// max records are in use (the caller prints its own "too many instances").
template <class Inst>
Inst* mw_stream_claim(Inst* pool, int max)
{
    for (int i = 0; i < max; ++i) {
        if (!pool[i].in_use) {
            pool[i].index = decltype(pool[i].index)(i);
            pool[i].in_use = 1;
            return &pool[i];
        }
    }
    return nullptr;
}

// Messages of the common init, in the order: inited before, can't create mutex, allocate fail.
struct mw_stream_init_msgs_t {
    const char* again;
    const char* no_mutex;
    const char* no_pool;
};

// The common init: mutex, a cleared pool of max_inst records of inst_size bytes, the flag.
int mw_stream_module_init(mw_stream_module_t& m, size_t inst_size, const mw_stream_init_msgs_t& msgs);
// Frees the pool and the mutex (power-on state for the next test machine).
void mw_stream_module_reset(mw_stream_module_t& m, uint8_t max_inst);

// Middleware pool-1 blocks: 32-byte aligned (align 0) or aligned as asked. 0 or -1.
int mw_stream_mem_get(void** aligned, void** raw, uint32_t size, uint32_t align = 32);
int mw_stream_mem_rel(void* raw);
// Largest free block of pool 1.
uint32_t mw_stream_mem_largest();

// Milliseconds of the system time (low 32 bits).
uint32_t mw_stream_now_ms();
// Bytes per second of bytes moved in ms milliseconds. A window in which no time passed could not
// have been slow: it counts as the fastest rate rather than dividing by zero.
uint32_t mw_stream_rate(uint32_t bytes, uint32_t ms);

// UTF-16 string equality (mode strings).
bool mw_stream_wstr_eq(const void* a, const char16_t* b);
// Whether a UTF-16 string contains the unit c.
bool mw_stream_wstr_has(const void* s, char16_t c);

// The application callback (slow card).
void mw_stream_app_event(hmsg_t msg);

// Clears an instance record back to free, keeping its pool index.
template <class T>
void mw_stream_inst_clear(T* in)
{
    const auto index = in->index;
    *in = T{};
    in->index = index;
}
