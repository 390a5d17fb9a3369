// The entry checks of every service call: which contexts may make it, and the dispatch point
// at its top.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

// Filters service calls by the context they come from, then lets pending interrupts and a due task
// switch happen before the call acts. The wait check builds on the task check, which builds on the
// machine-thread check, so the earliest refusal decides the error code.
bool in_task_context()
{
    kernel& k = K();
    hthread* self = tls_self;
    return self && k.running && !k.initializing && k.intnest == 0 && k.runtsk && self->task == k.runtsk &&
           self == k.cpu_owner && !self->unwinding;
}

namespace {

bool machine_thread_ok()
{
    kernel& k = K();
    hthread* self = tls_self;
    return self && k.running && self == k.cpu_owner && !self->unwinding && !machine_stopping();
}

} // namespace

ER enter_any_call()
{
    if (!machine_thread_ok())
        return E_CTX;
    if (irq_deliverable()) {
        take_irqs();
        dispatch();
        tex_point();
    }
    return E_OK;
}

ER enter_task_call(const char* file, int line, bool init_ok)
{
    if (!machine_thread_ok())
        return E_CTX;
    if (!in_task_context()) {
        // Initialisation is not task context, so creation calls pass here, without reaching the
        // dispatch point below.
        if (init_ok && K().initializing)
            return E_OK;
        if (K().ctxassert)
            context_assertion(file, line);
        return E_CTX;
    }
    if (irq_deliverable()) {
        take_irqs();
        dispatch();
        tex_point();
    }
    return E_OK;
}

ER enter_wait_call(const char* file, int line, TMO tmout)
{
    if (ER er = enter_task_call(file, line, false); er != E_OK)
        return er;
    if (tmout < TMO_FEVR)
        return E_PAR;
    kernel& k = K();
    // A poll does not block, so it stays allowed here while other time-outs are refused.
    if (tmout != TMO_POL && (k.cpu_locked || k.dsp_disabled))
        return E_CTX;
    return E_OK;
}

} // namespace sim::kern
