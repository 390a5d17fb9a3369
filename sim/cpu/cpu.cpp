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

#include "sim/cpu/cpu_irq.h"
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

cpu_state& CPU()
{
    static cpu_state c;
    return c;
}

bool irq_deliverable()
{
    cpu_state& c = CPU();
    if (!c.irq || (c.cpsr & CPSR_I))
        return false;
    kernel& k = K();
    hthread* self = tls_self;
    return k.running && !k.initializing && !k.cpu_locked && k.intnest == 0 && self && self == k.cpu_owner &&
           !self->unwinding && !machine_stopping();
}

static void take_irq()
{
    kernel& k = K();
    cpu_state& c = CPU();
    acct();
    uint32_t saved = c.cpsr;
    c.cpsr = (saved & ~CPSR_MODE_MASK) | CPSR_MODE_IRQ | CPSR_I;
    k.intnest++;
    if (cpu_vector_fn entry = c.vec[CPU_VEC_IRQ])
        entry();
    else
        default_irq_entry();
    acct(); // the handler's time is the interrupt's, not the task's
    k.intnest--;
    c.cpsr = saved;
}

void take_irqs()
{
    while (irq_deliverable())
        take_irq();
}

} // namespace sim::kern

using namespace sim::kern;

namespace sim {
void cpu_set_irq(bool asserted) { CPU().irq = asserted; }
} // namespace sim

uint32_t cpu_cpsr_read() { return CPU().cpsr; }

void cpu_cpsr_write(uint32_t cpsr)
{
    hthread* self = tls_self;
    if (self && self->unwinding)
        return; // the task has ended; its destructors no longer touch the processor
    uint32_t old = CPU().cpsr;
    CPU().cpsr = cpsr;
    // Opening the I bit lets a pending interrupt in at once, as on the hardware.
    if ((old & CPSR_I) && !(cpsr & CPSR_I))
        cpu_dispatch_point();
}

void cpu_set_vector(cpu_vector vec, cpu_vector_fn entry)
{
    if (vec < CPU_VEC_COUNT)
        CPU().vec[vec] = entry;
}

const cpu_exc_frame* cpu_exc_frame_get() { return &CPU().frame; }

void cpu_dispatch_point()
{
    if (!irq_deliverable())
        return;
    take_irqs();
    dispatch();
    tex_point(); // a task exception the interrupts raised for the task they return to
}

void cpu_wait_for_interrupt()
{
    kernel& k = K();
    hthread* self = tls_self;
    if (!k.running || !self) {
        // No kernel runs (the reset path before it starts): time just moves to the next event.
        if (auto t = sim::clock_next())
            sim::clock_advance_to(*t);
        return;
    }
    if (self != k.cpu_owner || self->unwinding || sim::machine_stopping())
        return;
    if (irq_deliverable()) {
        cpu_dispatch_point();
        return;
    }
    // Nothing to take now (none requested, or masked): the CPU sleeps until the next event. A
    // masked request wakes the hardware at once, but a loop around it would spin while time moves
    // on, so time moves here too.
    if (!idle_advance()) {
        machine_message("dead-lock: a wait for interrupt with no event pending");
        stop_machine(sim::MACHINE_EXIT_DEADLOCK, "dead-lock in a wait for interrupt");
    }
    cpu_dispatch_point();
}

void cpu_halt(int status, const char* why) { stop_machine(status, why); }

void cpu_raise(cpu_vector vec)
{
    cpu_state& c = CPU();
    kernel& k = K();
    if (vec >= CPU_VEC_COUNT)
        return;
    c.frame = cpu_exc_frame{};
    c.frame.pc = uint32_t(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    c.frame.host_pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    c.frame.sp = uint32_t(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    c.frame.cpsr = c.cpsr;
    uint32_t saved = c.cpsr;
    static constexpr uint32_t mode[CPU_VEC_COUNT] = {CPSR_MODE_SVC, CPSR_MODE_UND, CPSR_MODE_SVC, CPSR_MODE_ABT,
                                                     CPSR_MODE_ABT, CPSR_MODE_SVC, CPSR_MODE_IRQ, CPSR_MODE_FIQ};
    c.cpsr = (saved & ~CPSR_MODE_MASK) | mode[vec] | CPSR_I;
    if (cpu_vector_fn entry = c.vec[vec]) {
        entry();
    } else if (vec == CPU_VEC_IRQ) {
        k.intnest++;
        default_irq_entry();
        k.intnest--;
    } else {
        cpu_exc_dump(vec, c.frame);
        stop_machine(sim::MACHINE_EXIT_EXCEPTION, "CPU exception without an entry");
    }
    c.cpsr = saved;
}
