// Image writers of the flash programmer: the NAND partition writer (skips factory-bad blocks,
// marks blocks that fail and moves on), the bootstrap writer (no room to move: stops at the first
// failure), the sector-media writer, and the two bad-block primitives.
#pragma once

#include <cstdint>

using prog_progress_fn = void (*)(int percent, int arg);

int nand_check_bad_block_prog(uint32_t block);
int nand_mark_bad_block_prog(uint32_t block);
void nand_report_bad_block_prog(uint32_t block, int kind);
int nand_prog_with_bad_blocks_prog(const uint8_t* data, uint32_t len, uint32_t first, uint32_t count,
                                   prog_progress_fn progress);
int nand_prog_bst_prog(const uint8_t* data, uint32_t len, uint32_t first, uint32_t count,
                       prog_progress_fn progress);
int sm_prog_verify_prog(const uint8_t* data, uint32_t len, uint32_t first, uint32_t count,
                        prog_progress_fn progress);
