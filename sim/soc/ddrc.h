// The DRAM controller's register block at 0x60004000, as far as the firmware touches it: plain
// read-back words (the DSP's DRAM base, the timing word the pre-kernel hook sets). The DRAM
// itself is the window of dram.h.
#pragma once

#include <cstdint>
#include <map>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t DDRC_BASE = 0x60004000;
inline constexpr uint32_t DDRC_SIZE = 0x1000;

enum ddrc_reg : uint32_t {
    DDRC_DSP_BASE = 0x2c, // rw: where the DSP's part of DRAM starts
    DDRC_TIMING = 0x34,   // rw: refresh/timing word
};

class ddrc_model final : public bus_device {
public:
    ddrc_model();
    const char* name() const override { return "ddrc"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

private:
    std::map<uint32_t, uint32_t> regs_;
};

} // namespace sim
