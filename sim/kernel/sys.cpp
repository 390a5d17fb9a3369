// System state: CPU lock, dispatch disabling, ready-queue rotation, context sensing.
#include "sim/kernel/kernel_impl.h"

using namespace sim::kern;

ER rot_rdq(PRI tskpri)
{
    KCALL_ANY();
    kernel& k = K();
    if (tskpri == TPRI_SELF) {
        if (!k.runtsk)
            return E_PAR;
        tskpri = in_task_context() ? k.runtsk->bpri : k.runtsk->pri;
    }
    if (tskpri < TMIN_TPRI || tskpri > TMAX_TPRI)
        return E_PAR;
    qnode& q = k.rdq[size_t(tskpri)];
    if (!q_empty(q) && q.next->next != &q) {
        qnode* first = q.next;
        q_remove(first);
        q_append(q, first);
    }
    dispatch();
    return E_OK;
}

ER irot_rdq(PRI tskpri)
{
    KCALL_INTR();
    return rot_rdq(tskpri);
}

ER loc_cpu()
{
    KCALL_TASK();
    K().cpu_locked = true;
    return E_OK;
}

ER iloc_cpu()
{
    KCALL_INTR();
    KCALL_ANY();
    K().cpu_locked = true;
    return E_OK;
}

ER unl_cpu()
{
    KCALL_TASK();
    K().cpu_locked = false;
    // What the lock held back happens now: interrupts, then a pending dispatch.
    take_irqs();
    dispatch();
    return E_OK;
}

ER iunl_cpu()
{
    KCALL_INTR();
    KCALL_ANY();
    K().cpu_locked = false;
    return E_OK;
}

ER dis_dsp()
{
    KCALL_TASK();
    K().dsp_disabled = true;
    return E_OK;
}

ER ena_dsp()
{
    KCALL_TASK();
    K().dsp_disabled = false;
    dispatch();
    return E_OK;
}

// The sensing calls are service calls too, so they are dispatch points like the others.
void sim::kern::sense_point()
{
    if (irq_deliverable()) {
        take_irqs();
        dispatch();
        tex_point();
    }
}

BOOL sns_ctx()
{
    sense_point();
    return in_task_context() ? FALSE : TRUE;
}

BOOL sns_loc()
{
    sense_point();
    return K().cpu_locked ? TRUE : FALSE;
}

BOOL sns_dsp()
{
    sense_point();
    return K().dsp_disabled ? TRUE : FALSE;
}

BOOL sns_dpn()
{
    sense_point();
    return (!in_task_context() || K().cpu_locked || K().dsp_disabled) ? TRUE : FALSE;
}

void vget_ver(const char** stamp, UW* date, UW* time)
{
    // The release this kernel stands for; its date and time are fixed, whatever the build's.
    *stamp = "uITRON 4.0 kernel, release of 2009-11-16";
    *date = 20091116;
    *time = 0x4b0106b0;
}
