// The kernel's static configuration and the hook it runs before dispatching.
#include "src/comsvc/bootparam.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/task_name.h"
#include "src/init/init.h"
#include "src/peripheral/intc/vic.h"

namespace {

constexpr T_KTSK STATIC_TASKS[] = {
    {.tskid = INIT_TASK_ID, .tskatr = TA_ACT, .itskpri = INIT_TASK_PRI, .task = init_task,
     .stksz = INIT_TASK_STACK, .exinf = 0},
    {.tskid = MAIN_TASK_ID, .tskatr = TA_ACT, .itskpri = MAIN_TASK_PRI, .task = main_task,
     .stksz = MAIN_TASK_STACK, .exinf = 0},
};

// The kernel sets up its interrupt and exception slots and its control blocks after these.
constexpr KINIT_FP INIT_LIST[] = {prekernel_init, nullptr};

constexpr T_KCFG CONFIG = {
    .tsk = STATIC_TASKS,
    .tsknum = sizeof STATIC_TASKS / sizeof STATIC_TASKS[0],
    .inirtn = INIT_LIST,
    .sysstksz = KERNEL_STACK,
    .intctl = &vic_intctl,
};

} // namespace

const T_KCFG* kernel_config() { return &CONFIG; }

void prekernel_init()
{
    bootparam_copy_cmdline();
    mmu_init();
    dram_ctl_init();
    task_name_init();
}
