#include "sim/soc/vout.h"

namespace sim {
uint32_t vout_model::read32(uint32_t offset)
{
    switch (offset) {
    case VOUT_STATUS: return status_;
    case VOUT_FIELD: return 0;
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void vout_model::write32(uint32_t offset, uint32_t value)
{
    bus_fault(*this, "write to an undefined or read-only register", offset, value);
}

} // namespace sim
