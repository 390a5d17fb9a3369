// Shared pieces of the stream implementations.
#include "src/mw/mw_stream_common.h"

#include <cstring>
#include <limits>

#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"

// Creates the mutex, then a zeroed pool of max_inst instances. inited is set last, so a failed
// call can be repeated.
int mw_stream_module_init(mw_stream_module_t& m, size_t inst_size, const mw_stream_init_msgs_t& msgs)
{
    if (m.inited) {
        printk("%s", msgs.again);
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = 0, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    // A valid id is positive; errors come back as negative codes.
    if (mtx <= 0) {
        printk("%s", msgs.no_mutex);
        return -1;
    }
    m.mtx = int16_t(mtx);
    const uint32_t bytes = uint32_t(inst_size * m.max_inst);
    // With max_inst 0 one byte is requested, so the allocator is not asked for an empty block.
    if (mw_stream_mem_get(&m.pool, &m.pool_raw, bytes ? bytes : 1) != 0) {
        printk("%s", msgs.no_pool);
        del_mtx(mtx);
        m.mtx = 0;
        return -1;
    }
    std::memset(m.pool, 0, bytes);
    m.inited = 1;
    return 0;
}

void mw_stream_module_reset(mw_stream_module_t& m, uint8_t max_inst)
{
    // The machine the pool and mutex lived on is gone; only the record is reset.
    m = mw_stream_module_t{};
    m.max_inst = max_inst;
}

int mw_stream_mem_get(void** aligned, void** raw, uint32_t size, uint32_t align)
{
    return get_align_buf(aligned, raw, size, align, 1);
}

int mw_stream_mem_rel(void* raw) { return rel_align_buf(raw, 1); }

// Gives the largest single free block, not the total free memory.
uint32_t mw_stream_mem_largest()
{
    T_RMPL r{};
    if (ref_mpl(MPL_CACHED, &r) != E_OK)
        return 0;
    return uint32_t(r.fblksz);
}

uint32_t mw_stream_now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    // Only the low 32 bits are returned; unsigned subtraction of two readings stays right across
    // one wrap.
    return t.ltime;
}

uint32_t mw_stream_rate(uint32_t bytes, uint32_t ms)
{
    // No measurable time counts as the fastest rate, so it is not judged slow.
    if (ms == 0)
        return std::numeric_limits<uint32_t>::max();
    // Computed as double because bytes * 1000 would overflow 32 bits above 4294967 bytes.
    const double rate = double(bytes) * 1000.0 / double(ms);
    return rate >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                 : uint32_t(rate);
}

bool mw_stream_wstr_eq(const void* a, const char16_t* b)
{
    const auto* s = static_cast<const char16_t*>(a);
    if (!s)
        return false;
    size_t i = 0;
    for (; s[i] && b[i]; ++i)
        if (s[i] != b[i])
            return false;
    // The loop stops at the shorter string's end; for "ab" and "abc" this compares 0 with 'c' and
    // gives false.
    return s[i] == b[i];
}

bool mw_stream_wstr_has(const void* p, char16_t c)
{
    const auto* s = static_cast<const char16_t*>(p);
    for (size_t i = 0; s && s[i]; ++i)
        if (s[i] == c)
            return true;
    return false;
}

void mw_stream_app_event(hmsg_t msg)
{
    // Without a registered callback the event is dropped.
    if (mw_app_callback_t cb = mw_registry().app_callback)
        cb(msg);
}
