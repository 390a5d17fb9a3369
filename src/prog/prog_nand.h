// The bare-metal NAND driver of the flash programmer: identification from a table of known
// chips, controller timing, the system partitions' block ranges, and page, spare-area and erase
// operations through the flash I/O controller and channel 0 of the DMA engine, all polled.
#pragma once

#include <cstdint>

#include "src/fio/fwfmt/fw_format.h"

struct nand_chip_t {
    const char* name;
    uint8_t chips;            // chips the record describes (1, 2 or 4)
    uint32_t control;         // the NAND control word
    uint8_t id[4];            // maker, device, third, fourth ID byte
    uint32_t page_size;       // 512 or 2048
    uint32_t spare_size;      // 16 or 64
    uint32_t pages_per_block;
    uint32_t blocks_per_chip;
    uint16_t t[23];           // data-sheet timing values in ns
};

struct nand_param_t {
    const char* name;
    uint32_t control;
    uint32_t id;
    uint32_t page_size, spare_size, pages_per_block, blocks_per_chip, chips;
    uint32_t plane_mode;
    uint32_t timing[6];
    struct {
        uint32_t start, count;
    } part[fwfmt::PART_COUNT];
};

// The known chips (null-terminated) and the record taken when nothing matches.
extern const nand_chip_t* const* const nand_chip_table_ptr;
extern const nand_chip_t nand_default_chip;

// The parameter record of the program (valid after nand_init_prog returned 0).
nand_param_t& nand_param_prog();
// Whether nand_init_prog found a chip.
bool nand_present_prog();

int nand_init_prog();
void nand_ctrl_init_prog();
// The six timing words of a record at a core clock.
void nand_timing_words_prog(const nand_chip_t& c, uint32_t core_hz, uint32_t out[6]);

int nand_read_pages_prog(uint32_t block, uint32_t page, uint32_t count, uint8_t* dst);
int nand_prog_pages_prog(uint32_t block, uint32_t page, uint32_t count, const uint8_t* src);
int nand_read_spare_prog(uint32_t block, uint32_t page, uint32_t count, uint8_t* dst);
int nand_prog_spare_prog(uint32_t block, uint32_t page, uint32_t count, const uint8_t* src);
int nand_erase_block_prog(uint32_t block);
