// The kernel's platform extras beyond the µITRON service calls: the static start the reset code
// performs, the context-assertion switch, the interrupt and exception slot calls the processor
// entries make, and what the firmware's diagnostics read.
#pragma once

#include "sim/kernel/itron.h"

// A statically configured task.
struct T_KTSK {
    ID tskid;
    ATR tskatr;
    PRI itskpri;
    TASK_FP task;
    SIZE stksz;
    VP_INT exinf;
};

using KINIT_FP = void (*)();

// The kernel's static configuration.
struct T_KCFG {
    const T_KTSK* tsk;       // static tasks
    UINT tsknum;
    const KINIT_FP* inirtn;  // null-terminated; run first, before the kernel sets up its objects
    SIZE sysstksz;           // the kernel's own (interrupt) stack, recorded
};

// Starts the kernel: runs the initialisation routines, resets every control block, creates the
// static objects and dispatches. Returns only when the machine stops, with its exit status.
// A static object that cannot be created halts the machine.
int vsta_knl(const T_KCFG* cfg);

// The context-assertion switch: when on, a task-only call from a non-task context prints
// "PRKSYS CONTEXT ASSERTION!(%s:%d)" and stops the system. Off at kernel start.
void vset_ctxassert(BOOL on);
BOOL vref_ctxassert();

// Calls the handler in interrupt slot inhno (the IRQ entry does this for the line it found).
// Counts the interrupt and its time for the statistics.
void vcall_inh(INHNO inhno);
// The handler defined for CPU exception excno, or nullptr.
EXC_FP vref_exc(EXCNO excno);
// Calls the handler of exception slot excno through the kernel's exception call.
void vcall_exc(EXCNO excno);
