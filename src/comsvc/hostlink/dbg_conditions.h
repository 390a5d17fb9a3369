// Conditions of event points: a point with conditions stops (or runs its action) only when they
// hold at the moment a task reaches it.
//
// A condition is 20 bytes, little-endian; the last condition of a point is 4 bytes shorter (it
// joins nothing):
//   byte 0   source: 1 register of the task, 2 memory word, 3 memory halfword, 4 memory byte,
//            5 the point's hit count (this hit included)
//   byte 1   comparison: 0 ==, 1 !=, 2 <, 3 <=, 4 >, 5 >=
//   byte 2   bit 0: compare as signed 32-bit numbers
//   byte 3   0
//   word 4   operand: register number 0-17 (the register record's order) or the memory address
//   word 8   mask: the source is AND-ed with it before the comparison
//   word 12  value compared with
//   word 16  joins the next condition: 0 and, 1 or (and binds tighter than or)
#pragma once

#include <cstdint>
#include <span>

inline constexpr uint32_t DBG_COND_MAX = 4;
inline constexpr uint32_t DBG_COND_SIZE = 20;
inline constexpr uint32_t DBG_COND_BYTES = DBG_COND_SIZE * DBG_COND_MAX - 4; // 76

enum : uint8_t {
    DBG_COND_REG = 1,
    DBG_COND_MEM32 = 2,
    DBG_COND_MEM16 = 3,
    DBG_COND_MEM8 = 4,
    DBG_COND_HITS = 5,
};
enum : uint8_t { DBG_CMP_EQ, DBG_CMP_NE, DBG_CMP_LT, DBG_CMP_LE, DBG_CMP_GT, DBG_CMP_GE };

// Bytes of condition data for count conditions (0 for none).
constexpr uint32_t dbg_cond_bytes(uint32_t count) { return count ? DBG_COND_SIZE * count - 4 : 0; }

// True when count conditions in data are well formed: known sources and comparisons, register
// numbers in the record, memory operands inside DRAM and aligned to their width.
bool dbg_cond_valid(std::span<const uint8_t> data, uint32_t count);

// Evaluates count conditions against the task's 18-word register record and the point's hits.
// Memory that cannot be read makes its condition false.
bool dbg_cond_eval(std::span<const uint8_t> data, uint32_t count, std::span<const uint32_t, 18> regs,
                   uint32_t hits);
