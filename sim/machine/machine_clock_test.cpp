// The machine's clock across power-ons: a handle kept from an earlier machine names no event of
// the new one.
#include <gtest/gtest.h>

#include "sim/machine/clock.h"

namespace machine_clock_test {

TEST(machine_clock, a_stale_handle_from_before_a_reset_cancels_nothing)
{
    struct stale_case {
        const char* name;
        bool ran_before_reset; // the old event had run, or was still pending at the reset
    };
    const stale_case cases[] = {{"ran", true}, {"pending", false}};
    for (const stale_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::clock_reset();
        // Some history first, so the old machine's handles are not all at the start.
        for (int i = 0; i < 3; i++)
            sim::clock_in(1, [] {});
        const sim::event_id stale = sim::clock_in(10, [] {});
        if (c.ran_before_reset)
            sim::clock_advance(10);

        sim::clock_reset();
        int ran = 0;
        sim::event_id fresh[5];
        for (int i = 0; i < 5; i++)
            fresh[i] = sim::clock_in(10, [&ran] { ran++; });
        for (sim::event_id id : fresh)
            EXPECT_NE(id, stale);
        sim::clock_cancel(stale); // as a model that kept it would
        sim::clock_advance(20);
        EXPECT_EQ(ran, 5) << "every new event runs";
        EXPECT_EQ(sim::clock_now(), 20u) << "the new machine's time starts at 0";
    }
    sim::clock_reset();
}

} // namespace machine_clock_test
