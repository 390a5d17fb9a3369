// Start-up of the main firmware: the kernel's static configuration, the pre-kernel hook, the
// initial task, the main task with its start steps, and the driver start-up.
#pragma once

#include <span>

#include "sim/kernel/kernel.h"

// Static tasks.
inline constexpr ID INIT_TASK_ID = 1;
inline constexpr ID MAIN_TASK_ID = 2;
inline constexpr PRI INIT_TASK_PRI = 32;
inline constexpr PRI MAIN_TASK_PRI = 32;
inline constexpr PRI MAIN_TASK_RUN_PRI = 5; // once the exception handlers are in place
inline constexpr SIZE INIT_TASK_STACK = 512;
inline constexpr SIZE MAIN_TASK_STACK = 8192;
inline constexpr SIZE KERNEL_STACK = 16 * 1024;

// The kernel's static configuration: tasks 1 and 2, and prekernel_init first in the
// initialisation list.
const T_KCFG* kernel_config();

// Runs before the kernel dispatches: command line, memory map and caches, DRAM controller, task names.
void prekernel_init();

void init_task(VP_INT exinf);
void sys_init();
void main_task(VP_INT exinf);
void drv_init_all();

// A start step of main_task: runs unless the boot command line says gate=disable, or, for a step
// that needs a second subsystem, depends_on=disable. A null gate means always. A step whose code
// is not part of this build has no run: its gates are still weighed and reported.
struct start_step_t {
    const char* what;
    const char* gate;
    const char* depends_on;
    void (*run)();
};

// A gate is open unless the command line carries the word name=disable.
bool start_gate_open(const char* name);
// Whether the step's gates let it run.
bool start_step_open(const start_step_t& step);
// Runs the steps in order; a step a closed gate holds back prints that it was skipped.
void start_steps_run(std::span<const start_step_t> steps);
// The start steps of main_task, in order.
std::span<const start_step_t> start_steps();

// Steps 2 to 8 of main_task, between the wait for the initial task and the banner: its name, the
// print service, the traps, the CPU exception handlers, its running priority, the version table,
// the audio clock and the common services.
void main_task_prepare();
// The CPU exception handlers of slots 0-5, as main_task defines them.
void exception_handlers_define();

// The start-up banner: the logo, the branch and the build text.
void start_banner_print();
