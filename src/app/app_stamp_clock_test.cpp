// The stamp's clock watch against the power controller's counter: a reading at the start, then one
// for each second as the counter turns it (whatever the counter's phase against the system
// time), a counter set behind the firmware's back followed at once, and nothing after the stop.
#include "src/app/app_stamp_clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/rtc/rtc.h"

namespace app_stamp_clock_test {

constexpr int64_t BASE = 1797245995; // 2026-12-14 10:59:55 UTC

struct seen_t {
    uint32_t at_ms;
    int64_t seconds;
};
std::vector<seen_t> seen;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

int64_t seconds_of(const stamp_clock_t& c)
{
    rtc_tm_t tm{};
    tm.year = c.year, tm.mon = c.month - 1, tm.mday = c.day, tm.hour = c.hour, tm.min = c.minute, tm.sec = c.second;
    return rtc_tm_to_sec(&tm);
}

void on_second(const stamp_clock_t& c) { seen.push_back({now_ms(), seconds_of(c)}); }

// The application loop's part for ms: each word of the watch handed over as the loop does.
void run_loop(uint32_t ms)
{
    const uint32_t end = now_ms() + ms;
    for (uint32_t now = now_ms(); now < end; now = now_ms()) {
        hmsg_t m = 0;
        if (hmsg_trcv(&m, TMO(end - now)) == E_OK && m == HMSG_STAMP_SECOND)
            stamp_clock_dispatch();
    }
}

// The counter at seconds, already `into` ms into that second.
void set_counter(int64_t seconds, uint32_t into)
{
    sim::harness_soc().adc_rtc().set_rtc_count_ns(uint64_t(seconds) * sim::SEC + uint64_t(into) * sim::MS);
}

TEST(app_stamp_clock, follows_the_counters_seconds_and_a_counter_set_anew)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        hmsg_queue_init();
        set_counter(BASE, 0);
        rtc_init();
        stamp_clock_init();
        seen.clear();
        // The counter 700 ms into its second: the next one turns 300 ms from now.
        set_counter(BASE, 700);
        const uint32_t t0 = now_ms();
        stamp_clock_start(on_second);
        run_loop(3200);
        ASSERT_EQ(seen.size(), 4u);
        for (size_t i = 0; i < seen.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].seconds, BASE + int64_t(i));
            // Each second within one look of its turn (the first at once).
            const uint32_t turn = i == 0 ? t0 : t0 + 300 + 1000 * uint32_t(i - 1);
            EXPECT_GE(seen[i].at_ms, turn);
            EXPECT_LE(seen[i].at_ms, turn + STAMP_CLOCK_POLL_MS + 1);
        }

        // The counter set behind the firmware's back (a time jump of the world): the watch and the
        // firmware's clock take the new time within one look.
        seen.clear();
        const int64_t jump = BASE + 13 * 3600 + 2;
        const uint32_t t1 = now_ms();
        set_counter(jump, 0);
        run_loop(1500);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].seconds, jump);
        EXPECT_LE(seen[0].at_ms, t1 + STAMP_CLOCK_POLL_MS + 1);
        EXPECT_EQ(seen[1].seconds, jump + 1);
        rtc_tm_t now{};
        rtc_get_time(&now);
        EXPECT_EQ(rtc_tm_to_sec(&now), jump + 1);

        // Stopped: no reading comes any more, not even one already announced.
        stamp_clock_stop();
        seen.clear();
        run_loop(2500);
        EXPECT_TRUE(seen.empty());
        EXPECT_FALSE(stamp_clock_running());
    });
}

} // namespace app_stamp_clock_test
