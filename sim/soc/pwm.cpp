/*
 * Stores the block's four registers and hands them back unchanged; an undefined offset, or an
 * enable value above 1, raises a bus fault instead, and the waveform getters decode the stored
 * words on each call.
 */
#include "sim/soc/pwm.h"

namespace sim {

uint32_t pwm0_model::read32(uint32_t offset)
{
    switch (offset) {
    case PWM0_COUNT: return count_;
    case PWM0_ENABLE: return enable_;
    case PWM0_CTRL: return ctrl_;
    case PWM0_SHADOW: return shadow_;
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void pwm0_model::write32(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case PWM0_COUNT: count_ = value; return;
    case PWM0_ENABLE:
        if (value & ~1u)
            bus_fault(*this, "undefined enable bits", offset, value);
        enable_ = value;
        return;
    case PWM0_CTRL: ctrl_ = value; return;
    case PWM0_SHADOW: shadow_ = value; return;
    default: bus_fault(*this, "write of an undefined register", offset, value);
    }
}

} // namespace sim
