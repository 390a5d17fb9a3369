// The scheduler: the ready queue by priority, the hand-over of the one CPU between host threads,
// and the one place where every wait ends.
#include <bit>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

thread_local hthread* tls_self = nullptr;

kernel& K()
{
    static kernel k;
    return k;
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
    from->cpsr = CPU().cpsr;
    k.cpu_owner = to;
    to->baton.release();
    from->baton.acquire();
    // The CPU is back.
    CPU().cpsr = from->cpsr;
    if (from->kill) {
        from->kill = false;
        from->unwinding = true;
        throw task_unwind{};
    }
    if (from == &k.boot && machine_stopping())
        throw task_unwind{};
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

// ---- Waiting -----------------------------------------------------------------------------------------
void wq_insert(qnode& q, tcb* t, bool pri_ordered)
{
    if (pri_ordered) {
        for (qnode* n = q.next; n != &q; n = n->next) {
            if (q_owner<tcb, &tcb::node>(n)->pri > t->pri) {
                q_insert_before(n, &t->node);
                return;
            }
        }
    }
    q_append(q, &t->node);
}

void wait_enter(STAT factor, ID objid, qnode* queue, bool pri_ordered, TMO tmout, wait_hook on_cancel)
{
    kernel& k = K();
    tcb* t = k.runtsk;
    rdq_remove(t);
    t->state = TTS_WAI;
    t->w.factor = factor;
    t->w.objid = objid;
    t->w.queue = queue;
    t->w.pri_ordered = pri_ordered;
    t->w.on_cancel = on_cancel;
    t->w.ercd = E_OK;
    if (queue)
        wq_insert(*queue, t, pri_ordered);
    if (tmout > 0 || factor == TTW_DLY) {
        t->tmo.kind = tmkind::task;
        t->tmo.id = t->id;
        tmq_insert(&t->tmo, expiry_after(RELTIM(tmout)));
    }
}

ER wait_sleep()
{
    tcb* t = K().runtsk;
    dispatch();
    return t->w.ercd;
}

ER wait_block(STAT factor, ID objid, qnode* queue, bool pri_ordered, TMO tmout, wait_hook on_cancel)
{
    wait_enter(factor, objid, queue, pri_ordered, tmout, on_cancel);
    return wait_sleep();
}

static void wait_unlink(tcb* t)
{
    if (t->w.queue) {
        q_remove(&t->node);
        t->w.queue = nullptr;
    }
    if (q_linked(t->tmo.node))
        tmq_remove(&t->tmo);
}

void wait_release(tcb* t, ER ercd)
{
    wait_unlink(t);
    wait_hook hook = t->w.on_cancel;
    t->w.on_cancel = nullptr;
    t->w.ercd = ercd;
    t->w.factor = 0;
    if (t->state == TTS_WAS) {
        t->state = TTS_SUS;
    } else {
        make_ready(t);
    }
    if (ercd != E_OK && ercd != E_DLT && hook)
        hook(t);
}

void wait_cancel(tcb* t)
{
    wait_unlink(t);
    wait_hook hook = t->w.on_cancel;
    t->w.on_cancel = nullptr;
    t->w.factor = 0;
    if (hook)
        hook(t);
}

void wait_release_all(qnode& queue, ER ercd)
{
    while (tcb* t = wq_head(queue))
        wait_release(t, ercd);
}

// ---- Priorities --------------------------------------------------------------------------------------
void set_current_priority(tcb* t, PRI pri)
{
    if (t->state == TTS_RDY) {
        rdq_remove(t);
        t->pri = pri;
        rdq_add(t);
        return;
    }
    t->pri = pri;
    if ((t->state & TTS_WAI) && t->w.queue && t->w.pri_ordered) {
        qnode* q = t->w.queue;
        q_remove(&t->node);
        wq_insert(*q, t, true);
    }
    if ((t->state & TTS_WAI) && t->w.factor == TTW_MTX) {
        // The owner of the mutex this task waits for may inherit the new priority.
        mtxcb& m = K().mtx[size_t(t->w.objid - 1)];
        if (m.owner)
            mtx_update_priority(m.owner);
    }
    if ((t->state & TTS_WAI) && t->w.factor == TTW_MPL && t->w.pri_ordered) {
        // A new head of the pool's queue may fit where the old one did not.
        mpl_serve(t->w.objid);
    }
}

} // namespace sim::kern
