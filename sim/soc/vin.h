// The video-input block at 0x60009000: capture control, window and timing registers that the
// sensor driver and the DSP interface program, four read-only statistics words and four 15-bit
// offsets. A reset request completes at once (bit 30 reads set until the next control write),
// unless the board holds the block in reset.
#pragma once

#include <array>
#include <cstdint>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t VIN_BASE = 0x60009000;
inline constexpr uint32_t VIN_SIZE = 0x100;

enum vin_reg : uint32_t {
    VIN_CONTROL = 0x00, // bit 31 reset request, bit 30 reset done, bit 10 restart, bit 7 capture
    VIN_STATUS = 0x08,  // r: bits 6-8 state
    VIN_STATS0 = 0x3c,  // r: 0x3c-0x48 statistics
    VIN_OFFSET0 = 0x4c, // rw: 0x4c-0x58, 15 bits
    VIN_LAST = 0x58,
};
inline constexpr uint32_t VIN_CTL_RESET = 1u << 31;
inline constexpr uint32_t VIN_CTL_RESET_DONE = 1u << 30;
inline constexpr uint32_t VIN_CTL_CAPTURE = 1u << 7;

class vin_model final : public bus_device {
public:
    const char* name() const override { return "vin"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Board side: a block that never finishes its reset; the capture state and statistics.
    void hold_in_reset(bool on) { stuck_ = on; }
    void set_state(uint32_t state) { status_ = (state & 7) << 6; }
    // The video output's field identity shows in bit 6 of the status word.
    void set_field_id(bool odd) { status_ = (status_ & ~(1u << 6)) | (odd ? 1u << 6 : 0); }
    void set_stats(unsigned i, uint16_t v) { stats_.at(i) = v; }
    bool capturing() const { return control_ & VIN_CTL_CAPTURE; }
    uint32_t reg(uint32_t offset) const { return offset < regs_.size() * 4 ? regs_[offset / 4] : 0; }

private:
    uint32_t control_ = 0, status_ = 0;
    bool stuck_ = false;
    std::array<uint32_t, VIN_LAST / 4 + 1> regs_{};
    std::array<uint16_t, 4> stats_{};
};

} // namespace sim
