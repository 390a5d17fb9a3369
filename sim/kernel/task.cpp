// Task management: creation, activation, ending and termination, priorities, the state record.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

// Puts a dormant task into the ready queue for a new run. The task must not be in any queue yet.
// actcnt is left alone so that queued activations survive the start, and the callers dispatch
// afterwards.
void task_start(tcb* t, VP_INT stacd)
{
    t->stacd = stacd;
    // Must precede make_ready, because rdq_add picks the queue from pri.
    t->bpri = t->pri = t->c.itskpri;
    t->wupcnt = 0;
    t->suscnt = 0;
    t->w = winfo{};
    tex_clear(t); // a run starts with its exceptions disabled and none raised
    t->tex.enabled = false;
    make_ready(t);
}

void task_make_dormant(tcb* t)
{
    // The bit test also catches a task that is both waiting and suspended. A task that is only
    // suspended needs no removal, as sus_tsk already took it out of the ready queue.
    if (t->state & TTS_WAI)
        wait_cancel(t);
    else if (t->state == TTS_RDY)
        rdq_remove(t);
    // Set before the mutexes are released: each release recomputes the priority, and
    // set_current_priority would requeue a task still marked TTS_RDY, putting the dying task back
    // into the ready queue.
    t->state = TTS_DMT;
    mtx_release_all(t);
    // Comes after the releases, which derive pri from the old base priority.
    t->bpri = t->pri = t->c.itskpri;
    t->wupcnt = 0;
    t->suscnt = 0;
    tex_clear(t);
    t->tex.enabled = false;
}

static ER check_ctsk(const T_CTSK* pk)
{
    if (!pk || !pk->task)
        return E_PAR;
    if (pk->itskpri < TMIN_TPRI || pk->itskpri > TMAX_TPRI)
        return E_PAR;
    if (pk->tskatr & ~(TA_ASM | TA_ACT | TA_RSTR))
        return E_RSATR;
    return E_OK;
}

static ER task_create(ID id, tcb* t, const T_CTSK* pk)
{
    t->exists = true;
    t->id = id;
    t->c = *pk;
    t->state = TTS_DMT;
    t->bpri = t->pri = pk->itskpri;
    t->actcnt = t->wupcnt = t->suscnt = 0;
    t->runtime = 0;
    t->dispatches = 0;
    t->tex = texinfo{}; // a dormant task has no pattern, so no count is affected
    // Starts the task as act_tsk would, with exinf as its argument. During initialization the
    // dispatch does nothing and the task just stays ready.
    if (pk->tskatr & TA_ACT) {
        task_start(t, pk->exinf);
        dispatch();
    }
    return E_OK;
}

void task_reset()
{
    for (tcb& t : K().tsk) {
        t.exists = false;
        t.id = 0;
        t.c = T_CTSK{};
        t.state = TTS_DMT;
        t.bpri = t.pri = 0;
        t.actcnt = t.wupcnt = t.suscnt = 0;
        t.stacd = 0;
        q_reset(t.node);
        q_reset(t.tmo.node);
        t.w = winfo{};
        q_reset(t.held);
        t.tex = texinfo{};
        t.th.reset();
        t.runtime = 0;
        t.dispatches = 0;
    }
}

} // namespace sim::kern

using namespace sim::kern;

ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk)
{
    KCALL_INIT();
    tcb* t = get_tcb(tskid);
    if (!t)
        return E_ID;
    if (ER er = check_ctsk(pk_ctsk); er != E_OK)
        return er;
    if (t->exists)
        return E_OBJ;
    return task_create(tskid, t, pk_ctsk);
}

ER_ID acre_tsk(const T_CTSK* pk_ctsk)
{
    KCALL_INIT();
    return obj_acre(K().tsk, pk_ctsk, check_ctsk, task_create);
}

ER del_tsk(ID tskid)
{
    KCALL_INIT();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    // The running task is in state TTS_RDY, so a task that names itself gets E_OBJ here.
    if (t->state != TTS_DMT)
        return E_OBJ;
    t->exists = false;
    task_thread_delete(t);
    return E_OK;
}

ER act_tsk(ID tskid)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (t->state == TTS_DMT) {
        task_start(t, t->c.exinf);
        dispatch();
        return E_OK;
    }
    // The task is already active, so the request is only counted; ter_tsk uses up one such count
    // to restart the task.
    if (t->actcnt >= TMAX_ACTCNT)
        return E_QOVR;
    t->actcnt++;
    return E_OK;
}

ER iact_tsk(ID tskid)
{
    KCALL_INTR();
    return act_tsk(tskid);
}

ER_UINT can_act(ID tskid)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    // The count is read before it is cleared: with 3 activations queued the call returns 3 and
    // leaves 0.
    ER_UINT n = ER_UINT(t->actcnt);
    t->actcnt = 0;
    return n;
}

ER sta_tsk(ID tskid, VP_INT stacd)
{
    KCALL_TASK();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    // Unlike act_tsk, a start is never queued, since there is nowhere to keep its stacd for later.
    if (t->state != TTS_DMT)
        return E_OBJ;
    task_start(t, stacd);
    dispatch();
    return E_OK;
}

// Ends the calling task by throwing, so the destructors on its stack run and control does not come
// back to the caller.
void ext_tsk()
{
    hthread* self = tls_self;
    kernel& k = K();
    if (!self || !self->task || !k.running || self->unwinding || self != k.cpu_owner) {
        machine_message("ext_tsk: called outside a running task");
        std::abort();
    }
    if (!in_task_context())
        context_assertion(__FILE__, __LINE__);
    // Set before the throw: dispatch_allowed refuses while it is set, so service calls made by
    // destructors cannot switch away from the unwinding stack.
    self->unwinding = true;
    throw task_unwind{};
}

ER ter_tsk(ID tskid)
{
    KCALL_TASK();
    kernel& k = K();
    tcb* t = nullptr;
    // Tested ahead of check_tskid, which is told not to resolve TSK_SELF. The caller's own number
    // is caught below with the same error.
    if (tskid == TSK_SELF)
        return E_ILUSE;
    if (ER er = check_tskid(tskid, &t, false); er != E_OK)
        return er;
    if (t == k.runtsk)
        return E_ILUSE;
    if (t->state == TTS_DMT)
        return E_OBJ;
    // The task leaves its queues and gives up its mutexes before its context is ended, so the
    // kernel no longer counts it as ready or waiting by then.
    task_make_dormant(t);
    if (t->th && t->th->in_run) {
        task_thread_kill(t->th.get());
        if (t->th->abandoned)
            keep_abandoned(std::move(t->th)); // its next activation gets a new context
    }
    // One queued activation is consumed: with actcnt 2 the task starts again and 1 remains.
    if (t->actcnt > 0) {
        t->actcnt--;
        task_start(t, t->c.exinf);
    }
    dispatch();
    return E_OK;
}

ER chg_pri(ID tskid, PRI tskpri)
{
    KCALL_ANY();
    kernel& k = K();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    // Replaced before the range check, so that TPRI_INI itself is not rejected as out of range.
    if (tskpri == TPRI_INI)
        tskpri = t->c.itskpri;
    if (tskpri < TMIN_TPRI || tskpri > TMAX_TPRI)
        return E_PAR;
    if (t->state == TTS_DMT)
        return E_OBJ;
    // A task holding a ceiling mutex, or waiting to lock one, may not get a base priority above
    // the ceiling.
    for (qnode* n = t->held.next; n != &t->held; n = n->next) {
        // A smaller number is a higher priority: under a ceiling of 5, a new base of 5 is accepted
        // and 4 gives E_ILUSE.
        mtxcb* m = q_owner<mtxcb, &mtxcb::held_link>(n);
        if ((m->c.mtxatr & 0x03) == TA_CEILING && tskpri < m->c.ceilpri)
            return E_ILUSE;
    }
    if ((t->state & TTS_WAI) && t->w.factor == TTW_MTX) {
        const mtxcb& m = k.mtx[size_t(t->w.objid - 1)];
        if ((m.c.mtxatr & 0x03) == TA_CEILING && tskpri < m.c.ceilpri)
            return E_ILUSE;
    }
    // The base changes even when the current priority does not. With a new base of 10 and a held
    // mutex lending 6, cur is 6, and the 10 shows only once that mutex is released. Without such a
    // mutex the floor lies beyond TMAX_TPRI and the base wins.
    t->bpri = tskpri;
    PRI cur = std::min(tskpri, mtx_priority_floor(t));
    if (t->state == TTS_RDY) {
        // Setting the priority puts a runnable task behind the others of that priority.
        rdq_remove(t);
        // The removal above needs the old pri to find the queue and its map bit, and the insertion
        // below needs the new one. This also covers the running task, which yields to its equals
        // even if the value is unchanged.
        t->pri = cur;
        rdq_add(t);
    } else if (cur != t->pri) {
        // Moves a waiting task within a priority-ordered queue and passes the change on to a mutex
        // owner. An equal priority is skipped, so the task keeps its place in the queue.
        set_current_priority(t, cur);
    }
    dispatch();
    return E_OK;
}

ER get_pri(ID tskid, PRI* p_tskpri)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (!p_tskpri)
        return E_PAR;
    if (t->state == TTS_DMT)
        return E_OBJ;
    *p_tskpri = t->pri;
    return E_OK;
}

ER ref_tsk(ID tskid, T_RTSK* r)
{
    KCALL_ANY();
    kernel& k = K();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (!r)
        return E_PAR;
    *r = T_RTSK{};
    // TTS_RUN is not a stored state: the running task is kept as TTS_RDY and told apart by runtsk.
    r->tskstat = (t == k.runtsk && t->state == TTS_RDY) ? TTS_RUN : t->state;
    r->tskpri = t->state == TTS_DMT ? t->c.itskpri : t->pri;
    r->tskbpri = t->state == TTS_DMT ? t->c.itskpri : t->bpri;
    r->lefttmo = TMO_FEVR;
    if (t->state & TTS_WAI) {
        r->tskwait = t->w.factor;
        r->wobjid = t->w.objid;
        // Without a linked time-out the wait is endless and TMO_FEVR stands. Otherwise the rest is
        // reported: expiry 120 at tick 100 gives 20, and an expiry already reached gives 0.
        if (q_linked(t->tmo.node))
            r->lefttmo = TMO(t->tmo.expiry > k.tick ? t->tmo.expiry - k.tick : 0);
        if (t->w.factor == TTW_FLG) {
            r->waiptn = t->w.waiptn;
            r->wfmode = t->w.wfmode;
        }
        if (t->w.factor == TTW_MPL)
            r->blksz = t->w.blksz;
    }
    r->actcnt = t->actcnt;
    r->wupcnt = t->wupcnt;
    r->suscnt = t->suscnt;
    r->tskatr = t->c.tskatr;
    r->exinf = t->c.exinf;
    r->task = t->c.task;
    r->itskpri = t->c.itskpri;
    r->stksz = t->c.stksz;
    r->stk = t->c.stk;
    return E_OK;
}

ER get_tid(ID* p_tskid)
{
    KCALL_ANY();
    if (!p_tskid)
        return E_PAR;
    // From a handler this is the interrupted task, and TSK_NONE when the CPU was idle.
    tcb* t = K().runtsk;
    *p_tskid = t ? t->id : TSK_NONE;
    return E_OK;
}

ER iget_tid(ID* p_tskid)
{
    KCALL_INTR();
    return get_tid(p_tskid);
}
