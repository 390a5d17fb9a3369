// Where the nine firmware partitions lie on the boot medium: the in-memory layout record filled
// when the NAND driver starts and again from a firmware file's header, and the boot medium the
// boot-mode flags name.
#pragma once

#include <cstdint>

#include "src/fio/fwfmt/fw_format.h"

struct nand_dev_t;

// Boot-mode flags: NAND, NOR, PROM; any of the high nibble: an SD/MMC card as sector media.
inline constexpr uint32_t FW_BOOT_NAND = 0x1, FW_BOOT_NOR = 0x2, FW_BOOT_PROM = 0x4, FW_BOOT_SM = 0xf0;
uint32_t fw_boot_mode();

struct fw_nand_layout_t {
    uint32_t page_size, pages_per_block, block_size, spare_size, blocks_per_chip, banks;
    struct {
        uint32_t start, count;
    } part[fwfmt::PART_COUNT];
};
struct fw_nor_layout_t {
    uint32_t sector_size;
    struct {
        uint32_t start, count;
    } part[fwfmt::PART_COUNT];
};

fw_nand_layout_t& fw_nand_layout();
fw_nor_layout_t& fw_nor_layout();
// Device blocks of the NAND in the layout (the product of the two count fields).
inline uint32_t fw_nand_blocks(const fw_nand_layout_t& l) { return l.blocks_per_chip * l.banks; }

// The NAND driver's start: device parameters and the built-in sizes. 0; -1 (the layout left empty)
// when the device has not been identified.
int fwprog_nand_layout_from_geometry();
// Lays the partitions out from a firmware header. 0; -16 for a header without its magic; -16 too
// for a NAND layout that does not fit the device or reaches into the translation layer's area:
// nothing is applied then.
int fwprog_layout_from_header(const fwfmt::fw_header_t& h);
// Whether a layout of nine {start, count} pairs fits the device and stays below the first block
// of the translation layer's partitions: 0, or -1 with the reason printed.
int fw_nand_layout_check(const uint32_t* start, const uint32_t* count, const nand_dev_t* dev);
// The first block after the firmware partitions.
uint32_t fw_nand_layout_end();
// Where the translation layer begins on a device: the first block after the firmware partitions
// laid out with the built-in sizes on the device's blocks. The driver lays its partitions out from
// here at start and an update lays them out from here again, so the two always agree and a
// firmware file never moves drives A and G by accident (a file whose firmware partitions would
// reach beyond this block is refused before anything is written). 0 without a usable geometry.
uint32_t fw_nand_first_free_block(const nand_dev_t* dev);
