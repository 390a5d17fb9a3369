// The IRQ entry and the interrupt-mask primitives over the status word.
#include "src/comsvc/cpu_support.h"

#include "sim/cpu/cpu.h"
#include "sim/kernel/kernel.h"
#include "src/comsvc/cpu_load.h"
#include "src/peripheral/intc/vic.h"

namespace {

uint32_t irq_fiq_static_word;

void cpsr_set_bits(uint32_t set, uint32_t clear) { cpu_cpsr_write((cpu_cpsr_read() & ~clear) | set); }

} // namespace

int irq_find_line() { return vic_pending_line(); }

// The machine enters here in interrupt context with IRQ masked and has already switched to the
// interrupt stack; its return path runs the dispatcher. One line per entry: a further pending line
// raises the IRQ again at once.
void irq_entry()
{
    const int line = irq_find_line();
    if (line < 0)
        return;
    cpu_load_irq_enter(uint32_t(line));
    vcall_inh(INHNO(line));
    cpu_irq_disable(); // a handler may have unmasked; the accounting runs masked again
    cpu_load_irq_exit(uint32_t(line));
}

void cpu_irq_enable() { cpsr_set_bits(0, CPSR_I); }
void cpu_irq_disable() { cpsr_set_bits(CPSR_I, 0); }

void irq_restore(uint32_t flags) { cpsr_set_bits(flags & CPSR_I, CPSR_I); }

void irq_save_disable(uint32_t* flags)
{
    *flags = cpu_cpsr_read();
    cpsr_set_bits(CPSR_I, 0);
}

void irq_fiq_disable() { cpsr_set_bits(CPSR_I | CPSR_F, 0); }
void irq_fiq_enable() { cpsr_set_bits(0, CPSR_I | CPSR_F); }

void irq_fiq_save_static()
{
    irq_fiq_static_word = cpu_cpsr_read() & (CPSR_I | CPSR_F);
    cpsr_set_bits(CPSR_I | CPSR_F, 0);
}

void irq_fiq_restore_static() { cpsr_set_bits(irq_fiq_static_word & (CPSR_I | CPSR_F), CPSR_I | CPSR_F); }

void cpsr_save_irq_disable(uint32_t* saved)
{
    *saved = cpu_cpsr_read();
    cpsr_set_bits(CPSR_I, 0);
}

void cpsr_restore(const uint32_t* saved) { cpu_cpsr_write(*saved); }

uint32_t cpsr_get_irq_disable()
{
    const uint32_t old = cpu_cpsr_read();
    cpu_cpsr_write(old | CPSR_I);
    return old;
}

void cpsr_set(uint32_t status) { cpu_cpsr_write(status); }

uintptr_t get_sp() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

void irq_enable_all() { irq_fiq_enable(); }
void irq_disable_all() { irq_fiq_disable(); }
