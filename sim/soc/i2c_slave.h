// What a chip on an I2C bus answers to: the board's chips (G-sensor, codec, sensor, decoder) and
// the display's EDID memory plug into a bus of the I2C controller model through this interface.
//
// Calls come in bus order, in the machine's context, each when its byte has crossed the wire.
#pragma once

#include <cstdint>

namespace sim {

class i2c_slave {
public:
    virtual ~i2c_slave() = default;
    // A START or repeated START addressed this chip; read is the direction bit. True acknowledges.
    virtual bool i2c_start(bool read) = 0;
    // A byte the master wrote; true acknowledges it.
    virtual bool i2c_write(uint8_t byte) = 0;
    // The next byte the master reads; more is the master's acknowledge (another byte follows).
    virtual uint8_t i2c_read(bool more) = 0;
    // A STOP ended the transfer.
    virtual void i2c_stop() = 0;
};

} // namespace sim
