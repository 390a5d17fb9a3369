// The flash programmer's main flow: programs every image it carries into the boot medium, prints
// a report and leaves one result word per partition at 0xc00a0000.
#pragma once

#include <cstdint>

inline constexpr uint32_t FWPROG_RESULT_MARK = 0xb0329ac3;
enum : int { FWPROG_SLOT_BST, FWPROG_SLOT_BLD, FWPROG_SLOT_PBA, FWPROG_SLOT_PRI, FWPROG_SLOT_BAK,
             FWPROG_SLOT_RMD, FWPROG_SLOT_ROM, FWPROG_SLOT_DSP, FWPROG_SLOTS };

// The start-up code's record of where the programmer's firmware (header first) was loaded and how
// many bytes of it are there.
void prog_set_image(uint32_t base, uint32_t length);

int memfwprog();
int fwprog_from_memory_prog(const uint8_t* image, uint32_t length);
void fwprog_print_result(int code);
void fwprog_report_line(const char* name, uint32_t word);
// The slot word of a result code and an image length.
uint32_t fwprog_slot_word(int code, uint32_t length);
