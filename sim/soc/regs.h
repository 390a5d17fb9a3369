// Register and memory access of the camera's system-on-chip, as the firmware sees it.
//
// Registers: 32-bit accesses by physical address, dispatched by the machine to the model of the
// device at that address. Each access is a dispatch point (a pending interrupt may be taken
// first) and a read costs a few nanoseconds of simulated time, so a register poll lets time move
// as it does on hardware. An address that no device claims (or one not word-aligned) is named on
// the machine's error output and answered with the processor's data abort; the firmware's abort
// entry takes it from there, and without one the machine stops.
//
// DRAM: physical 0xc0000000-0xc7ffffff is one window in the host's address space. Everything a
// device, the DSP or a DMA engine sees is a physical address in that window.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t readl(uint32_t addr);
void writel(uint32_t addr, uint32_t value);

inline constexpr uint32_t DRAM_PHYS_BASE = 0xc0000000u;
inline constexpr uint32_t DRAM_SIZE = 128u << 20;

// Host pointer of a physical DRAM address; nullptr (and a message naming it) outside the window.
void* dram_virt(uint32_t phys);
// Physical address of a host pointer inside the window; 0 (and a message) outside it.
uint32_t dram_phys(const void* ptr);
// The same without the message: for memory that may lie either side (a host program's statics).
uint32_t dram_phys_or_zero(const void* ptr);
// True when [phys, phys + len) lies inside the window.
bool dram_contains(uint32_t phys, size_t len);
