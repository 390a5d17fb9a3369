// The NAND side of the fuzz targets that read the boot medium: a chip in host memory behind the
// driver layers the camera uses, on the kept machine of fuzz_harness.h. Each input gets a blank
// chip (cheap: its blocks are allocated as they are programmed), so no input sees what an earlier
// one left and every finding replays alone. Everything here runs inside fuzz_support::in_task.
#pragma once

#include <cstdint>
#include <span>

class nand_ram_chip;

namespace fuzz_support {

// A blank chip in place of the last one, with an empty layout; the common services and the NAND
// lock are set up on the first call.
nand_ram_chip& fresh_nand();

// Programs a firmware file as an update does (fwprog_from_source) on the chip there is; its result.
int program_firmware(std::span<const uint8_t> file);

// Puts rom (a ROM file-system image) in the rom partition as the packer and an update do: a
// partition image in a firmware file, programmed. True when it was programmed.
bool program_rom(std::span<const uint8_t> rom);

}  // namespace fuzz_support
