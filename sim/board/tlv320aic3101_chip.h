// The TLV320AIC3101 audio codec on I2C bus 0 (7-bit address 0x18: written at 0x30, read at 0x31):
// two register pages of 128 bytes, register 0 of either page selecting the page. A write sets the
// register pointer with its first byte and stores the following bytes from there on; reads
// return bytes from the pointer on. Every write is kept in a trace (the page selected when it
// came, register, value) for the tests to hold against the driver's tables.
//
// The microphone is wired to the differential LINE1R pair (MIC1R). What each ADC channel makes of
// it follows the page-0 routing registers: the channel's power bit, and the level field of the
// LINE1R-to-ADC register (0 to 8: 0 dB down to -12 dB in 1.5 dB steps; 15: not connected; 9-14
// are reserved and pass nothing). A channel powered down or not connected delivers digital
// silence. The ADC PGA registers (15, 16) are not modelled: the sound reaches the link at the
// input level.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/board/microphone.h"
#include "sim/soc/i2c_slave.h"

namespace sim {

inline constexpr uint8_t TLV320AIC3101_ADDR7 = 0x18;

// Page-0 registers of the input routing, with their bit meanings.
enum tlv320aic3101_reg : uint8_t {
    AIC_LINE1L_TO_LEFT_ADC = 19,  // D6-D3 level, D2 left ADC powered
    AIC_LINE1R_TO_LEFT_ADC = 21,  // D6-D3 level
    AIC_LINE1R_TO_RIGHT_ADC = 22, // D6-D3 level, D2 right ADC powered
    AIC_LINE1L_TO_RIGHT_ADC = 24, // D6-D3 level
};
inline constexpr uint8_t AIC_ADC_POWER = 0x04;
inline constexpr unsigned AIC_LEVEL_SHIFT = 3;
inline constexpr uint8_t AIC_LEVEL_MASK = 0x0f;
inline constexpr uint8_t AIC_LEVEL_STEPS = 8; // levels 0..8 pass the input
inline constexpr uint8_t AIC_NOT_CONNECTED = 0x0f;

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
    // The factor by which each ADC channel passes the microphone now (0: silence).
    mic_channel_gain mic_gain() const;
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
