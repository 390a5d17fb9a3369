// The DRAM window from the machine's side: where it comes from and how a fresh machine gets it.
// The firmware's view (dram_virt / dram_phys / dram_contains) is in regs.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Backs the window with a named file (the run folder's, so a program started by exec can map
// the same memory) instead of an anonymous shared memory file. Must be called before the window
// is first used; returns false (with a message) when the file cannot be opened or sized.
bool dram_use_file(const char* path);

// Maps the window when it is not mapped yet. The window stays at one host address for the life
// of the process, so pointers into it survive a new machine.
void dram_map();

// Fills the whole window with zeros (a fresh machine). Cheap: the pages are given back to the
// system rather than written.
void dram_clear();

// The window's host address (mapping it when needed) and its backing file descriptor.
uint8_t* dram_base();
int dram_fd();

} // namespace sim
