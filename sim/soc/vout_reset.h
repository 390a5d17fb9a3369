// The video output's reset line at 0x701112d0: one register, 0 holds the output in reset and 1
// lets it run. Writes are kept in order so tests can see a reset pulse.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t VOUT_RESET_BASE = 0x701112d0;
inline constexpr uint32_t VOUT_RESET_SIZE = 4;

class vout_reset_model final : public bus_device {
public:
    const char* name() const override { return "vout-reset"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    bool in_reset() const { return value_ == 0; }
    const std::vector<uint32_t>& writes() const { return writes_; }
    void clear_writes() { writes_.clear(); }

private:
    uint32_t value_ = 1; // the output's line is released at power-on
    std::vector<uint32_t> writes_;
};

} // namespace sim
