// The reset path: from the processor's reset entry to the kernel, with interrupts masked.
#include "src/init/reset.h"

#include "sim/cpu/cp15.h"
#include "sim/cpu/cpu.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/cpu_support.h"
#include "src/init/init.h"
#include "src/peripheral/intc/vic.h"

namespace {

boot_regs_t boot_regs;

} // namespace

const boot_regs_t* boot_regs_get() { return &boot_regs; }

void boot_regs_save(uint32_t r1, uint32_t r2)
{
    boot_regs.r1 = r1;
    boot_regs.r2 = r2;
}

void fw_reset_entry(uint32_t r0, uint32_t r1, uint32_t r2)
{
    // Caches clean and the instruction cache on; low vectors, MMU off; domain 0 client.
    cache_inv_all();
    uint32_t ctrl = cp15_read(CP15_C1_CONTROL, 0, 0, 0);
    ctrl = (ctrl | CP15_CTRL_I) & ~(CP15_CTRL_V | CP15_CTRL_M);
    cp15_write(CP15_C1_CONTROL, 0, 0, 0, ctrl);
    cp15_write(CP15_C3_DOMAIN, 0, 0, 0, 1);

    boot_regs_save(r1, r2);
    bootparam_set_taglist(r2);

    // The mode stacks are the machine's; what remains is supervisor mode with IRQ masked and the
    // vector entries in place.
    cpu_cpsr_write((cpu_cpsr_read() & ~CPSR_MODE_MASK) | CPSR_MODE_SVC | CPSR_I);
    cpu_vectors_install();

    bss_clear();
    vic_init();

    vsta_knl(kernel_config());
}
