// Firmware programming: images from a firmware file into the partitions of the boot medium with
// read-back verification and bad-block skipping, and the partition table kept in step.
#pragma once

#include <cstdint>

#include "src/fio/ff.h"
#include "src/fio/fwfmt/fw_format.h"

using fw_progress_fn = void (*)(uint32_t percent, void* arg);

// Where image bytes come from: a firmware file, memory, or another partition. read returns the
// bytes read (fewer only at the end) or -1.
struct fw_src_t {
    int (*read)(void* ctx, uint64_t offset, uint8_t* buf, uint32_t len);
    void* ctx;
    uint64_t size;
};
fw_src_t fw_src_file(ff_file_t* f, uint64_t size);
fw_src_t fw_src_memory(const uint8_t* data, uint64_t size);

// Image lengths (header included) in the slots bst, bld, pba, pri, (unused), rmd, rom, dsp.
struct fwprog_images_t {
    uint32_t len[8];
};

// Fills the layout from the NAND device when the driver has not yet done so: 0, or -1 without a
// NAND device.
int fwprog_layout_ready();

int fwprog_get_ptb(fwfmt::ptb_t* t);
int fwprog_set_ptb(fwfmt::ptb_t* t);
int fwprog_check_fw_header(const fwfmt::fw_header_t& h);
int fwprog_scan_images(const fwfmt::fw_header_t& h, fwprog_images_t* out, uint64_t file_size);
void fwprog_get_part_range(int id, uint32_t* start, uint32_t* count);
int fwprog_program_partition(int id, const fw_src_t& src, uint64_t offset, uint32_t len,
                             fw_progress_fn cb, void* arg);
int fwprog_nand_program_file(int id, const fw_src_t& src, uint64_t offset, uint32_t len,
                             uint32_t start, uint32_t count, fw_progress_fn cb, void* arg);
int fwprog_nand_program(const uint8_t* data, uint32_t len, uint32_t start, uint32_t count,
                        fw_progress_fn cb, void* arg);
// The whole firmware file checked as programming would check it (header, extents, each image's
// header and CRC-32) without touching the flash: 0, or the result code of the first check that
// fails. An update runs it first so that a file cut short or damaged anywhere is refused before
// the first erase, not after the images ahead of the damage were written.
int fwprog_check_source(const fw_src_t& src);
int fwprog_from_file(ff_file_t* f, uint64_t size, uint32_t ignored, fw_progress_fn cb, void* arg);
int fwprog_from_source(const fw_src_t& src, fw_progress_fn cb, void* arg);
int fwprog_erase_partition(int id);
void fwprog_print_header(const fwfmt::image_header_t& h, uint32_t len);
void fwprog_print_result(int code);
void fwprog_report_bad_block(uint32_t block, int kind);

// Whether the data in partition id matches its table entry (length and CRC-32): 0, or the
// result code of the first check that fails. What a loader asks before it starts an image.
int fwprog_check_partition(int id);
// The partition holding a main firmware that passes its checks: pri, else its backup bak; -1 when
// neither does.
int fwprog_bootable_main();
