// The debug agent: stops single tasks at event points, reports stops and exceptions, reads and
// writes the registers of stopped tasks, keeps trace points, starts downloaded programs as
// tasks and resets every host-link service at once. Requests come to port 1 "DBG".
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/comsvc/hostlink/hl_transport.h"

inline constexpr int DBG_CONTEXTS = 9;
inline constexpr int DBG_EVPS = 32;
inline constexpr int DBG_TRACEPOINTS = 16;
inline constexpr uint32_t DBG_EVP_FAMILY_MASK = 0xFE000091u;
inline constexpr uint32_t DBG_EVP_FAMILY = 0xE6000011u;
inline constexpr uint32_t DBG_EVP_HOST = 0xE6000013u;
inline constexpr uint32_t DBG_EVP_TRACE = 0xE6000019u;
inline constexpr uint32_t DBG_EVP_STEP = 0xE6000033u;

void dbg_server_task(VP_INT);
void dbg_event_task(VP_INT);
void dbg_exception(int number);
int dbg_reset(int reinitialise);
// Forgets every context, point and process (a new boot).
void dbg_forget();

// The camera's core executing the instruction at a DRAM address: on the host, code runs from
// the host's memory, so a task that reaches a place the host planted an event point at calls
// this with that place's address. An event-point instruction there raises the undefined-
// instruction exception as the core would; any other word does nothing.
// regs, when given, is the task's 18-word register record as the core holds it there (r0-r12,
// sp, lr, pc, cpsr, spsr): what conditions on registers compare and what the debugger reads; a
// task let go after a stop finds r0-r14 as the debugger left them.
void dbg_execute_at(uint32_t address, uint32_t* regs = nullptr);
// The same for a Thumb instruction at a halfword address (bit 0, the Thumb bit, is ignored).
void dbg_execute_thumb_at(uint32_t address, uint32_t* regs = nullptr);
// The undefined-instruction path of an event point: the instruction word (its flags) at address.
void dbg_trap(uint32_t address, uint32_t instruction, bool thumb, uint32_t* regs = nullptr);

// Entry points a downloaded program may be started at: on the host the process service can
// call only code linked into the image, found by its address in this table.
using dbg_entry_fn = intptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
int dbg_entry_register(uint32_t address, dbg_entry_fn fn);

// The services of groups 1 and 4 (process and memory).
void dbg_proc_init();
void dbg_proc_forget();
void dbg_proc_command(uint8_t* request, size_t length, const hl_handle_t& handle, uint16_t max_reply);
void dbg_proc_runner(VP_INT);
void dbg_mem_init();
void dbg_mem_command(uint8_t* request, size_t length, const hl_handle_t& handle, uint16_t max_reply);
// Ended processes waiting for their start request's answer (the event task sends them).
void dbg_proc_flush_ended();
void dbg_signal_event_task();
// The system context's state (entry 0), which the process service checks.
uint32_t dbg_system_state();
