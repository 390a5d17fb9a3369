// The locked front of the NAND translation layer, by partition id (0 prf, 1 cal, 2 raw, 3 stg,
// 4 stg2).
#pragma once

#include <cstdint>

// Declares the calls that reach a NAND partition through its id; the non-volatile object stores'
// test code reads, patches and syncs its stores this way.
struct nftl_unmarked_t;

struct nftl_info_t {
    uint32_t start_ichunk_block, ichunk_blocks, start_ftl_block, ftl_blocks;
    uint16_t lblks_per_zone, pblks_per_zone;
    uint32_t nbb, total_sectors, total_zones;
};
struct nftl_bb_info_t {
    uint32_t bad_blocks, initial_bad, handler_calls, failed_writes, failed_reads, failed_erases;
};

int nftl_api_init_lock(int id);
int nftl_api_is_init(int id);
int nftl_api_init(int id, int mode);
int nftl_api_deinit(int id);
int nftl_api_erase_partition(int id, int mode);
int nftl_api_sync(int id);
// start and count are in sectors, not bytes: the fuzz target passes a 512-byte buffer with a count
// of 1.
int nftl_api_read(int id, uint8_t* buf, uint32_t start, uint32_t count);
int nftl_api_write(int id, const uint8_t* buf, uint32_t start, uint32_t count);
// Can be 0, which callers must rule out before using it as a divisor.
uint32_t nftl_api_get_total_sectors(int id);
int nftl_api_get_info(int id, nftl_info_t* info);
int nftl_api_reclaim(int id, int mode);
int nftl_api_check_unused(int id, nftl_unmarked_t* out, uint32_t limit);
int nftl_api_get_bb_info(int id, nftl_bb_info_t* info);
