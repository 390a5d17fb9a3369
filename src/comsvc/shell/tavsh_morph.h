// Starting another program image in place of the running system: loaded from a file into a pool
// block, copied to the address it runs at, entered there.
#pragma once

#include <cstdint>

// Room the block keeps after the image, for the copy routine placed behind it.
inline constexpr uint32_t MORPH_BLOCK_SLACK = 260;

// Loads the file (relative to the current directory unless its second character is ':') and
// starts it at address. Returns only when it cannot (a message in the core log says why), with
// a negative value; the image is never copied anywhere but whole into DRAM, clear of its block.
int morph(const char* file, uint32_t address);
