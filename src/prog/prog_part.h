// Partition programming: image checks, programming one partition into the boot medium, the
// partition table (read, sanitise, write), erasing partitions, header printing and the card boot
// record.
#pragma once

#include <cstdint>

// Length limits of the image payloads, by partition id (0: no room in this configuration).
extern const uint32_t fwprog_part_limit[9];
const char* fwprog_part_name(int id);

// Checks magic, version, date, that the payload lies within avail bytes of image (header
// included), and the payload's CRC-32. 0, -1, -4, -5, -2 or -3.
int fwprog_check_image_prog(const uint8_t* image, uint64_t avail);
// Programs one partition from an image of len bytes (header first). 0 or -1 .. -8.
int fwprog_program_partition_prog(int id, const uint8_t* image, uint64_t len);
int fwprog_get_ptb_prog(uint8_t* table);
int fwprog_set_ptb_prog(uint8_t* table);
int fwprog_erase_partition_prog(int id);
void fwprog_print_header_prog(const uint8_t* header);
int fwprog_make_sm_boot_param_prog(int kind, uint8_t* record);
void fwprog_progress_prog(int percent, int arg);
