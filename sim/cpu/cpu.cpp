// The processor: status word, vectors, taking interrupts at dispatch points, waiting for an
// interrupt, raising exceptions, halting.
//
// An interrupt is taken only at a dispatch point (a service call, a register access, a wait for
// interrupt, the idle loop), never in the middle of other code. It runs on whichever host thread
// holds the CPU, in interrupt context: IRQ mode, I set, the kernel's nesting count raised. Only
// one line is served per entry of the IRQ vector; while the controller keeps IRQ asserted the
// vector is entered again. After the last one, a task that a handler made ready pre-empts the
// interrupted task.
#include "sim/cpu/cpu.h"

#include <cstdio>
#include <utility>

#include "sim/cpu/cpu_core.h"
#include "sim/cpu/cpu_bus.h"
#include "sim/cpu/cpu_irq.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_kernel.h"

namespace sim::cpu {
namespace {

bool never() { return false; }
void nothing() {}
wfi_mode no_kernel() { return wfi_mode::no_kernel; }
void nowhere(char* buf, size_t size)
{
    if (size > 0)
        buf[0] = '\0';
}
void no_storm(uint64_t) {}

constexpr kernel_hooks NO_KERNEL = {
    .irq_allowed = never,
    .irq_enter = nothing,
    .irq_leave = nothing,
    .irq_default = nothing,
    .after_irqs = nothing,
    .wfi = no_kernel,
    .context_ended = never,
    .where = nowhere,
    .irq_storm = no_storm,
};

void take_irq()
{
    cpu_state& c = core;
    hooks->irq_enter();
    uint32_t saved = c.cpsr;
    c.cpsr = (saved & ~CPSR_MODE_MASK) | CPSR_MODE_IRQ | CPSR_I;
    if (cpu_vector_fn entry = c.vec[CPU_VEC_IRQ])
        entry();
    else
        hooks->irq_default();
    hooks->irq_leave();
    c.cpsr = saved;
}

} // namespace

constinit const kernel_hooks* hooks = &NO_KERNEL;

void set_kernel_hooks(const kernel_hooks* h) { hooks = h ? h : &NO_KERNEL; }

void take_irqs()
{
    ++core.irq_runs;
    uint64_t entries = 0;
    while (irq_deliverable()) {
        take_irq();
        if (++entries >= IRQ_STORM_ENTRIES)
            hooks->irq_storm(entries);
    }
}

const char* vector_name(cpu_vector v)
{
    static constexpr const char* names[CPU_VEC_COUNT] = {"reset", "undefined instruction", "software interrupt",
                                                         "prefetch abort", "data abort", "reserved",
                                                         "IRQ", "FIQ"};
    return v < CPU_VEC_COUNT ? names[v] : "?";
}

void exc_dump(cpu_vector v, const cpu_exc_frame& f)
{
    char where[64];
    hooks->where(where, sizeof where);
    std::fprintf(stderr, "machine: unhandled %s%s", vector_name(v), where);
    std::fprintf(stderr, " at host pc 0x%016llx, address 0x%016llx\n", static_cast<unsigned long long>(f.host_pc),
                 static_cast<unsigned long long>(f.host_addr));
    for (int i = 0; i < 13; i++)
        std::fprintf(stderr, "  r%-2d %08x%s", i, f.r[i], (i % 4 == 3) ? "\n" : "");
    std::fprintf(stderr, "\n  sp  %08x  lr  %08x  pc  %08x  cpsr %08x\n", f.sp, f.lr, f.pc, f.cpsr);
    std::fflush(stderr);
}

} // namespace sim::cpu

using sim::cpu::core;
using sim::cpu::hooks;

namespace sim {
void cpu_set_irq(bool asserted) { core.irq = asserted; }
} // namespace sim

uint32_t cpu_cpsr_read() { return core.cpsr; }

void cpu_cpsr_write(uint32_t cpsr)
{
    if (hooks->context_ended())
        return; // the task has ended; its destructors no longer touch the processor
    uint32_t old = core.cpsr;
    core.cpsr = cpsr;
    // Opening the I bit lets a pending interrupt in at once, as on the hardware.
    if ((old & CPSR_I) && !(cpsr & CPSR_I))
        cpu_dispatch_point();
}

void cpu_set_vector(cpu_vector vec, cpu_vector_fn entry)
{
    if (vec < CPU_VEC_COUNT)
        core.vec[vec] = entry;
}

const cpu_exc_frame* cpu_exc_frame_get() { return &core.frame; }

void cpu_dispatch_point()
{
    if (!sim::cpu::irq_deliverable())
        return;
    sim::cpu::take_irqs();
    hooks->after_irqs();
}

void cpu_wait_for_interrupt()
{
    switch (hooks->wfi()) {
    case sim::cpu::wfi_mode::no_kernel:
        // No kernel runs (the reset path before it starts): time just moves to the next event.
        if (auto t = sim::clock_next())
            sim::clock_advance_to(*t);
        return;
    case sim::cpu::wfi_mode::refused:
        return;
    case sim::cpu::wfi_mode::may_wait:
        break;
    }
    if (sim::cpu::irq_deliverable()) {
        cpu_dispatch_point();
        return;
    }
    // Nothing to take now (none requested, or masked): the CPU sleeps until the next event. A
    // masked request wakes the hardware at once, but a loop around it would spin while time moves
    // on, so time moves here too.
    if (!sim::machine_idle_step()) {
        sim::machine_message("dead-lock: a wait for interrupt with no event pending");
        cpu_halt(sim::MACHINE_EXIT_DEADLOCK, "dead-lock in a wait for interrupt");
    }
    cpu_dispatch_point();
}

void cpu_halt(int status, const char* why) { sim::machine_halt(status, why); }

namespace {
// Outlives the processor's own state, which the kernel clears as the machine stops: the program
// that ran the machine takes it afterwards.
constinit cpu_jump_record g_jump{};
} // namespace

void cpu_jump(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2)
{
    g_jump = {true, entry, r0, r1, r2};
    cpu_halt(0, "jump into a loaded image");
}

cpu_jump_record cpu_jump_take() { return std::exchange(g_jump, cpu_jump_record{}); }

namespace {

// Enters vector vec as its instruction at host_pc would: the frame filled, the exception's mode
// with IRQ masked, and the interrupted status word back once the entry returns. False when the
// firmware installed no entry (nothing was entered).
bool enter_vector(cpu_vector vec, uintptr_t host_pc, uintptr_t host_sp, uint32_t fault_addr)
{
    sim::cpu::cpu_state& c = core;
    cpu_vector_fn entry = c.vec[vec];
    if (!entry)
        return false;
    c.frame = cpu_exc_frame{};
    c.frame.pc = uint32_t(host_pc);
    c.frame.host_pc = host_pc;
    c.frame.sp = uint32_t(host_sp);
    c.frame.cpsr = c.cpsr;
    c.frame.fault_addr = fault_addr;
    c.frame.host_addr = fault_addr;
    const uint32_t saved = c.cpsr;
    c.cpsr = (saved & ~CPSR_MODE_MASK) | sim::cpu::EXC_MODE[vec] | CPSR_I;
    entry();
    c.cpsr = saved;
    return true;
}

} // namespace

void cpu_raise(cpu_vector vec)
{
    if (vec >= CPU_VEC_COUNT)
        return;
    const auto host_pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const auto host_sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (enter_vector(vec, host_pc, host_sp, 0))
        return;
    if (vec == CPU_VEC_IRQ) {
        hooks->irq_enter();
        hooks->irq_default();
        hooks->irq_leave();
        return;
    }
    sim::cpu::cpu_state& c = core;
    c.frame = cpu_exc_frame{};
    c.frame.pc = uint32_t(host_pc);
    c.frame.host_pc = host_pc;
    c.frame.sp = uint32_t(host_sp);
    c.frame.cpsr = c.cpsr;
    sim::cpu::exc_dump(vec, c.frame);
    cpu_halt(sim::MACHINE_EXIT_EXCEPTION, "CPU exception without an entry");
}

namespace sim {

void cpu_bus_error(uint32_t addr)
{
    enter_vector(CPU_VEC_ABORT, reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), addr);
}

} // namespace sim
