// The NAND flash translation layer: each NAND partition as an array of 512-byte logical sectors,
// with per-zone logical→physical block tables rebuilt from the flash or loaded from a snapshot.
#pragma once

#include <cstdint>
#include <vector>

#include "src/fio/nand/nand_dev.h"

inline constexpr uint32_t NFTL_MAX_BAD = 1023;
inline constexpr uint32_t NFTL_TA_MAX_BAD = 16;
inline constexpr uint32_t NFTL_MAX_ZONES = 256;
inline constexpr uint32_t NFTL_MAX_DEPTH = 15;
inline constexpr uint16_t NFTL_FREE = 0xffff;
inline constexpr uint32_t TCHUNK_WORD = 0x11335577, TCHUNK_MAGIC = 0x27398067;
inline constexpr uint8_t TCHUNK_VALID = 0xa5;

// What the scan and the write path need to know of a block beyond the two tables.
enum : uint8_t {
    NFTL_BLK_ERASED = 1,  // erased by this system since the mount: safe to program
    NFTL_BLK_TRUSTED = 2, // its bitmap covers every programmed sector: safe to append in place
};

struct nftl_part_t {
    uint8_t initialised = 0;
    uint32_t mode = 0;
    uint32_t id = 0;
    nand_dev_t* dev = nullptr;
    // Table area.
    uint8_t ta_ready = 0;
    uint32_t ta_start = 0, ta_blocks = 0;
    uint32_t ta_bad[NFTL_TA_MAX_BAD] = {};
    uint32_t ta_bad_count = 0;
    uint32_t cur_tchunk = 0, tchunks = 0;
    uint8_t snapshot_loaded = 0, tchunk_open = 0;
    std::vector<uint8_t> tchunk_buf;
    uint32_t data_pages = 0, pages_per_tchunk = 0;
    uint32_t reg_page[4] = {}, reg_len[4] = {}; // logical table, bad list, zone positions, marker
    // Geometry.
    uint16_t page_size = 0, spare_size = 0;
    uint8_t spp = 0;
    uint16_t ppb = 0, spb = 0;
    uint32_t ftl_blocks = 0, logical_sectors = 0;
    uint16_t blocks_per_plane = 0, planes = 0, blocks_per_chip = 0;
    uint8_t copyback_kind = 0, layout = 0;
    uint16_t lpz = 0, ppz = 0;
    uint32_t zones = 0;
    uint16_t start_ftl = 0;
    uint16_t zone_units = 0;
    uint32_t zone_pos[NFTL_MAX_ZONES] = {};
    // Tables: the logical one is either its own storage or the tchunk's region (bytes, LE u16).
    uint8_t* ltable = nullptr;
    std::vector<uint8_t> ltable_own;
    std::vector<uint16_t> ptable;
    std::vector<uint8_t> blk_state; // NFTL_BLK_* per FTL block
    std::vector<uint8_t> blk_gen;   // commit generation per mapped FTL block
    // Bad-block list.
    uint32_t bb_count = 0;
    std::vector<uint32_t> bb;
    // Buffers.
    std::vector<uint8_t> page_buf, scratch;
    // Bad-block handler.
    uint32_t depth = 0, handler_calls = 0;
    // Counters.
    uint32_t prog_errors = 0, read_errors = 0, erase_failures = 0, failed_writes = 0;
    uint32_t initial_bad = 0;
};

// The five contexts, by partition id.
nftl_part_t* nftl_part(int id);
const char* nftl_name(const nftl_part_t* p);

// Mount, tables and snapshots.
int nftl_init(nftl_part_t* p, uint32_t mode);
int nftl_deinit(nftl_part_t* p);
int nftl_is_init(const nftl_part_t* p);
int nftl_free_tables(nftl_part_t* p);
int nftl_rebuild_tables(nftl_part_t* p);
int nftl_sync(nftl_part_t* p);
int nftl_save_tables(nftl_part_t* p);
int nftl_validate_next_tchunk(nftl_part_t* p);
int nftl_cre_lba_tbl(nftl_part_t* p);
int nftl_build_ptable(nftl_part_t* p);
void nftl_set_lentry(nftl_part_t* p, uint32_t lblock, uint32_t fblock);
void nftl_set_pentry(nftl_part_t* p, uint32_t fblock, uint32_t lblock);
uint32_t nftl_lookup(const nftl_part_t* p, uint32_t lblock);
uint16_t nftl_get_lentry(const nftl_part_t* p, uint32_t lblock);
// Forgets the context without touching the flash (a power loss in tests).
void nftl_forget(nftl_part_t* p);
struct nftl_unmarked_t { uint16_t block, page, sector; };
int nftl_check_unmarked(nftl_part_t* p, nftl_unmarked_t* out, uint32_t capacity);

// On-flash records of a data block.
int nftl_read_bitmap(nftl_part_t* p, uint32_t fblock, uint32_t* bitmap /* 8 words */);
int nftl_write_bitmap(nftl_part_t* p, uint32_t fblock, const uint32_t* bitmap);
int nftl_write_commit(nftl_part_t* p, uint32_t fblock, uint8_t gen);
// Decoders over the spares of pages 0-3 (layout 2: 4 × 64 bytes; layout 1: 4 × 16).
void nftl_decode_bitmap(const nftl_part_t* p, const uint8_t* spares, uint32_t* bitmap);
uint16_t nftl_decode_tag(const nftl_part_t* p, const uint8_t* page_spare, uint32_t group);
int nftl_decode_commit(const nftl_part_t* p, const uint8_t* spares); // gen 0-255, or -1

// Bad blocks.
void nftl_add_bad(nftl_part_t* p, uint32_t fblock);
bool nftl_is_listed_bad(const nftl_part_t* p, uint32_t fblock);
int nftl_block_kind(nftl_part_t* p, uint32_t fblock, uint8_t* spares, int how);
int nftl_mark_bad(nftl_part_t* p, uint32_t fblock);
int nftl_reclaim_bad_block(nftl_part_t* p, uint32_t mask);
int nftl_blank_erase(int id, int skip_all_bad);
int nftl_blank_verify_light(int id);
int nftl_blank_verify(int id);

// Data path.
struct nftl_wreq_t {
    uint16_t head_sector, page, lblock, head_count, middle_pages, tail_count, full_blocks,
        last_pages, last_tail;
};
nftl_wreq_t nftl_make_wreq(const nftl_part_t* p, uint32_t start, uint32_t count);
int nftl_lread(nftl_part_t* p, uint8_t* buf, uint32_t start, uint32_t count);
int nftl_lwrite(nftl_part_t* p, const uint8_t* buf, uint32_t start, uint32_t count);
int nftl_search_erased_block(nftl_part_t* p, uint32_t lblock);
int nftl_search_erased_block_cb(nftl_part_t* p, uint32_t lblock, uint32_t old_fblock);
