/*
 * Checks and evaluates the condition records attached to an event point. dbg_cond_valid vets the
 * layout and the operands; dbg_cond_eval runs that check again, then fetches, masks and compares
 * one record at a time. The helpers rely on it: they use register numbers and source codes without
 * testing them again.
 */
#include "src/comsvc/hostlink/dbg_conditions.h"

#include "sim/soc/regs.h"
#include "src/comsvc/hostlink/hl_bytes.h"

namespace {

// Gives 0 for sources that are not memory. memory_ok divides by the width, so only memory sources
// may reach it.
constexpr uint32_t width_of(uint8_t source)
{
    return source == DBG_COND_MEM32 ? 4 : source == DBG_COND_MEM16 ? 2 : source == DBG_COND_MEM8 ? 1 : 0;
}

bool memory_ok(uint32_t address, uint32_t width)
{
    return address % width == 0 && dram_contains(address, width);
}

// Signed mode changes only the four orderings; equality falls through to the unsigned switch. For
// a = 0xFFFFFFFF and b = 1, LT is true when signed (-1 < 1) and false when unsigned.
bool compare(uint8_t op, bool is_signed, uint32_t a, uint32_t b)
{
    if (is_signed) {
        const int32_t x = int32_t(a), y = int32_t(b);
        switch (op) {
        case DBG_CMP_LT: return x < y;
        case DBG_CMP_LE: return x <= y;
        case DBG_CMP_GT: return x > y;
        case DBG_CMP_GE: return x >= y;
        default: break;
        }
    }
    switch (op) {
    case DBG_CMP_EQ: return a == b;
    case DBG_CMP_NE: return a != b;
    case DBG_CMP_LT: return a < b;
    case DBG_CMP_LE: return a <= b;
    case DBG_CMP_GT: return a > b;
    case DBG_CMP_GE: return a >= b;
    default: return false;
    }
}

bool one(const uint8_t* c, std::span<const uint32_t, 18> regs, uint32_t hits)
{
    const uint8_t source = c[0];
    const uint32_t operand = hl_get32(c + 4);
    uint32_t v = 0;
    switch (source) {
    case DBG_COND_REG: v = regs[operand]; break;
    case DBG_COND_HITS: v = hits; break;
    default: {
        const uint32_t w = width_of(source);
        // The host may have changed memory since the point was set; never read outside DRAM.
        if (!memory_ok(operand, w))
            return false;
        const auto* p = static_cast<const uint8_t*>(dram_virt(operand));
        // Narrow values are zero-extended, so a byte 0xFF compares as 255 even in signed mode.
        v = w == 4 ? hl_get32(p) : w == 2 ? hl_get16(p) : p[0];
        break;
    }
    }
    return compare(c[1], (c[2] & 1) != 0, v & hl_get32(c + 8), hl_get32(c + 12));
}

} // namespace

bool dbg_cond_valid(std::span<const uint8_t> data, uint32_t count)
{
    if (count > DBG_COND_MAX || data.size() < dbg_cond_bytes(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* c = data.data() + DBG_COND_SIZE * i;
        const uint32_t operand = hl_get32(c + 4);
        if (c[1] > DBG_CMP_GE || (c[2] & ~1u) || c[3])
            return false;
        switch (c[0]) {
        case DBG_COND_REG:
            if (operand >= 18)
                return false;
            break;
        case DBG_COND_HITS: break;
        case DBG_COND_MEM32:
        case DBG_COND_MEM16:
        case DBG_COND_MEM8:
            if (!memory_ok(operand, width_of(c[0])))
                return false;
            break;
        default: return false;
        }
        // The last record has no join word; reading one there would run past the data, as two
        // conditions take only 36 bytes.
        if (i + 1 < count && hl_get32(c + 16) > 1)
            return false;
    }
    return true;
}

bool dbg_cond_eval(std::span<const uint8_t> data, uint32_t count, std::span<const uint32_t, 18> regs,
                   uint32_t hits)
{
    if (count == 0)
        return true;
    if (!dbg_cond_valid(data, count))
        return false;
    // An or of and-groups: a group holds while all its conditions do.
    bool group = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* c = data.data() + DBG_COND_SIZE * i;
        group = group && one(c, regs, hits);
        const bool last = i + 1 == count;
        // An or closes the group. For "A and B or C" with A false, B and C true, the group fails
        // at B, restarts as true, and C makes the result true.
        if (last || hl_get32(c + 16) == 1) {
            if (group)
                return true;
            group = true;
        }
    }
    return false;
}
