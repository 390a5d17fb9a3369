// The system-control coprocessor (CP15) of the camera's ARM core, as the firmware reaches it with
// mrc/mcr: identification, cache type, control, translation base, domains, cache and TLB
// operations, cache lockdown.
//
// The core is an ARMv5TEJ part with a 32 KB instruction cache and a 16 KB data cache, both
// 4-way with 32-byte lines, write-back, and a write buffer. The host has no such caches, so the
// cache operations change no memory: the model counts them (lines and whole-cache operations) so
// that tests can hold the firmware's cache maintenance against the hardware's rules. An access to a
// register the core does not have raises the undefined-instruction exception.
#pragma once

#include <cstdint>

// mrc p15, op1, <Rd>, c<crn>, c<crm>, op2
uint32_t cp15_read(unsigned crn, unsigned op1, unsigned crm, unsigned op2);
// mcr p15, op1, <Rd>, c<crn>, c<crm>, op2
void cp15_write(unsigned crn, unsigned op1, unsigned crm, unsigned op2, uint32_t value);

// Register numbers (crn) the firmware uses.
inline constexpr unsigned CP15_C0_ID = 0;        // op2 0: main ID, op2 1: cache type
inline constexpr unsigned CP15_C1_CONTROL = 1;
inline constexpr unsigned CP15_C2_TTB = 2;
inline constexpr unsigned CP15_C3_DOMAIN = 3;
inline constexpr unsigned CP15_C7_CACHE = 7;
inline constexpr unsigned CP15_C8_TLB = 8;
inline constexpr unsigned CP15_C9_LOCKDOWN = 9;  // crm 0: op2 0 data, op2 1 instruction

// Control register bits.
inline constexpr uint32_t CP15_CTRL_M = 1u << 0;   // MMU
inline constexpr uint32_t CP15_CTRL_A = 1u << 1;   // alignment check
inline constexpr uint32_t CP15_CTRL_C = 1u << 2;   // data cache
inline constexpr uint32_t CP15_CTRL_W = 1u << 3;   // write buffer
inline constexpr uint32_t CP15_CTRL_S = 1u << 8;   // system protection
inline constexpr uint32_t CP15_CTRL_R = 1u << 9;   // ROM protection
inline constexpr uint32_t CP15_CTRL_I = 1u << 12;  // instruction cache
inline constexpr uint32_t CP15_CTRL_V = 1u << 13;  // high exception vectors (0xffff0000)

// c7 operations: (crm, op2).
inline constexpr unsigned CP15_C7_WFI_CRM = 0, CP15_C7_WFI_OP2 = 4;
inline constexpr unsigned CP15_C7_INV_I_CRM = 5;          // op2 0 all, 1 line by address
inline constexpr unsigned CP15_C7_INV_D_CRM = 6;          // op2 0 all, 1 line by address
inline constexpr unsigned CP15_C7_INV_ID_CRM = 7;         // op2 0 both caches
inline constexpr unsigned CP15_C7_CLEAN_D_CRM = 10;       // op2 1 line, 3 test and clean, 4 drain
inline constexpr unsigned CP15_C7_PREFETCH_I_CRM = 13;    // op2 1 line by address
inline constexpr unsigned CP15_C7_CLEAN_INV_D_CRM = 14;   // op2 1 line, 3 test, clean and invalidate
// The test-and-clean read sets this bit (the Z flag of the status word) once the cache is clean.
inline constexpr uint32_t CP15_TEST_CLEAN_DONE = 1u << 30;

namespace sim {

// What the caches were asked to do since the last reset.
struct cp15_counts {
    uint64_t d_clean_lines;      // clean data line by address
    uint64_t d_inv_lines;        // invalidate data line by address
    uint64_t d_clean_inv_lines;  // clean and invalidate data line by address
    uint64_t i_inv_lines;        // invalidate instruction line by address
    uint64_t i_prefetch_lines;   // prefetch instruction line
    uint64_t d_test_clean;       // test-and-clean reads (whole-cache clean)
    uint64_t d_test_clean_inv;   // test-clean-and-invalidate reads (whole-cache flush)
    uint64_t d_inv_all;
    uint64_t i_inv_all;
    uint64_t drains;             // write-buffer drains
    uint64_t tlb_inv;            // TLB invalidations of any kind
    uint32_t first_line;         // address of the first line operated on by address, in any op
    uint32_t last_line;          // address of the last one
};
const cp15_counts& cp15_counts_get();
void cp15_counts_clear();

// Power-on state: control register at its reset value, lockdown open, counts cleared.
void cp15_reset();

} // namespace sim
