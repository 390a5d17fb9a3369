// A register write to the sensor model the way the bus controller makes one: the register's two
// address bytes, then the value, in one transfer.
#pragma once

#include <cstdint>

#include "sim/board/ov2710_chip.h"

namespace dsp_test {

inline void sensor_write(sim::ov2710_chip& s, uint16_t reg, uint8_t v)
{
    s.i2c_start(false);
    s.i2c_write(uint8_t(reg >> 8));
    s.i2c_write(uint8_t(reg));
    s.i2c_write(v);
    s.i2c_stop();
}

} // namespace dsp_test
