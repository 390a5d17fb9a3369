/*
 * Models the countdown without ticking: the counter is computed on demand from a start count, a
 * start time and a rate, and one clock event marks the moment it reaches zero. Register writes
 * begin or end such an epoch, and a time-out either stops the watchdog and calls the chip reset or
 * starts over from the reload value. The rate is sampled when an epoch starts, so a clock change
 * shows only from the next one.
 */
#include "sim/soc/wdt.h"

#include <utility>

namespace sim {
namespace {

using u128 = unsigned __int128;

} // namespace

wdt_model::wdt_model(std::function<uint32_t()> clock_hz, std::function<bool()> reset_routed,
                     std::function<void()> chip_reset)
    : clock_hz_(std::move(clock_hz)), reset_routed_(std::move(reset_routed)),
      chip_reset_(std::move(chip_reset))
{
}

wdt_model::~wdt_model() { clock_cancel(ev_); }

uint32_t wdt_model::counter() const
{
    if (!running() || hz_ == 0)
        return count0_;
    // The product is widened to 128 bits so that a long run at a high rate cannot overflow it. At
    // 108 MHz a quarter second gives 27,000,000 ticks.
    uint64_t ticks = uint64_t(u128(clock_now() - epoch_) * hz_ / SEC);
    return ticks >= count0_ ? 0 : uint32_t(count0_ - ticks);
}

void wdt_model::start_epoch(uint32_t count)
{
    count0_ = count;
    epoch_ = clock_now();
    hz_ = clock_hz_ ? clock_hz_() : 0;
    schedule();
}

void wdt_model::schedule()
{
    clock_cancel(ev_);
    ev_ = 0;
    if (!running() || hz_ == 0)
        return;
    // Rounded up, so the event never fires before counter() has reached zero.
    sim_time when = epoch_ + sim_time((u128(count0_) * SEC + hz_ - 1) / hz_);
    ev_ = clock_at(when, [this] {
        // Cleared first because timed_out may schedule again, which would otherwise cancel an
        // event that has already fired.
        ev_ = 0;
        timed_out();
    });
}

void wdt_model::timed_out()
{
    status_ |= 1;
    if (control_ == WDT_CONTROL_RESET && reset_routed_ && reset_routed_()) {
        // The stopped state is in place before the callback runs; the status bit stays set.
        count0_ = 0;
        control_ = WDT_CONTROL_STOP;
        if (chip_reset_)
            chip_reset_();
        return;
    }
    // Interrupt mode (or a reset nobody routed): the counter reloads and runs on; a reload of 0
    // stops it at zero rather than expiring on every tick.
    if (reload_ == 0) {
        // Control still says running, but no event is pending; the counter reads 0 until a restart
        // with a nonzero reload.
        count0_ = 0;
        epoch_ = clock_now();
        return;
    }
    start_epoch(reload_);
}

uint32_t wdt_model::read32(uint32_t offset)
{
    switch (offset) {
    case WDT_M_COUNTER: return counter();
    case WDT_M_RELOAD: return reload_;
    case WDT_M_CONTROL: return control_;
    case WDT_M_STATUS: return status_;
    case WDT_M_RESET_WIDTH: return reset_width_;
    default: bus_fault(*this, "read of an undefined or write-only register", offset, 0);
    }
}

void wdt_model::write32(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case WDT_M_RELOAD:
        reload_ = value;
        break;
    case WDT_M_RESTART:
        // Only the key reloads: a stray write to the restart register must not feed the dog.
        if (value == WDT_RESTART_KEY) {
            if (running())
                start_epoch(reload_);
            else
                count0_ = reload_;
        }
        break;
    case WDT_M_CONTROL:
        if (value != WDT_CONTROL_STOP && value != WDT_CONTROL_RESET && value != WDT_CONTROL_IRQ)
            bus_fault(*this, "control other than 0, 3 or 5", offset, value);
        if (value == WDT_CONTROL_STOP) {
            // Must come before control_ changes: once stopped, counter() returns count0_, the
            // epoch's starting value, not what is left.
            count0_ = counter();
            control_ = value;
            schedule();
        } else if (!running()) {
            control_ = value;
            // Resumes from the held count, not from the reload value.
            start_epoch(count0_);
        } else {
            // Switching between 3 and 5 leaves the epoch running; timed_out looks at the mode only
            // at expiry.
            control_ = value;
        }
        break;
    case WDT_M_STATUS_CLR:
        status_ &= ~(value & 1);
        break;
    case WDT_M_RESET_WIDTH:
        if (value > 0xff)
            bus_fault(*this, "reset width is 8 bits", offset, value);
        reset_width_ = value;
        break;
    default:
        bus_fault(*this, "write to an undefined or read-only register", offset, value);
    }
}

} // namespace sim
