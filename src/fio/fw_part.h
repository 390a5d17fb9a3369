// Read access to the firmware partitions by byte address, without a file system: a partition's
// data lies in its good blocks only, in order, so the n-th block of data is in the n-th good
// block. Never writes.
#pragma once

#include <cstdint>

int fw_part_init();
uint32_t fw_part_get_addr(int id);
void fw_part_get_block_range(int id, uint32_t* first, uint32_t* last);
void fw_part_scan_bad_blocks(int id);
int fw_part_is_bad_block(int id, uint32_t block);
uint32_t fw_part_count_bad_blocks(int id, uint32_t first, uint32_t last);
void fw_part_advance(int id, uint32_t* block, uint32_t* page, uint32_t pages);
int fw_part_read_pages(uint32_t block, uint32_t page, uint32_t pages, uint8_t* buf);
int fw_part_read(uint8_t* buf, uint32_t addr, uint32_t len);
int fw_part_check_image(int id);
// Forgets the geometry and the bad-block lists (a new machine in tests, a new layout).
void fw_part_reset();
