// The three GPIO banks of 32 pins: direction, data (through a write mask), hardware-function
// select and pin interrupts (sense, both edges, event, enable, latched and masked status) whose
// summary drives one interrupt-controller line per bank.
//
// A pin's level is what the chip drives when the pin is a software output, otherwise what the
// board drives into it (gpio_set_input). Interrupts follow that level either way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr unsigned GPIO_BANKS = 3;
inline constexpr uint32_t GPIO_BANK_SIZE = 0x1000;
inline constexpr std::array<uint32_t, GPIO_BANKS> GPIO_BANK_BASE = {0x70009000, 0x7000a000, 0x7000e000};
inline constexpr std::array<unsigned, GPIO_BANKS> GPIO_SUMMARY_LINE = {10, 11, 30};

// Register offsets; one bit per pin of the bank in each.
enum gpio_reg : uint32_t {
    GPIO_DATA = 0x00,       // r: pin levels; w: driven levels (bits whose mask bit is 1)
    GPIO_DIR = 0x04,        // rw: 1 = output
    GPIO_SENSE = 0x08,      // rw: 1 = level, 0 = edge
    GPIO_BOTH = 0x0c,       // rw: 1 = both edges
    GPIO_EVENT = 0x10,      // rw: 1 = rising edge / high level
    GPIO_IRQ_ENABLE = 0x14, // rw
    GPIO_FUNC = 0x18,       // rw: 1 = hardware function, 0 = software pin
    GPIO_RAW_STATUS = 0x1c, // r: pin interrupts pending, enabled or not
    GPIO_MASKED_STATUS = 0x20, // r: pending and enabled
    GPIO_IRQ_CLEAR = 0x24,  // w: 1 bits clear a latched edge
    GPIO_MASK = 0x28,       // rw: 1 = the data bit is writable
    GPIO_BANK_ENABLE = 0x2c, // rw: bit 0 = bank on (pin interrupts need it)
};

class gpio_bank final : public bus_device {
public:
    // summary drives the bank's interrupt-controller line: high while a masked status bit is set.
    gpio_bank(unsigned index, std::function<void(bool)> summary);
    ~gpio_bank() override;

    const char* name() const override { return names_[index_]; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Board side: the level driven into pin bit of this bank.
    void set_input(unsigned bit, bool level);
    // The level the chip drives on the pin; false when the pin is not a software output.
    bool output(unsigned bit) const;
    bool is_output(unsigned bit) const;

private:
    static constexpr const char* names_[GPIO_BANKS] = {"gpio0", "gpio1", "gpio2"};

    uint32_t levels() const;
    uint32_t level_pending() const;
    uint32_t raw_status() const { return latched_ | level_pending(); }
    uint32_t masked_status() const;
    // Latches edges between the old and the new pin levels and updates the summary line.
    void changed(uint32_t before);
    void update();

    unsigned index_;
    std::function<void(bool)> summary_;
    uint32_t latch_ = 0;  // driven levels
    uint32_t input_ = 0;  // board-driven levels
    uint32_t dir_ = 0;
    uint32_t func_ = 0;
    uint32_t mask_ = 0;
    uint32_t sense_ = 0;
    uint32_t both_ = 0;
    uint32_t event_ = 0;
    uint32_t irq_enable_ = 0;
    uint32_t latched_ = 0;
    uint32_t bank_enable_ = 0;
    bool summary_level_ = false;
};

} // namespace sim
