// CPU-load accounting: time charged to each task between dispatches, and time spent in each
// interrupt line's handlers, measured on hardware timer 2.
#pragma once

#include <cstdint>

inline constexpr uint32_t CPU_LOAD_TASKS = 96;
inline constexpr uint32_t CPU_LOAD_IRQ_LINES = 128;

// Zeroes the record, computes the scale factors from the peripheral clock, starts hardware
// timer 2 counting down from 0xffffffff and hooks cpu_load_task_switch into the kernel's
// dispatcher. Part of comsvc_init.
void cpu_load_init();

// Hooks: the kernel's dispatcher on every task switch, the IRQ entry around every handler. They
// run with interrupts masked; the system timer lines 12-14 are not accounted.
void cpu_load_task_switch(uint32_t new_task, uint32_t old_task);
void cpu_load_irq_enter(uint32_t line);
void cpu_load_irq_exit(uint32_t line);

void cpu_load_snapshot();
void cpu_load_reset();

// Readers of the live record and of the snapshot: 0, or -1 for a task or line out of range.
int cpu_load_task_ms(uint32_t task, uint32_t* ms);
int cpu_load_task_ms_snap(uint32_t task, uint32_t* ms);
int cpu_load_irq_ms(uint32_t line, uint32_t* ms);
int cpu_load_irq_ms_snap(uint32_t line, uint32_t* ms);
// Handler entries counted for a line (0 for a line out of range).
uint32_t cpu_load_irq_hits(uint32_t line);
uint32_t cpu_load_irq_hits_snap(uint32_t line);
