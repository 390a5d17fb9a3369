// Task-dependent synchronisation: sleep and wake-up, forced release, suspension, delay.
#include "sim/kernel/kernel_impl.h"

using namespace sim::kern;

static ER sleep_for(TMO tmout)
{
    KCALL_WAIT(tmout);
    tcb* t = K().runtsk;
    // Queued wake-ups are used before the time-out is looked at, so even a poll succeeds with one.
    // With wupcnt 2, two sleeps return at once and the third blocks.
    if (t->wupcnt > 0) {
        t->wupcnt--;
        return E_OK;
    }
    if (tmout == TMO_POL)
        return E_TMOUT;
    return wait_block(TTW_SLP, 0, nullptr, false, tmout);
}

ER slp_tsk() { return sleep_for(TMO_FEVR); }
ER tslp_tsk(TMO tmout) { return sleep_for(tmout); }

ER wup_tsk(ID tskid)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (t->state == TTS_DMT)
        return E_OBJ;
    // The factor matters: a task waiting for anything else, a delay included, keeps waiting and
    // the wake-up is counted for its next sleep.
    if ((t->state & TTS_WAI) && t->w.factor == TTW_SLP) {
        wait_release(t, E_OK);
        dispatch();
        return E_OK;
    }
    if (t->wupcnt >= TMAX_WUPCNT)
        return E_QOVR;
    t->wupcnt++;
    return E_OK;
}

ER iwup_tsk(ID tskid)
{
    KCALL_INTR();
    return wup_tsk(tskid);
}

ER_UINT can_wup(ID tskid)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (t->state == TTS_DMT)
        return E_OBJ;
    ER_UINT n = ER_UINT(t->wupcnt);
    t->wupcnt = 0;
    return n;
}

ER rel_wai(ID tskid)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    // A task that is suspended without waiting is refused too; only the wait can be released here,
    // not the suspension.
    if (!(t->state & TTS_WAI))
        return E_OBJ;
    wait_release(t, E_RLWAI);
    dispatch();
    return E_OK;
}

ER irel_wai(ID tskid)
{
    KCALL_INTR();
    return rel_wai(tskid);
}

ER sus_tsk(ID tskid)
{
    KCALL_TASK();
    kernel& k = K();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    // Suspending oneself needs a switch to another task. With dispatching disabled or the CPU
    // locked, the caller would be marked suspended and still run on.
    if (t == k.runtsk && k.dsp_disabled)
        return E_CTX;
    if (t == k.runtsk && k.cpu_locked)
        return E_CTX;
    switch (t->state) {
    case TTS_DMT:
        return E_OBJ;
    case TTS_RDY:
        rdq_remove(t);
        t->state = TTS_SUS;
        t->suscnt = 1;
        break;
    // Only the state changes: the task stays in its wait queue, and its wait can still end while
    // it is suspended.
    case TTS_WAI:
        t->state = TTS_WAS;
        t->suscnt = 1;
        break;
    default: // already suspended
        if (t->suscnt >= TMAX_SUSCNT)
            return E_QOVR;
        t->suscnt++;
        break;
    }
    dispatch();
    return E_OK;
}

static ER resume(ID tskid, bool force)
{
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, false); er != E_OK)
        return er;
    if (!(t->state & TTS_SUS))
        return E_OBJ;
    // With suscnt 3, rsm_tsk leaves 2 and the task stays suspended, while frsm_tsk drops all three
    // at once.
    t->suscnt = force ? 0 : t->suscnt - 1;
    if (t->suscnt > 0)
        return E_OK;
    // The wait outlasted the suspension, so the task goes on waiting. Nothing became ready, hence
    // no dispatch.
    if (t->state == TTS_WAS) {
        t->state = TTS_WAI;
    } else {
        make_ready(t);
        dispatch();
    }
    return E_OK;
}

ER rsm_tsk(ID tskid)
{
    KCALL_TASK();
    return resume(tskid, false);
}

ER frsm_tsk(ID tskid)
{
    KCALL_TASK();
    return resume(tskid, true);
}

ER dly_tsk(RELTIM dlytim)
{
    KCALL_WAIT(TMO_FEVR);
    // There is no object and no queue behind a delay, so the time-out is what normally ends it.
    return wait_block(TTW_DLY, 0, nullptr, false, TMO(dlytim));
}
