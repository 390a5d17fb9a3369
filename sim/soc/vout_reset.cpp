/*
 * Stores the reset line's single word, appending each accepted write to a history.
 */
#include "sim/soc/vout_reset.h"

namespace sim {

uint32_t vout_reset_model::read32(uint32_t offset)
{
    if (offset != 0)
        bus_fault(*this, "read of an undefined register", offset, 0);
    return value_;
}

void vout_reset_model::write32(uint32_t offset, uint32_t value)
{
    if (offset != 0)
        bus_fault(*this, "write to an undefined register", offset, value);
    // Checked before storing, so a refused value reaches neither value_ nor the history.
    if (value > 1)
        bus_fault(*this, "reset line takes only 0 or 1", offset, value);
    value_ = value;
    writes_.push_back(value);
}

} // namespace sim
