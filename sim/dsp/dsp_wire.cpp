// The DSP beside the system-on-chip: the chip's interrupt controller takes its edges, the DRAM
// controller holds the base the firmware programs for it.
#include "sim/dsp/dsp_model.h"
#include "sim/soc/ddrc.h"
#include "sim/soc/intc.h"
#include "sim/soc/soc.h"
#include "sim/soc/vin.h"
#include "sim/soc/vout.h"

namespace sim {

dsp_handles dsp_wire(soc& chip)
{
    return dsp_handles{
        .pulse = [&chip](unsigned line) { chip.intc().pulse(line); },
        .dram_dsp_base = [&chip] { return chip.ddrc().read32(DDRC_DSP_BASE); },
        .vout_reg = [&chip](uint32_t offset) { return chip.vout().reg(offset); },
        .vin_reg = [&chip](uint32_t offset) { return chip.vin().reg(offset); },
        .audio_clock_hz = [&chip] { return chip.audio_mclk_hz(); },
    };
}

} // namespace sim
