/*
 * Serves a register file over I2C whose data registers are refreshed by the act of reading them. A
 * start clears the per-transfer flags, and the first byte read from the data range calls sample,
 * so one burst sees one consistent set of axes.
 */
#include "sim/board/dmtard07_chip.h"

#include <algorithm>
#include <cmath>

namespace sim {

int8_t dmtard07_chip::counts(float g)
{
    // Clamped before the cast because int8_t ends at 127: 1 g gives 32, while 4 g would give 128
    // and reads 127.
    const float c = std::round(g * DMT_COUNTS_PER_G);
    return int8_t(std::clamp(c, -128.0f, 127.0f));
}

bool dmtard07_chip::i2c_start(bool read)
{
    reading_ = read;
    pointer_set_ = false;
    sampled_ = false;
    return true;
}

bool dmtard07_chip::i2c_write(uint8_t byte)
{
    if (reading_)
        return false;
    if (!pointer_set_) {
        pointer_ = byte;
        pointer_set_ = true;
        return true;
    }
    if (read_only(pointer_))
        return false;
    regs_[pointer_++] = byte;
    return true;
}

void dmtard07_chip::sample()
{
    const g_reading g = shock_.value_or(steady_);
    // The shock is used up here, so the next sample returns to the steady reading.
    shock_.reset();
    regs_[DMT_TEMP] = uint8_t(int8_t(std::clamp(std::round((temperature_ - 25.0f) * 2), -128.0f, 127.0f)));
    regs_[DMT_X] = uint8_t(counts(g.x));
    regs_[DMT_Y] = uint8_t(counts(g.y));
    regs_[DMT_Z] = uint8_t(counts(g.z));
    regs_[DMT_STATUS] = regs_[DMT_CONTROL] != 0 ? DMT_STATUS_READY : 0;
    ++samples_;
}

uint8_t dmtard07_chip::i2c_read(bool)
{
    // A read that starts inside the data registers takes one fresh sample for the whole burst.
    if (!sampled_ && pointer_ >= DMT_TEMP && pointer_ <= DMT_STATUS) {
        sample();
        sampled_ = true;
    }
    return regs_[pointer_++];
}

void dmtard07_chip::i2c_stop() { reading_ = false; }

} // namespace sim
