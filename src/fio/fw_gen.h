// Combined firmware files made from the partitions in flash, and the printing of a partition
// table entry.
#pragma once

#include "src/fio/ff.h"
#include "src/fio/fwprog.h"

// Writes a firmware file at path holding the images of the count partitions named ("bst", "bld",
// "pri", "rmd", "rom", "dsp"), each on a 2048-byte boundary, the file a multiple of 2048 long. 0 or
// -1 (a name it does not take, a damaged or empty entry, a read or write failure, a CRC of the
// flash data other than the entry's).
int firmfl_gen(const char* path, int count, char* const* names, fw_progress_fn cb, void* arg);
// The file header for the current boot medium: magic and the medium's layout.
void firmfl_gen_header(fwfmt::fw_header_t* h);
// Prints an entry of the partition table under a name: nothing for an empty entry, one line for a
// damaged one.
void fwprog_print_ptb_entry(const char* name, const fwfmt::ptb_entry_t& e);
// Writes one partition's image (header rebuilt from the entry, then img_len bytes of the partition
// at start/count: NAND blocks, or the sector-media partition numbered start) at the file's
// position. 0, or -1.
int fwprog_dump_partition(ff_file_t* f, const fwfmt::ptb_entry_t& e, uint32_t start, uint32_t count,
                          fw_progress_fn cb, void* arg);
