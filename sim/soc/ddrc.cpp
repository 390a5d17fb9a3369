/*
 * Serves the controller's registers from a map keyed by byte offset, so a write does nothing
 * beyond changing what later reads of that offset return.
 */
#include "sim/soc/ddrc.h"

namespace sim {

ddrc_model::ddrc_model()
    : regs_{{DDRC_CFG, DDRC_CFG_BOOTED},
            {DDRC_TIMING1, DDRC_TIMING1_BOOTED},
            {DDRC_TIMING2, DDRC_TIMING2_BOOTED},
            {DDRC_INIT, 0},
            {DDRC_MODE, DDRC_MODE_BOOTED},
            {DDRC_EMR1, DDRC_EMR1_BOOTED},
            {DDRC_EMR2, 0},
            {DDRC_EMR3, 0},
            {DDRC_REF_CTL, DDRC_REF_CTL_BOOTED},
            {DDRC_DLL_CTL, 0},
            {DDRC_CALIB, 0},
            {DDRC_DSP_BASE, 0},
            {DDRC_TIMING, 0}}
{
}

uint32_t ddrc_model::read32(uint32_t offset)
{
    auto it = regs_.find(offset);
    // The constructor's list is the full set of legal offsets, since nothing is inserted later:
    // 0x30, a gap in it, faults here.
    if (it == regs_.end())
        bus_fault(*this, "read of an undefined register", offset, 0);
    return it->second;
}

void ddrc_model::write32(uint32_t offset, uint32_t value)
{
    auto it = regs_.find(offset);
    if (it == regs_.end())
        bus_fault(*this, "write to an undefined register", offset, value);
    it->second = value;
}

} // namespace sim
