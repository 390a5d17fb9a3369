// Semaphores.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

void sem_reset()
{
    for (semcb& s : K().sem) {
        s.exists = false;
        q_reset(s.waitq);
    }
}

} // namespace sim::kern

using namespace sim::kern;

namespace {

ER check(const T_CSEM* pk)
{
    // A count may start full but not above its limit: with maxsem 3, isemcnt 3 passes and 4 gives
    // E_PAR. A maxsem of 0 is refused because such a semaphore could never hold a unit.
    if (!pk || pk->maxsem == 0 || pk->isemcnt > pk->maxsem)
        return E_PAR;
    if (pk->sematr & ~TA_TPRI)
        return E_RSATR;
    return E_OK;
}

ER create(ID, semcb* s, const T_CSEM* pk)
{
    s->exists = true;
    s->c = *pk;
    s->count = pk->isemcnt;
    q_reset(s->waitq);
    return E_OK;
}

} // namespace

ER cre_sem(ID semid, const T_CSEM* pk_csem)
{
    KCALL_INIT();
    return obj_cre(K().sem, semid, pk_csem, check, create);
}

ER_ID acre_sem(const T_CSEM* pk_csem)
{
    KCALL_INIT();
    return obj_acre(K().sem, pk_csem, check, create);
}

ER del_sem(ID semid)
{
    KCALL_INIT();
    return obj_del(K().sem, semid, [](semcb* s) { wait_release_all(s->waitq, E_DLT); });
}

ER sig_sem(ID semid)
{
    KCALL_ANY();
    semcb* s = nullptr;
    if (ER er = obj_get(K().sem, semid, &s); er != E_OK)
        return er;
    // The unit goes straight to the first waiter and count stays as it is. Tasks queue only while
    // count is 0 and it grows only while nobody waits, so a free unit and a waiter do not coexist.
    if (tcb* t = wq_head(s->waitq)) {
        wait_release(t, E_OK);
        dispatch();
        return E_OK;
    }
    // Tested after the waiters, so E_QOVR arises only when the unit would have to be stored.
    if (s->count >= s->c.maxsem)
        return E_QOVR;
    s->count++;
    return E_OK;
}

ER isig_sem(ID semid)
{
    KCALL_INTR();
    return sig_sem(semid);
}

ER twai_sem(ID semid, TMO tmout)
{
    KCALL_WAIT(tmout);
    semcb* s = nullptr;
    if (ER er = obj_get(K().sem, semid, &s); er != E_OK)
        return er;
    if (s->count > 0) {
        s->count--;
        return E_OK;
    }
    if (tmout == TMO_POL)
        return E_TMOUT;
    // Nothing is decremented after the wait, since sig_sem hands its unit over without counting
    // it. TA_TPRI selects a queue ordered by priority.
    return wait_block(TTW_SEM, semid, &s->waitq, s->c.sematr & TA_TPRI, tmout);
}

ER wai_sem(ID semid) { return twai_sem(semid, TMO_FEVR); }

ER pol_sem(ID semid)
{
    KCALL_ANY();
    semcb* s = nullptr;
    if (ER er = obj_get(K().sem, semid, &s); er != E_OK)
        return er;
    if (s->count == 0)
        return E_TMOUT;
    s->count--;
    return E_OK;
}

ER ref_sem(ID semid, T_RSEM* pk_rsem)
{
    KCALL_ANY();
    return obj_ref(K().sem, semid, pk_rsem, [](semcb* s, T_RSEM* r) {
        r->wtskid = wq_head_id(s->waitq);
        r->semcnt = s->count;
    });
}
