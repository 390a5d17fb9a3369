#include "sim/soc/vin.h"

namespace sim {

namespace {
// Registers written by the drivers and read back: window, sizes, strobes, timing, offsets.
bool vin_plain(uint32_t offset)
{
    return (offset >= 0x0c && offset <= 0x38 && offset != 0x3c) || (offset >= VIN_OFFSET0 && offset <= VIN_LAST);
}
} // namespace

uint32_t vin_model::read32(uint32_t offset)
{
    if (offset & 3)
        bus_fault(*this, "unaligned read", offset, 0);
    if (offset == VIN_CONTROL)
        return control_;
    if (offset == VIN_STATUS)
        return status_;
    if (offset >= VIN_STATS0 && offset < VIN_OFFSET0)
        return stats_[(offset - VIN_STATS0) / 4];
    if (vin_plain(offset))
        return regs_[offset / 4];
    // The controller's other words of its 64 (0x04, 0x5c-0xfc) hold nothing this model keeps:
    // a register dump reads them as zero. Writes to them stay faults.
    if (offset < VIN_SIZE)
        return 0;
    bus_fault(*this, "read of an undefined register", offset, 0);
}

void vin_model::write32(uint32_t offset, uint32_t value)
{
    if (offset == VIN_CONTROL) {
        control_ = value & ~VIN_CTL_RESET_DONE;
        if ((value & VIN_CTL_RESET) && !stuck_)
            control_ = VIN_CTL_RESET_DONE; // the block comes out of reset with capture off
        return;
    }
    if (offset >= VIN_OFFSET0 && offset <= VIN_LAST) {
        regs_[offset / 4] = value & 0x7fff;
        return;
    }
    if (vin_plain(offset) && (offset & 3) == 0) {
        regs_[offset / 4] = offset == 0x28 ? value & 0xfff : value;
        return;
    }
    bus_fault(*this, "write of an undefined or read-only register", offset, value);
}

} // namespace sim
