/*
 * Models the decoder's register file as the firmware reaches it over I2C. The first byte after a
 * write start sets the pointer and later ones go to store, which picks the main or the interrupt
 * bank and drops writes to read-only registers. From the world's side, plug and set_field_value
 * change the input, and measure turns it into register values. The soft reset runs measure too, so
 * the readings come back after the bank is cleared.
 */
#include "sim/board/adv7403_chip.h"

#include <cstring>

namespace sim {

namespace {

constexpr adv7403_input INPUTS[] = {
    {"1080i60", 6400, 562, 20, 1756, -1}, {"720p60", 4800, 750, 9, 1754, -1},
    {"480p", 6864, 525, 6, 1754, -1},     {"480i", 13728, 263, 3, 1756, -1},
    {"576p", 6912, 625, 5, 2105, -1},     {"576i", 13824, 313, 3, 2105, -1},
    {"720p50", 5760, 750, 9, 2105, -1},   {"1080i50", 7680, 562, 20, 2105, -1},
    {"ntsc", 0, 0, 0, 0, 0},              {"pal", 0, 0, 0, 0, 2},
};

constexpr uint64_t MEASURE_SCALE = 0x493C1C77ull; // the driver's division by 28636.36, << 45

// The measurement word whose conversion to 27 MHz clocks gives value.
uint16_t raw_block(uint16_t value)
{
    // The division truncates, so the first guess can fall short: 6400 gives 6787, which converts
    // back to 6399, and the loop steps on to 6788 (0x1a84), which gives 6400.
    uint32_t raw = uint32_t(uint64_t(value) * 28636 / 27000);
    while (((uint64_t(raw) * 27000 * MEASURE_SCALE) >> 45) < value)
        ++raw;
    return uint16_t(raw & 0x3fff);
}

uint16_t raw_fields(uint16_t value)
{
    // The same search with the field count's own ratio: 1756 starts at 1865, which converts to
    // 1755, and ends at 1866.
    uint32_t raw = uint32_t(uint64_t(value) * 28686 / 27000);
    while (uint64_t(raw) * 27 * 1000 / 28686 < value)
        ++raw;
    return uint16_t(raw & 0x1fff);
}

} // namespace

const adv7403_input* adv7403_input_named(const char* name)
{
    for (const adv7403_input& i : INPUTS)
        if (std::strcmp(i.name, name) == 0)
            return &i;
    return nullptr;
}

adv7403_chip::adv7403_chip()
{
    irq_[0x49 - 0x40] = 0x17;
    measure();
}

bool adv7403_chip::i2c_start(bool read)
{
    // A read start keeps the pointer, so a read can follow a write that only set the register
    // number.
    if (!read)
        pointer_set_ = false;
    return true;
}

bool adv7403_chip::i2c_write(uint8_t byte)
{
    if (!pointer_set_) {
        pointer_ = byte;
        pointer_set_ = true;
        return true;
    }
    store(pointer_++, byte);
    return true;
}

uint8_t adv7403_chip::i2c_read(bool) { return at(pointer_++); }

void adv7403_chip::i2c_stop() {}

void adv7403_chip::store(uint8_t r, uint8_t v)
{
    const bool irq = irq_map() && r >= 0x40 && r <= 0x4c;
    // Logged before any filtering, so acknowledgements and ignored writes appear in the log too.
    writes_.emplace_back(uint16_t(irq ? 0x100 | r : r), v);
    if (irq) {
        if (r == 0x43)
            irq_[0x42 - 0x40] &= uint8_t(~v); // acknowledge
        else if (r != 0x42 && r != 0x49)
            irq_[r - 0x40] = v;
        return;
    }
    if (r == 0x0f && (v & 0x80)) {
        set_up_at_ = clock_now();
        // Bit 5 of 0x0e selects the bank, so it has to outlive the clearing; the interrupt bank is
        // not touched.
        const uint8_t map = main_[0x0e];
        main_.fill(0);
        main_[0x0e] = map;
        measure();
        return;
    }
    // The measurement registers and the composite status (0x10) are read-only: the set-up
    // tables write 0x10 as they stand, and the chip keeps reporting its standard.
    if ((r >= 0xb1 && r <= 0xb4) || r == 0x10)
        return;
    main_[r] = v;
}

void adv7403_chip::plug(const adv7403_input* input)
{
    const adv7403_input* old = input_;
    input_ = input;
    field_value_ = input ? input->field_value : 0;
    uint8_t& st = irq_[0x42 - 0x40];
    const bool was_comp = old && old->composite < 0, now_comp = input && input->composite < 0;
    const bool was_cvbs = old && old->composite >= 0, now_cvbs = input && input->composite >= 0;
    // Swapping one component format for another latches nothing, while going from component to
    // composite sets both 0x08 and 0x01. Bits add up until acknowledged through 0x43.
    if (was_comp && !now_comp)
        st |= 0x08;
    if (!was_comp && now_comp)
        st |= 0x10;
    if (was_cvbs && !now_cvbs)
        st |= 0x02;
    if (!was_cvbs && now_cvbs)
        st |= 0x01;
    measure();
}

void adv7403_chip::set_field_value(uint16_t value)
{
    field_value_ = value;
    measure();
}

void adv7403_chip::measure()
{
    if (!input_ || input_->composite >= 0) {
        main_[0xb1] = 0x43; // no component sync to measure
        main_[0xb2] = main_[0xb3] = main_[0xb4] = 0;
        main_[0xca] = main_[0xcb] = 0;
    } else {
        const uint16_t bl = raw_block(input_->block_length);
        main_[0xb1] = uint8_t(0x80 | (bl >> 8));
        main_[0xb2] = uint8_t(bl);
        // For 1080i60, 20 sync lines and 562 lines a field give 0xa2 here and 0x32 in 0xb4.
        main_[0xb3] = uint8_t(input_->vsync_lines << 3 | ((input_->lines_per_field >> 8) & 7));
        main_[0xb4] = uint8_t(input_->lines_per_field);
        const uint16_t f = raw_fields(field_value_);
        main_[0xca] = uint8_t(f >> 8);
        main_[0xcb] = uint8_t(f);
    }
    main_[0x10] = input_ && input_->composite >= 0 ? uint8_t(0x05 | input_->composite << 4) : 0;
}

std::vector<std::pair<uint16_t, uint8_t>> adv7403_chip::writes_take()
{
    std::vector<std::pair<uint16_t, uint8_t>> w;
    w.swap(writes_);
    return w;
}

} // namespace sim
