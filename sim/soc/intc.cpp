/*
 * Turns 32 input wires into one interrupt output. Wire changes and pulses go through edge(), which
 * latches the edges a line is configured for, and register writes change the configuration; both
 * end in update(), which recomputes status() and calls irq_out_ only when the result flips. Level
 * lines are not latched, so they stop pending as soon as the wire leaves its configured level.
 */
#include "sim/soc/intc.h"

#include <utility>

namespace sim {
namespace {

inline uint32_t bit(unsigned line) { return uint32_t(1) << line; }

} // namespace

intc_model::intc_model(std::function<void(bool)> irq_out) : irq_out_(std::move(irq_out))
{
    if (irq_out_)
        irq_out_(false);
}

intc_model::~intc_model()
{
    // Drops an output left high, so the receiver does not keep a request from a model that is
    // gone.
    if (irq_ && irq_out_)
        irq_out_(false);
}

uint32_t intc_model::status() const
{
    // A level line is pending while its wire is at the configured level; an edge line while an
    // edge is latched. Lines routed to FIQ never show here: the core has no FIQ source.
    uint32_t level = sense_ & ~(raw_ ^ event_);
    uint32_t pending = level | (latched_ & ~sense_);
    return pending & enable_ & ~select_;
}

void intc_model::update()
{
    bool want = status() != 0;
    if (want == irq_)
        return;
    irq_ = want;
    if (irq_out_)
        irq_out_(want);
}

void intc_model::edge(unsigned line, bool rising)
{
    uint32_t b = bit(line);
    if (sense_ & b)
        return;
    // A rising edge latches when the event bit is 1, a falling one when it is 0, and both_ accepts
    // either. The enable set is not consulted, so an edge on a masked line shows once the line is
    // enabled.
    if ((both_ & b) || (((event_ & b) != 0) == rising))
        latched_ |= b;
}

void intc_model::set_line(unsigned line, bool level)
{
    if (line >= 32)
        return;
    uint32_t b = bit(line);
    bool was = raw_ & b;
    if (was == level)
        return;
    raw_ ^= b;
    edge(line, level);
    update();
}

void intc_model::pulse(unsigned line)
{
    if (line >= 32)
        return;
    bool level = raw_ & bit(line);
    // The first edge leaves the current level and the second returns to it: a high wire falls,
    // then rises. raw_ is not touched.
    edge(line, !level);
    edge(line, level);
    update();
}

uint32_t intc_model::read32(uint32_t offset)
{
    switch (offset) {
    case INTC_STATUS: return status();
    case INTC_RAW: return raw_;
    case INTC_SELECT: return select_;
    case INTC_ENABLE: return enable_;
    case INTC_SENSE: return sense_;
    case INTC_BOTH: return both_;
    case INTC_EVENT: return event_;
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void intc_model::write32(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case INTC_SELECT: select_ = value; break;
    case INTC_ENABLE: enable_ |= value; break;
    case INTC_ENABLE_CLR: enable_ &= ~value; break;
    case INTC_SENSE: sense_ = value; break;
    case INTC_BOTH: both_ = value; break;
    case INTC_EVENT: event_ = value; break;
    case INTC_EDGE_CLR: latched_ &= ~value; break;
    default: bus_fault(*this, "write to an undefined register", offset, value);
    }
    update();
}

} // namespace sim
