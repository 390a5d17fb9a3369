/*
 * Turns pulse trains into timed FIFO entries and drives the interrupt line from them. send_us
 * books a clock event per length, and each event hands its tick count to arrive, which push_ticks
 * calls directly. arrive sets pending_, write32 clears or recomputes it, and update_line passes on
 * its changes.
 */
#include "sim/soc/ir.h"

#include <utility>

namespace sim {

ir_model::ir_model(std::function<void(bool)> irq, std::function<uint32_t()> clock_hz)
    : irq_(std::move(irq)), clock_hz_(std::move(clock_hz))
{
}

ir_model::~ir_model()
{
    // The booked callbacks capture this; fired ones have already left events_.
    for (event_id e : events_)
        clock_cancel(e);
}

void ir_model::update_line()
{
    bool level = pending_;
    if (level != line_) {
        line_ = level;
        irq_(level);
    }
}

void ir_model::arrive(uint16_t ticks)
{
    // All bits of the run value must be set: 0x2180 leaves capture off.
    if ((control_ & IR_CTL_RUN) != IR_CTL_RUN)
        return; // capture off: the edge is not measured
    if (fifo_.size() >= IR_FIFO_DEPTH) {
        overflow_ = true;
    } else {
        fifo_.push_back(ticks);
    }
    pending_ = true;
    update_line();
}

void ir_model::push_ticks(std::span<const uint16_t> ticks)
{
    for (uint16_t t : ticks)
        arrive(t);
}

void ir_model::send_us(std::span<const uint32_t> lengths_us)
{
    sim_time t = train_end_ > clock_now() ? train_end_ : clock_now();
    for (uint32_t us : lengths_us) {
        t += sim_time(us) * US;
        uint64_t hz = clock_hz_();
        // Rounded to nearest at the clock rate of sending time: 560 µs at 27,000 Hz is 15.12, so
        // 15 ticks.
        uint64_t ticks = hz ? (uint64_t(us) * hz + 500'000) / 1'000'000 : 0;
        uint16_t len = uint16_t(ticks > IR_MAX_TICKS ? IR_MAX_TICKS : ticks);
        events_.push_back(clock_at(t, [this, len] {
            // Relies on events firing in booking order; end times never decrease.
            events_.pop_front();
            arrive(len);
        }));
    }
    train_end_ = t;
}

uint32_t ir_model::read32(uint32_t offset)
{
    switch (offset) {
    case IR_CONTROL: return control_ | (overflow_ ? IR_CTL_OVERFLOW : 0);
    case IR_FIFO_LEVEL: return uint32_t(fifo_.size());
    case IR_FIFO_DATA: {
        if (fifo_.empty())
            return 0;
        // Draining does not lower the line; that takes a re-arm or reset.
        uint16_t v = fifo_.front();
        fifo_.pop_front();
        return v;
    }
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void ir_model::write32(uint32_t offset, uint32_t value)
{
    if (offset != IR_CONTROL)
        bus_fault(*this, "write of an undefined or read-only register", offset, value);
    if (value & ~(IR_CTL_RUN | IR_CTL_REARM | IR_CTL_RESET | IR_CTL_OVERFLOW))
        bus_fault(*this, "undefined control bits", offset, value);
    // Reset goes first, so a write with both bits re-arms on an empty FIFO.
    if (value & IR_CTL_RESET) {
        fifo_.clear();
        overflow_ = false;
        pending_ = false;
    }
    if (value & IR_CTL_REARM) {
        overflow_ = false;
        pending_ = !fifo_.empty();
    }
    // The action bits do not stay set; the overflow bit is status.
    control_ = value & IR_CTL_RUN;
    update_line();
}

} // namespace sim
