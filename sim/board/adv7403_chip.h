// The video decoder on I2C bus 0 (7-bit address 0x21: written at 0x42, read at 0x43): 8-bit
// register numbers, 8-bit data, the pointer moving with every byte of a burst. Register 0x0e bit
// 5 switches registers 0x40-0x4c to its interrupt map; register 0x0f bit 7 is a soft reset.
//
// The world plugs an analogue input into it: a component format or a composite standard, or
// nothing. From the input the chip measures the sync the way its standard identification does
// (block length over 8 lines in 28.636 MHz clocks at 0xb1/0xb2 with bit 7 of 0xb1 valid, lines
// in vertical sync and lines per field at 0xb3/0xb4, the field count at 0xca/0xcb), reports a
// composite standard in its status 0x10 (bits 0 and 2 locked, bits 4-6 the standard), and
// latches lock and unlock events in the interrupt map's status 0x42 (written ones at 0x43 clear
// them). The raw status 0x49 is set by the world.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/i2c_slave.h"

namespace sim {

inline constexpr uint8_t ADV7403_ADDR7 = 0x21;

// An analogue input: the sync the decoder measures on it.
struct adv7403_input {
    const char* name;
    uint16_t block_length;   // 8 lines in 27 MHz clocks
    uint16_t lines_per_field;
    uint8_t vsync_lines;
    uint16_t field_value;    // the field count in 27/28.686 units
    int composite;           // composite standard code (bits 4-6 of 0x10); -1 component
};

// The inputs the world can plug, by name: "1080i60", "720p60", "480p", "480i", "576p", "576i",
// "720p50", "1080i50", "ntsc", "pal"; nullptr for an unknown name.
const adv7403_input* adv7403_input_named(const char* name);

class adv7403_chip final : public i2c_slave {
public:
    adv7403_chip();

    bool i2c_start(bool read) override;
    bool i2c_write(uint8_t byte) override;
    uint8_t i2c_read(bool more) override;
    void i2c_stop() override;

    // World side: plug an input (nullptr unplugs). Lock and unlock events latch at 0x42.
    void plug(const adv7403_input* input);
    void set_raw_status(uint8_t raw) { irq_[0x49 - 0x40] = raw; }
    // A field-count value other than the input's (a signal a little off its rate).
    void set_field_value(uint16_t value);

    // When the firmware last set the chip up (its soft reset, which every set-up begins with).
    sim_time set_up_at() const { return set_up_at_; }
    bool plugged() const { return input_ != nullptr; }

    uint8_t reg(uint8_t r) const { return main_[r]; }
    uint8_t irq_reg(uint8_t r) const { return irq_[r - 0x40]; }
    // Every write in order as (register, value), interrupt-map writes with bit 8 set.
    std::vector<std::pair<uint16_t, uint8_t>> writes_take();

private:
    bool irq_map() const { return main_[0x0e] & 0x20; }
    uint8_t& at(uint8_t r) { return irq_map() && r >= 0x40 && r <= 0x4c ? irq_[r - 0x40] : main_[r]; }
    void store(uint8_t r, uint8_t v);
    void measure();

    std::array<uint8_t, 256> main_{};
    std::array<uint8_t, 13> irq_{};
    const adv7403_input* input_ = nullptr;
    uint16_t field_value_ = 0;
    sim_time set_up_at_ = 0;
    uint8_t pointer_ = 0;
    bool pointer_set_ = false;
    std::vector<std::pair<uint16_t, uint8_t>> writes_;
};

} // namespace sim
