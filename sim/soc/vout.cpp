/*
 * Keeps the video output's registers as plain words and turns a running, interlaced control word
 * into a stream of field events. A write is checked, traced and stored; one to the control word
 * also tries to arm a field on the simulated clock. Each field then arms the next until the
 * control word no longer asks for it.
 */
#include "sim/soc/vout.h"

namespace sim {

bool vout_model::defined(uint32_t offset)
{
    if (offset & 3)
        return false;
    return (offset >= DVE_FIRST && offset <= DVE_LAST) || (offset >= VOUT_STATUS && offset <= VOUT_CHANNEL_LAST) ||
           (offset >= VOUT_TV_WINDOW && offset <= VOUT_CSC_LAST) ||
           (offset >= VOUT_CLUT_FIRST && offset <= VOUT_CURSOR_LAST);
}

uint32_t vout_model::read32(uint32_t offset)
{
    if (!defined(offset))
        bus_fault(*this, "read of an undefined register", offset, 0);
    // The stored word at this offset is never consulted: the CLUT reads as ready at any time.
    if (offset == VOUT_FIELD)
        return VOUT_STATUS_CLUT_READY;
    return regs_[offset / 4];
}

void vout_model::write32(uint32_t offset, uint32_t value)
{
    if (!defined(offset) || offset == VOUT_FIELD)
        bus_fault(*this, "write to an undefined or read-only register", offset, value);
    // Traced before the reset handling changes the value: 0x80000000 is recorded as written but
    // normally reads back as 0x40000000.
    trace_.emplace_back(offset, value);
    if (offset == VOUT_STATUS && (value & VOUT_CTRL_RESET))
        value = hang_ ? value & ~VOUT_CTRL_RUN : (value & ~VOUT_CTRL_RESET) | VOUT_CTRL_RUN;
    regs_[offset / 4] = value;
    if (offset == VOUT_STATUS)
        arm_field();
}

vout_model::~vout_model() { clock_cancel(field_event_); }

bool vout_model::field_running() const
{
    const uint32_t ctrl = regs_[VOUT_STATUS / 4];
    // Both interlace bits must be set, so the masked value is compared with the whole mask, not
    // with zero.
    return (ctrl & VOUT_CTRL_RUN) && (ctrl & VOUT_CTRL_INTERLACED) == VOUT_CTRL_INTERLACED;
}

void vout_model::arm_field()
{
    // An event still due keeps the fields going; one lost with a clock reset (time back at 0,
    // the event due far ahead) is armed anew.
    const sim_time now = clock_now();
    if (!field_running() || !h_.field_irq ||
        (field_event_ && field_due_ >= now && field_due_ - now <= VOUT_FIELD_PERIOD))
        return;
    clock_cancel(field_event_);
    field_due_ = clock_now() + VOUT_FIELD_PERIOD;
    field_event_ = clock_at(field_due_, [this] { field(); });
}

void vout_model::field()
{
    // Without this, arm_field would take the event that just fired, due exactly now, for one still
    // pending, and the fields would stop.
    field_event_ = 0;
    if (!field_running())
        return;
    odd_ = !odd_;
    ++fields_;
    // The identity goes out before the interrupt so that a handler reads the new field's value.
    if (h_.field_id)
        h_.field_id(odd_);
    h_.field_irq();
    arm_field();
}

std::vector<std::pair<uint32_t, uint32_t>> vout_model::trace_take()
{
    std::vector<std::pair<uint32_t, uint32_t>> t;
    t.swap(trace_);
    return t;
}

} // namespace sim
