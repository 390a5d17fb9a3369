/*
 * Packs the kernel's run statistics into a caller's buffer and offers that, with enable, reset and
 * query entries, through one constant module record. A snapshot takes the system totals first,
 * then walks task IDs from 1 and interrupt numbers from 0, adding a record for each entry the
 * kernel reports on. Enable and reset share one function that clears the interrupt statistics,
 * while disable does nothing.
 */
#include "src/comsvc/hostlink/kstat_module.h"

#include "sim/kernel/kernel.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// The worst case: each possible task and interrupt slot filled. The two single words are the
// record counts.
constexpr uint32_t SNAPSHOT_BYTES =
    4 * (KSTAT_HEAD_WORDS + 1 + KSTAT_TASK_WORDS * uint32_t(TMAX_TSKID) + 1 + KSTAT_INT_WORDS * uint32_t(TMAX_INHNO));

// A word that does not fit sets full and leaves the position alone, so later words are dropped
// too.
struct out_words {
    uint8_t* base;
    uint32_t size;
    uint32_t at = 0;
    bool full = false;
    void word(uint32_t v)
    {
        if (at + 4 > size) {
            full = true;
            return;
        }
        hl_put32(base + at, v);
        at += 4;
    }
    void wide(uint64_t v)
    {
        word(uint32_t(v >> 32));
        word(uint32_t(v));
    }
};

int kstat_window() // a new measuring window for the interrupt lines
{
    vclr_intstat();
    return 0;
}
int kstat_nothing() { return 0; }
int kstat_tasks() // query: the number of tasks that exist
{
    int n = 0;
    for (ID id = 1; id <= TMAX_TSKID; ++id) {
        T_RTSK r{};
        n += ref_tsk(id, &r) == E_OK;
    }
    return n;
}
int kstat_collect(void* buffer, uint32_t size) { return kstat_snapshot(buffer, size); }

const brs_module_t module_record{
    .snapshot_size = SNAPSHOT_BYTES,
    .enabled = 0,
    .info = KSTAT_INFO,
    .reserved = 0,
    .disable = kstat_nothing,
    .enable = kstat_window,
    .query = kstat_tasks,
    .reset = kstat_window,
    .collect = kstat_collect,
    .current_size = nullptr,
};

} // namespace

const brs_module_t* kstat_module() { return &module_record; }

int kstat_snapshot(void* buffer, uint32_t size)
{
    // Room for the worst case is demanded even when few tasks exist.
    if (!buffer || size < SNAPSHOT_BYTES)
        return 0;
    out_words w{static_cast<uint8_t*>(buffer), size};
    T_VSYS sys{};
    vref_sys(&sys);
    w.word(1);
    w.wide(sys.systim);
    w.wide(sys.tick);
    w.wide(sys.idletim);
    w.word(uint32_t(sys.runtsk));
    w.word(sys.intnest);
    w.word((sys.ctx ? 1u : 0u) | (sys.loc ? 2u : 0u) | (sys.dsp ? 4u : 0u));

    // Counts are written when known: their places are kept and filled after the records.
    const uint32_t tasks_at = w.at;
    w.word(0);
    uint32_t tasks = 0;
    for (ID id = 1; id <= TMAX_TSKID; ++id) {
        T_RTSK r{};
        T_VTSKSTAT st{};
        if (ref_tsk(id, &r) != E_OK || vref_tskstat(id, &st) != E_OK)
            continue;
        w.word(uint32_t(id));
        // The running task comes from the earlier system reading, so this state agrees with the
        // header's task word.
        w.word(sys.runtsk == id ? 1u : uint32_t(r.tskstat));
        w.word(uint32_t(r.tskpri));
        w.wide(st.runtim);
        w.wide(st.dispatches);
        ++tasks;
    }
    hl_put32(w.base + tasks_at, tasks);

    const uint32_t ints_at = w.at;
    w.word(0);
    uint32_t ints = 0;
    for (INHNO n = 0; n < TMAX_INHNO; ++n) {
        T_VINTSTAT st{};
        if (vref_intstat(n, &st) != E_OK || !st.inthdr)
            continue;
        w.word(uint32_t(n));
        w.wide(st.count);
        w.wide(st.time);
        ++ints;
    }
    hl_put32(w.base + ints_at, ints);
    return w.full ? 0 : int(w.at);
}
