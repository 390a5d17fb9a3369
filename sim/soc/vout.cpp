#include "sim/soc/vout.h"

namespace sim {

bool vout_model::defined(uint32_t offset)
{
    if (offset & 3)
        return false;
    return (offset >= DVE_FIRST && offset <= DVE_LAST) || (offset >= VOUT_STATUS && offset <= VOUT_CHANNEL_LAST) ||
           (offset >= VOUT_TV_WINDOW && offset <= VOUT_CSC_LAST) ||
           (offset >= VOUT_CLUT_FIRST && offset <= VOUT_CURSOR_LAST);
}

uint32_t vout_model::read32(uint32_t offset)
{
    if (!defined(offset))
        bus_fault(*this, "read of an undefined register", offset, 0);
    if (offset == VOUT_FIELD)
        return VOUT_STATUS_CLUT_READY;
    return regs_[offset / 4];
}

void vout_model::write32(uint32_t offset, uint32_t value)
{
    if (!defined(offset) || offset == VOUT_FIELD)
        bus_fault(*this, "write to an undefined or read-only register", offset, value);
    trace_.emplace_back(offset, value);
    if (offset == VOUT_STATUS && (value & VOUT_CTRL_RESET))
        value = (value & ~VOUT_CTRL_RESET) | VOUT_CTRL_RUN; // the reset completes at once
    regs_[offset / 4] = value;
}

std::vector<std::pair<uint32_t, uint32_t>> vout_model::trace_take()
{
    std::vector<std::pair<uint32_t, uint32_t>> t;
    t.swap(trace_);
    return t;
}

} // namespace sim
