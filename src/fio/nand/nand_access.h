// Page, sector and block access to the NAND chip with one error policy: a failed program or erase
// marks the block bad, so does a read that fails after the driver's retries; every error is
// logged in drive slot 0's I/O-error ring.
#pragma once

#include <cstdint>

#include "src/fio/nand/nand_dev.h"

// Bad-block kinds of nand_is_bad_block.
enum : int { NAND_BB_GOOD = 0, NAND_BB_INITIAL = 1, NAND_BB_LATE = 2, NAND_BB_UNKNOWN = 4 };

int nand_lock_init();
int nand_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type);
int nand_prog_pages(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, uint32_t type);
int nand_read_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t count, uint8_t* buf, uint32_t type);
int nand_prog_sectors(uint32_t block, uint32_t page, uint32_t sector, uint32_t count, const uint8_t* buf, uint32_t type);
int nand_erase_block(uint32_t block);
int nand_erase_block_chk(uint32_t block);
int nand_copy_page(uint32_t src_block, uint32_t page, uint32_t dst_block);
int nand_is_bad_block(uint32_t block);
int nand_mark_bad_blk(uint32_t block);
int nand_read_raw(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type);
int nand_prog_pages_status(uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, uint32_t type);
int nand_read_once_test(uint32_t block, uint32_t pages, uint32_t groups, uint8_t* buf);
int nand_reset();
int nand_read_bank_status(uint32_t* status, uint32_t bank);
int nand_read_bank_id(uint8_t* id, uint32_t bank);

// Partition-relative forms: start (the partition's first block) is added to the block numbers.
int nand_part_read(uint32_t start, uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf, uint32_t type);
int nand_part_prog(uint32_t start, uint32_t block, uint32_t page, uint32_t pages, const uint8_t* buf, uint32_t type);
int nand_part_erase(uint32_t start, uint32_t block);
int nand_part_copy(uint32_t start, uint32_t src_block, uint32_t page, uint32_t dst_block);
int nand_part_read_sectors(uint32_t start, uint32_t block, uint32_t page, uint32_t sector, uint32_t count, uint8_t* buf, uint32_t type);
int nand_part_prog_sectors(uint32_t start, uint32_t block, uint32_t page, uint32_t sector, uint32_t count, const uint8_t* buf, uint32_t type);

// The two media records of the internal drives, registered with the card manager.
void nand_media_records_register(nand_dev_t* dev);
