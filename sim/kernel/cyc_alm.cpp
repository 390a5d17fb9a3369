// Cyclic and alarm handlers.
//
// A cyclic handler's activations are fixed on a grid: the first one phase ms after creation, then
// one per period. With TA_PHS the grid keeps running while the handler is stopped (its timer entry
// stays queued and only the call is skipped), so sta_cyc resumes on the same grid; without it,
// sta_cyc starts a new grid one period from now.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

static void call_handler(void (*fn)(VP_INT), VP_INT exinf)
{
    kernel& k = K();
    k.intnest++;
    fn(exinf);
    k.intnest--;
}

void cyc_fire(cyccb& c)
{
    c.next = c.tm.expiry + c.c.cyctim;
    tmq_insert(&c.tm, c.next);
    if (c.started)
        call_handler(c.c.cychdr, c.c.exinf);
}

void alm_fire(almcb& a)
{
    a.started = false;
    call_handler(a.c.almhdr, a.c.exinf);
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

ER check_cyc(const T_CCYC* pk)
{
    if (!pk || !pk->cychdr || pk->cyctim == 0)
        return E_PAR;
    if (pk->cycatr & ~(TA_ASM | TA_STA | TA_PHS))
        return E_RSATR;
    return E_OK;
}

void create_cyc(ID id, cyccb* c, const T_CCYC* pk)
{
    c->exists = true;
    c->c = *pk;
    c->started = (pk->cycatr & TA_STA) != 0;
    c->next = expiry_after(pk->cycphs);
    c->tm.kind = tmkind::cyclic;
    c->tm.id = id;
    q_reset(c->tm.node);
    if (c->started || (pk->cycatr & TA_PHS))
        tmq_insert(&c->tm, c->next);
}

ER check_alm(const T_CALM* pk)
{
    if (!pk || !pk->almhdr)
        return E_PAR;
    if (pk->almatr & ~TA_ASM)
        return E_RSATR;
    return E_OK;
}

void create_alm(ID id, almcb* a, const T_CALM* pk)
{
    a->exists = true;
    a->c = *pk;
    a->started = false;
    a->tm.kind = tmkind::alarm;
    a->tm.id = id;
    q_reset(a->tm.node);
}

RELTIM left(const tmevt& e)
{
    uint64_t tick = K().tick;
    return RELTIM(e.expiry > tick ? e.expiry - tick : 0);
}

} // namespace

ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc)
{
    KCALL_INIT();
    cyccb* c = nullptr;
    if (ER er = obj_slot(K().cyc, cycid, &c); er != E_OK)
        return er;
    if (ER er = check_cyc(pk_ccyc); er != E_OK)
        return er;
    create_cyc(cycid, c, pk_ccyc);
    return E_OK;
}

ER_ID acre_cyc(const T_CCYC* pk_ccyc)
{
    KCALL_INIT();
    if (ER er = check_cyc(pk_ccyc); er != E_OK)
        return er;
    ID id = obj_free_id(K().cyc);
    if (id == 0)
        return E_NOID;
    create_cyc(id, &K().cyc[size_t(id - 1)], pk_ccyc);
    return id;
}

ER del_cyc(ID cycid)
{
    KCALL_INIT();
    cyccb* c = nullptr;
    if (ER er = obj_get(K().cyc, cycid, &c); er != E_OK)
        return er;
    if (q_linked(c->tm.node))
        tmq_remove(&c->tm);
    c->exists = false;
    c->started = false;
    return E_OK;
}

ER sta_cyc(ID cycid)
{
    KCALL_ANY();
    cyccb* c = nullptr;
    if (ER er = obj_get(K().cyc, cycid, &c); er != E_OK)
        return er;
    if (!(c->c.cycatr & TA_PHS)) {
        if (q_linked(c->tm.node))
            tmq_remove(&c->tm);
        c->next = expiry_after(c->c.cyctim);
        tmq_insert(&c->tm, c->next);
    }
    c->started = true;
    return E_OK;
}

ER stp_cyc(ID cycid)
{
    KCALL_ANY();
    cyccb* c = nullptr;
    if (ER er = obj_get(K().cyc, cycid, &c); er != E_OK)
        return er;
    c->started = false;
    if (!(c->c.cycatr & TA_PHS) && q_linked(c->tm.node))
        tmq_remove(&c->tm);
    return E_OK;
}

ER ref_cyc(ID cycid, T_RCYC* pk_rcyc)
{
    KCALL_ANY();
    cyccb* c = nullptr;
    if (ER er = obj_get(K().cyc, cycid, &c); er != E_OK)
        return er;
    if (!pk_rcyc)
        return E_PAR;
    pk_rcyc->cycstat = c->started ? TCYC_STA : TCYC_STP;
    pk_rcyc->lefttim = c->started ? left(c->tm) : 0;
    return E_OK;
}

ER cre_alm(ID almid, const T_CALM* pk_calm)
{
    KCALL_INIT();
    almcb* a = nullptr;
    if (ER er = obj_slot(K().alm, almid, &a); er != E_OK)
        return er;
    if (ER er = check_alm(pk_calm); er != E_OK)
        return er;
    create_alm(almid, a, pk_calm);
    return E_OK;
}

ER_ID acre_alm(const T_CALM* pk_calm)
{
    KCALL_INIT();
    if (ER er = check_alm(pk_calm); er != E_OK)
        return er;
    ID id = obj_free_id(K().alm);
    if (id == 0)
        return E_NOID;
    create_alm(id, &K().alm[size_t(id - 1)], pk_calm);
    return id;
}

ER del_alm(ID almid)
{
    KCALL_INIT();
    almcb* a = nullptr;
    if (ER er = obj_get(K().alm, almid, &a); er != E_OK)
        return er;
    if (q_linked(a->tm.node))
        tmq_remove(&a->tm);
    a->exists = false;
    a->started = false;
    return E_OK;
}

ER sta_alm(ID almid, RELTIM almtim)
{
    KCALL_ANY();
    almcb* a = nullptr;
    if (ER er = obj_get(K().alm, almid, &a); er != E_OK)
        return er;
    if (q_linked(a->tm.node))
        tmq_remove(&a->tm);
    tmq_insert(&a->tm, expiry_after(almtim));
    a->started = true;
    return E_OK;
}

ER stp_alm(ID almid)
{
    KCALL_ANY();
    almcb* a = nullptr;
    if (ER er = obj_get(K().alm, almid, &a); er != E_OK)
        return er;
    if (q_linked(a->tm.node))
        tmq_remove(&a->tm);
    a->started = false;
    return E_OK;
}

ER ref_alm(ID almid, T_RALM* pk_ralm)
{
    KCALL_ANY();
    almcb* a = nullptr;
    if (ER er = obj_get(K().alm, almid, &a); er != E_OK)
        return er;
    if (!pk_ralm)
        return E_PAR;
    pk_ralm->almstat = a->started ? TALM_STA : TALM_STP;
    pk_ralm->lefttim = a->started ? left(a->tm) : 0;
    return E_OK;
}
