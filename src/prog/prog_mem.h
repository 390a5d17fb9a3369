// Fixed DRAM areas of the flash programmer: it has no heap, and every buffer the DMA engine reads
// or writes lies in the DRAM window.
#pragma once

#include <cstdint>

inline constexpr uint32_t PROG_RESULT_AREA = 0xc00a0000;  // nine result words
inline constexpr uint32_t PROG_BASE = 0xc0100000;         // where the programmer and its images lie
inline constexpr uint32_t PROG_HOOK_ARG = 0xc00fff40;
// Buffers, far above the largest firmware the programmer carries.
inline constexpr uint32_t PROG_BUF_AREA = 0xc7000000;
inline constexpr uint32_t PROG_DMA_BOUNCE = PROG_BUF_AREA;             // 0x20000: DMA staging
inline constexpr uint32_t PROG_PAGE_BUF = PROG_BUF_AREA + 0x40000;     // 0x21000: writers' page buffer
inline constexpr uint32_t PROG_PTB_BUF = PROG_BUF_AREA + 0x80000;      // 0x20000: the table buffer
inline constexpr uint32_t PROG_SM_BOUNCE = PROG_BUF_AREA + 0xc0000;    // 512: sector bounce
inline constexpr uint32_t PROG_SM_PARAM = PROG_BUF_AREA + 0xc1000;     // 512: card boot record
inline constexpr uint32_t PROG_ZERO_SECTOR = PROG_BUF_AREA + 0xc2000;  // 512 zero bytes
inline constexpr uint32_t PROG_SM_TEST = PROG_BUF_AREA + 0xc3000;     // 1024: card start-up test read
inline constexpr uint32_t PROG_IMAGE_LIMIT = PROG_BUF_AREA;            // images end below here
