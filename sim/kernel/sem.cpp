// Semaphores.
#include "sim/kernel/kernel_impl.h"

using namespace sim::kern;

namespace {

ER check(const T_CSEM* pk)
{
    if (!pk || pk->maxsem == 0 || pk->isemcnt > pk->maxsem)
        return E_PAR;
    if (pk->sematr & ~TA_TPRI)
        return E_RSATR;
    return E_OK;
}

void create(semcb* s, const T_CSEM* pk)
{
    s->exists = true;
    s->c = *pk;
    s->count = pk->isemcnt;
    q_reset(s->waitq);
}

ER signal(ID semid)
{
    semcb* s = nullptr;
    if (ER er = obj_get(K().sem, semid, &s); er != E_OK)
        return er;
    if (tcb* t = wq_head(s->waitq)) {
        wait_release(t, E_OK);
        dispatch();
        return E_OK;
    }
    if (s->count >= s->c.maxsem)
        return E_QOVR;
    s->count++;
    return E_OK;
}

} // namespace

ER cre_sem(ID semid, const T_CSEM* pk_csem)
{
    KCALL_INIT();
    semcb* s = nullptr;
    if (ER er = obj_slot(K().sem, semid, &s); er != E_OK)
        return er;
    if (ER er = check(pk_csem); er != E_OK)
        return er;
    create(s, pk_csem);
    return E_OK;
}

ER_ID acre_sem(const T_CSEM* pk_csem)
{
    KCALL_INIT();
    if (ER er = check(pk_csem); er != E_OK)
        return er;
    ID id = obj_free_id(K().sem);
    if (id == 0)
        return E_NOID;
    create(&K().sem[size_t(id - 1)], pk_csem);
    return id;
}

ER del_sem(ID semid)
{
    KCALL_INIT();
    semcb* s = nullptr;
    if (ER er = obj_get(K().sem, semid, &s); er != E_OK)
        return er;
    s->exists = false;
    wait_release_all(s->waitq, E_DLT);
    dispatch();
    return E_OK;
}

ER sig_sem(ID semid)
{
    KCALL_ANY();
    return signal(semid);
}

ER isig_sem(ID semid)
{
    KCALL_ANY();
    return signal(semid);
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
    semcb* s = nullptr;
    if (ER er = obj_get(K().sem, semid, &s); er != E_OK)
        return er;
    if (!pk_rsem)
        return E_PAR;
    pk_rsem->wtskid = wq_head_id(s->waitq);
    pk_rsem->semcnt = s->count;
    return E_OK;
}
