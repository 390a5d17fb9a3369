/*
 * Runs the software watchdog inside a simulated kernel task and checks slot handling, the reports
 * for a silent slot and the feeding of the hardware. Each test first writes its own marker to the
 * core log and resets the watchdog, so that reports are counted from that marker on and no slot
 * carries over. Results are read from copies of the state, and the tests that start the watchdog
 * stop it again before they end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/swdog.h"
#include "src/peripheral/wdt/wdt.h"

namespace swdog_test {

std::vector<std::string> dog_lines(const std::string& marker)
{
    std::vector<std::string> out;
    for (const std::string& l : core_log_after(marker)) {
        // Only a match at position 0 counts, so a line such as "swdog_enable: ..." is left out.
        if (l.rfind("dog ", 0) == 0)
            out.push_back(l);
    }
    return out;
}

swdog_state_t state()
{
    swdog_state_t s{};
    swdog_get_state(&s);
    return s;
}

// The hardware watchdog raises its interrupt instead of resetting, so a test survives a silent
// slot; the interrupt line stays disabled.
void dog_start(const char* marker)
{
    printk_init();
    // The marker must be logged before the watchdog starts, since dog_lines looks only at what
    // follows it.
    printk("%s", marker);
    wdt_set_mode(1);
    swdog_init();
}

TEST(swdog, slots_are_allocated_with_a_floor_on_the_limit_and_refuse_an_eleventh)
{
    sim::run_in_task([] {
        dog_start("-- alloc --");
        EXPECT_EQ(state().period_ms, 10u);
        const int first = swdog_alloc(3);
        ASSERT_EQ(first, 0);
        EXPECT_EQ(state().slots[0].limit_ms, 10u) << "3 ms is raised to 10";
        EXPECT_EQ(state().slots[0].enabled, 0u);
        for (int i = 1; i < SWDOG_SLOTS; ++i)
            EXPECT_EQ(swdog_alloc(500), i);
        EXPECT_EQ(swdog_alloc(500), -1) << "11th slot";
        EXPECT_EQ(swdog_free(4), 0);
        EXPECT_EQ(swdog_alloc(20), 4) << "a freed slot is reused first";

        // 10 is the first index past the end, so this catches a bound that is off by one.
        for (int bad : {10, 11, -1}) {
            EXPECT_EQ(swdog_slot_enable(bad, 1), -1);
            EXPECT_EQ(swdog_free(bad), -1);
            EXPECT_EQ(swdog_set_callback(bad, nullptr, 0), -1);
            swdog_kick(bad); // ignored
        }
        swdog_set_period(4);
        EXPECT_EQ(state().period_ms, 10u);
        swdog_set_period(40);
        EXPECT_EQ(state().period_ms, 40u);
    });
}

uintptr_t callback_arg;
int callback_calls;
void on_silent(uintptr_t arg)
{
    callback_arg = arg;
    ++callback_calls;
}

TEST(swdog, a_silent_slot_is_named_at_every_check_and_stops_the_feeding)
{
    sim::run_in_task([] {
        dog_start("-- silent --");
        callback_calls = 0;
        // The limit equals the default period of 10 ms, and each check adds 5: the first sees 5
        // and feeds, the second sees 10 and reports.
        const int slot = swdog_alloc(10);
        swdog_slot_enable(slot, 1);
        swdog_set_callback(slot, on_silent, 77);
        swdog_enable(1);
        dly_tsk(22); // checks at 5, 10, 15, 20 ms
        // Copied before the stop, which sets running back to 0.
        const swdog_state_t s = state();
        swdog_enable(0);

        EXPECT_EQ(s.running, 1u);
        EXPECT_EQ(s.feeds, 1u) << "fed after the first check only";
        const std::vector<std::string> expected = {
            "dog 0 silent (10 >= 10)!",
            "dog 0 silent (15 >= 10)!",
            "dog 0 silent (20 >= 10)!",
        };
        EXPECT_EQ(dog_lines("-- silent --"), expected);
        EXPECT_EQ(callback_calls, 3);
        EXPECT_EQ(callback_arg, 77u);
        EXPECT_EQ(state().running, 0u);
    });
}

TEST(swdog, kicked_and_disabled_slots_keep_the_hardware_fed)
{
    sim::run_in_task([] {
        dog_start("-- fed --");
        const int kicked = swdog_alloc(30);
        const int idle = swdog_alloc(10); // allocated, never enabled
        swdog_slot_enable(kicked, 1);
        const sim::sim_time t0 = sim::clock_now();
        swdog_enable(1);
        // A kick every 20 ms against a limit of 30 leaves room for the checks in between; the loop
        // lasts 200 ms, or about 40 checks.
        for (int i = 0; i < 10; ++i) {
            dly_tsk(20);
            swdog_kick(kicked);
        }
        const swdog_state_t s = state();
        const auto checks = uint32_t((sim::clock_now() - t0) / (5 * sim::MS));
        swdog_enable(0);
        EXPECT_TRUE(dog_lines("-- fed --").empty());
        EXPECT_GE(checks, 40u);
        // The two bounds together let the feeds fall one short of the computed checks, as the last
        // check may not have run yet when the state is copied.
        EXPECT_LE(s.feeds, checks) << "every check fed";
        EXPECT_GE(s.feeds + 1, checks) << "every check fed";
        EXPECT_EQ(s.slots[kicked].kicks, 10u);
        // A slot that is not enabled is skipped before its time is added, so it stays at 0 however
        // long the run.
        EXPECT_EQ(s.slots[idle].elapsed_ms, 0u);
    });
}

} // namespace swdog_test
