// The snapshot, read through the kernel's reference calls. Each queue is walked with IRQ masked,
// one queue at a time, so the snapshot is consistent per queue, not for the whole system.
#include "src/comsvc/kobj/kobj_inspect.h"

#include <cstring>
#include <utility>

#include "sim/kernel/kernel.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// Turns the state of the kernel's objects into a flat run of 32-bit words. kobj_snapshot emits a
// header, the ready and timer queues, then one section per kind, all through a writer that stores
// the words or, with no buffer, only counts them, so sizing and writing share one path. Record
// functions read each object through the kernel's reference calls and skip ids that do not answer.
// The module record hands these functions to the service, and kobj_module computes the worst-case
// size before giving the record out.
struct kind_t {
    uint32_t max_id;
    // Taken off max_id in the header's limits. The header covers the first ten kinds, so of the
    // values below only the task row's 2 has an effect there.
    uint32_t statics;
    uint32_t record_bytes; // the largest record of the kind
};

// Section order: task, semaphore, event flag, data queue, mailbox, mutex, fixed pool, variable
// pool, cyclic, alarm, interrupt, exception, extended service call.
constexpr kind_t KINDS[KOBJ_KINDS] = {
    {TMAX_TSKID, 2, 116}, {TMAX_SEMID, 0, 28}, {TMAX_FLGID, 0, 20}, {TMAX_DTQID, 0, 32}, {TMAX_MBXID, 0, 28},
    {TMAX_MTXID, 0, 20},  {TMAX_MPFID, 0, 32}, {TMAX_MPLID, 0, 36}, {TMAX_CYCID, 0, 36}, {TMAX_ALMID, 0, 28},
    {TMAX_INHNO, TMAX_INHNO, 12}, {TMAX_EXCNO, TMAX_EXCNO, 12}, {0, 0, 16},
};

uint32_t snapshot_size;

struct writer {
    // Null selects counting: nothing is stored and size is not looked at.
    uint8_t* base;
    uint32_t size;
    uint32_t at = 0;
    // Set by the first word that does not fit. Since at then stays put, later words fail as well,
    // and kobj_snapshot returns 0.
    bool full = false;
    void word(uint32_t v)
    {
        if (!base) { // counting only
            at += 4;
            return;
        }
        // Only whole words are stored: with size 10, two words bring at to 8, and the third needs
        // 12 and sets full.
        if (at + 4 > size) {
            full = true;
            return;
        }
        hl_put32(base + at, v);
        at += 4;
    }
    // Keeps the low 32 bits and clears bit 0, so 0x1001 goes out as 0x1000.
    void addr(const void* p) { word(uint32_t(reinterpret_cast<uintptr_t>(p)) & ~1u); }
};

// A waiting-task list: the count, then the ids in queue order.
void waiters(writer& w, UINT kind, ID id)
{
    // The ids are copied out inside the critical section and written after it, which keeps the
    // masked time short.
    ID list[TMAX_TSKID];
    rt_crit_enter();
    const ER_UINT n = vref_waiters(kind, id, list, TMAX_TSKID);
    rt_crit_leave();
    // A negative result is an error code and gives an empty list.
    const uint32_t count = n > 0 ? uint32_t(n) : 0;
    w.word(count);
    for (uint32_t i = 0; i < count && i < uint32_t(TMAX_TSKID); ++i)
        w.word(uint32_t(list[i]));
}

// Maps the kernel's wait factor to the snapshot's own numbers. Both data queue waits, sending and
// receiving, become 7; a wait on none of the listed objects becomes 0.
uint32_t wait_kind(STAT tskwait)
{
    switch (tskwait) {
    case TTW_SEM: return 5;
    case TTW_FLG: return 6;
    case TTW_SDTQ:
    case TTW_RDTQ: return 7;
    case TTW_MBX: return 8;
    case TTW_MTX: return 9;
    case TTW_MPF: return 10;
    case TTW_MPL: return 11;
    default: return 0;
    }
}

// Writes nothing and returns false when the id has no task, so that section leaves it out of the
// count.
bool task_record(writer& w, ID id)
{
    T_RTSK r{};
    if (ref_tsk(id, &r) != E_OK)
        return false;
    T_VSYS sys{};
    vref_sys(&sys);
    // The task vref_sys names is written as state 1, whatever state ref_tsk gave.
    const bool running = sys.runtsk == id;
    // For a dormant task the initial priority fills both the current and the base priority word.
    const bool dormant = r.tskstat == TTS_DMT;
    // The record carries the high end of the stack: a start of 0x2000 with size 0x400 gives
    // 0x2400.
    const uint32_t top = uint32_t(reinterpret_cast<uintptr_t>(r.stk)) + uint32_t(r.stksz);
    // The position in this array is the layout the reader relies on. TTS_WAI is tested as a bit,
    // so a task both waiting and suspended keeps its wait words. An endless wait goes out as 0
    // time left. Two counters share a word: actcnt 2 with suscnt 1 gives 0x102.
    const uint32_t words[KOBJ_TASK_WORDS] = {
        uint32_t(id), r.tskatr, uint32_t(r.exinf), uint32_t(reinterpret_cast<uintptr_t>(r.task)) & ~1u,
        uint32_t(r.itskpri), uint32_t(r.stksz), r.stk ? top : 0,
        0, // bytes in use now: the host runs tasks on host stacks
        0, // the largest use so far: likewise unknown, reported as unused
        0, 0, running ? 1u : uint32_t(r.tskstat), uint32_t(dormant ? r.itskpri : r.tskpri),
        uint32_t(dormant ? r.itskpri : r.tskbpri), uint32_t(r.tskstat & TTS_WAI ? r.tskwait : 0),
        r.tskstat & TTS_WAI ? wait_kind(r.tskwait) : 0, r.tskstat & TTS_WAI ? uint32_t(r.wobjid) : 0,
        r.lefttmo == TMO_FEVR ? 0 : uint32_t(r.lefttmo), r.wupcnt, 0,
        (r.actcnt & 0xff) | (r.suscnt & 0xff) << 8, 0, 0, 0, 0, 0, 0,
    };
    for (uint32_t v : words)
        w.word(v);
    return true;
}

// The kind is the index into KINDS, here 1 to 9. Each case makes both reference calls before its
// first word, so an id that fails leaves no partial record. Waiter lists make most records
// variable in length; a reader has to walk them in order.
bool object_record(writer& w, int kind, ID id)
{
    T_VOBJ o{};
    switch (kind) {
    case 1: {
        T_RSEM r{};
        if (ref_sem(id, &r) != E_OK || vref_obj(TOBJ_SEM, id, &o) != E_OK)
            return false;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.word(o.max);
        w.word(r.semcnt);
        w.word(o.init);
        w.word(0);
        waiters(w, TOBJ_SEM, id);
        return true;
    }
    case 2: {
        T_RFLG r{};
        if (ref_flg(id, &r) != E_OK || vref_obj(TOBJ_FLG, id, &o) != E_OK)
            return false;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.word(o.init);
        w.word(r.flgptn);
        waiters(w, TOBJ_FLG, id);
        return true;
    }
    case 3: {
        T_RDTQ r{};
        if (ref_dtq(id, &r) != E_OK || vref_obj(TOBJ_DTQ, id, &o) != E_OK)
            return false;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.word(o.init);
        w.addr(o.area);
        w.word(r.sdtqcnt);
        w.word(0);
        // A data queue has two waiting lists, so two counted lists end its record, the TOBJ_SDTQ
        // one first.
        waiters(w, TOBJ_SDTQ, id);
        waiters(w, TOBJ_DTQ, id);
        return true;
    }
    case 4: {
        T_RMBX r{};
        if (ref_mbx(id, &r) != E_OK || vref_obj(TOBJ_MBX, id, &o) != E_OK)
            return false;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.addr(r.pk_msg);
        w.word(0);
        w.word(o.init);
        w.word(0);
        waiters(w, TOBJ_MBX, id);
        return true;
    }
    case 5: {
        T_RMTX r{};
        if (ref_mtx(id, &r) != E_OK || vref_obj(TOBJ_MTX, id, &o) != E_OK)
            return false;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.word(o.init);
        // A mutex nobody holds shows 0 as its holder.
        w.word(r.htskid > 0 ? uint32_t(r.htskid) : 0);
        waiters(w, TOBJ_MTX, id);
        return true;
    }
    case 6: {
        T_RMPF r{};
        if (ref_mpf(id, &r) != E_OK || vref_obj(TOBJ_MPF, id, &o) != E_OK)
            return false;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.addr(o.area);
        w.word(o.max);
        w.word(o.init);
        w.word(r.fblkcnt);
        w.word(0);
        waiters(w, TOBJ_MPF, id);
        return true;
    }
    case 7: {
        T_RMPL r{};
        if (ref_mpl(id, &r) != E_OK || vref_obj(TOBJ_MPL, id, &o) != E_OK)
            return false;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.addr(o.area);
        w.word(o.init);
        w.word(uint32_t(r.fmplsz));
        w.word(r.fblksz);
        w.word(0);
        w.word(0);
        waiters(w, TOBJ_MPL, id);
        return true;
    }
    case 8: {
        T_RCYC r{};
        if (ref_cyc(id, &r) != E_OK || vref_obj(TOBJ_CYC, id, &o) != E_OK)
            return false;
        // The time left is passed on only while the handler is started; a stopped one gives 0 for
        // both the state and the time.
        const bool on = r.cycstat == TCYC_STA;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.word(uint32_t(o.exinf));
        w.addr(o.entry);
        w.word(o.init);
        w.word(o.max);
        w.word(on ? 1 : 0);
        w.word(on ? r.lefttim : 0);
        return true;
    }
    case 9: {
        T_RALM r{};
        if (ref_alm(id, &r) != E_OK || vref_obj(TOBJ_ALM, id, &o) != E_OK)
            return false;
        const bool on = r.almstat == TALM_STA;
        w.word(uint32_t(id));
        w.word(o.atr);
        w.word(uint32_t(o.exinf));
        w.addr(o.entry);
        w.word(on ? 1 : 0);
        w.word(on ? r.lefttim : 0);
        return true;
    }
    default: return false;
    }
}

// A section: the count, then the records of the objects that exist.
void section(writer& w, int kind)
{
    // The count is known only after the ids have been tried, so a 0 holds its place and is
    // overwritten at the end.
    const uint32_t count_at = w.at;
    w.word(0);
    uint32_t count = 0;
    // Object ids start at 1, hence i + 1 below, while interrupt and exception numbers start at 0
    // and are used as they are. The last kind has max_id 0, so its section is a lone zero count.
    for (uint32_t i = 0; i < KINDS[kind].max_id && !w.full; ++i) {
        bool wrote;
        if (kind == 0) {
            wrote = task_record(w, ID(i + 1));
        } else if (kind == 10) {
            T_VINTSTAT st{};
            wrote = vref_intstat(INHNO(i), &st) == E_OK && st.inthdr;
            if (wrote) {
                w.word(i);
                w.word(0);
                w.addr(reinterpret_cast<const void*>(st.inthdr));
            }
        } else if (kind == 11) {
            const EXC_FP f = vref_exc(EXCNO(i));
            wrote = f != nullptr;
            if (wrote) {
                w.word(i);
                w.word(0);
                w.addr(reinterpret_cast<const void*>(f));
            }
        } else {
            wrote = object_record(w, kind, ID(i + 1));
        }
        count += wrote ? 1 : 0;
    }
    // The count is patched only if its own word fitted; otherwise count_at may lie at the end of
    // the buffer.
    if (w.base && count_at + 4 <= w.size)
        hl_put32(w.base + count_at, count);
}

// Fills three slots of the record. There is nothing to switch on, as each collect reads the kernel
// afresh.
int mod_enable() { return 0; }
int mod_query() { return 1; }
int mod_collect(void* buffer, uint32_t size) { return kobj_snapshot(buffer, size); }

// The formula's worst case (every id of every kind) is larger than any region of the runtime
// heap; a snapshot is sized to the objects that exist, with room for a few more.
uint32_t mod_size() { return uint32_t(kobj_snapshot(nullptr, 0)) + 1024; }

brs_module_t module_record{0, 0, 0x152, 0, mod_enable, mod_enable, mod_query, mod_enable, mod_collect, mod_size};

} // namespace

int kobj_init()
{
    // 124 bytes are 31 words, which matches the 27 header words (11 + 10 + 6) plus the counts of
    // the ready list and the three timer lists. The loop adds 4 bytes for each section's own
    // count.
    uint32_t size = 124 + 116 * uint32_t(TMAX_TSKID);
    for (const kind_t& k : KINDS)
        size += 4 + k.max_id * k.record_bytes;
    snapshot_size = size;
    module_record.snapshot_size = size;
    return 0;
}

uint32_t kobj_snapshot_size() { return snapshot_size; }

const brs_module_t* kobj_module()
{
    kobj_init();
    return &module_record;
}

// A sizing call and a writing call each read the kernel anew. If objects or waiters are added in
// between, an exactly sized buffer runs out; the result is then 0 although the buffer has been
// partly written.
int kobj_snapshot(void* buffer, uint32_t size)
{
    // With no buffer, the bytes a snapshot takes now.
    writer w{static_cast<uint8_t*>(buffer), size};
    T_VSYS sys{};
    vref_sys(&sys);
    // Header: version words, the system stack (the host's: unknown), the kernel's limits.
    const uint32_t head[] = {1, 1, 0, 16384, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t v : head)
        w.word(v);
    for (int k = 0; k < 10; ++k)
        w.word(KINDS[k].max_id - KINDS[k].statics);
    w.word(sys.ctx ? 1 : 0);
    w.word(sys.loc ? 1 : 0);
    // Inverted against the two words before it: a set dsp goes out as 0. The next word is 1 as
    // soon as one of the three is set.
    w.word(sys.dsp ? 0 : 1);
    w.word((sys.ctx || sys.loc || sys.dsp) ? 1 : 0);
    // The 64-bit system time goes out high word first.
    w.word(uint32_t(sys.systim >> 32));
    w.word(uint32_t(sys.systim));
    ID rdq[TMAX_TSKID];
    rt_crit_enter();
    const ER_UINT nr = vref_rdq(rdq, TMAX_TSKID);
    rt_crit_leave();
    w.word(nr > 0 ? uint32_t(nr) : 0);
    for (ER_UINT i = 0; i < nr && i < TMAX_TSKID; ++i)
        w.word(uint32_t(rdq[i]));
    T_VTMQ tmq[TMAX_TSKID + TMAX_CYCID + TMAX_ALMID];
    rt_crit_enter();
    const ER_UINT nt = vref_tmq(tmq, sizeof tmq / sizeof tmq[0]);
    rt_crit_leave();
    const uint32_t ntq = nt > 0 ? uint32_t(nt) : 0;
    uint32_t tasks = 0, cycs = 0, alms = 0;
    // Each list starts with its length, so the entries are counted by kind first. Counts and ids
    // come from the same copy of the queue and therefore agree, and each list keeps the queue's
    // order.
    for (uint32_t i = 0; i < ntq; ++i) {
        tasks += tmq[i].kind == TTMQ_TSK;
        cycs += tmq[i].kind == TTMQ_CYC;
        alms += tmq[i].kind == TTMQ_ALM;
    }
    const std::pair<UINT, uint32_t> lists[] = {{TTMQ_TSK, tasks}, {TTMQ_CYC, cycs}, {TTMQ_ALM, alms}};
    for (const auto& [kind, count] : lists) {
        w.word(count);
        for (uint32_t i = 0; i < ntq; ++i)
            if (tmq[i].kind == kind)
                w.word(uint32_t(tmq[i].id));
    }
    for (int k = 0; k < KOBJ_KINDS; ++k)
        section(w, k);
    return w.full ? 0 : int(w.at);
}
