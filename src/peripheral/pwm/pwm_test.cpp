/*
 * Runs the PWM and stepper drivers inside a simulated machine and checks what they leave in the
 * registers, on the pins, in the log and in the motor models. The test bodies go through with_pwm,
 * which starts a task, brings up the services the drivers lean on, and clears the PWM driver's
 * static state before handing over. Expected values are written out as raw addresses and bit
 * fields, so a change to the driver's register layout shows up here. The PWM tests cover
 * configuration, levels and refused calls; the stepper tests also let simulated time pass and
 * count the steps made.
 */
#include "src/peripheral/pwm/pwm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/motor.h"
#include "sim/soc/pwm.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace pwm_test {

sim::motor_model& motor() { return sim::harness_soc().motor(); }
sim::pwm0_model& pwm0() { return sim::harness_soc().pwm0(); }

// The body runs in a task because configuring a channel waits on a semaphore. Passing init as
// false leaves both drivers without their init calls, for the tests of early use.
template <typename F>
void with_pwm(F body, bool init = true)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        gpio_init();
        // The driver's state is static and outlives a test. Without this, pwm_init would see
        // itself as already done and keep a semaphore from an earlier run.
        pwm_shutdown();
        if (init) {
            pwm_init();
            stepper_init();
        }
        body();
    });
}

// True when the pin has been handed to its hardware function, which pwm_config does through
// GPIO_MODE_HW.
bool pin_is_hw(unsigned pin)
{
    uint8_t hw = 0, level = 0;
    gpio_get_config(pin, &hw, &level);
    return hw == 1;
}

// Matches part of a line and looks only at the tail of the log, so it should be called soon after
// the message is expected.
bool log_has(const std::string& line)
{
    for (const std::string& l : core_log_tail(20))
        if (l.find(line) != std::string::npos)
            return true;
    return false;
}

TEST(Pwm, ConfigProgramsCountAndControlRegistersOfEachChannel)
{
    struct cfg_case {
        unsigned channel;
        uint16_t high, low, complement;
        uint32_t count_addr, count, ctrl_addr, ctrl;
        std::vector<unsigned> hw_pins;
    };
    // Counts are written as low - 1 | high - 1 << shift: 30 and 70 on channel 0 give 69 | 29 <<
    // 16. Channel 1 appears with and without its complement, and the 1 and 1 of channel 4 are the
    // shortest phases, which encode as 0.
    const cfg_case cases[] = {
        {0, 30, 70, 0, 0x70008000, 69u | 29u << 16, 0x70008008, 0x5u | (3u - 1) << 1, {16}},
        {1, 10, 20, 0, 0x70004300, 19u | 9u << 10, 0x70004304, 0, {45}},
        {1, 10, 20, 1, 0x70004300, 19u | 9u << 10, 0x70004304, 0x80000000u, {45, 46}},
        {2, 5, 6, 1, 0x70004300, 5u | 4u << 10, 0x70004304, 0x80000000u, {46, 45}},
        {3, 100, 200, 0, 0x70004310, 199u | 99u << 10, 0x70004314, 0, {50}},
        {4, 1, 1, 0, 0x70004310, 0, 0x70004314, 0, {51}},
    };
    for (const auto& c : cases) {
        // Each row gets its own run, so no stored configuration carries over from the row before.
        with_pwm([&] {
            SCOPED_TRACE(c.channel);
            pwm_cfg_t cfg{.reserved = 0, .high = c.high, .low = c.low, .range = uint16_t(c.high + c.low),
                          .clk_div = 0, .prescale = 3, .ctrl = 5, .pad = 0, .complement = c.complement};
            pwm_config(c.channel, &cfg);
            EXPECT_EQ(cfg.clk_div, 1u) << "clock divider 0 is taken as 1 in the caller's record too";
            EXPECT_EQ(readl(c.count_addr), c.count);
            EXPECT_EQ(readl(c.ctrl_addr), c.ctrl);
            for (unsigned pin : c.hw_pins)
                EXPECT_TRUE(pin_is_hw(pin)) << "pin " << pin;
            if (c.channel == 0) {
                EXPECT_EQ(readl(0x7000800c), c.count) << "shadow copy";
            }
            // The stored record is checked apart from the registers, since the driver keeps the
            // two separately.
            pwm_cfg_t back{};
            pwm_get_config(c.channel, &back);
            EXPECT_EQ(back.high, c.high);
            EXPECT_EQ(back.range, c.high + c.low);
        });
    }
}

TEST(Pwm, LevelsEnablesAndRunningChannelZero)
{
    with_pwm([] {
        pwm_cfg_t cfg{.reserved = 0, .high = 50, .low = 50, .range = 100, .clk_div = 27, .prescale = 0, .ctrl = 0,
                      .pad = 0, .complement = 0};
        // The prescale of 0 is taken as 1, so with ctrl 0 the control register ends up 0.
        pwm_config(0, &cfg);
        pwm_set_lvl(0, 30);
        // Level 30 of a range of 100 leaves 70 low ticks, held as 69, and 30 high ticks, held as
        // 29.
        EXPECT_EQ(readl(0x70008000) & 0xffff, 69u);
        EXPECT_EQ(readl(0x70008000) >> 16, 29u);
        EXPECT_EQ(pwm_get_lvl(0), 29u);
        pwm_enable(0);
        EXPECT_TRUE(pwm0().running());
        // Reprogrammed while running: count, then shadow, then control.
        pwm_set_period(0, 10, 90, 100);
        EXPECT_EQ(pwm0().high_ticks(), 10u);
        EXPECT_EQ(pwm0().low_ticks(), 90u);
        // The shadow must follow the count: 90 low ticks and 10 high ticks are 89 and 9.
        EXPECT_EQ(pwm0().shadow(), 89u | 9u << 16);
        pwm_disable(0);
        EXPECT_FALSE(pwm0().running());

        // Pair 1/2: enable survives a reconfiguration of its first channel.
        pwm_cfg_t pair{.reserved = 0, .high = 4, .low = 4, .range = 8, .clk_div = 1, .prescale = 0, .ctrl = 0,
                       .pad = 0, .complement = 0};
        pwm_config(1, &pair);
        pwm_enable(1);
        // The motor model numbers the pairs, not the channels: index 0 is the pair of channels 1
        // and 2.
        EXPECT_TRUE(motor().pwm_enabled(0));
        pwm_set_period(1, 6, 2, 8);
        EXPECT_TRUE(motor().pwm_enabled(0));
        EXPECT_EQ(motor().pwm_high_ticks(0), 6u);
        // The range of 8 comes from the pwm_set_period call above, so level 3 leaves 5 low ticks.
        pwm_set_lvl(1, 3);
        EXPECT_EQ(motor().pwm_high_ticks(0), 3u);
        EXPECT_EQ(motor().pwm_low_ticks(0), 5u);
        EXPECT_EQ(pwm_get_lvl(1), 2u);
        pwm_disable(1);
        EXPECT_FALSE(motor().pwm_enabled(0));
    });
}

TEST(Pwm, LevelsAtTheEndsOfTheRangeStayInTheirFields)
{
    // Level 0 or the whole range would wrap a phase of 0 ticks into the other field; each phase
    // keeps at least one tick instead.
    struct lvl_case {
        unsigned channel;
        uint32_t level;
        uint32_t count;
    };
    // Level 250 is beyond the range: the high phase still takes all 250 ticks and the low one
    // falls to a single tick. Level 2000 does not fit the 10 bits of channel 3 and is held at
    // 0x3ff.
    const lvl_case cases[] = {
        {0, 0, 99u}, {0, 100, 99u << 16}, {0, 250, 249u << 16}, {3, 2000, 0x3ffu << 10},
        {3, 0, 99u}, {3, 100, 99u << 10},
    };
    with_pwm([&] {
        // One channel of each layout: 0 has 16-bit fields and 3 has 10-bit fields.
        for (unsigned ch : {0u, 3u}) {
            pwm_cfg_t cfg{.reserved = 0, .high = 50, .low = 50, .range = 100, .clk_div = 1, .prescale = 1,
                          .ctrl = 0, .pad = 0, .complement = 0};
            pwm_config(ch, &cfg);
        }
        for (const auto& c : cases) {
            pwm_set_lvl(c.channel, c.level);
            EXPECT_EQ(readl(c.channel == 0 ? 0x70008000 : 0x70004310), c.count)
                << "channel " << c.channel << " level " << c.level;
        }
    });
}

TEST(Pwm, UnknownChannelsAndCallsBeforeInit)
{
    with_pwm([] {
        // An unknown channel is answered before the init check, with a value different from the 0
        // that means not initialised.
        EXPECT_EQ(pwm_get_lvl(7), PWM_NO_LEVEL);
        EXPECT_TRUE(log_has("Unknow PWM ID"));
    });
    with_pwm(
        [] {
            // The lambdas capture nothing, so they convert to plain function pointers and can sit
            // in a table beside the message each should log.
            struct early_case {
                void (*call)();
                const char* message;
            };
            const early_case cases[] = {
                {[] { pwm_cfg_t c{}; pwm_config(0, &c); }, "pwm_config() called before pwm_init() is done"},
                {[] { pwm_enable(1); }, "pwm_enable() called before pwm_init() is done"},
                {[] { pwm_disable(1); }, "pwm_disable() called before pwm_init() is done"},
                {[] { pwm_set_lvl(0, 3); }, "pwm_set_lvl() called before pwm_init() is done"},
                {[] { EXPECT_EQ(pwm_get_lvl(0), 0u); }, "pwm_get_lvl() called before pwm_init() is done"},
            };
            for (const auto& c : cases) {
                c.call();
                EXPECT_TRUE(log_has(c.message)) << c.message;
            }
            // The refused calls must not have reached the hardware either: the block is stopped
            // and its count is still 0.
            EXPECT_FALSE(pwm0().running());
            EXPECT_EQ(readl(0x70008000), 0u);
        },
        false);
}

// The ten words run from 0x11111111 to 0xaaaaaaaa, all different, so a word written to the wrong
// place is noticed.
stepper_pattern_t wave_pattern()
{
    stepper_pattern_t p{};
    p.mode = 2;
    for (unsigned i = 0; i < 10; ++i)
        p.words[i] = 0x11111111u * (i + 1);
    return p;
}

TEST(Stepper, ConfigProgramsDividerModeAndPattern)
{
    // The divider is the rounded quotient less 1: for 1000, (13183 + 500) / 1000 = 13 gives 12.
    // Rate 1 would need 13182 and is held at 0xfff, while 50000 is above the motor clock and gets
    // 0, the fastest setting.
    struct rate_case {
        uint32_t rate;
        uint32_t divider;
    };
    // The motor clock is 27 MHz / 2048 = 13183 Hz.
    const rate_case cases[] = {{100, 131}, {1000, 12}, {13183, 0}, {1, 0xfff}, {50000, 0}};
    with_pwm([&] {
        EXPECT_EQ(readl(0x70170040), 2048u) << "motor clock divider";
        const stepper_pattern_t p = wave_pattern();
        for (const auto& c : cases) {
            ASSERT_EQ(stepper_config(1, &p, c.rate, 0, 0, 0), 0);
            EXPECT_EQ(readl(0x70004100), c.divider | 2u << 16) << "rate " << c.rate;
        }
        for (unsigned i = 0; i < 10; ++i)
            EXPECT_EQ(motor().pattern(1, i), p.words[i]);
        // stepper_config has to switch the host port off.
        EXPECT_EQ(readl(0x6000b04c), 0u);
        EXPECT_EQ(stepper_config(3, &p, 100, 0, 0, 0), -1);
        EXPECT_EQ(stepper_config(0, &p, 0, 0, 0, 0), -1) << "a rate of 0 has no divider";
        EXPECT_EQ(stepper_run(3, 1), -1);
    });
}

TEST(Stepper, RunMakesItsStepsAtTheProgrammedRate)
{
    with_pwm([] {
        const stepper_pattern_t p = wave_pattern();
        ASSERT_EQ(stepper_config(0, &p, 100, 1, 0x12, 0x34), 0);
        const sim::sim_time period = motor().step_time(0);
        // Rate 100 gives divider 131, so a step lasts 132 motor clocks, about 10.01 ms.
        EXPECT_EQ(period, 132 * sim::SEC / 13183);
        const sim::sim_time start = sim::clock_now();
        ASSERT_EQ(stepper_run(0, 50), 0);
        // The step count sits in the low 16 bits, below the control bytes and the direction bit
        // that stepper_config prepared.
        EXPECT_EQ(readl(0x7000402c), 50u | 1u << 31 | 0x12u << 24 | 0x34u << 16);
        dly_tsk(250);
        const size_t mid = motor().steps(0).size();
        // 250 ms holds 24.97 periods, so 24 whole steps are due; the upper bound leaves room for
        // one more.
        EXPECT_GE(mid, 24u);
        EXPECT_LE(mid, 25u);
        // Fifty steps take about 501 ms, so the 550 ms waited in all are enough for the run to
        // finish.
        dly_tsk(300);
        const auto steps = motor().steps_take(0);
        ASSERT_EQ(steps.size(), 50u);
        EXPECT_EQ(motor().position(0), -50) << "direction 1 counts down";
        EXPECT_EQ(steps.front().at - start, period);
        // Worked out in one division instead of 50 times period, so any rounding of a single
        // period is not multiplied.
        EXPECT_EQ(steps.back().at - start, 50 * 132 * sim::SEC / 13183);
        EXPECT_EQ(readl(0x7000402c) & 0xffff, 0u) << "run control counts its steps down";
        EXPECT_FALSE(motor().stepping(0));
    });
}

TEST(Stepper, StopEndsARunEarly)
{
    with_pwm([] {
        const stepper_pattern_t p = wave_pattern();
        ASSERT_EQ(stepper_config(2, &p, 1000, 0, 0, 0), 0);
        ASSERT_EQ(stepper_run(2, 10000), 0);
        dly_tsk(100);
        ASSERT_EQ(stepper_stop(2), 0);
        const size_t made = motor().steps(2).size();
        // Divider 12 makes 13 clocks a step, or about 1014 steps a second, hence some 101 in 100
        // ms.
        EXPECT_NEAR(double(made), 101.0, 2.0);
        dly_tsk(100);
        // Another 100 ms must add nothing. Direction 0 counts up, so the position equals the
        // number of steps made.
        EXPECT_EQ(motor().steps(2).size(), made);
        EXPECT_EQ(motor().position(2), int32_t(made));
        EXPECT_EQ(readl(0x7000422c) & 0xffff, 0u);
    });
}

} // namespace pwm_test
