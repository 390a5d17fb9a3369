/*
 * Keeps two pages of registers that bus bytes reach through one shared, self-advancing pointer,
 * and derives the microphone's gain from them on request. The first byte after a write START sets
 * the pointer and later ones go to store(). The pointer's value survives a STOP, so a read that
 * follows starts there.
 */
#include "sim/board/tlv320aic3101_chip.h"

#include <cmath>
#include <utility>

namespace sim {

namespace {

// What one LINE1R-to-ADC register lets through: its level field as a factor.
double line_level(uint8_t reg_value)
{
    const unsigned level = (reg_value >> AIC_LEVEL_SHIFT) & AIC_LEVEL_MASK;
    if (level > AIC_LEVEL_STEPS)
        return 0; // not connected, or a reserved level
    // Level 4 gives -6 dB, a factor of about 0.50.
    return std::pow(10.0, -1.5 * double(level) / 20.0);
}

} // namespace

tlv320aic3101_chip::tlv320aic3101_chip()
{
    // Reset values the driver reads back and modifies.
    pages_[0][7] = 0x00;
    pages_[0][9] = 0x00;
    pages_[0][25] = 0x00;
    pages_[0][36] = 0x00;
    pages_[0][94] = 0x00;
    // Every input not connected, both ADC channels powered down.
    for (uint8_t r : {AIC_LINE1L_TO_LEFT_ADC, AIC_LINE1R_TO_LEFT_ADC, AIC_LINE1R_TO_RIGHT_ADC, AIC_LINE1L_TO_RIGHT_ADC})
        pages_[0][r] = AIC_NOT_CONNECTED << AIC_LEVEL_SHIFT;
}

bool tlv320aic3101_chip::i2c_start(bool read)
{
    if (!read)
        pointer_set_ = false;
    return true;
}

void tlv320aic3101_chip::store(uint8_t value)
{
    const uint8_t r = pointer_ & 0x7f;
    // Traced before a page change takes effect, so a write to register 0 is logged under the old
    // page.
    trace_.push_back({page_, r, value});
    if (r == 0)
        page_ = value & 1;
    pages_[page_][r] = value;
    // Register 0 is mirrored so that it reads the same on either page.
    if (r == 0)
        pages_[page_ ^ 1][0] = value;
    pointer_ = uint8_t(pointer_ + 1);
}

bool tlv320aic3101_chip::i2c_write(uint8_t byte)
{
    if (!pointer_set_) {
        pointer_ = byte;
        pointer_set_ = true;
        return byte < 128;
    }
    store(byte);
    return true;
}

uint8_t tlv320aic3101_chip::i2c_read(bool)
{
    const uint8_t v = pages_[page_][pointer_ & 0x7f];
    pointer_ = uint8_t(pointer_ + 1);
    return v;
}

void tlv320aic3101_chip::i2c_stop() { pointer_set_ = false; }

mic_channel_gain tlv320aic3101_chip::mic_gain() const
{
    const auto& p0 = pages_[0];
    // The left channel's power bit sits in the LINE1L register, not in the one holding its LINE1R
    // level.
    const bool left_on = (p0[AIC_LINE1L_TO_LEFT_ADC] & AIC_ADC_POWER) != 0;
    const bool right_on = (p0[AIC_LINE1R_TO_RIGHT_ADC] & AIC_ADC_POWER) != 0;
    return mic_channel_gain{left_on ? line_level(p0[AIC_LINE1R_TO_LEFT_ADC]) : 0.0,
            right_on ? line_level(p0[AIC_LINE1R_TO_RIGHT_ADC]) : 0.0};
}

std::vector<codec_write> tlv320aic3101_chip::trace_take() { return std::exchange(trace_, {}); }

} // namespace sim
