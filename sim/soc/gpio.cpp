/*
 * Models one bank of pins as register words, with levels and pending bits computed on demand. Each
 * accepted register write or board input takes the levels first, alters the state, then passes the
 * old levels to changed(), which latches edges and lets update() move the summary line. Only edges
 * are remembered, so clearing cannot silence a level interrupt while its level holds.
 */
#include "sim/soc/gpio.h"

#include <utility>

namespace sim {
namespace {

inline uint32_t bit(unsigned n) { return uint32_t(1) << n; }

} // namespace

gpio_bank::gpio_bank(unsigned index, std::function<void(bool)> summary)
    : index_(index < GPIO_BANKS ? index : 0), summary_(std::move(summary))
{
}

gpio_bank::~gpio_bank()
{
    if (summary_level_ && summary_)
        summary_(false);
}

uint32_t gpio_bank::levels() const
{
    uint32_t driven = dir_ & ~func_;
    return (latch_ & driven) | (input_ & ~driven);
}

// Pending where a level-sensed pin equals its event bit: event 0 with the pin low gives 0 ^ 0 = 0,
// inverted to 1.
uint32_t gpio_bank::level_pending() const { return sense_ & ~(levels() ^ event_); }

uint32_t gpio_bank::masked_status() const
{
    // Turning the bank off hides pending bits but keeps latched_, so they reappear when it is
    // turned on.
    if (!(bank_enable_ & 1))
        return 0;
    return raw_status() & irq_enable_;
}

void gpio_bank::update()
{
    bool want = masked_status() != 0;
    if (want == summary_level_)
        return;
    summary_level_ = want;
    if (summary_)
        summary_(want);
}

void gpio_bank::changed(uint32_t before)
{
    uint32_t now = levels();
    uint32_t diff = before ^ now;
    uint32_t rising = diff & now;
    uint32_t falling = diff & ~now;
    uint32_t edge_sensed = ~sense_;
    // A pin whose both_ bit is set latches on either change; otherwise event 1 picks the rise and
    // 0 the fall.
    latched_ |= edge_sensed & ((both_ & diff) | (~both_ & event_ & rising) | (~both_ & ~event_ & falling));
    update();
}

uint32_t gpio_bank::read32(uint32_t offset)
{
    switch (offset) {
    case GPIO_DATA: return levels();
    case GPIO_DIR: return dir_;
    case GPIO_SENSE: return sense_;
    case GPIO_BOTH: return both_;
    case GPIO_EVENT: return event_;
    case GPIO_IRQ_ENABLE: return irq_enable_;
    case GPIO_FUNC: return func_;
    case GPIO_RAW_STATUS: return raw_status();
    case GPIO_MASKED_STATUS: return masked_status();
    case GPIO_MASK: return mask_;
    case GPIO_BANK_ENABLE: return bank_enable_;
    default: bus_fault(*this, "read of an undefined or write-only register", offset, 0);
    }
}

void gpio_bank::write32(uint32_t offset, uint32_t value)
{
    uint32_t before = levels();
    switch (offset) {
    case GPIO_DATA: latch_ = (latch_ & ~mask_) | (value & mask_); break;
    case GPIO_DIR: dir_ = value; break;
    case GPIO_SENSE: sense_ = value; break;
    case GPIO_BOTH: both_ = value; break;
    case GPIO_EVENT: event_ = value; break;
    case GPIO_IRQ_ENABLE: irq_enable_ = value; break;
    case GPIO_FUNC: func_ = value; break;
    case GPIO_IRQ_CLEAR: latched_ &= ~value; break;
    case GPIO_MASK: mask_ = value; break;
    case GPIO_BANK_ENABLE:
        if (value & ~1u)
            bus_fault(*this, "bank enable takes only bit 0", offset, value);
        bank_enable_ = value;
        break;
    default: bus_fault(*this, "write to an undefined or read-only register", offset, value);
    }
    // Runs after every register, since a direction or function write can move a level and an
    // enable write can move the summary line.
    changed(before);
}

void gpio_bank::set_input(unsigned n, bool level)
{
    // Must come before bit(n), because a shift by 32 or more is undefined.
    if (n >= 32)
        return;
    uint32_t before = levels();
    input_ = level ? input_ | bit(n) : input_ & ~bit(n);
    changed(before);
}

bool gpio_bank::is_output(unsigned n) const { return n < 32 && (dir_ & ~func_ & bit(n)) != 0; }

bool gpio_bank::output(unsigned n) const { return is_output(n) && (latch_ & bit(n)) != 0; }

} // namespace sim
