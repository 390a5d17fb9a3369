// The bootloader's interrupt side: the IRQ vector's dispatch by the controller's pending status,
// and the controller functions of the platform layer (line types, enable, disable, clear).
#pragma once

#include <cstdint>

// Interrupt types set on a line.
enum : int { BLD_IRQ_RISING = 0, BLD_IRQ_HIGH_LEVEL = 4 };

void bld_vic_set_type(unsigned line, int type);
void bld_vic_enable(unsigned line);
void bld_vic_disable(unsigned line);
void bld_vic_clear(unsigned line);

// Enters the IRQ vector and opens the processor's IRQ mask for as long as it lives; the previous
// state comes back when it ends (the host runs other programs on the same processor afterwards).
class bld_irq_scope {
public:
    bld_irq_scope();
    ~bld_irq_scope();
    bld_irq_scope(const bld_irq_scope&) = delete;
    bld_irq_scope& operator=(const bld_irq_scope&) = delete;

private:
    uint32_t saved_cpsr_;
};

// The IRQ vector's target: serves the first pending source of the table.
void bld_irq_handler();
