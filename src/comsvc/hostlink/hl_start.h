// The host-link runtime's place in the initial task's set-up.
#pragma once

// Trace word, early hooks, core, transport and the five runtime tasks (first half of sys_init).
void hl_runtime_start();
// Time stamps, exception hook-up and the file-system runtime (after the system timers).
void hl_runtime_finish();
