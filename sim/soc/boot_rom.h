// The chip's boot ROM: what runs at power-on before any code of the camera's own flash.
//
// It reads the boot straps, and on a NAND boot loads NAND block 0 (the first 2 KB of it) into the
// chip's on-chip memory at address 0 and enters it there. A block it cannot enter is refused
// here: the ARM code it holds cannot run on this machine, so the ROM checks the block's layout as
// data (the eight exception vectors, the reset vector branching to the start-up code, the second
// stage's bounds and its run address) and the bootstrap's logic then runs as host code.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "sim/soc/nand_bus.h"

namespace sim {

inline constexpr uint32_t BOOT_ROM_SRAM_SIZE = 2048;
// Straps: bit 0 set is a NOR boot; bit 5 set means 2048-byte NAND pages.
inline constexpr uint32_t BOOT_STRAP_NOR = 1u << 0;
inline constexpr uint32_t BOOT_STRAP_LARGE_PAGE = 1u << 5;

// The layout a bootstrap block must have.
inline constexpr uint32_t BST_RESET_BRANCH = 0xea00000c; // b 0x38 from the reset vector
inline constexpr uint32_t BST_STAGE2_START = 0x28, BST_STAGE2_END = 0x2c, BST_STAGE2_RUN = 0x30;
inline constexpr uint32_t BST_STARTUP = 0x38;
inline constexpr uint32_t BST_STAGE2_RUN_ADDR = 0xc7f00000;

struct boot_rom_result {
    bool ok = false;
    std::string report;      // one line: what the ROM did, or why it stops
    uint32_t page_size = 0;  // NAND geometry from the straps
    uint32_t stage2_start = 0, stage2_end = 0;
};

// Checks a bootstrap block as the ROM enters it; empty when it is sound, else why not.
std::string boot_rom_check_block(std::span<const uint8_t, BOOT_ROM_SRAM_SIZE> block);

// The ROM at power-on: straps, block 0 of the chip (read in whole pages) into sram, the check.
boot_rom_result boot_rom_run(uint32_t straps, nand_device* chip, std::array<uint8_t, BOOT_ROM_SRAM_SIZE>& sram);

} // namespace sim
