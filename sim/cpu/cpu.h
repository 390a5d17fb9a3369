// The camera's ARM core as the firmware reaches it: what only the processor's own instructions
// can do (the program status word, the exception vectors, waiting for an interrupt, stopping).
//
// The firmware installs its vector entries at reset. The machine calls the IRQ entry, in
// interrupt context, at a dispatch point when the interrupt controller asserts IRQ and the I bit
// is clear; it calls the fatal exception entries when firmware code faults (a bad memory access,
// an illegal instruction, an arithmetic trap), after filling the exception frame below.
#pragma once

#include <cstdint>

// Program status word bits the firmware uses.
inline constexpr uint32_t CPSR_I = 0x80; // IRQ masked
inline constexpr uint32_t CPSR_F = 0x40; // FIQ masked
inline constexpr uint32_t CPSR_MODE_MASK = 0x1f;
inline constexpr uint32_t CPSR_MODE_USR = 0x10;
inline constexpr uint32_t CPSR_MODE_FIQ = 0x11;
inline constexpr uint32_t CPSR_MODE_IRQ = 0x12;
inline constexpr uint32_t CPSR_MODE_SVC = 0x13;
inline constexpr uint32_t CPSR_MODE_ABT = 0x17;
inline constexpr uint32_t CPSR_MODE_UND = 0x1b;
inline constexpr uint32_t CPSR_MODE_SYS = 0x1f;

// The status word of the running context (mrs / msr). Each task has its own; an interrupt
// handler runs with I set.
uint32_t cpu_cpsr_read();
void cpu_cpsr_write(uint32_t cpsr);

// Low exception vectors, in vector-table order.
enum cpu_vector : uint32_t {
    CPU_VEC_RESET = 0,
    CPU_VEC_UNDEF = 1,
    CPU_VEC_SWI = 2,
    CPU_VEC_PREFETCH = 3,
    CPU_VEC_ABORT = 4,
    CPU_VEC_RESERVED = 5,
    CPU_VEC_IRQ = 6,
    CPU_VEC_FIQ = 7,
    CPU_VEC_COUNT = 8,
};
using cpu_vector_fn = void (*)();
void cpu_set_vector(cpu_vector vec, cpu_vector_fn entry);

// Registers of the context an exception interrupted, in the ARM order the firmware's save areas
// use. On the host the general registers carry the host's registers cut to 32 bits (their order
// is the machine's), pc the faulting instruction and fault_addr the faulting data address.
struct cpu_exc_frame {
    uint32_t r[13];
    uint32_t sp;
    uint32_t lr;
    uint32_t pc;
    uint32_t cpsr;
    uint32_t fault_addr;
    uintptr_t host_pc;   // the full host addresses, for a debugger
    uintptr_t host_addr;
};
// The frame of the exception being handled (valid inside an exception entry).
const cpu_exc_frame* cpu_exc_frame_get();

// Raises a processor exception at the caller as the matching instruction would (the shell's
// trap command, the division routines' zero-divisor traps). Does not return when the entry
// does not.
void cpu_raise(cpu_vector vec);

// Waits for an interrupt ("wait for interrupt"): lets simulated time move to the next event.
// Busy-wait loops that poll memory rather than a register call this, or time never moves.
void cpu_wait_for_interrupt();

// A dispatch point without waiting: delivers a pending interrupt if the I bit allows.
void cpu_dispatch_point();

// The processor stops for good (a fatal handler's endless loop, a chip reset). The machine ends
// the run: status 0 is a clean power-off, anything else a halted camera.
[[noreturn]] void cpu_halt(int status, const char* why);

// The core branches into a program image placed in DRAM, interrupts masked and the MMU off: a
// loader's last instruction, with the registers it leaves for the image. The machine stops there
// (a clean stop, status 0, the jump recorded); the program the machine ran in then enters the
// image at entry, which on the host is an exec of it.
[[noreturn]] void cpu_jump(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2);

// The jump a machine stopped at, handed over once: the record is cleared as it is taken (taken
// is false when no jump happened since the last take).
struct cpu_jump_record {
    bool taken = false;
    uint32_t entry = 0, r0 = 0, r1 = 0, r2 = 0;
};
cpu_jump_record cpu_jump_take();

// The firmware's reset entry, called once by the machine at power-on on the boot CPU context,
// with the registers a boot loader leaves: r1 the machine type, r2 the physical address of the
// boot tag list in DRAM. Returns only when the machine stops.
void fw_reset_entry(uint32_t r0, uint32_t r1, uint32_t r2);
