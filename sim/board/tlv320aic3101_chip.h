// The TLV320AIC3101 audio codec on I2C bus 0 (7-bit address 0x18: written at 0x30, read at 0x31):
// two register pages of 128 bytes, register 0 of either page selecting the page. A write sets the
// register pointer with its first byte and stores the following bytes from there on; reads
// return bytes from the pointer on. Every write is kept in a trace (the page selected when it
// came, register, value) for the tests to hold against the driver's tables.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/soc/i2c_slave.h"

namespace sim {

inline constexpr uint8_t TLV320AIC3101_ADDR7 = 0x18;

struct codec_write {
    uint8_t page, reg, value;
    bool operator==(const codec_write&) const = default;
};

class tlv320aic3101_chip final : public i2c_slave {
public:
    tlv320aic3101_chip();
    bool i2c_start(bool read) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read(bool more) override;
    void i2c_stop() override;

    uint8_t reg(unsigned page, uint8_t r) const { return pages_[page & 1][r & 0x7f]; }
    uint8_t page() const { return page_; }
    std::vector<codec_write> trace_take();

private:
    void store(uint8_t value);

    std::array<std::array<uint8_t, 128>, 2> pages_{};
    uint8_t page_ = 0;
    uint8_t pointer_ = 0;
    bool pointer_set_ = false;
    std::vector<codec_write> trace_;
};

} // namespace sim
