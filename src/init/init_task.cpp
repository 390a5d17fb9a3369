// The initial task: the run-time environment that must exist before main_task may print: the
// host-link runtime, the system timers, the console device and the C library's streams on it.
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/hostlink/hl_start.h"
#include "src/comsvc/hostlink/vtty_agent.h"
#include "src/comsvc/libc/libc_glue.h"
#include "src/comsvc/rct/sys_timer.h"
#include "src/init/init.h"

void sys_init()
{
    // Nothing in the rest of the initial task's set-up may be interrupted.
    hl_runtime_start();
    sys_timer_init();
    hl_runtime_finish();
    vtty_dev_register();
    sys_file_service(0, nullptr, nullptr, 0, 0);
    clib::libc_init();
    clib::std_reopen(0, "/dev/vtty", "r+");
    clib::std_reopen(1, "/dev/vtty", "w+");
    clib::std_reopen(2, "/dev/vtty", "w+");
    clib::std_stream(1)->unbuffered = true;
    clib::std_stream(2)->unbuffered = true;
    srl_register();
    posix_init();
}

void init_task(VP_INT)
{
    sys_init();
    ext_tsk();
}
