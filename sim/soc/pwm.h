// PWM channel 0 at 0x70008000: a block of its own (pin 16) with a count register, its shadow
// copy, an enable register and a control register holding the prescaler.
//
// The output is a high phase of (count bits 16-31) + 1 ticks followed by a low phase of (count
// bits 0-15) + 1 ticks of the PWM clock divided by the prescaler. The model keeps the registers
// and reports the waveform they describe; nothing outside the chip listens to the pin.
#pragma once

#include <cstdint>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t PWM0_BASE = 0x70008000;
inline constexpr uint32_t PWM0_SIZE = 0x1000;

enum pwm0_reg : uint32_t {
    PWM0_COUNT = 0x00,  // rw: bits 0-15 low ticks - 1, bits 16-31 high ticks - 1
    PWM0_ENABLE = 0x04, // rw: bit 0 output running
    PWM0_CTRL = 0x08,   // rw: bit 0 update through the shadow, bits 1-31 prescale - 1
    PWM0_SHADOW = 0x0c, // rw: the count the hardware reloads at a period's end
};
inline constexpr uint32_t PWM0_CTRL_SHADOW = 1u << 0;

class pwm0_model final : public bus_device {
public:
    const char* name() const override { return "pwm0"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    bool running() const { return enable_ & 1; }
    uint32_t high_ticks() const { return (count_ >> 16) + 1; }
    uint32_t low_ticks() const { return (count_ & 0xffff) + 1; }
    uint32_t prescale() const { return (ctrl_ >> 1) + 1; }
    uint32_t shadow() const { return shadow_; }

private:
    uint32_t count_ = 0, enable_ = 0, ctrl_ = 0, shadow_ = 0;
};

} // namespace sim
