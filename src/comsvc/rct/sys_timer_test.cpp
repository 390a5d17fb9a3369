/*
 * Runs the system timer inside simulated kernel tasks and compares its registers, its tick count
 * and its timer 3 flag with the simulated clock. Each test starts the interrupt controller first,
 * then the timer, and passes options that turn the harness tick off. Kernel delays and timeouts
 * therefore advance on the timer under test. Register checks read the block at TMR directly, so
 * they do not depend on the driver's own view of its state.
 */
#include "src/comsvc/rct/sys_timer.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/clk/clk_notifier.h"
#include "src/peripheral/intc/vic.h"

namespace sys_timer_test {

constexpr uint32_t TMR = 0x7000b000;

sim::harness_options no_harness_tick()
{
    sim::harness_options opt;
    opt.tick = false; // the system timer brings its own
    return opt;
}

TEST(sys_timer, timer1_is_the_1ms_kernel_tick)
{
    sim::run_in_task(
        [] {
            vic_init();
            sys_timer_init();
            // The reload is the number of counts in one millisecond: 108000 counts at 108 MHz.
            EXPECT_EQ(readl(TMR + 0x04), 108000u) << "peripheral clock / 1000";
            // The mask covers bits 0 to 2, and 0x5 also requires bit 1 to be clear.
            EXPECT_EQ(readl(TMR + 0x30) & 0x7, 0x5u) << "timer 1 enabled with its interrupt";
            uint32_t ticks0 = sys_tick_count();
            SYSTIM t0{}, t1{};
            get_tim(&t0);
            sim::sim_time now0 = sim::clock_now();
            ASSERT_EQ(dly_tsk(50), E_OK);
            get_tim(&t1);
            // The limits leave a tick or two of slack around 50 ms, because the delay need not
            // begin on a tick boundary.
            EXPECT_GE(sim::clock_now() - now0, 49 * sim::MS);
            EXPECT_LE(sim::clock_now() - now0, 52 * sim::MS);
            EXPECT_GE(systim_to_ms(t1) - systim_to_ms(t0), 50u);
            EXPECT_GE(sys_tick_count() - ticks0, 49u);
            EXPECT_LE(sys_tick_count() - ticks0, 52u);
        },
        no_harness_tick());
}

TEST(sys_timer, timer_ids_and_the_timer3_flag)
{
    sim::run_in_task(
        [] {
            vic_init();
            sys_timer_init();
            // Ids 1 and 2 are the ones accepted below; the neighbours 0 and 3 and the far values
            // -1 and 7 must be refused.
            EXPECT_EQ(hw_timer_set(3, 1, 1), -1);
            EXPECT_EQ(hw_timer_set(0, 1, 1), -1);
            EXPECT_EQ(hw_timer_enable(-1), -1);
            EXPECT_EQ(hw_timer_disable(7), -1);
            EXPECT_EQ(hw_timer_flag(3), -1);

            // id 1 is hardware timer 2: registers at +0x10, enable bit 4.
            ASSERT_EQ(hw_timer_set(1, 1234, 5678), 0);
            // The two values differ, so this shows that the third argument is the one that lands
            // at +0x14.
            EXPECT_EQ(readl(TMR + 0x14), 5678u);
            ASSERT_EQ(hw_timer_enable(1), 0);
            EXPECT_EQ(readl(TMR + 0x30) & 0x10, 0x10u);
            ASSERT_EQ(hw_timer_disable(1), 0);
            EXPECT_EQ(readl(TMR + 0x30) & 0x10, 0u);

            // id 2 is hardware timer 3: its interrupt sets bit 1 of its flag.
            ID flg = hw_timer_flag(2);
            ASSERT_GT(flg, 0);
            ASSERT_EQ(hw_timer_set(2, 108000 * 3, 108000 * 3), 0); // 3 ms
            ASSERT_EQ(hw_timer_enable(2), 0);
            sim::sim_time t0 = sim::clock_now();
            FLGPTN got = 0;
            // The 10 tick timeout ends the test with an error if the interrupt does not arrive;
            // the flag is expected after 3 ms.
            ASSERT_EQ(twai_flg(flg, HW_TIMER_FLAG_BIT, TWF_ORW, &got, 10), E_OK);
            EXPECT_EQ(got, HW_TIMER_FLAG_BIT);
            EXPECT_NEAR(double(sim::clock_now() - t0), double(3 * sim::MS), double(sim::MS / 10));
            ASSERT_EQ(hw_timer_disable(2), 0);
        },
        no_harness_tick());
}

TEST(sys_timer, clock_change_keeps_the_tick_at_1ms)
{
    sim::run_in_task(
        [] {
            vic_init();
            sys_timer_init();
            clk_notifier_call(CLK_EVENT_CORE_CHANGED, 162000000);
            // The count follows half the core clock: 162 MHz gives 81 MHz, so 81000 counts a
            // millisecond.
            EXPECT_EQ(readl(TMR + 0x04), 81000u);
            sys_tick_clock_changed(162000000, 216000000);
            EXPECT_EQ(readl(TMR + 0x04), 108000u);
        },
        no_harness_tick());
}

} // namespace sys_timer_test
