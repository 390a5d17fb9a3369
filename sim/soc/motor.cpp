/*
 * Moves position counters on clock events and holds the PWM pairs as plain register values. A run
 * write with a nonzero step count goes through start to schedule, whose event calls do_step; that
 * books the next event until the count held in the run register reaches zero. A generator has at
 * most one event booked, and its ev field is 0 when there is none.
 */
#include "sim/soc/motor.h"

#include <utility>

namespace sim {

motor_model::motor_model(std::function<uint32_t()> motor_hz) : motor_hz_(std::move(motor_hz)) {}

motor_model::~motor_model()
{
    // Booked steps capture this, so they must not outlive the model.
    for (unsigned c = 0; c < MOTOR_GENERATORS; ++c)
        stop(c);
}

std::vector<motor_model::step> motor_model::steps_take(unsigned c) { return std::exchange(gen_.at(c).log, {}); }

sim_time motor_model::step_time(unsigned c) const
{
    const uint32_t hz = motor_hz_();
    if (hz == 0)
        return 0;
    // The divider field counts from 0: a field of 26 at 27 MHz gives 27 ticks, or 1 µs a step.
    return sim_time((gen_.at(c).config & 0xfff) + 1) * SEC / hz;
}

uint32_t motor_model::read32(uint32_t offset)
{
    if (offset < MOTOR_GEN_STRIDE * MOTOR_GENERATORS) {
        const generator& g = gen_[offset / MOTOR_GEN_STRIDE];
        const uint32_t r = offset % MOTOR_GEN_STRIDE;
        if (r == MOTOR_CONFIG)
            return g.config;
        // Word-aligned offsets only: 0x04 is word 0 and 0x28 is word 9.
        if (r >= MOTOR_PATTERN && r < MOTOR_RUN && (r & 3) == 0)
            return g.pattern[(r - MOTOR_PATTERN) / 4];
        if (r == MOTOR_RUN)
            return g.run;
    } else if (offset >= MOTOR_PWM_PAIR && offset < MOTOR_PWM_PAIR + 0x10 * MOTOR_PWM_PAIRS) {
        const pwm_pair& p = pwm_[(offset - MOTOR_PWM_PAIR) / 0x10];
        switch ((offset - MOTOR_PWM_PAIR) % 0x10) {
        case MOTOR_PWM_COUNT: return p.count;
        case MOTOR_PWM_CTRL: return p.ctrl;
        default: break;
        }
    }
    bus_fault(*this, "read of an undefined register", offset, 0);
}

void motor_model::write32(uint32_t offset, uint32_t value)
{
    if (offset < MOTOR_GEN_STRIDE * MOTOR_GENERATORS) {
        const unsigned c = offset / MOTOR_GEN_STRIDE;
        generator& g = gen_[c];
        const uint32_t r = offset % MOTOR_GEN_STRIDE;
        if (r == MOTOR_CONFIG) {
            if (value & ~MOTOR_CONFIG_BITS)
                bus_fault(*this, "undefined configuration bits", offset, value);
            g.config = value;
            return;
        }
        if (r >= MOTOR_PATTERN && r < MOTOR_RUN && (r & 3) == 0) {
            g.pattern[(r - MOTOR_PATTERN) / 4] = value;
            return;
        }
        if (r == MOTOR_RUN) {
            g.run = value;
            // A nonzero count restarts the generator even while it is stepping; the direction bit
            // alone does not start it.
            if (value & MOTOR_RUN_STEPS)
                start(c);
            else
                stop(c);
            return;
        }
    } else if (offset >= MOTOR_PWM_PAIR && offset < MOTOR_PWM_PAIR + 0x10 * MOTOR_PWM_PAIRS) {
        pwm_pair& p = pwm_[(offset - MOTOR_PWM_PAIR) / 0x10];
        switch ((offset - MOTOR_PWM_PAIR) % 0x10) {
        case MOTOR_PWM_COUNT:
            if (value & ~MOTOR_PWM_COUNT_BITS)
                bus_fault(*this, "PWM count beyond its two 10-bit fields", offset, value);
            p.count = value;
            return;
        case MOTOR_PWM_CTRL:
            if (value & ~(MOTOR_PWM_ENABLE | MOTOR_PWM_COMPLEMENT))
                bus_fault(*this, "undefined PWM control bits", offset, value);
            p.ctrl = value;
            return;
        default: break;
        }
    }
    bus_fault(*this, "write of an undefined register", offset, value);
}

void motor_model::start(unsigned c)
{
    // Without this an older event would still fire and step beside the new run. The position is
    // kept across starts, while the log and step count begin again.
    stop(c);
    generator& g = gen_[c];
    g.log.clear();
    g.started = clock_now();
    g.made = 0;
    schedule(c);
}

void motor_model::stop(unsigned c)
{
    generator& g = gen_[c];
    if (g.ev != 0)
        clock_cancel(g.ev);
    g.ev = 0;
}

void motor_model::schedule(unsigned c)
{
    generator& g = gen_[c];
    const uint32_t hz = motor_hz_();
    if (hz == 0) // no motor clock: the generator waits
        return;
    // Step k falls at started + k periods, computed from the start so no rounding accumulates.
    const uint64_t ticks = uint64_t((g.config & 0xfff) + 1) * (g.made + 1);
    // With a divider field of 26 at 27 MHz, the third step (made = 2) falls 81 ticks, or 3 µs,
    // after the start.
    g.ev = clock_at(g.started + ticks * SEC / hz, [this, c] { do_step(c); });
}

void motor_model::do_step(unsigned c)
{
    generator& g = gen_[c];
    // This event has fired, so its id is dropped before schedule may store a new one; after the
    // last step it stays 0 and stepping() turns false.
    g.ev = 0;
    g.position += (g.run & MOTOR_RUN_DIRECTION) ? -1 : 1;
    g.made += 1;
    g.log.push_back({clock_now(), g.position});
    // The count is at least 1 here, since a write of 0 cancels the event, so the subtraction
    // cannot borrow into the upper fields. Run 0x80000002 becomes 0x80000001, then 0x80000000, and
    // the stepping ends.
    const uint32_t left = (g.run & MOTOR_RUN_STEPS) - 1;
    g.run = (g.run & ~MOTOR_RUN_STEPS) | left;
    if (left != 0)
        schedule(c);
}

} // namespace sim
