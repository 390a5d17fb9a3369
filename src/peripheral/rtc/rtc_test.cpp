// The real-time clock's driver and cached clock against the power controller's counter.
#include "src/peripheral/rtc/rtc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/soc.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace rtc_test {

rtc_tm_t tm_of(rtc_time_t s)
{
    rtc_tm_t tm{};
    rtc_gmtime_r(&s, &tm);
    return tm;
}

template <typename F>
void with_rtc(uint32_t counter, F body)
{
    // The driver sleeps and locks a mutex, so the body runs inside a task. The limit of 8
    // simulated hours leaves room for the test that waits a little over one hour.
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        // Must come before rtc_init, which reads the counter into the cache.
        sim::harness_soc().adc_rtc().set_rtc_seconds(counter);
        rtc_init();
        body();
    }, {.limit = 8 * 3600 * sim::SEC});
}

TEST(rtc, time_set_and_read_across_2038)
{
    const rtc_time_t table[] = {1711197319, 2147483647, 2147483648, 2500000000, 3000000000};
    with_rtc(1711197319, [&] {
        for (rtc_time_t s : table) {
            const rtc_tm_t set = tm_of(s);
            rtc_set_time(&set);
            // Five seconds of running show that the counter goes on from the loaded value.
            // Starting from 2147483647, it crosses the 2038 edge during the wait.
            dly_tsk(5000);
            rtc_tm_t got{};
            // Reads the driver directly, past the cache, so the counter itself is tested.
            ASSERT_EQ(rtc_hw_get_time(&got), 0);
            EXPECT_EQ(rtc_tm_to_sec(&got), s + 5) << s;
            EXPECT_EQ(sim::harness_soc().adc_rtc().rtc_seconds() & 0x80000000u, 0u) << s;
        }
    });
}

TEST(rtc, cached_clock_reads_the_counter_once_an_hour)
{
    with_rtc(1711197319, [&] {
        rtc_tm_t tm{};
        // The counter moved on behind the cache's back: a reading within the hour comes from
        // the system time, one after it from the counter.
        sim::harness_soc().adc_rtc().set_rtc_seconds(1711197319 + 100000);
        // 3599 s is just under the cache limit, and 12:35:19 plus that is 13:35:18 on the same
        // day, so midnight does not force a read either.
        dly_tsk(3599 * 1000);
        rtc_get_time(&tm);
        EXPECT_EQ(rtc_tm_to_sec(&tm), 1711197319 + 3599);
        EXPECT_EQ(tm.wday, 6);
        // Now 3601 s have passed since the cache was filled, one over the limit, and the jump of
        // 100000 shows.
        dly_tsk(2 * 1000);
        rtc_get_time(&tm);
        EXPECT_EQ(rtc_tm_to_sec(&tm), 1711197319 + 100000 + 3601);
    });
}

TEST(rtc, alarm_before_now_is_refused_and_the_flag_stays_out_of_the_time)
{
    with_rtc(1711197319, [&] {
        // A marker: only the lines logged after it are compared, so the messages of rtc_init do
        // not count.
        printk("-- alarm --");
        const rtc_tm_t early = tm_of(1711197000);
        // 319 s before the counter's time.
        EXPECT_EQ(rtc_hw_set_alarm(&early), -1);
        const rtc_tm_t later = tm_of(1711200000);
        EXPECT_EQ(rtc_hw_set_alarm(&later), 0);
        rtc_tm_t tm{};
        ASSERT_EQ(rtc_hw_get_alarm(&tm), 0);
        EXPECT_EQ(rtc_tm_to_sec(&tm), 1711200000);
        ASSERT_EQ(rtc_hw_get_time(&tm), 0);
        // Only a few seconds can have passed since the start, so the bound is 11 s above it.
        EXPECT_LT(rtc_tm_to_sec(&tm), 1711197330) << "the alarm flag entered the time";
        EXPECT_EQ(rtc_hw_set_time(nullptr), -1);
        // A single line is expected: neither the accepted alarm nor the null time logs anything.
        const std::vector<std::string> want = {"SET ALARM TIME FAILED!!"};
        EXPECT_EQ(core_log_after("-- alarm --"), want);
    });
}

} // namespace rtc_test
