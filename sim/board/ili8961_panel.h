// The LCD panel's controller on SPI slave 1: 16-bit frames, SPI mode 0, each frame one register
// write (register number in the high byte, value in the low byte). It keeps its register file
// and its power state (register 0x2b bit 0: 1 normal operation, 0 standby); a frame of another
// size or mode is not taken and is counted as refused.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

inline constexpr unsigned ILI8961_SPI_SLAVE = 1;

class ili8961_panel {
public:
    // The SPI model's chip hook.
    void frame(uint16_t word, uint32_t ctrl0);

    uint8_t reg(uint8_t r) const { return regs_[r]; }
    bool powered() const { return regs_[0x2b] & 1; }
    unsigned refused() const { return refused_; }
    // Every register word taken, in order; take also clears.
    std::vector<uint16_t> writes_take();

private:
    std::array<uint8_t, 256> regs_{};
    std::vector<uint16_t> writes_;
    unsigned refused_ = 0;
};

} // namespace sim
