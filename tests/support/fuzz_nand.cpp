/*
 * Programs firmware from memory onto a host-memory NAND chip held in one static slot;
 * program_firmware writes to whatever chip is there, so fresh_nand must come first, as program_rom
 * arranges.
 */
#include "tests/support/fuzz_nand.h"

#include <memory>
#include <vector>

#include "src/comsvc/comsvc.h"
#include "src/fio/fw_layout.h"
#include "src/fio/fw_part.h"
#include "src/fio/fwfmt/fw_build.h"
#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/romfs.h"

namespace fuzz_support {

nand_ram_chip& fresh_nand()
{
    static std::unique_ptr<nand_ram_chip> chip;
    static const bool services = (comsvc_init(), nand_lock_init(), true);
    (void)services;
    // Destroys the old chip before the new one is constructed; assignment alone would have both
    // alive for a moment.
    chip.reset();
    chip = std::make_unique<nand_ram_chip>();
    fw_nand_layout() = {};
    fw_part_reset();
    romfs_reset();
    return *chip;
}

int program_firmware(std::span<const uint8_t> file)
{
    return fwprog_from_source(fw_src_memory(file.data(), file.size()), nullptr, nullptr);
}

bool program_rom(std::span<const uint8_t> rom)
{
    std::vector<fwfmt::bytes> images(fwfmt::FW_IMG_COUNT);
    // Only the ROM slot is filled; the other images stay empty.
    images[fwfmt::FW_IMG_ROM] = fwfmt::partition_image(fwfmt::bytes(rom.begin(), rom.end()), {});
    const fwfmt::bytes file = fwfmt::firmware_file(images);
    fresh_nand();
    return program_firmware(file) == 0;
}

}  // namespace fuzz_support
