// The module record of a demuxer that keeps its instances in one pool taken at init: the pool,
// its kernel mutex, and the taking and giving back of an instance under it. The instance record
// has the fields slot and in_use; it is cleared when taken and when given back.
#pragma once

#include <cstdint>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/mw_services.h"

template <class Ctx>
struct fmt_demux_module_t {
    uint32_t inited = 0;
    uint32_t limit = 1;
    Ctx* inst = nullptr;
    void* raw = nullptr;
    int16_t mtx = 0;

    // The mutex and the cleared pool; tag names the format in the messages ("tsdemux").
    int init(const char* tag)
    {
        if (inited) {
            printk("TAVO %s fmt was inited before", tag);
            return -1;
        }
        T_CMTX cm{TA_TPRI, 0};
        const ER_ID m = acre_mtx(&cm);
        if (m <= 0) {
            printk("TAVO %s fmt can't create mutex", tag);
            return -1;
        }
        void* p = nullptr;
        void* r = nullptr;
        const uint32_t bytes = uint32_t(sizeof(Ctx)) * limit;
        if (mw_mpl_get(1, &p, &r, bytes) != 0) {
            printk("FMT: allocate %s fmt context fail", tag);
            del_mtx(m);
            return -1;
        }
        std::memset(p, 0, bytes);
        inst = static_cast<Ctx*>(p);
        raw = r;
        mtx = int16_t(m);
        inited = 1;
        return 0;
    }
    // Set and get: nothing can be set or read; the lock is taken and released.
    int refuse() const
    {
        if (inited)
            fmt_mux_lock lock(mtx);
        return -1;
    }
    // The first free instance, cleared and taken; null (after the message) when none is free.
    Ctx* claim(const char* tag)
    {
        if (!inited)
            return nullptr;
        {
            fmt_mux_lock lock(mtx);
            for (uint32_t i = 0; i < limit; ++i) {
                if (!inst[i].in_use) {
                    Ctx* c = &inst[i];
                    std::memset(static_cast<void*>(c), 0, sizeof *c);
                    c->in_use = 1;
                    c->slot = uint16_t(i);
                    return c;
                }
            }
        }
        printk("TAVO %s fmt has too many instances", tag);
        return nullptr;
    }
    // The instance the context holds, fetched under the lock.
    Ctx* of(const ctx_format_t* ctx)
    {
        fmt_mux_lock lock(mtx);
        return static_cast<Ctx*>(ctx->inst);
    }
    // The instance free again (cleared).
    void release(Ctx* c)
    {
        if (!c)
            return;
        fmt_mux_lock lock(mtx);
        std::memset(static_cast<void*>(c), 0, sizeof *c);
    }
};
