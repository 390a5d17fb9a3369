#include "sim/board/tlv320aic3101_chip.h"

#include <utility>

namespace sim {

tlv320aic3101_chip::tlv320aic3101_chip()
{
    // Reset values the driver reads back and modifies.
    pages_[0][7] = 0x00;
    pages_[0][9] = 0x00;
    pages_[0][25] = 0x00;
    pages_[0][36] = 0x00;
    pages_[0][94] = 0x00;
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
    trace_.push_back({page_, r, value});
    if (r == 0)
        page_ = value & 1;
    pages_[page_][r] = value;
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

std::vector<codec_write> tlv320aic3101_chip::trace_take() { return std::exchange(trace_, {}); }

} // namespace sim
