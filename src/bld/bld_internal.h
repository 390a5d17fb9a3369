// What the bootloader's own files share beyond its public interface.
#pragma once

#include <cstdint>

void bld_leave_jump(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2);
void bld_leave_halt();
void bld_leave_reboot();

// The bootloader's partition-table buffer (the one table it works on).
uint8_t* bld_ptb();
// True when [addr, addr + len) lies within the area loaded images may occupy.
bool bld_image_range_ok(uint32_t addr, uint64_t len);
