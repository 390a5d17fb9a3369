// The processor lock in the form that fits the caller: `loc_cpu` in a task, `iloc_cpu` in an
// interrupt or time-event handler. Short register and table sections of the drivers take it.
// The kernel's lock does not nest, so a caller that already holds it keeps it: the guard then
// neither takes nor releases it.
#pragma once

#include "sim/kernel/itron.h"

class ctx_cpu_lock {
public:
    ctx_cpu_lock() : in_handler_(sns_ctx() != FALSE), taken_(sns_loc() == FALSE)
    {
        if (!taken_)
            return;
        if (in_handler_)
            iloc_cpu();
        else
            loc_cpu();
    }
    ~ctx_cpu_lock()
    {
        if (!taken_)
            return;
        if (in_handler_)
            iunl_cpu();
        else
            unl_cpu();
    }
    ctx_cpu_lock(const ctx_cpu_lock&) = delete;
    ctx_cpu_lock& operator=(const ctx_cpu_lock&) = delete;

private:
    bool in_handler_;
    bool taken_;
};
