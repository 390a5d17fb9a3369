// What the recorder kinds' tables share: the fixed answers of the state-controller and mux tables
// beside their handlers, the cleared record blocks from the middleware pool, the kind mutex held
// over create, release, set and get, and the instance event flag's operations.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_core.h"

namespace rec_kind {

// The state-controller table's init, its unused slot and its query (0 for 1, else -1); the mux
// table's init.
inline int stctl_init() { return 0; }
inline int stctl_none() { return -1; }
inline int stctl_query(uint32_t what) { return what == 1 ? 0 : -1; }
inline int mux_init() { return 0; }

// A cleared block of n records from the cached middleware pool.
template <typename T>
bool take(T*& out, uint32_t n = 1)
{
    void* block = nullptr;
    if (mw_mpl_get(1, &block, nullptr, uint32_t(sizeof(T) * n)) < 0 || !block)
        return false;
    std::memset(block, 0, sizeof(T) * n);
    out = static_cast<T*>(block);
    return true;
}

// The kind mutex held for a scope (nothing when the kind has none yet).
class lock {
  public:
    explicit lock(const mw_rec_kind_desc_t& d) : id_(d.mutex), held_(d.mutex > 0 && loc_mtx(d.mutex) == E_OK) {}
    ~lock()
    {
        if (held_)
            unl_mtx(id_);
    }
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;

  private:
    int16_t id_;
    bool held_;
};

// The kind mutex created; false after the kind's message.
inline bool create_mutex(mw_rec_kind_desc_t& d, const char* fail)
{
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("%s", fail);
        return false;
    }
    d.mutex = int16_t(mtx);
    return true;
}

// The messages of a kind's init.
struct init_messages {
    const char* already;  // initialised before
    const char* mutex;    // the kind mutex not had
    const char* memory;   // the instance records not had
};

// A kind's init: its mutex, the inits of its state-controller and mux tables, its instance
// records taken cleared, each then set up by setup(record, index) (false ends the init with -1;
// setup prints its own message). 0, or -1 with the message.
template <typename Inst, typename Setup>
int init_kind(mw_rec_kind_desc_t& d, const init_messages& m, Setup setup)
{
    if (d.initialised) {
        printk("%s", m.already);
        return -1;
    }
    if (!create_mutex(d, m.mutex))
        return -1;
    d.stctl->init();
    d.mux->init();
    Inst* p = nullptr;
    if (!take(p, d.max_instances)) {
        printk("%s", m.memory);
        return -1;
    }
    for (uint32_t i = 0; i < d.max_instances; ++i)
        new (&p[i]) Inst{};
    d.instances = p;
    for (uint32_t i = 0; i < d.max_instances; ++i) {
        if (!setup(p[i], uint8_t(i))) {
            d.instances = nullptr;
            return -1;
        }
    }
    d.initialised = 1;
    return 0;
}

// Waits for every bit of pattern on the instance flag up to ms and clears them: E_OK, or the
// kernel's error (the caller prints its kind's message).
inline ER wait_flag(int16_t flag, FLGPTN pattern, TMO ms)
{
    FLGPTN got = 0;
    const ER er = twai_flg(flag, pattern, TWF_ANDW, &got, ms);
    if (er == E_OK)
        clr_flg(flag, ~pattern);
    return er;
}

// 0 when every bit of pattern is set on the instance flag, else -1 (the message when the flag
// cannot be read).
inline int refer(int16_t flag, FLGPTN pattern, const char* fail)
{
    T_RFLG r{};
    if (flag <= 0 || ref_flg(flag, &r) != E_OK) {
        printk("%s", fail);
        return -1;
    }
    return (r.flgptn & pattern) == pattern ? 0 : -1;
}

} // namespace rec_kind
