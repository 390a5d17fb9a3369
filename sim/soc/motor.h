// The motor block at 0x70004000: three stepper-motor pattern generators (at 0x100 each) and the
// register pairs of PWM channels 1-4 (channels 1 and 2 share the pair at 0x300, channels 3 and 4
// the pair at 0x310; the second channel of a pair is the first's complementary output).
//
// A generator steps at the motor clock (the clock block's motor divider of 27 MHz) divided by
// its divider + 1. Writing a step count to the run control starts it: each step moves the
// position one way by the direction bit and counts the remaining steps down in the run control;
// a count of 0 stops it. Every step is recorded with its time for the tests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t MOTOR_BASE = 0x70004000;
inline constexpr uint32_t MOTOR_SIZE = 0x1000;
inline constexpr unsigned MOTOR_GENERATORS = 3;
inline constexpr unsigned MOTOR_PATTERN_WORDS = 10;
inline constexpr unsigned MOTOR_PWM_PAIRS = 2;

enum motor_reg : uint32_t {
    MOTOR_GEN_STRIDE = 0x100, // generator c at c * MOTOR_GEN_STRIDE:
    MOTOR_CONFIG = 0x00,      //   rw: bits 0-11 divider, bits 16-23 pattern mode
    MOTOR_PATTERN = 0x04,     //   rw: ten pattern words, 0x04-0x28
    MOTOR_RUN = 0x2c,         //   rw: bit 31 direction, 24-30 and 16-23 two fields, 0-15 steps left
    MOTOR_PWM_PAIR = 0x300,   // pair p at MOTOR_PWM_PAIR + 0x10 * p:
    MOTOR_PWM_COUNT = 0x00,   //   rw: bits 0-9 low ticks - 1, bits 10-19 high ticks - 1
    MOTOR_PWM_CTRL = 0x04,    //   rw: bit 0 enable, bit 31 complementary output on the pair pin
};
inline constexpr uint32_t MOTOR_CONFIG_BITS = 0x00ff0fffu;
inline constexpr uint32_t MOTOR_RUN_DIRECTION = 1u << 31;
inline constexpr uint32_t MOTOR_RUN_STEPS = 0xffffu;
inline constexpr uint32_t MOTOR_PWM_COUNT_BITS = 0x000fffffu;
inline constexpr uint32_t MOTOR_PWM_ENABLE = 1u << 0;
inline constexpr uint32_t MOTOR_PWM_COMPLEMENT = 1u << 31;

class motor_model final : public bus_device {
public:
    // motor_hz gives the generators' clock (0: stopped clock, no steps).
    explicit motor_model(std::function<uint32_t()> motor_hz);
    ~motor_model() override;

    const char* name() const override { return "motor"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    struct step {
        sim_time at;
        int32_t position; // after the step
    };
    // Steps generator c made since its last start (take also clears).
    const std::vector<step>& steps(unsigned c) const { return gen_.at(c).log; }
    std::vector<step> steps_take(unsigned c);
    int32_t position(unsigned c) const { return gen_.at(c).position; }
    bool stepping(unsigned c) const { return gen_.at(c).ev != 0; }
    uint32_t pattern(unsigned c, unsigned word) const { return gen_.at(c).pattern.at(word); }
    // The time between two steps at the generator's divider (0 without a motor clock).
    sim_time step_time(unsigned c) const;

    // PWM pairs as programmed: pair 0 drives pins 45/46 (channels 1/2), pair 1 pins 50/51.
    uint32_t pwm_high_ticks(unsigned pair) const { return ((pwm_.at(pair).count >> 10) & 0x3ff) + 1; }
    uint32_t pwm_low_ticks(unsigned pair) const { return (pwm_.at(pair).count & 0x3ff) + 1; }
    bool pwm_enabled(unsigned pair) const { return pwm_.at(pair).ctrl & MOTOR_PWM_ENABLE; }
    bool pwm_complement(unsigned pair) const { return pwm_.at(pair).ctrl & MOTOR_PWM_COMPLEMENT; }

private:
    struct generator {
        uint32_t config = 0, run = 0;
        std::array<uint32_t, MOTOR_PATTERN_WORDS> pattern{};
        int32_t position = 0;
        sim_time started = 0;
        uint64_t made = 0; // steps since started
        event_id ev = 0;
        std::vector<step> log;
    };
    struct pwm_pair {
        uint32_t count = 0, ctrl = 0;
    };

    void start(unsigned c);
    void stop(unsigned c);
    void schedule(unsigned c);
    void do_step(unsigned c);

    std::function<uint32_t()> motor_hz_;
    std::array<generator, MOTOR_GENERATORS> gen_{};
    std::array<pwm_pair, MOTOR_PWM_PAIRS> pwm_{};
};

} // namespace sim
