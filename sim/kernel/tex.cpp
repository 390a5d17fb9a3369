// Task exceptions: a task's routine, the pattern raised for it, and the routine's call in the task
// itself.
//
// The routine runs in the task's own context, at the first point where the task holds the CPU
// in task context with its exceptions enabled: when the service call that raised or enabled them
// returns, when an interrupt that raised them ends, or when the task gets the CPU back and its
// pending call returns. Running it there, after the call has made its result, leaves the call's
// result and the task's wait record untouched by whatever the routine itself calls.
#include <exception>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

void tex_deliver()
{
    // Nothing is handed over on a stack that unwinds (an ending task, a host exception).
    if (std::uncaught_exceptions() != 0 || !in_task_context())
        return;
    kernel& k = K();
    tcb* t = k.runtsk;
    while (t->tex.enabled && t->tex.pndptn != 0 && !k.cpu_locked) {
        const TEXPTN ptn = t->tex.pndptn;
        tex_clear(t);
        t->tex.enabled = false;
        const bool dsp_disabled = k.dsp_disabled;
        t->tex.rtn(ptn, t->c.exinf);
        // Back from the routine: exceptions enabled again (unless it released its own routine),
        // the CPU unlocked and dispatching as it was before the routine. What the routine's lock
        // or its dispatch disabling held back happens now.
        t->tex.enabled = t->tex.rtn != nullptr;
        if (k.cpu_locked || k.dsp_disabled != dsp_disabled) {
            k.cpu_locked = false;
            k.dsp_disabled = dsp_disabled;
            take_irqs();
            dispatch();
        }
    }
}

void tex_reset() { tex_pending_tasks = 0; } // the task records that counted are reset with them

} // namespace sim::kern

using namespace sim::kern;

ER def_tex(ID tskid, const T_DTEX* pk_dtex)
{
    KCALL_INIT();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (!pk_dtex) {
        // Released: what was raised goes with it, and nothing can be enabled without a routine.
        t->tex.rtn = nullptr;
        t->tex.atr = 0;
        tex_clear(t);
        t->tex.enabled = false;
        return E_OK;
    }
    if (pk_dtex->texatr & ~TA_ASM)
        return E_RSATR;
    if (!pk_dtex->texrtn)
        return E_PAR;
    // A first definition finds the exceptions disabled (they cannot be enabled without a
    // routine); a new definition replaces the routine and keeps the pattern and the state.
    t->tex.rtn = pk_dtex->texrtn;
    t->tex.atr = pk_dtex->texatr;
    return E_OK;
}

ER ras_tex(ID tskid, TEXPTN rasptn)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (rasptn == 0)
        return E_PAR;
    if (t->state == TTS_DMT || !t->tex.rtn)
        return E_OBJ;
    if (t->tex.pndptn == 0)
        tex_pending_tasks++;
    t->tex.pndptn |= rasptn;
    // Raised for the calling task with its exceptions enabled: the routine runs as this call
    // returns. For another task it runs when that task next holds the CPU; a waiting task keeps
    // waiting.
    return E_OK;
}

ER iras_tex(ID tskid, TEXPTN rasptn)
{
    KCALL_INTR();
    return ras_tex(tskid, rasptn);
}

ER dis_tex()
{
    KCALL_TASK();
    tcb* t = K().runtsk;
    if (!t->tex.rtn)
        return E_OBJ;
    t->tex.enabled = false;
    return E_OK;
}

ER ena_tex()
{
    KCALL_TASK();
    tcb* t = K().runtsk;
    if (!t->tex.rtn)
        return E_OBJ;
    t->tex.enabled = true; // a pattern already raised is handled as this call returns
    return E_OK;
}

BOOL sns_tex()
{
    sense_point();
    // The state of the task holding the CPU, also when asked from a handler; with no task
    // running there is nothing to enable.
    const tcb* t = K().runtsk;
    return t && t->tex.enabled ? FALSE : TRUE;
}

ER ref_tex(ID tskid, T_RTEX* pk_rtex)
{
    KCALL_ANY();
    tcb* t = nullptr;
    if (ER er = check_tskid(tskid, &t, true); er != E_OK)
        return er;
    if (!pk_rtex)
        return E_PAR;
    if (t->state == TTS_DMT || !t->tex.rtn)
        return E_OBJ;
    pk_rtex->texstat = t->tex.enabled ? TTEX_ENA : TTEX_DIS;
    pk_rtex->pndptn = t->tex.pndptn;
    return E_OK;
}
