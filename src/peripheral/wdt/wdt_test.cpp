/*
 * Exercises the watchdog driver on the simulated chip, running each test body in a task so that
 * dly_tsk lets simulated time pass. Results are checked through the driver's own getters, raw
 * register reads, a trace of clock-block writes and, for the reset cases, the exit status of a
 * machine that is allowed to halt. The driver keeps its mode in a global that outlives a task, so
 * the interrupt test puts the reset mode back.
 */
#include "src/peripheral/wdt/wdt.h"

#include <gtest/gtest.h>

#include "sim/soc/soc.h"
#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/soc/rct.h"
#include "sim/soc/regs.h"
#include "sim/soc/wdt.h"

namespace wdt_test {

constexpr uint32_t WDT = 0x7000c000;
constexpr uint32_t RCT = 0x70170000;

TEST(wdt, reload_from_milliseconds_at_the_peripheral_clock)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t core_ctrl; // core PLL setting
            uint32_t ms;
            uint32_t reload;
        };
        // Where it fits, the reload is ms times the peripheral clock in kHz: 2000 * 60000 =
        // 120000000 and 2000 * 108000 = 216000000.
        const Case cases[] = {
            {0x4f080101, 2000, 120000000},  // core 120 MHz, peripheral 60 MHz
            {0x0f100101, 2000, 216000000},  // the power-on 216 MHz
            {0x0f100101, 0, 0},
            {0x0f100101, 40000, 0xffffffff}, // 4.32e9 ticks do not fit: the longest count instead
        };
        for (const Case& c : cases) {
            writel(RCT + 0x000, c.core_ctrl);
            // A restart writes the reload value without touching the control register, so the
            // conversion is tested without enabling the counter.
            wdt_restart(c.ms);
            EXPECT_EQ(readl(WDT + 0x04), c.reload) << c.ms;
        }
        // Back to the power-on clock, which the tick counts in the next test assume.
        writel(RCT + 0x000, 0x0f100101);
    });
}

TEST(wdt, modes_and_what_a_start_writes)
{
    sim::run_in_task([] {
        EXPECT_EQ(wdt_get_mode(), WDT_MODE_RESET);
        EXPECT_EQ(wdt_set_mode(2), -1);
        EXPECT_EQ(wdt_get_mode(), WDT_MODE_RESET) << "kept";
        EXPECT_EQ(wdt_set_mode(-1), -1);

        ASSERT_EQ(wdt_set_mode(WDT_MODE_IRQ), WDT_MODE_IRQ);
        sim::harness_soc().rct().trace(true);
        EXPECT_EQ(wdt_start(10), 5u);
        EXPECT_TRUE(sim::harness_soc().rct().trace_take().empty()) << "the clock block is left alone";
        EXPECT_EQ(wdt_reset_routed(), 0u);
        // 10 ms * 108000 ticks per ms.
        EXPECT_EQ(readl(WDT + 0x04), 1080000u);
        wdt_disable();
        EXPECT_EQ(readl(WDT + 0x0c), 0u);

        ASSERT_EQ(wdt_set_mode(WDT_MODE_RESET), WDT_MODE_RESET);
        // 108000000 ticks are 1000 ms at 108 MHz, which the remaining-time checks below build on.
        EXPECT_EQ(wdt_start_ticks(108000000), 3u);
        auto t = sim::harness_soc().rct().trace_take();
        // Pairs of clock-block offset and value, in the order written: the route first, then the
        // reset select.
        EXPECT_EQ(t, (std::vector<std::pair<uint32_t, uint32_t>>{{0x078, 1}, {0x068, 2}}));
        EXPECT_EQ(wdt_reset_routed(), 1u);
        EXPECT_NEAR(double(wdt_remaining_ms()), 1000.0, 1.0);
        dly_tsk(250);
        EXPECT_NEAR(double(wdt_remaining_ms()), 750.0, 2.0);
        wdt_kick();
        EXPECT_NEAR(double(wdt_remaining_ms()), 1000.0, 1.0);
        wdt_disable();
        sim::harness_soc().rct().trace(false);

        wdt_set_reset_width(0x7f);
        EXPECT_EQ(wdt_get_reset_width(), 0x7f);
        EXPECT_EQ(wdt_timed_out(), 0u);
    });
}

TEST(wdt, interrupt_mode_time_out_sets_the_status)
{
    sim::run_in_task([] {
        wdt_set_mode(WDT_MODE_IRQ);
        wdt_start(5);
        // Twice the 5 ms time-out, so it has surely passed.
        dly_tsk(10);
        EXPECT_EQ(wdt_timed_out(), 1u);
        wdt_clear_status();
        EXPECT_EQ(wdt_timed_out(), 0u);
        wdt_disable();
        wdt_set_mode(WDT_MODE_RESET);
    });
}

TEST(wdt, fed_dog_keeps_the_chip_running)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task([] {
        wdt_set_mode(WDT_MODE_RESET);
        wdt_start(100);
        // 40 rounds of 50 ms make 2000 ms, twenty times the time-out, so the task survives only if
        // the feeding works.
        for (int i = 0; i < 40; ++i) {
            dly_tsk(50);
            wdt_restart(100);
        }
        EXPECT_EQ(wdt_timed_out(), 0u);
        wdt_disable();
        // Five time-outs long, to show that a stopped watchdog no longer fires.
        dly_tsk(500);
    }, opt);
    EXPECT_EQ(status, 0);
}

TEST(wdt, starved_dog_resets_the_chip)
{
    sim::sim_time stopped_at = 0;
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task([&] {
        wdt_set_mode(WDT_MODE_RESET);
        wdt_start(100);
        dly_tsk(60);
        wdt_restart(100); // last feed at 60 ms
        for (;;) {
            // Stored before each 1 ms delay, so the last value left is when the task was last
            // alive.
            stopped_at = sim::clock_now();
            dly_tsk(1);
        }
    }, opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_WATCHDOG);
    // The feed at 60 ms plus the 100 ms time-out gives 160 ms, with 1 ms of slack either way for
    // the loop's step.
    EXPECT_GE(stopped_at, 159 * sim::MS);
    EXPECT_LE(stopped_at, 161 * sim::MS);
}

} // namespace wdt_test
