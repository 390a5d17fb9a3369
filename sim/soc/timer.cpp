// Counting model: each clock tick takes one from the count; a tick that brings it to zero (or
// finds it at zero) is an underflow: the count takes the reload value and, with the timer's
// interrupt bit set, the timer's line gets a pulse. So a reload of R underflows every R ticks
// (108000 at 108 MHz: exactly 1 ms). A reload of 0 leaves the count at 0 after its underflow
// (one shot) instead of underflowing on every tick.
//
// A running timer is an epoch (the simulated time it was last started or written) and its count
// then; tick k after the epoch falls at epoch + ceil(k * 1e9 / hz) ns, so no rounding drifts.
// Both conversions split the dividend by the divisor first, so the products stay in 64 bits and
// no 128-bit division runs on every underflow (exact for clocks below 18 GHz).
#include "sim/soc/timer.h"

#include <utility>

namespace sim {
namespace {

// floor(d * hz / SEC)
uint64_t ns_to_ticks(sim_time d, uint64_t hz) { return d / SEC * hz + d % SEC * hz / SEC; }
// ceil(k * SEC / hz)
sim_time ticks_to_ns(uint64_t k, uint64_t hz)
{
    const uint64_t r = k % hz;
    return k / hz * SEC + (r * SEC + hz - 1) / hz;
}

} // namespace

timer_block::timer_block(std::function<void(unsigned)> pulse, std::array<unsigned, TIMER_COUNT> lines)
    : pulse_(std::move(pulse)), lines_(lines)
{
}

timer_block::~timer_block()
{
    for (auto& t : timers_)
        clock_cancel(t.ev);
}

uint64_t timer_block::ticks_since(const hw_timer& t, sim_time now) const
{
    return ns_to_ticks(now - t.epoch, hz_);
}

uint32_t timer_block::count_at(const hw_timer& t, sim_time now) const
{
    if (!t.running)
        return t.count0;
    uint64_t k = ticks_since(t, now);
    uint64_t first = t.count0 ? t.count0 : 1; // the tick of the first underflow
    if (k < first)
        return uint32_t(t.count0 - k);
    if (t.reload == 0)
        return 0;
    return uint32_t(t.reload - (k - first) % t.reload);
}

// Makes now the epoch, keeping the current count.
void timer_block::rebase(hw_timer& t)
{
    sim_time now = clock_now();
    t.count0 = count_at(t, now);
    t.epoch = now;
}

void timer_block::schedule(unsigned n)
{
    hw_timer& t = timers_[n];
    clock_cancel(t.ev);
    t.ev = 0;
    if (!t.running || !(control_ & TIMER_CTL_IRQ[n]))
        return;
    uint64_t k = ticks_since(t, clock_now());
    uint64_t first = t.count0 ? t.count0 : 1;
    uint64_t next;
    if (k < first)
        next = first;
    else if (t.reload == 0)
        return; // stopped at zero: no more underflows
    else
        next = first + ((k - first) / t.reload + 1) * t.reload;
    sim_time when = t.epoch + ticks_to_ns(next, hz_);
    t.ev = clock_at(when, [this, n] { underflow(n); });
}

void timer_block::underflow(unsigned n)
{
    timers_[n].ev = 0;
    if (pulse_)
        pulse_(lines_[n]);
    schedule(n);
}

uint32_t timer_block::count(unsigned n) const { return count_at(timers_.at(n), clock_now()); }

uint32_t timer_block::read32(uint32_t offset)
{
    if (offset == TIMER_CONTROL)
        return control_;
    unsigned n = offset / TIMER_STRIDE;
    if (n >= TIMER_COUNT || (offset & 3))
        bus_fault(*this, "read of an undefined register", offset, 0);
    const hw_timer& t = timers_[n];
    switch (offset % TIMER_STRIDE) {
    case TIMER_STATUS: return count_at(t, clock_now());
    case TIMER_RELOAD: return t.reload;
    case TIMER_MATCH1: return t.match[0];
    default: return t.match[1];
    }
}

void timer_block::write32(uint32_t offset, uint32_t value)
{
    if (offset == TIMER_CONTROL) {
        if (value & ~TIMER_CTL_VALID)
            bus_fault(*this, "control write with undefined bits", offset, value);
        for (unsigned n = 0; n < TIMER_COUNT; ++n) {
            hw_timer& t = timers_[n];
            bool on = (value >> (4 * n)) & TIMER_CTL_ENABLE;
            if (on && !t.running) {
                t.epoch = clock_now();
                t.running = true;
            } else if (!on && t.running) {
                rebase(t);
                t.running = false;
            }
        }
        control_ = value;
        for (unsigned n = 0; n < TIMER_COUNT; ++n)
            schedule(n);
        return;
    }
    unsigned n = offset / TIMER_STRIDE;
    if (n >= TIMER_COUNT || (offset & 3))
        bus_fault(*this, "write to an undefined register", offset, value);
    hw_timer& t = timers_[n];
    switch (offset % TIMER_STRIDE) {
    case TIMER_STATUS:
        t.count0 = value;
        t.epoch = clock_now();
        break;
    case TIMER_RELOAD:
        // The running countdown keeps its count; the new value applies from the next underflow.
        rebase(t);
        t.reload = value;
        break;
    case TIMER_MATCH1: t.match[0] = value; return;
    default: t.match[1] = value; return;
    }
    schedule(n);
}

void timer_block::set_clock_hz(uint64_t hz)
{
    if (hz == 0 || hz == hz_)
        return;
    for (auto& t : timers_)
        if (t.running)
            rebase(t);
    hz_ = hz;
    for (unsigned n = 0; n < TIMER_COUNT; ++n)
        schedule(n);
}

} // namespace sim
