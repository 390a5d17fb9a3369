// The main firmware's reset path: what the boot loader hands over and what the reset code keeps
// of it before the kernel starts.
#pragma once

#include <cstdint>

// The two words the boot loader passes in r1 (machine type) and r2 (physical address of the ATAG
// list holding the boot command line), as the reset path saved them.
struct boot_regs_t {
    uint32_t r1;
    uint32_t r2;
};
const boot_regs_t* boot_regs_get();
// Step 2 of the reset path.
void boot_regs_save(uint32_t r1, uint32_t r2);
