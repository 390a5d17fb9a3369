// The kernel's own records: control blocks in fixed tables, the ready queue, the timer queue, the
// the one CPU the tasks share. Private to sim/kernel.
//
// One CPU: every task runs in a context of its own (hthread.h), all on the host thread that started
// the kernel, and only the context holding the CPU runs, so every access to the records below is
// ordered by the switches and needs no lock.
//
// Ending a task's run: a task that ends (ext_tsk), is terminated (ter_tsk) or is left running
// when the machine stops must give its host stack back cleanly. Its context throws task_unwind
// from the point where it stands inside the kernel (ext_tsk itself, or the place where it waits
// for the CPU); the exception runs the destructors of the task's frames and is caught by the
// entry wrapper at the bottom of the context. While a context unwinds, service calls made by those
// destructors do nothing and return E_CTX, and no interrupt is taken on it: in the kernel's eyes
// the task has already ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/cpu/cpu_core.h"
#include "sim/kernel/hthread.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_kernel.h"

namespace sim::kern {

// ---- Intrusive circular lists ------------------------------------------------------------------
struct qnode {
    qnode* prev = this;
    qnode* next = this;
    qnode() = default;
    qnode(const qnode&) = delete;
    qnode& operator=(const qnode&) = delete;
};
inline void q_reset(qnode& h) { h.prev = h.next = &h; }
inline bool q_empty(const qnode& h) { return h.next == &h; }
inline bool q_linked(const qnode& n) { return n.next != &n; }
inline void q_insert_before(qnode* pos, qnode* n)
{
    n->prev = pos->prev;
    n->next = pos;
    pos->prev->next = n;
    pos->prev = n;
}
inline void q_append(qnode& h, qnode* n) { q_insert_before(&h, n); }
inline void q_remove(qnode* n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = n;
}

template <class T, qnode T::*M>
T* q_owner(qnode* n)
{
    // The list node is a member of T at a fixed offset.
    const auto off = reinterpret_cast<std::uintptr_t>(&(static_cast<T*>(nullptr)->*M));
    return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(n) - off);
}

// ---- Timer queue ---------------------------------------------------------------------------------
enum class tmkind : uint8_t { task = 1, cyclic = 2, alarm = 3 };

struct tmevt {
    qnode node;
    uint64_t expiry = 0; // tick at which it fires
    tmkind kind = tmkind::task;
    ID id = 0;
};

// ---- Control blocks ------------------------------------------------------------------------------
using wait_hook = void (*)(tcb*); // object's part when a wait ends without success

struct winfo {
    STAT factor = 0;
    ID objid = 0;
    qnode* queue = nullptr; // the object's wait queue, nullptr for sleep and delay
    bool pri_ordered = false;
    wait_hook on_cancel = nullptr;
    ER ercd = E_OK;
    // What the wait hands over.
    FLGPTN waiptn = 0;
    MODE wfmode = 0;
    FLGPTN flgptn = 0;
    VP_INT data = 0;
    T_MSG* msg = nullptr;
    VP blk = nullptr;
    UINT blksz = 0;
};

struct mtxcb;

// A task's exception handling. The routine stays defined across the task's runs; the pattern and
// the enabled state belong to one run. enabled and pndptn != 0 each imply a routine.
struct texinfo {
    TEX_FP rtn = nullptr;
    ATR atr = 0;
    TEXPTN pndptn = 0;
    bool enabled = false;
};

struct tcb {
    bool exists = false;
    ID id = 0;
    T_CTSK c{};
    STAT state = TTS_DMT; // TTS_RDY / TTS_WAI / TTS_SUS / TTS_WAS / TTS_DMT (running = ready + runtsk)
    PRI bpri = 0;
    PRI pri = 0;
    UINT actcnt = 0;
    UINT wupcnt = 0;
    UINT suscnt = 0;
    VP_INT stacd = 0;    // argument of the current run
    qnode node;          // ready queue or an object's wait queue
    tmevt tmo;           // time-out or delay
    winfo w;
    qnode held;          // mutexes held (mtxcb::held_link)
    texinfo tex;
    std::unique_ptr<hthread> th;
    // Statistics.
    sim_time runtime = 0;
    uint64_t dispatches = 0;
};

struct semcb {
    bool exists = false;
    T_CSEM c{};
    UINT count = 0;
    qnode waitq;
};

struct flgcb {
    bool exists = false;
    T_CFLG c{};
    FLGPTN ptn = 0;
    qnode waitq;
};

struct dtqcb {
    bool exists = false;
    T_CDTQ c{};
    std::vector<VP_INT> ring;
    UINT head = 0;
    UINT count = 0;
    qnode swaitq;
    qnode rwaitq;
};

struct mbxcb {
    bool exists = false;
    T_CMBX c{};
    T_MSG* head = nullptr;
    T_MSG* tail = nullptr;
    qnode waitq;
};

struct mtxcb {
    bool exists = false;
    T_CMTX c{};
    tcb* owner = nullptr;
    qnode held_link;
    qnode waitq;
};

struct mpfcb {
    bool exists = false;
    T_CMPF c{};
    std::byte* base = nullptr;
    UINT blksz = 0; // rounded to the block alignment
    std::unique_ptr<std::byte[]> own;
    std::vector<UINT> freelist; // free block indices, next one last
    std::vector<bool> used;
    qnode waitq;
};

struct mplcb {
    bool exists = false;
    T_CMPL c{};
    std::byte* base = nullptr;
    SIZE size = 0;
    std::unique_ptr<std::byte[]> own;
    std::map<SIZE, SIZE> free_; // offset -> length, coalesced
    std::map<SIZE, SIZE> used_; // offset -> length
    qnode waitq;
};

struct cyccb {
    bool exists = false;
    T_CCYC c{};
    bool started = false;
    uint64_t next = 0; // tick of the next activation (also kept while stopped, for TA_PHS)
    tmevt tm;
};

struct almcb {
    bool exists = false;
    T_CALM c{};
    bool started = false;
    tmevt tm;
};

struct inhcb {
    INH_FP fn = nullptr;
    ATR atr = 0;
    uint64_t count = 0;
    sim_time time = 0;
    // Entries within the processor's run of IRQ entries numbered run (cpu_state::irq_runs): what
    // names the line of an interrupt storm.
    uint64_t run = 0;
    uint64_t run_count = 0;
};

// ---- The kernel ----------------------------------------------------------------------------------
inline constexpr int NPRI = TMAX_TPRI + 1; // index = priority, 0 unused

struct kernel {
    // What every service call and every dispatch reads and writes, together on one cache line.
    alignas(64) tcb* runtsk = nullptr; // task holding the CPU, nullptr while idle
    hthread* cpu_owner = nullptr;
    bool running = false;       // between vsta_knl's start and the machine's stop
    bool initializing = false;  // running the initialisation routines and static creation
    bool cpu_locked = false;
    bool dsp_disabled = false;
    UINT intnest = 0;           // interrupt and exception handlers entered
    bool ctxassert = false;
    DSPHOOK_FP dsphook = nullptr; // the platform's task-switch hook
    sim_time acct_mark = 0;     // time charged so far to whoever held the CPU
    std::array<uint64_t, 4> rdq_map{}; // bit p set: rdq[p] not empty
    sim_time idle_time = 0;

    std::array<tcb, TMAX_TSKID> tsk;
    std::array<semcb, TMAX_SEMID> sem;
    std::array<flgcb, TMAX_FLGID> flg;
    std::array<dtqcb, TMAX_DTQID> dtq;
    std::array<mbxcb, TMAX_MBXID> mbx;
    std::array<mtxcb, TMAX_MTXID> mtx;
    std::array<mpfcb, TMAX_MPFID> mpf;
    std::array<mplcb, TMAX_MPLID> mpl;
    std::array<cyccb, TMAX_CYCID> cyc;
    std::array<almcb, TMAX_ALMID> alm;
    std::array<inhcb, TMAX_INHNO> inh;
    std::array<EXC_FP, TMAX_EXCNO> exc{};

    std::array<qnode, NPRI> rdq;

    qnode tmq;          // timer queue, by expiry then insertion
    uint64_t tick = 0;  // isig_tim calls since start
    sim_time last_tick_time = 0; // when the last one came (the kernel's start before the first)
    int64_t systim_offset = 0;

    hthread boot;               // the context of the host thread that called vsta_knl
    CTXOUT_FP ctxout = nullptr;        // where the context assertion's line goes (stderr when none)
    const T_KINTCTL* intctl = nullptr; // the interrupt controller, as the configuration gave it
};

// The one kernel: a plain global, so the hot paths reach it without a guard check.
extern kernel kernel_state;
inline kernel& K() { return kernel_state; }
// Every record back to its power-on state; each part resets its own.
void kernel_reset();
void task_reset();  // task.cpp
void sched_reset(); // sched.cpp
void time_reset();  // time.cpp
void tex_reset();   // tex.cpp
void sem_reset();
void flg_reset();
void dtq_reset();
void mbx_reset();
void mtx_reset();
void mpf_reset();
void mpl_reset();
void cyc_alm_reset();

// The processor the tasks run on (sim/cpu): its status word, IRQ wire, vectors and frame.
using cpu_state = sim::cpu::cpu_state;
inline cpu_state& CPU() { return sim::cpu::core; }
// Installs the kernel's hooks in the processor and the machine (at vsta_knl).
void attach_hooks();

// Looks an object up by ID: E_ID out of range, E_NOEXS when it does not exist.
template <class CB, size_t N>
ER obj_get(std::array<CB, N>& tab, ID id, CB** out)
{
    if (id < 1 || size_t(id) > N)
        return E_ID;
    if (!tab[size_t(id - 1)].exists)
        return E_NOEXS;
    *out = &tab[size_t(id - 1)];
    return E_OK;
}
// For cre_*: E_ID out of range, E_OBJ when it exists.
template <class CB, size_t N>
ER obj_slot(std::array<CB, N>& tab, ID id, CB** out)
{
    if (id < 1 || size_t(id) > N)
        return E_ID;
    if (tab[size_t(id - 1)].exists)
        return E_OBJ;
    *out = &tab[size_t(id - 1)];
    return E_OK;
}
// For acre_*: the lowest free ID, 0 when none.
template <class CB, size_t N>
ID obj_free_id(std::array<CB, N>& tab)
{
    for (size_t i = 0; i < N; i++)
        if (!tab[i].exists)
            return ID(i + 1);
    return 0;
}

// ---- Task exceptions -------------------------------------------------------------------------------
// How many tasks have a pattern raised and not yet handed to their routine. Every service call and
// every dispatch point ends with a look at it, so while no task has one the cost is a load and a
// branch.
inline UINT tex_pending_tasks = 0;
// Runs the running task's routine for as long as it has a pattern, its exceptions are enabled and
// it holds the CPU in task context with the CPU unlocked. A routine that ends the task (ext_tsk),
// or a termination or machine stop while it runs, unwinds out of here.
void tex_deliver();
inline void tex_point()
{
    if (tex_pending_tasks != 0) [[unlikely]]
        tex_deliver();
}
// Clears a task's pattern (the task ends, or its routine is released).
inline void tex_clear(tcb* t)
{
    if (t->tex.pndptn != 0) {
        t->tex.pndptn = 0;
        tex_pending_tasks--;
    }
}
// Declared first in a service call: once the call has made its result (the return value is made
// before the locals go), a routine due to the calling task runs, and the call then returns to the
// task. It may unwind, hence noexcept(false); it does nothing while the stack unwinds already.
struct tex_at_return {
    tex_at_return() = default;
    tex_at_return(const tex_at_return&) = delete;
    tex_at_return& operator=(const tex_at_return&) = delete;
    ~tex_at_return() noexcept(false) { tex_point(); }
};

// ---- Context -------------------------------------------------------------------------------------
// True when the caller is a task at task level (no handler, no initialisation).
bool in_task_context();
// The checks at the top of a service call: E_CTX for a thread that is unwinding or not part of a
// running machine; for a task-only call, the context assertion or E_CTX from a handler. Then the
// call is a dispatch point: pending interrupts are taken before it acts (and a task exception they
// raised for the calling task is handled before it acts too). Each macro also puts the service
// call's tex_at_return in place.
ER enter_task_call(const char* file, int line, bool init_ok);
ER enter_any_call();
// A task-only call that may wait: also E_PAR for a time-out below TMO_FEVR and E_CTX when the
// caller may not wait (CPU locked, dispatching disabled).
ER enter_wait_call(const char* file, int line, TMO tmout);
#define KCALL_TASK()                                                                                \
    ::sim::kern::tex_at_return kcall_tex_;                                                          \
    do {                                                                                            \
        if (ER kcall_er_ = ::sim::kern::enter_task_call(__FILE__, __LINE__, false); kcall_er_ != E_OK) \
            return kcall_er_;                                                                       \
    } while (0)
// A task-only call that the initialisation routines may make too (creation, definition).
#define KCALL_INIT()                                                                                \
    ::sim::kern::tex_at_return kcall_tex_;                                                          \
    do {                                                                                            \
        if (ER kcall_er_ = ::sim::kern::enter_task_call(__FILE__, __LINE__, true); kcall_er_ != E_OK) \
            return kcall_er_;                                                                       \
    } while (0)
#define KCALL_WAIT(tmo)                                                                             \
    ::sim::kern::tex_at_return kcall_tex_;                                                          \
    do {                                                                                            \
        if (ER kcall_er_ = ::sim::kern::enter_wait_call(__FILE__, __LINE__, (tmo)); kcall_er_ != E_OK) \
            return kcall_er_;                                                                       \
    } while (0)
// An interrupt-only call (the i-forms): from a task, with the context-assertion switch on, the
// assertion; otherwise it goes on as its task-form twin, which makes the remaining checks.
ER enter_intr_call(const char* file, int line);
#define KCALL_INTR()                                                                                \
    do {                                                                                            \
        if (ER kcall_er_ = ::sim::kern::enter_intr_call(__FILE__, __LINE__); kcall_er_ != E_OK)    \
            return kcall_er_;                                                                       \
    } while (0)
#define KCALL_ANY()                                                                                 \
    ::sim::kern::tex_at_return kcall_tex_;                                                          \
    do {                                                                                            \
        if (ER kcall_er_ = ::sim::kern::enter_any_call(); kcall_er_ != E_OK)                       \
            return kcall_er_;                                                                       \
    } while (0)
// The dispatch point of the sensing calls (sns_*), which have no error to return.
void sense_point();

// ---- Scheduling ----------------------------------------------------------------------------------
tcb* get_tcb(ID id);                 // nullptr when out of range
ER check_tskid(ID id, tcb** out, bool allow_self); // E_ID / E_NOEXS, TSK_SELF resolved
void rdq_add(tcb* t, bool head = false);
void rdq_remove(tcb* t);
tcb* rdq_top();
void make_ready(tcb* t);             // a task that became runnable (not suspended)
// Gives the CPU to the highest ready task when the caller's context allows a dispatch.
void dispatch();
bool dispatch_allowed();
// Hands the CPU to next (nullptr: idle) and parks the caller until it gets the CPU back.
void switch_to(tcb* next);
// Runs the task-switch hook for a switch from one running task to another (nullptr: idle), before
// the CPU is handed over. A machine stop requested by the hook unwinds out of it.
void dsphook_call(tcb* from, tcb* to);
inline void note_switch(tcb* from, tcb* to)
{
    if (K().dsphook && from != to)
        dsphook_call(from, to);
}
// Charges simulated time since the last mark to the task holding the CPU.
void acct();

// ---- Waiting -------------------------------------------------------------------------------------
// Puts the running task into a wait: out of the ready queue, into queue (FIFO or by priority) and
// into the timer queue for a finite tmout; then dispatches. Returns the wait's result.
ER wait_block(STAT factor, ID objid, qnode* queue, bool pri_ordered, TMO tmout, wait_hook on_cancel = nullptr);
// The two halves of wait_block, for a call that has more to do once the task is queued.
void wait_enter(STAT factor, ID objid, qnode* queue, bool pri_ordered, TMO tmout, wait_hook on_cancel = nullptr);
ER wait_sleep();
// The one place where a wait ends: off the object's queue and the timer queue, result set, ready
// (or suspended). on_cancel of the object runs, after the task is made ready, for every ending
// but success (E_OK) and deletion (E_DLT: the object is gone, nothing of it needs mending): a
// time-out, a forced release, and (through wait_cancel) termination.
void wait_release(tcb* t, ER ercd);
// Ends the wait without making the task runnable (termination).
void wait_cancel(tcb* t);
// Every waiter of a queue released with ercd (deletion: E_DLT).
void wait_release_all(qnode& queue, ER ercd);
inline tcb* wq_head(qnode& q) { return q_empty(q) ? nullptr : q_owner<tcb, &tcb::node>(q.next); }
inline ID wq_head_id(qnode& q) { tcb* t = wq_head(q); return t ? t->id : TSK_NONE; }
void wq_insert(qnode& q, tcb* t, bool pri_ordered);

// ---- Creation, deletion, state -------------------------------------------------------------------
// What every kind of object shares. check(pk) vets a creation packet; create(id, cb, pk) fills a
// free control block (it may still fail, leaving the block free).

// cre_*: E_ID out of range, E_OBJ when it exists, then the packet's error.
template <class CB, size_t N, class PK, class Check, class Create>
ER obj_cre(std::array<CB, N>& tab, ID id, const PK* pk, Check check, Create create)
{
    CB* cb = nullptr;
    if (ER er = obj_slot(tab, id, &cb); er != E_OK)
        return er;
    if (ER er = check(pk); er != E_OK)
        return er;
    return create(id, cb, pk);
}
// acre_*: the packet's error, then the lowest free ID or E_NOID.
template <class CB, size_t N, class PK, class Check, class Create>
ER_ID obj_acre(std::array<CB, N>& tab, const PK* pk, Check check, Create create)
{
    if (ER er = check(pk); er != E_OK)
        return er;
    ID id = obj_free_id(tab);
    if (id == 0)
        return E_NOID;
    if (ER er = create(id, &tab[size_t(id - 1)], pk); er != E_OK)
        return er;
    return id;
}
// del_* of an object tasks wait on: it is gone before release(cb) ends its waits (E_DLT) and
// frees what it holds, then the released waiters may run.
template <class CB, size_t N, class Release>
ER obj_del(std::array<CB, N>& tab, ID id, Release release)
{
    CB* cb = nullptr;
    if (ER er = obj_get(tab, id, &cb); er != E_OK)
        return er;
    cb->exists = false;
    release(cb);
    dispatch();
    return E_OK;
}
// ref_* (and vref_obj): E_ID or E_NOEXS, E_PAR without a packet, then fill(cb, pk) writes it.
template <class CB, size_t N, class PK, class Fill>
ER obj_ref(std::array<CB, N>& tab, ID id, PK* pk, Fill fill)
{
    CB* cb = nullptr;
    if (ER er = obj_get(tab, id, &cb); er != E_OK)
        return er;
    if (!pk)
        return E_PAR;
    fill(cb, pk);
    return E_OK;
}

// ---- Priorities and mutexes ------------------------------------------------------------------------
// Sets the current priority of t (ready queue, priority-ordered wait queues, inheritance chain).
void set_current_priority(tcb* t, PRI pri);
// Recomputes t's current priority from its base priority and the mutexes it holds.
void mtx_update_priority(tcb* t);
void mtx_release_all(tcb* t); // on termination
PRI mtx_priority_floor(tcb* t); // the highest priority the held mutexes impose

// ---- Memory pools --------------------------------------------------------------------------------
// Hands a variable pool's memory to the waiters at the head of its queue while it fits (the queue
// was reordered by a priority change).
void mpl_serve(ID mplid);

// ---- Timer ---------------------------------------------------------------------------------------
void tmq_insert(tmevt* e, uint64_t expiry);
void tmq_remove(tmevt* e);
uint64_t expiry_after(RELTIM ms);

// ---- Tasks ---------------------------------------------------------------------------------------
void task_start(tcb* t, VP_INT stacd); // dormant -> ready
void task_make_dormant(tcb* t);        // bookkeeping of an ended run

// ---- Machine ---------------------------------------------------------------------------------------
// Records the stop and unwinds the calling context (see the top of this file); the machine's halt
// comes here while a kernel runs.
[[noreturn]] void stop_machine(int status, const char* why);
using sim::cpu::take_irqs;              // takes every deliverable interrupt now
inline bool irq_deliverable() { return sim::cpu::irq_deliverable(); }
void idle_loop();
// One step of simulated time for the idle loop (sim/machine).
inline bool idle_advance() { return sim::machine_idle_step(); }
// The idle CPU found a task ready: paced to the wall clock before it runs (sim/machine).
inline void idle_pace() { sim::machine_pace_dispatch(); }
void default_irq_entry();

// Context assertion (ctx_assert.cpp).
[[noreturn]] void context_assertion(const char* file, int line);

using sim::machine_message;
using sim::machine_request_stop;

} // namespace sim::kern
