// Cyclic and alarm handlers.
//
// A cyclic handler's activations are fixed on a grid: the first one phase ms after creation, then
// one per period. With TA_PHS the grid keeps running while the handler is stopped (its timer entry
// stays queued and only the call is skipped), so sta_cyc resumes on the same grid; without it,
// sta_cyc starts a new grid one period from now.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

// The nesting count is raised only around the call, so a handler that runs inside another one
// leaves the outer count as it found it.
static void call_handler(void (*fn)(VP_INT), VP_INT exinf)
{
    kernel& k = K();
    k.intnest++;
    fn(exinf);
    k.intnest--;
}

// Expects c.tm to be off the timer queue already, since it is inserted again without a removal.
void cyc_fire(cyccb& c)
{
    // The next activation counts from the expiry that just passed, not from the current tick, so
    // late processing does not shift the grid: expiry 13 with period 10 gives 23 even if the tick
    // is already 14.
    c.next = c.tm.expiry + c.c.cyctim;
    // Queued before the handler runs, so a handler that calls stp_cyc or sta_cyc on itself finds
    // its entry linked and can take it off. Queuing after the call would undo such a stop.
    tmq_insert(&c.tm, c.next);
    if (c.started)
        call_handler(c.c.cychdr, c.c.exinf);
}

// An alarm fires once and is not queued again here.
void alm_fire(almcb& a)
{
    // Cleared before the call so that the handler may re-arm itself with sta_alm; clearing it
    // afterwards would mark the new alarm as stopped.
    a.started = false;
    call_handler(a.c.almhdr, a.c.exinf);
}

// The nodes are reset without tmq_remove and the queue head is not touched here, so this has to go
// together with a reset of the timer queue itself.
void cyc_alm_reset()
{
    kernel& k = K();
    for (cyccb& c : k.cyc) {
        c.exists = false;
        c.started = false;
        q_reset(c.tm.node);
    }
    for (almcb& a : k.alm) {
        a.exists = false;
        a.started = false;
        q_reset(a.tm.node);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

ER check_cyc(const T_CCYC* pk)
{
    // A zero period would make cyc_fire queue the entry again for the same expiry. A zero phase is
    // accepted.
    if (!pk || !pk->cychdr || pk->cyctim == 0)
        return E_PAR;
    if (pk->cycatr & ~(TA_ASM | TA_STA | TA_PHS))
        return E_RSATR;
    return E_OK;
}

ER create_cyc(ID id, cyccb* c, const T_CCYC* pk)
{
    c->exists = true;
    c->c = *pk;
    c->started = (pk->cycatr & TA_STA) != 0;
    c->next = expiry_after(pk->cycphs);
    c->tm.kind = tmkind::cyclic;
    c->tm.id = id;
    q_reset(c->tm.node);
    // With neither TA_STA nor TA_PHS the entry stays off the queue until sta_cyc puts it there.
    if (c->started || (pk->cycatr & TA_PHS))
        tmq_insert(&c->tm, c->next);
    return E_OK;
}

ER check_alm(const T_CALM* pk)
{
    // The record holds no time; that comes with each sta_alm.
    if (!pk || !pk->almhdr)
        return E_PAR;
    if (pk->almatr & ~TA_ASM)
        return E_RSATR;
    return E_OK;
}

ER create_alm(ID id, almcb* a, const T_CALM* pk)
{
    a->exists = true;
    a->c = *pk;
    a->started = false;
    a->tm.kind = tmkind::alarm;
    a->tm.id = id;
    q_reset(a->tm.node);
    return E_OK;
}

// Deleting a cyclic or an alarm handler: off the timer queue, and gone.
template <class CB, size_t N>
ER del_timed(std::array<CB, N>& tab, ID id)
{
    CB* cb = nullptr;
    if (ER er = obj_get(tab, id, &cb); er != E_OK)
        return er;
    // A stopped handler may have no entry queued, hence the test. A linked entry must come off
    // before the block is given up, or the timer queue would still lead to it.
    if (q_linked(cb->tm.node))
        tmq_remove(&cb->tm);
    cb->exists = false;
    cb->started = false;
    return E_OK;
}

// Both values are unsigned, so an expiry already passed is cut to 0 rather than wrapping: expiry 5
// at tick 7 gives 0.
RELTIM left(const tmevt& e)
{
    uint64_t tick = K().tick;
    return RELTIM(e.expiry > tick ? e.expiry - tick : 0);
}

} // namespace

ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc)
{
    KCALL_INIT();
    return obj_cre(K().cyc, cycid, pk_ccyc, check_cyc, create_cyc);
}

ER_ID acre_cyc(const T_CCYC* pk_ccyc)
{
    KCALL_INIT();
    return obj_acre(K().cyc, pk_ccyc, check_cyc, create_cyc);
}

ER del_cyc(ID cycid)
{
    KCALL_INIT();
    return del_timed(K().cyc, cycid);
}

ER sta_cyc(ID cycid)
{
    KCALL_ANY();
    cyccb* c = nullptr;
    if (ER er = obj_get(K().cyc, cycid, &c); er != E_OK)
        return er;
    // Without TA_PHS, starting a handler that already runs also moves its next activation to a
    // full period from now. With TA_PHS the entry has been queued since creation, and only the
    // flag changes.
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
    return obj_ref(K().cyc, cycid, pk_rcyc, [](cyccb* c, T_RCYC* r) {
        r->cycstat = c->started ? TCYC_STA : TCYC_STP;
        // A stopped TA_PHS handler reports 0 although its entry is still counting down.
        r->lefttim = c->started ? left(c->tm) : 0;
    });
}

ER cre_alm(ID almid, const T_CALM* pk_calm)
{
    KCALL_INIT();
    return obj_cre(K().alm, almid, pk_calm, check_alm, create_alm);
}

ER_ID acre_alm(const T_CALM* pk_calm)
{
    KCALL_INIT();
    return obj_acre(K().alm, pk_calm, check_alm, create_alm);
}

ER del_alm(ID almid)
{
    KCALL_INIT();
    return del_timed(K().alm, almid);
}

ER sta_alm(ID almid, RELTIM almtim)
{
    KCALL_ANY();
    almcb* a = nullptr;
    if (ER er = obj_get(K().alm, almid, &a); er != E_OK)
        return er;
    // Starting a running alarm replaces its time; the node must leave the queue before it is
    // inserted again.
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
    return obj_ref(K().alm, almid, pk_ralm, [](almcb* a, T_RALM* r) {
        r->almstat = a->started ? TALM_STA : TALM_STP;
        r->lefttim = a->started ? left(a->tm) : 0;
    });
}
