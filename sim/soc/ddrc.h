// The DRAM controller's register block at 0x60004000, as far as the firmware touches it: plain
// read-back words. The configuration block holds what the bootstrap's DDR2 set-up leaves there
// (the shell's dramcfg reads it); then the DSP's DRAM base and the timing word the pre-kernel hook
// sets. The DRAM itself is the window of dram.h.
#pragma once

#include <cstdint>
#include <map>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t DDRC_BASE = 0x60004000;
inline constexpr uint32_t DDRC_SIZE = 0x1000;

enum ddrc_reg : uint32_t {
    DDRC_CFG = 0x00,      // rw: configuration; bit 29 clock on, bit 31 controller enabled
    DDRC_TIMING1 = 0x04,  // rw
    DDRC_TIMING2 = 0x08,  // rw
    DDRC_INIT = 0x0c,     // rw: initialisation command; bit 31 busy (never, here)
    DDRC_MODE = 0x10,     // rw: DDR2 mode register; bit 31 busy (never, here)
    DDRC_EMR1 = 0x14,     // rw: extended mode registers 1 to 3
    DDRC_EMR2 = 0x18,
    DDRC_EMR3 = 0x1c,
    DDRC_REF_CTL = 0x20,  // rw: refresh control
    DDRC_DLL_CTL = 0x24,  // rw: DLL reset; bit 0 busy (never, here)
    DDRC_CALIB = 0x28,    // rw: I/O calibration; bit 0 busy (never, here)
    DDRC_DSP_BASE = 0x2c, // rw: where the DSP's part of DRAM starts
    DDRC_TIMING = 0x34,   // rw: refresh/timing word
};

// What the bootstrap's DDR2 set-up leaves in the configuration block.
inline constexpr uint32_t DDRC_CFG_BOOTED = 0xb000000a;
inline constexpr uint32_t DDRC_TIMING1_BOOTED = 0x365b663a;
inline constexpr uint32_t DDRC_TIMING2_BOOTED = 0x0000002a;
inline constexpr uint32_t DDRC_MODE_BOOTED = 0x00001652;
inline constexpr uint32_t DDRC_EMR1_BOOTED = 0x00000004;
inline constexpr uint32_t DDRC_REF_CTL_BOOTED = 0x00008d2f;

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
