// The initial task: the run-time environment that must exist before main_task may print.
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/rct/sys_timer.h"
#include "src/init/init.h"

void sys_init()
{
    // Nothing in the rest of the initial task's set-up may be interrupted.
    cpu_irq_disable();
    sys_timer_init();
}

void init_task(VP_INT)
{
    sys_init();
    ext_tsk();
}
