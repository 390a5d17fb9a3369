// What the firmware's diagnostics read: queues, waiters, objects as created, statistics.
#include "sim/kernel/kernel_impl.h"

using namespace sim::kern;

namespace {

// Copies the IDs of a wait queue; returns its length.
ER_UINT list_ids(qnode& q, ID* out, UINT max)
{
    UINT n = 0;
    for (qnode* p = q.next; p != &q; p = p->next, n++)
        if (out && n < max)
            out[n] = q_owner<tcb, &tcb::node>(p)->id;
    return ER_UINT(n);
}

} // namespace

ER_UINT vref_rdq(ID* p_tskid, UINT max)
{
    KCALL_ANY();
    kernel& k = K();
    UINT n = 0;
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
        if (!p_tmq || n >= max)
            continue;
        const tmevt* e = q_owner<tmevt, &tmevt::node>(q);
        p_tmq[n].kind = e->kind == tmkind::task ? TTMQ_TSK : e->kind == tmkind::cyclic ? TTMQ_CYC : TTMQ_ALM;
        p_tmq[n].id = e->id;
        p_tmq[n].lefttim = RELTIM(e->expiry > k.tick ? e->expiry - k.tick : 0);
    }
    return ER_UINT(n);
}

ER_UINT vref_waiters(UINT kind, ID objid, ID* p_tskid, UINT max)
{
    KCALL_ANY();
    kernel& k = K();
    switch (kind) {
    case TOBJ_SEM: {
        semcb* s = nullptr;
        if (ER er = obj_get(k.sem, objid, &s); er != E_OK)
            return er;
        return list_ids(s->waitq, p_tskid, max);
    }
    case TOBJ_FLG: {
        flgcb* f = nullptr;
        if (ER er = obj_get(k.flg, objid, &f); er != E_OK)
            return er;
        return list_ids(f->waitq, p_tskid, max);
    }
    case TOBJ_DTQ:
    case TOBJ_SDTQ: {
        dtqcb* d = nullptr;
        if (ER er = obj_get(k.dtq, objid, &d); er != E_OK)
            return er;
        return list_ids(kind == TOBJ_DTQ ? d->rwaitq : d->swaitq, p_tskid, max);
    }
    case TOBJ_MBX: {
        mbxcb* m = nullptr;
        if (ER er = obj_get(k.mbx, objid, &m); er != E_OK)
            return er;
        return list_ids(m->waitq, p_tskid, max);
    }
    case TOBJ_MTX: {
        mtxcb* m = nullptr;
        if (ER er = obj_get(k.mtx, objid, &m); er != E_OK)
            return er;
        return list_ids(m->waitq, p_tskid, max);
    }
    case TOBJ_MPF: {
        mpfcb* p = nullptr;
        if (ER er = obj_get(k.mpf, objid, &p); er != E_OK)
            return er;
        return list_ids(p->waitq, p_tskid, max);
    }
    case TOBJ_MPL: {
        mplcb* p = nullptr;
        if (ER er = obj_get(k.mpl, objid, &p); er != E_OK)
            return er;
        return list_ids(p->waitq, p_tskid, max);
    }
    default:
        return E_PAR;
    }
}

ER vref_obj(UINT kind, ID id, T_VOBJ* r)
{
    KCALL_ANY();
    kernel& k = K();
    if (!r)
        return E_PAR;
    *r = T_VOBJ{};
    switch (kind) {
    case TOBJ_TSK: {
        tcb* t = nullptr;
        if (ER er = check_tskid(id, &t, true); er != E_OK)
            return er;
        *r = T_VOBJ{.atr = t->c.tskatr, .exinf = t->c.exinf, .entry = reinterpret_cast<VP>(t->c.task),
                    .init = UINT(t->c.itskpri), .max = UINT(t->c.stksz), .area = t->c.stk, .count = 0};
        return E_OK;
    }
    case TOBJ_SEM: {
        semcb* s = nullptr;
        if (ER er = obj_get(k.sem, id, &s); er != E_OK)
            return er;
        r->atr = s->c.sematr;
        r->init = s->c.isemcnt;
        r->max = s->c.maxsem;
        r->count = s->count;
        return E_OK;
    }
    case TOBJ_FLG: {
        flgcb* f = nullptr;
        if (ER er = obj_get(k.flg, id, &f); er != E_OK)
            return er;
        r->atr = f->c.flgatr;
        r->init = f->c.iflgptn;
        r->count = f->ptn;
        return E_OK;
    }
    case TOBJ_DTQ: {
        dtqcb* d = nullptr;
        if (ER er = obj_get(k.dtq, id, &d); er != E_OK)
            return er;
        r->atr = d->c.dtqatr;
        r->init = d->c.dtqcnt;
        r->area = d->c.dtq;
        r->count = d->count;
        return E_OK;
    }
    case TOBJ_MBX: {
        mbxcb* m = nullptr;
        if (ER er = obj_get(k.mbx, id, &m); er != E_OK)
            return er;
        r->atr = m->c.mbxatr;
        r->init = UINT(m->c.maxmpri);
        r->area = m->c.mprihd;
        return E_OK;
    }
    case TOBJ_MTX: {
        mtxcb* m = nullptr;
        if (ER er = obj_get(k.mtx, id, &m); er != E_OK)
            return er;
        r->atr = m->c.mtxatr;
        r->init = UINT(m->c.ceilpri);
        r->count = m->owner ? UINT(m->owner->id) : 0;
        return E_OK;
    }
    case TOBJ_MPF: {
        mpfcb* p = nullptr;
        if (ER er = obj_get(k.mpf, id, &p); er != E_OK)
            return er;
        r->atr = p->c.mpfatr;
        r->init = p->c.blkcnt;
        r->max = p->c.blksz;
        r->area = p->base;
        r->count = UINT(p->freelist.size());
        return E_OK;
    }
    case TOBJ_MPL: {
        mplcb* p = nullptr;
        if (ER er = obj_get(k.mpl, id, &p); er != E_OK)
            return er;
        SIZE total = 0;
        for (const auto& [off, len] : p->free_)
            total += len;
        r->atr = p->c.mplatr;
        r->init = UINT(p->c.mplsz);
        r->area = p->base;
        r->count = UINT(total);
        return E_OK;
    }
    case TOBJ_CYC: {
        cyccb* c = nullptr;
        if (ER er = obj_get(k.cyc, id, &c); er != E_OK)
            return er;
        *r = T_VOBJ{.atr = c->c.cycatr, .exinf = c->c.exinf, .entry = reinterpret_cast<VP>(c->c.cychdr),
                    .init = c->c.cyctim, .max = c->c.cycphs, .area = nullptr, .count = c->started ? 1u : 0u};
        return E_OK;
    }
    case TOBJ_ALM: {
        almcb* a = nullptr;
        if (ER er = obj_get(k.alm, id, &a); er != E_OK)
            return er;
        *r = T_VOBJ{.atr = a->c.almatr, .exinf = a->c.exinf, .entry = reinterpret_cast<VP>(a->c.almhdr),
                    .init = 0, .max = 0, .area = nullptr, .count = a->started ? 1u : 0u};
        return E_OK;
    }
    default:
        return E_PAR;
    }
}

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
    if (inhno >= TMAX_INHNO)
        return E_PAR;
    if (!pk_stat)
        return E_PAR;
    const inhcb& h = K().inh[inhno];
    *pk_stat = T_VINTSTAT{.inthdr = h.fn, .inhatr = h.atr, .count = h.count, .time = h.time};
    return E_OK;
}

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
    acct();
    *pk_sys = T_VSYS{.systim = UD(int64_t(k.tick) + k.systim_offset), .tick = k.tick,
                     .runtsk = k.runtsk ? k.runtsk->id : TSK_NONE, .intnest = k.intnest,
                     .ctx = sns_ctx(), .loc = sns_loc(), .dsp = sns_dsp(), .idletim = k.idle_time};
    return E_OK;
}
