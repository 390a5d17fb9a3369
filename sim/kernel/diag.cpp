// What the firmware's diagnostics read: queues, waiters, objects as created, statistics.
#include "sim/kernel/kernel_impl.h"

using namespace sim::kern;

namespace {

// Copies the IDs of a wait queue; returns its length.
ER_UINT list_ids(qnode& q, ID* out, UINT max)
{
    // Counts the whole queue even past max, so the caller can tell that its array was too short:
    // five waiters with max 2 write two IDs and return 5. A null out only counts.
    UINT n = 0;
    for (qnode* p = q.next; p != &q; p = p->next, n++)
        if (out && n < max)
            out[n] = q_owner<tcb, &tcb::node>(p)->id;
    return ER_UINT(n);
}

// The waiters in one of an object's queues.
template <class CB, size_t N>
ER_UINT waiters(std::array<CB, N>& tab, ID id, qnode CB::*queue, ID* out, UINT max)
{
    // The member pointer selects the queue, which lets one function serve both queues of a data
    // queue. A failed lookup returns its error code in place of the count.
    CB* cb = nullptr;
    if (ER er = obj_get(tab, id, &cb); er != E_OK)
        return er;
    return list_ids(cb->*queue, out, max);
}

} // namespace

// Lists the ready tasks by ascending priority number, and in queue order within one priority. The
// result is the full number of ready tasks, whatever max is.
ER_UINT vref_rdq(ID* p_tskid, UINT max)
{
    KCALL_ANY();
    kernel& k = K();
    UINT n = 0;
    // Priorities index the table directly and start at 1, so entry 0 is passed over.
    for (size_t p = 1; p < k.rdq.size(); p++)
        for (qnode* q = k.rdq[p].next; q != &k.rdq[p]; q = q->next, n++)
            if (p_tskid && n < max)
                p_tskid[n] = q_owner<tcb, &tcb::node>(q)->id;
    return ER_UINT(n);
}

ER_UINT vref_tmq(T_VTMQ* p_tmq, UINT max)
{
    KCALL_ANY();
    kernel& k = K();
    UINT n = 0;
    for (qnode* q = k.tmq.next; q != &k.tmq; q = q->next, n++) {
        // The loop header still advances n, so entries that do not fit are counted though not
        // written.
        if (!p_tmq || n >= max)
            continue;
        const tmevt* e = q_owner<tmevt, &tmevt::node>(q);
        p_tmq[n].kind = e->kind == tmkind::task ? TTMQ_TSK : e->kind == tmkind::cyclic ? TTMQ_CYC : TTMQ_ALM;
        p_tmq[n].id = e->id;
        // Cut to 0 for an entry whose expiry has been reached but which is still queued; the
        // unsigned difference would otherwise wrap.
        p_tmq[n].lefttim = RELTIM(e->expiry > k.tick ? e->expiry - k.tick : 0);
    }
    return ER_UINT(n);
}

// A data queue has two wait queues and so two kinds: TOBJ_DTQ reads the receivers, TOBJ_SDTQ the
// senders. Kinds without a wait queue, such as tasks and cyclic handlers, give E_PAR.
ER_UINT vref_waiters(UINT kind, ID objid, ID* p_tskid, UINT max)
{
    KCALL_ANY();
    kernel& k = K();
    switch (kind) {
    case TOBJ_SEM:
        return waiters(k.sem, objid, &semcb::waitq, p_tskid, max);
    case TOBJ_FLG:
        return waiters(k.flg, objid, &flgcb::waitq, p_tskid, max);
    case TOBJ_DTQ:
        return waiters(k.dtq, objid, &dtqcb::rwaitq, p_tskid, max);
    case TOBJ_SDTQ:
        return waiters(k.dtq, objid, &dtqcb::swaitq, p_tskid, max);
    case TOBJ_MBX:
        return waiters(k.mbx, objid, &mbxcb::waitq, p_tskid, max);
    case TOBJ_MTX:
        return waiters(k.mtx, objid, &mtxcb::waitq, p_tskid, max);
    case TOBJ_MPF:
        return waiters(k.mpf, objid, &mpfcb::waitq, p_tskid, max);
    case TOBJ_MPL:
        return waiters(k.mpl, objid, &mplcb::waitq, p_tskid, max);
    default:
        return E_PAR;
    }
}

// The record is cleared before the lookup, so a failed call leaves it empty instead of holding an
// earlier object's values. Fields that a kind does not fill stay zero. What init, max and count
// mean depends on the kind.
ER vref_obj(UINT kind, ID id, T_VOBJ* pk_vobj)
{
    KCALL_ANY();
    kernel& k = K();
    if (!pk_vobj)
        return E_PAR;
    *pk_vobj = T_VOBJ{};
    switch (kind) {
    // For a task, init is the priority given at creation, not the current one, and max is the
    // stack size.
    case TOBJ_TSK: {
        tcb* t = nullptr;
        if (ER er = check_tskid(id, &t, true); er != E_OK)
            return er;
        *pk_vobj = T_VOBJ{.atr = t->c.tskatr, .exinf = t->c.exinf, .entry = reinterpret_cast<VP>(t->c.task),
                          .init = UINT(t->c.itskpri), .max = UINT(t->c.stksz), .area = t->c.stk, .count = 0};
        return E_OK;
    }
    case TOBJ_SEM:
        return obj_ref(k.sem, id, pk_vobj, [](semcb* s, T_VOBJ* r) {
            r->atr = s->c.sematr;
            r->init = s->c.isemcnt;
            r->max = s->c.maxsem;
            r->count = s->count;
        });
    // For an event flag, init is the pattern at creation and count the pattern now.
    case TOBJ_FLG:
        return obj_ref(k.flg, id, pk_vobj, [](flgcb* f, T_VOBJ* r) {
            r->atr = f->c.flgatr;
            r->init = f->c.iflgptn;
            r->count = f->ptn;
        });
    // The capacity goes into init and max stays 0; area is the buffer named at creation, while the
    // entries themselves live in the control block's ring.
    case TOBJ_DTQ:
        return obj_ref(k.dtq, id, pk_vobj, [](dtqcb* d, T_VOBJ* r) {
            r->atr = d->c.dtqatr;
            r->init = d->c.dtqcnt;
            r->area = d->c.dtq;
            r->count = d->count;
        });
    case TOBJ_MBX:
        return obj_ref(k.mbx, id, pk_vobj, [](mbxcb* m, T_VOBJ* r) {
            r->atr = m->c.mbxatr;
            r->init = UINT(m->c.maxmpri);
            r->area = m->c.mprihd;
        });
    // count carries the ID of the owning task, or 0 while the mutex is free.
    case TOBJ_MTX:
        return obj_ref(k.mtx, id, pk_vobj, [](mtxcb* m, T_VOBJ* r) {
            r->atr = m->c.mtxatr;
            r->init = UINT(m->c.ceilpri);
            r->count = m->owner ? UINT(m->owner->id) : 0;
        });
    // Here init is the number of blocks, max the size of one block and count the blocks still
    // free.
    case TOBJ_MPF:
        return obj_ref(k.mpf, id, pk_vobj, [](mpfcb* p, T_VOBJ* r) {
            r->atr = p->c.mpfatr;
            r->init = p->c.blkcnt;
            r->max = p->c.blksz;
            r->area = p->base;
            r->count = UINT(p->freelist.size());
        });
    case TOBJ_MPL:
        return obj_ref(k.mpl, id, pk_vobj, [](mplcb* p, T_VOBJ* r) {
            // Adds up the free pieces, so count is the total and not the largest block to be had:
            // pieces of 48 and 40 report 88, yet neither can hold 64.
            SIZE total = 0;
            for (const auto& [off, len] : p->free_)
                total += len;
            r->atr = p->c.mplatr;
            r->init = UINT(p->c.mplsz);
            r->area = p->base;
            r->count = UINT(total);
        });
    // For a cyclic handler, init is the period, max the phase, and count 1 while it is started.
    case TOBJ_CYC:
        return obj_ref(k.cyc, id, pk_vobj, [](cyccb* c, T_VOBJ* r) {
            *r = T_VOBJ{.atr = c->c.cycatr, .exinf = c->c.exinf, .entry = reinterpret_cast<VP>(c->c.cychdr),
                        .init = c->c.cyctim, .max = c->c.cycphs, .area = nullptr, .count = c->started ? 1u : 0u};
        });
    case TOBJ_ALM:
        return obj_ref(k.alm, id, pk_vobj, [](almcb* a, T_VOBJ* r) {
            *r = T_VOBJ{.atr = a->c.almatr, .exinf = a->c.exinf, .entry = reinterpret_cast<VP>(a->c.almhdr),
                        .init = 0, .max = 0, .area = nullptr, .count = a->started ? 1u : 0u};
        });
    // TOBJ_SDTQ also ends here: it names a queue for vref_waiters, not an object of its own.
    default:
        return E_PAR;
    }
}

// The ID is checked before the pointer, so a bad ID with a null record returns the ID's error.
// Stack use is reported as TSTK_UNKNOWN for every task.
ER vref_tskstat(ID tskid, T_VTSKSTAT* pk_stat)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (!pk_stat)
        return E_PAR;
    acct(); // bring the running task's time up to now
    *pk_stat = T_VTSKSTAT{.runtim = t->runtime, .dispatches = t->dispatches, .stksz = t->c.stksz,
                          .stk = t->c.stk, .stkuse = TSTK_UNKNOWN};
    return E_OK;
}

ER vref_intstat(INHNO inhno, T_VINTSTAT* pk_stat)
{
    KCALL_ANY();
    // The number indexes the table directly, so TMAX_INHNO itself is already out of range.
    if (inhno >= TMAX_INHNO)
        return E_PAR;
    if (!pk_stat)
        return E_PAR;
    const inhcb& h = K().inh[inhno];
    *pk_stat = T_VINTSTAT{.inthdr = h.fn, .inhatr = h.atr, .count = h.count, .time = h.time};
    return E_OK;
}

// Only the counts and times go back to zero; the handlers and their attributes stay registered.
void vclr_intstat()
{
    for (inhcb& h : K().inh) {
        h.count = 0;
        h.time = 0;
    }
}

ER vref_sys(T_VSYS* pk_sys)
{
    KCALL_ANY();
    if (!pk_sys)
        return E_PAR;
    kernel& k = K();
    // Accounting comes first so that the idle time read below is current.
    acct();
    *pk_sys = T_VSYS{.systim = UD(int64_t(k.tick) + k.systim_offset), .tick = k.tick,
                     .runtsk = k.runtsk ? k.runtsk->id : TSK_NONE, .intnest = k.intnest,
                     .ctx = sns_ctx(), .loc = sns_loc(), .dsp = sns_dsp(), .idletim = k.idle_time};
    return E_OK;
}
