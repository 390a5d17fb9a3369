// Mutexes with priority inheritance and priority ceiling.
//
// A task's current priority is its base priority raised by every mutex it holds: an inheritance
// mutex lends the priority of its highest waiter, a ceiling mutex its ceiling. It is recomputed
// whenever one of those inputs changes: lock, unlock, a waiter arriving, leaving (time-out,
// rel_wai, ter_tsk) or changing priority, and the change travels along a chain of owners that
// themselves wait for mutexes.
#include <algorithm>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

static ATR protocol(const mtxcb* m) { return m->c.mtxatr & 0x03; }

PRI mtx_priority_floor(tcb* t)
{
    PRI floor = TMAX_TPRI + 1;
    for (qnode* n = t->held.next; n != &t->held; n = n->next) {
        mtxcb* m = q_owner<mtxcb, &mtxcb::held_link>(n);
        if (protocol(m) == TA_CEILING)
            floor = std::min(floor, m->c.ceilpri);
        else if (protocol(m) == TA_INHERIT && !q_empty(m->waitq))
            floor = std::min(floor, wq_head(m->waitq)->pri);
    }
    return floor;
}

void mtx_update_priority(tcb* t)
{
    PRI pri = std::min(t->bpri, mtx_priority_floor(t));
    if (pri != t->pri)
        set_current_priority(t, pri);
}

static void grant(mtxcb* m, tcb* t)
{
    m->owner = t;
    q_append(t->held, &m->held_link);
    mtx_update_priority(t);
}

// Takes the mutex from its owner, who may lose the priority it lent.
static void disown(mtxcb* m)
{
    tcb* owner = m->owner;
    q_remove(&m->held_link);
    m->owner = nullptr;
    mtx_update_priority(owner);
}

// Takes the mutex from its owner and passes it to the first waiter, if any.
static void release(mtxcb* m)
{
    disown(m);
    if (tcb* next = wq_head(m->waitq)) {
        wait_release(next, E_OK);
        grant(m, next);
    }
}

void mtx_release_all(tcb* t)
{
    while (!q_empty(t->held))
        release(q_owner<mtxcb, &mtxcb::held_link>(t->held.next));
}

// A waiter left before it got the mutex: the owner may lose what it inherited from it.
static void on_wait_cancel(tcb* t)
{
    mtxcb& m = K().mtx[size_t(t->w.objid - 1)];
    if (m.exists && m.owner)
        mtx_update_priority(m.owner);
}

// ---- Priorities and their inheritance ----------------------------------------------------------------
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


void mtx_reset()
{
    for (mtxcb& m : K().mtx) {
        m.exists = false;
        m.owner = nullptr;
        q_reset(m.held_link);
        q_reset(m.waitq);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

ER check(const T_CMTX* pk)
{
    if (!pk)
        return E_PAR;
    if (pk->mtxatr & ~ATR(0x03))
        return E_RSATR;
    if ((pk->mtxatr & 0x03) == TA_CEILING && (pk->ceilpri < TMIN_TPRI || pk->ceilpri > TMAX_TPRI))
        return E_PAR;
    return E_OK;
}

ER create(ID, mtxcb* m, const T_CMTX* pk)
{
    m->exists = true;
    m->c = *pk;
    m->owner = nullptr;
    q_reset(m->held_link);
    q_reset(m->waitq);
    return E_OK;
}

// Locks the mutex for the running task when it is free; E_TMOUT when another task holds it.
ER poll(ID mtxid, mtxcb** out)
{
    mtxcb* m = nullptr;
    if (ER er = obj_get(K().mtx, mtxid, &m); er != E_OK)
        return er;
    tcb* t = K().runtsk;
    if (protocol(m) == TA_CEILING && t->bpri < m->c.ceilpri)
        return E_ILUSE;
    if (m->owner == t)
        return E_ILUSE;
    *out = m;
    if (m->owner)
        return E_TMOUT;
    grant(m, t);
    dispatch();
    return E_OK;
}

} // namespace

ER cre_mtx(ID mtxid, const T_CMTX* pk_cmtx)
{
    KCALL_INIT();
    return obj_cre(K().mtx, mtxid, pk_cmtx, check, create);
}

ER_ID acre_mtx(const T_CMTX* pk_cmtx)
{
    KCALL_INIT();
    return obj_acre(K().mtx, pk_cmtx, check, create);
}

ER del_mtx(ID mtxid)
{
    KCALL_INIT();
    return obj_del(K().mtx, mtxid, [](mtxcb* m) {
        if (m->owner)
            disown(m);
        wait_release_all(m->waitq, E_DLT);
    });
}

ER tloc_mtx(ID mtxid, TMO tmout)
{
    KCALL_WAIT(tmout);
    mtxcb* m = nullptr;
    if (ER er = poll(mtxid, &m); er != E_TMOUT || tmout == TMO_POL)
        return er;
    wait_enter(TTW_MTX, mtxid, &m->waitq, protocol(m) != TA_TFIFO, tmout, on_wait_cancel);
    if (protocol(m) == TA_INHERIT)
        mtx_update_priority(m->owner);
    return wait_sleep();
}

ER loc_mtx(ID mtxid) { return tloc_mtx(mtxid, TMO_FEVR); }

ER ploc_mtx(ID mtxid)
{
    KCALL_TASK();
    mtxcb* m = nullptr;
    return poll(mtxid, &m);
}

ER unl_mtx(ID mtxid)
{
    KCALL_TASK();
    mtxcb* m = nullptr;
    if (ER er = obj_get(K().mtx, mtxid, &m); er != E_OK)
        return er;
    if (m->owner != K().runtsk)
        return E_ILUSE;
    release(m);
    dispatch();
    return E_OK;
}

ER ref_mtx(ID mtxid, T_RMTX* pk_rmtx)
{
    KCALL_ANY();
    return obj_ref(K().mtx, mtxid, pk_rmtx, [](mtxcb* m, T_RMTX* r) {
        r->htskid = m->owner ? m->owner->id : TSK_NONE;
        r->wtskid = wq_head_id(m->waitq);
    });
}
