// The application timers against the real message-queue timers: ticks arrive as messages in
// simulated time and the test body dispatches them as the application loop does.
#include "src/app/app_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app_test_util.h"

namespace app_timer_test {

using app_test::now_ms;

// Shared log of the handler calls in the order they happen. Handlers are plain function pointers
// and carry no state, so this is how they report to a test; with_timers empties it before each
// body.
std::vector<std::string> calls;

// Each N makes a separate function with its own address, which is what registration compares:
// handler<1> and handler<2> fill two entries, handler<1> twice only one.
template <int N>
void handler(int32_t event)
{
    calls.push_back("h" + std::to_string(N) + (event == TIMER_UNREGISTER ? " unreg" : " tick"));
}

// Takes itself off its slot on its first tick.
void self_removing(int32_t event)
{
    calls.push_back(event == TIMER_UNREGISTER ? "self unreg" : "self tick");
    // Unregistering calls this function again, nested, with TIMER_UNREGISTER, so "self unreg" is
    // logged before the dispatch goes on to the next entry. The slot is fixed here: register it on
    // slot 4 only.
    if (event == TIMER_TICK)
        app_timer_unregister(4, self_removing);
}

// The loop's part: every tick that arrives within ms is dispatched; answers the arrival times
// of the ticks of one slot.
std::vector<uint32_t> run_ticks(uint32_t ms, uint32_t slot)
{
    std::vector<uint32_t> at;
    const uint32_t end = now_ms() + ms;
    // The time is read again on each pass because the receive below waits in simulated time. now <
    // end also keeps end - now above zero, so the unsigned subtraction can't wrap.
    for (uint32_t now = now_ms(); now < end; now = now_ms()) {
        hmsg_t m = 0;
        if (hmsg_trcv(&m, TMO(end - now)) != E_OK)
            continue;
        // Ticks of every slot are dispatched, but only the asked slot's arrivals are recorded,
        // even when the slot has no handler left. Other messages are dropped.
        if (m >= HMSG_TIMER_TICK && m < HMSG_TIMER_TICK + APP_TIMER_SLOTS) {
            if (m - HMSG_TIMER_TICK == slot)
                at.push_back(now_ms());
            app_timer_dispatch(m - HMSG_TIMER_TICK);
        }
    }
    return at;
}

// Runs body inside a simulated task with a new message queue and empty slots, so no registration
// passes from one test to the next. A failed ASSERT leaves the lambda and skips body.
template <typename F>
void with_timers(F body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        hmsg_queue_init();
        app_timer_init();
        calls.clear();
        body();
    });
}

TEST(app_timer, slot_periods)
{
    with_timers([] {
        const uint32_t periods[APP_TIMER_SLOTS] = {10000, 1000, 500, 250, 100, 5000, 30000, 0};
        for (uint32_t s = 0; s < APP_TIMER_SLOTS; ++s) {
            EXPECT_EQ(app_timer_slot(s).period_ms, periods[s]) << "slot " << s;
            EXPECT_EQ(app_timer_slot(s).count, 0u) << "slot " << s;
        }
        // The ticks come at the slot's period from the first registration.
        const uint32_t start = now_ms();
        ASSERT_EQ(app_timer_register(3, handler<1>), 0);
        const auto at = run_ticks(1000, 3);
        // Ticks at 250, 500, 750 and 1000 ms: the last falls exactly on the end of the window and
        // still counts.
        ASSERT_EQ(at.size(), 4u);
        for (uint32_t i = 0; i < at.size(); ++i)
            EXPECT_EQ(at[i] - start, 250 * (i + 1));
    });
}

TEST(app_timer, register_and_unregister_rules)
{
    struct Case {
        const char* name;
        uint32_t slot;
        app_timer_fn fn;
        int32_t reg;
        int32_t unreg;
    };
    // Slot 7 has a period of 0 yet takes a handler like the others. Each accepted case is
    // unregistered again, so the slots are empty for the checks after the loop.
    const Case cases[] = {
        {"slot 8", 8, handler<1>, -1, -1},
        {"no handler", 2, nullptr, -1, -1},
        {"slot 7", 7, handler<1>, 0, 0},
        {"slot 0", 0, handler<1>, 0, 0},
    };
    with_timers([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(app_timer_register(c.slot, c.fn), c.reg) << c.name;
            EXPECT_EQ(app_timer_unregister(c.slot, c.fn), c.unreg) << c.name;
        }
        // An empty slot has nothing to take off; a handler not in the slot changes nothing.
        EXPECT_EQ(app_timer_unregister(5, handler<1>), -1);
        EXPECT_EQ(app_timer_dispatch(5), -1);
        EXPECT_EQ(app_timer_dispatch(8), -1);
        ASSERT_EQ(app_timer_register(5, handler<1>), 0);
        calls.clear();
        EXPECT_EQ(app_timer_unregister(5, handler<2>), 0);
        EXPECT_EQ(app_timer_slot(5).count, 1u);
        EXPECT_TRUE(calls.empty());
    });
}

TEST(app_timer, same_handler_twice_keeps_one_entry_and_the_phase)
{
    with_timers([] {
        const uint32_t start = now_ms();
        ASSERT_EQ(app_timer_register(4, handler<1>), 0);
        dly_tsk(50);
        ASSERT_EQ(app_timer_register(4, handler<1>), 0);
        EXPECT_EQ(app_timer_slot(4).count, 1u);
        // The window runs from 50 to 250 ms. A timer restarted by the second registration would
        // tick at 150 and 250 instead.
        const auto at = run_ticks(200, 4); // to 250 ms after the start
        ASSERT_EQ(at.size(), 2u);
        EXPECT_EQ(at[0] - start, 100u); // not restarted at 50
        EXPECT_EQ(at[1] - start, 200u);
        EXPECT_EQ(calls, (std::vector<std::string>{"h1 tick", "h1 tick"}));
    });
}

TEST(app_timer, last_handler_out_stops_the_ticks_after_its_unregister_call)
{
    with_timers([] {
        ASSERT_EQ(app_timer_register(4, handler<1>), 0);
        ASSERT_EQ(app_timer_register(4, handler<2>), 0);
        run_ticks(150, 4);
        EXPECT_EQ(calls, (std::vector<std::string>{"h1 tick", "h2 tick"}));
        calls.clear();
        ASSERT_EQ(app_timer_unregister(4, handler<1>), 0);
        EXPECT_EQ(run_ticks(100, 4).size(), 1u); // one handler left: the slot still ticks
        ASSERT_EQ(app_timer_unregister(4, handler<2>), 0);
        EXPECT_EQ(calls, (std::vector<std::string>{"h1 unreg", "h2 tick", "h2 unreg"}));
        // run_ticks notes a tick even for an empty slot, so an empty result over five periods
        // means the ticks themselves stopped.
        EXPECT_TRUE(run_ticks(500, 4).empty());
        EXPECT_EQ(app_timer_slot(4).count, 0u);
    });
}

TEST(app_timer, ninth_handler_is_not_stored)
{
    with_timers([] {
        const app_timer_fn fns[] = {handler<1>, handler<2>, handler<3>, handler<4>, handler<5>,
                                    handler<6>, handler<7>, handler<8>, handler<9>};
        // The ninth registration also returns 0; only the count and the calls show it was left
        // out.
        for (app_timer_fn fn : fns)
            EXPECT_EQ(app_timer_register(2, fn), 0);
        EXPECT_EQ(app_timer_slot(2).count, 8u);
        run_ticks(510, 2);
        ASSERT_EQ(calls.size(), 8u);
        EXPECT_EQ(calls.front(), "h1 tick"); // in entry order
        EXPECT_EQ(calls.back(), "h8 tick");
    });
}

TEST(app_timer, handler_may_remove_itself_while_dispatched)
{
    with_timers([] {
        ASSERT_EQ(app_timer_register(4, self_removing), 0);
        ASSERT_EQ(app_timer_register(4, handler<1>), 0);
        // Ticks at 100 and 200 ms: the first reaches both handlers although the first entry
        // empties itself midway, the second only handler<1>.
        run_ticks(250, 4);
        EXPECT_EQ(calls, (std::vector<std::string>{"self tick", "self unreg", "h1 tick", "h1 tick"}));
    });
}

TEST(app_timer, reset_leaves_slot_zero_running)
{
    with_timers([] {
        ASSERT_EQ(app_timer_register(0, handler<1>), 0);
        ASSERT_EQ(app_timer_register(1, handler<2>), 0);
        ASSERT_EQ(app_timer_register(4, handler<3>), 0);
        EXPECT_EQ(app_timer_reset(), 0);
        EXPECT_TRUE(calls.empty()); // the removed handlers are not called
        EXPECT_EQ(app_timer_slot(1).count, 0u);
        EXPECT_EQ(app_timer_slot(4).count, 0u);
        EXPECT_EQ(app_timer_slot(0).count, 1u);
        // Slot 0 has a period of 10000 ms, so this window holds just one of its ticks.
        const auto at0 = run_ticks(10050, 0);
        EXPECT_EQ(at0.size(), 1u);
        EXPECT_EQ(calls, (std::vector<std::string>{"h1 tick"}));
    });
}

} // namespace app_timer_test
