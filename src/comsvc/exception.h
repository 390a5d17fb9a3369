// Fatal CPU events: the register save areas, the handlers that dump and halt, the division traps
// and the floating-point trap set-up.
#pragma once

#include <cstdint>

// The fatal events, each with its own save area.
enum exc_event : unsigned {
    EXC_EVT_UNDEF = 0,
    EXC_EVT_SWI,
    EXC_EVT_PREFETCH,
    EXC_EVT_ABORT,
    EXC_EVT_RESERVED,
    EXC_EVT_DIV0,
    EXC_EVT_FP_DIV0,
    EXC_EVT_COUNT,
};

// One save area, 256 bytes apart from the next: r0-r12, the interrupted mode's sp and lr, the
// return address and the saved status.
struct exc_save_area_t {
    uint32_t r[13];
    uint32_t sp;
    uint32_t lr;
    uint32_t pc;
    uint32_t cpsr;
    uint32_t spare[47];
};
static_assert(sizeof(exc_save_area_t) == 256);

exc_save_area_t* exc_save_area(exc_event ev);

// The status a fatal event halts the processor with (the machine ends the run with it).
inline constexpr int EXC_HALT_STATUS = 10;

// CPU exception handlers for kernel exception slots 0-5.
void exc_reset_handler();
void exc_undef_handler();
void exc_swi_handler();
void exc_prefetch_handler();
void exc_abort_handler();
void exc_reserved_handler();
// What exc_abort_handler prints (its line and the dump of the abort's save area), without the
// halt: the report of a data abort that a probing access survives (cpu_support.h, exc_probe).
void exc_abort_report();
// Division-by-zero traps (from the division routines' trap entries).
[[noreturn]] void div0_trap_handler();
[[noreturn]] void fp_div0_trap_handler();

// SIGFPE codes of the floating-point run time.
inline constexpr int FPE_CODE_INVALID = 0x04000000;
inline constexpr int FPE_CODE_DIVBYZERO = 0x08000000;
inline constexpr int FPE_CODE_OVERFLOW = 0x10000000;
inline constexpr int FPE_CODE_UNDERFLOW = 0x20000000;
inline constexpr int FPE_CODE_INEXACT = 0x40000000;
[[noreturn]] void sigfpe_handler(int sig, int code);
// The handler trap_init installed for SIGFPE, or nullptr before trap_init.
using sigfpe_fn = void (*)(int sig, int code);
sigfpe_fn trap_sigfpe_handler();

// Floating-point status word: trap-enable bits 8-12 (invalid, division by zero, overflow,
// underflow, inexact).
inline constexpr uint32_t FPSCR_TRAP_MASK = 0x1f00u;
inline constexpr uint32_t FPSCR_DZE = 1u << 9;
uint32_t trap_fp_status();

// Division-by-zero trap enabled, the others off; SIGFPE goes to sigfpe_handler.
void trap_init();

// Prints the register dump of a save area.
void oops_dump(const exc_save_area_t* area);
// The mode name of a saved status word ("SVC_32", "UK4_26", ...).
const char* exc_mode_name(uint32_t cpsr);

namespace exc {
// Frame-pointer walks over ARM frames in DRAM (physical addresses); a frame outside DRAM ends the
// walk. Named after the C library's function of the same purpose, hence the namespace.
void backtrace(uint32_t fp, uint32_t cpsr);
void backtrace_arm(uint32_t fp);
} // namespace exc
