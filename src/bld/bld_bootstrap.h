// The bootstrap's logic after the boot ROM has checked its block: find the partition table in the
// first good block from block 1, load the bootloader's payload to 0xc0000000.
#pragma once

#include <cstdint>

// Blocks searched for the table before the bootstrap gives up.
inline constexpr uint32_t BST_PTB_SEARCH_BLOCKS = 16;

// 0 with the number of bytes loaded, or a negative value where the board would loop for ever
// (-1 NOR boot, -2 no table, -3 wrong magics).
int bst_load_bootloader(uint32_t* loaded);
