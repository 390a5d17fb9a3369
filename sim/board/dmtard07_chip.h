// The three-axis G-sensor chip on I2C bus 0 (7-bit address 0x1c: written at 0x38, read at 0x39).
//
// A write sets the register pointer with its first byte and stores the following bytes from
// there on; a read returns bytes from the pointer on (burst reads), the pointer moving with each.
// The data registers (0x40 temperature, 0x41-0x43 X, Y, Z in 1/32 g, 0x49 status) are read-only:
// a write to them is not acknowledged. The chip reports ready in its status once its control
// register 0x44 has been programmed.
//
// The world sets the steady reading (its output is high-pass filtered, so a car at rest reads 0
// on every axis) and injects shocks: a shock is the reading of the next sample only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/soc/i2c_slave.h"

namespace sim {

inline constexpr uint8_t DMTARD07_ADDR7 = 0x1c;

enum dmtard07_reg : uint8_t {
    DMT_TEMP = 0x40,
    DMT_X = 0x41,
    DMT_Y = 0x42,
    DMT_Z = 0x43,
    DMT_CONTROL = 0x44,
    DMT_STATUS = 0x49,
};
inline constexpr uint8_t DMT_STATUS_READY = 0x0f;
inline constexpr float DMT_COUNTS_PER_G = 32.0f;

struct g_reading {
    float x = 0, y = 0, z = 0;
};

class dmtard07_chip final : public i2c_slave {
public:
    bool i2c_start(bool read) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read(bool more) override;
    void i2c_stop() override;

    // World side.
    void set_reading(g_reading g) { steady_ = g; }
    void shock(g_reading g) { shock_ = g; }
    void set_temperature(float celsius) { temperature_ = celsius; }
    uint8_t reg(uint8_t r) const { return regs_[r]; }
    unsigned samples() const { return samples_; }

private:
    static int8_t counts(float g);
    bool read_only(uint8_t r) const { return (r >= DMT_TEMP && r <= DMT_Z) || r == DMT_STATUS; }
    // Latches one sample into the data registers.
    void sample();

    std::array<uint8_t, 256> regs_{};
    uint8_t pointer_ = 0;
    bool pointer_set_ = false;
    bool reading_ = false;
    bool sampled_ = false; // this read transfer has latched its sample
    g_reading steady_;
    std::optional<g_reading> shock_;
    float temperature_ = 25.0f;
    unsigned samples_ = 0;
};

} // namespace sim
