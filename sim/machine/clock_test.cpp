// The event queue: events run in time order, ties in scheduling order; a cancelled event never
// runs wherever it sits in the queue; events scheduled by events run when due; watchdog events
// are not what the machine waits for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/machine/clock.h"

namespace clock_test {

std::vector<std::string> g_ran;

TEST(clock, events_run_in_time_order_ties_in_scheduling_order_and_cancelled_ones_never)
{
    sim::clock_reset();
    g_ran.clear();
    struct ev {
        sim::sim_time at;
        const char* name;
        bool cancel;
    };
    const ev table[] = {
        {30, "c", false}, {10, "a1", false}, {20, "x", true}, {10, "a2", false},
        {10, "y", true},  {40, "d", false},  {20, "b", false}, {50, "z", true},
    };
    std::vector<sim::event_id> ids;
    for (const ev& e : table)
        ids.push_back(sim::clock_at(e.at, [name = e.name] { g_ran.emplace_back(name); }));
    for (size_t i = 0; i < std::size(table); i++)
        if (table[i].cancel)
            sim::clock_cancel(ids[i]);
    sim::clock_cancel(ids[2]); // twice is harmless
    EXPECT_EQ(sim::clock_next(), 10u);
    sim::clock_advance_to(25);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"a1", "a2", "b"}));
    EXPECT_EQ(sim::clock_now(), 25u);
    sim::clock_advance_to(100);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"a1", "a2", "b", "c", "d"}));
    EXPECT_FALSE(sim::clock_next().has_value()) << "the cancelled last event is gone too";
    sim::clock_reset();
}

// A periodic event that reschedules itself (as a timer's underflow does), cancelled and started
// again many times over: the queue stays correct however many stale entries it holds.
TEST(clock, a_rescheduling_event_survives_many_cancellations)
{
    sim::clock_reset();
    static int ticks;
    static sim::event_id next;
    ticks = 0;
    struct tick {
        static void arm() { next = sim::clock_in(1000, [] { ticks++; arm(); }); }
    };
    tick::arm();
    for (int i = 0; i < 5000; i++) {
        sim::clock_cancel(next);
        tick::arm();
        sim::clock_advance(10); // cancelled before it falls due
    }
    EXPECT_EQ(ticks, 0);
    sim::clock_advance(10000);
    EXPECT_EQ(ticks, 10);
    sim::clock_cancel(next);
    EXPECT_FALSE(sim::clock_next().has_value());
    sim::clock_reset();
}

TEST(clock, only_watchdog_events_are_no_live_events_and_an_event_may_schedule_one_due_at_once)
{
    sim::clock_reset();
    g_ran.clear();
    sim::event_id w = sim::clock_at_watchdog(100, [] { g_ran.emplace_back("watchdog"); });
    EXPECT_FALSE(sim::clock_has_live_events());
    sim::event_id e = sim::clock_in(5, [] {
        g_ran.emplace_back("e");
        sim::clock_in(0, [] { g_ran.emplace_back("follow-up"); });
    });
    EXPECT_TRUE(sim::clock_has_live_events());
    sim::clock_advance_to(5);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"e", "follow-up"}));
    EXPECT_FALSE(sim::clock_has_live_events());
    sim::clock_cancel(e); // already ran: nothing happens
    sim::clock_cancel(w);
    EXPECT_FALSE(sim::clock_next().has_value());
    sim::clock_reset();
}

} // namespace clock_test
