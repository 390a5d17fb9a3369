// The scheduler: the ready queue by priority and the dispatcher that gives the one CPU to the
// highest ready task.
#include <bit>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

kernel kernel_state;

void sched_reset()
{
    kernel& k = K();
    for (qnode& q : k.rdq)
        q_reset(q);
    k.rdq_map.fill(0);
    k.runtsk = nullptr;
    k.cpu_owner = nullptr;
    k.initializing = false;
    k.intnest = 0;
    k.cpu_locked = false;
    k.dsp_disabled = false;
    k.ctxassert = false;
    k.ctxout = nullptr;
    k.dsphook = nullptr;
    k.acct_mark = 0;
    k.idle_time = 0;
}

// ---- Ready queue ---------------------------------------------------------------------------------
tcb* get_tcb(ID id)
{
    if (id < 1 || id > TMAX_TSKID)
        return nullptr;
    return &K().tsk[size_t(id - 1)];
}

ER check_tskid(ID id, tcb** out, bool allow_self)
{
    kernel& k = K();
    if (id == TSK_SELF && allow_self) {
        if (!k.runtsk || !in_task_context())
            return E_ID;
        *out = k.runtsk;
        return E_OK;
    }
    tcb* t = get_tcb(id);
    if (!t)
        return E_ID;
    if (!t->exists)
        return E_NOEXS;
    *out = t;
    return E_OK;
}

void rdq_add(tcb* t, bool head)
{
    kernel& k = K();
    qnode& q = k.rdq[size_t(t->pri)];
    if (head)
        q_insert_before(q.next, &t->node);
    else
        q_append(q, &t->node);
    k.rdq_map[size_t(t->pri) / 64] |= uint64_t(1) << (t->pri % 64);
}

void rdq_remove(tcb* t)
{
    kernel& k = K();
    q_remove(&t->node);
    if (q_empty(k.rdq[size_t(t->pri)]))
        k.rdq_map[size_t(t->pri) / 64] &= ~(uint64_t(1) << (t->pri % 64));
}

tcb* rdq_top()
{
    kernel& k = K();
    for (size_t w = 0; w < k.rdq_map.size(); w++) {
        if (k.rdq_map[w]) {
            size_t p = w * 64 + size_t(std::countr_zero(k.rdq_map[w]));
            return q_owner<tcb, &tcb::node>(k.rdq[p].next);
        }
    }
    return nullptr;
}

void make_ready(tcb* t)
{
    t->state = TTS_RDY;
    rdq_add(t);
}

// ---- Dispatch --------------------------------------------------------------------------------------
void acct()
{
    kernel& k = K();
    sim_time now = clock_now();
    if (now > k.acct_mark) {
        if (k.intnest == 0) {
            if (k.runtsk)
                k.runtsk->runtime += now - k.acct_mark;
            else
                k.idle_time += now - k.acct_mark;
        }
        k.acct_mark = now;
    }
}

bool dispatch_allowed()
{
    kernel& k = K();
    return k.running && !k.initializing && k.intnest == 0 && !k.cpu_locked && !k.dsp_disabled &&
           tls_self && !tls_self->unwinding && tls_self == k.cpu_owner;
}


void dsphook_call(tcb* from, tcb* to)
{
    kernel& k = K();
    if (machine_stopping())
        return;
    // The dispatcher's own context: not a task, interrupts masked. Restored however the hook ends.
    struct dispatcher_context {
        kernel& k;
        uint32_t cpsr = CPU().cpsr;
        explicit dispatcher_context(kernel& kk) : k(kk)
        {
            CPU().cpsr |= CPSR_I;
            k.intnest++;
        }
        ~dispatcher_context()
        {
            k.intnest--;
            CPU().cpsr = cpsr;
        }
    } ctx(k);
    k.dsphook(to ? to->id : 0, from ? from->id : 0);
}

namespace {

// The CPU goes idle while the task that gave it up is still the running context. The idle work
// (posted inputs, clock events, the interrupts they raise) runs right here rather than in the
// boot context, so a task that waits for its own device's interrupt gets the CPU back with no
// switch between contexts at all. Returns once a task is ready: this one, or another that the
// CPU was handed to. The boot context takes over only to tell a dead-lock.
void idle_here(hthread* self)
{
    kernel& k = K();
    const uint32_t task_cpsr = CPU().cpsr;
    CPU().cpsr = CPSR_MODE_SVC; // as the idle loop waits: interrupts open
    for (;;) {
        if (irq_deliverable()) {
            take_irqs();
            continue;
        }
        if (tcb* next = rdq_top()) {
            idle_pace();
            acct();
            k.runtsk = next;
            next->dispatches++;
            note_switch(nullptr, next);
            CPU().cpsr = task_cpsr;
            if (hthread* to = thread_of(next); to != self)
                hand_over(self, to);
            return;
        }
        if (!idle_advance()) {
            CPU().cpsr = task_cpsr;
            hand_over(self, &k.boot);
            return;
        }
    }
}

} // namespace

void switch_to(tcb* next)
{
    kernel& k = K();
    hthread* from = tls_self;
    acct();
    tcb* prev = k.runtsk;
    k.runtsk = next;
    hthread* to = next ? thread_of(next) : &k.boot;
    if (next)
        next->dispatches++;
    note_switch(prev, next);
    if (to == from)
        return;
    if (!next && from != &k.boot) {
        idle_here(from);
        return;
    }
    hand_over(from, to);
}

void dispatch()
{
    kernel& k = K();
    for (;;) {
        if (!dispatch_allowed())
            return;
        tcb* next = rdq_top();
        if (next != k.runtsk)
            switch_to(next);
        if (!irq_deliverable())
            return;
        take_irqs();
    }
}

} // namespace sim::kern
