/*
 * Exercises the ADC driver on a simulated board, from inside a kernel task: change events, watcher
 * rings and wake-ups, rate changes and direct reads. Each body runs through with_adc, which brings
 * up the log, the memory pool and the peripheral task before the driver, because watchers take
 * pool memory and event handlers run in that task. Delays and timed input changes are chosen
 * against the sampler's period, so the sample that sees each input value is known in advance.
 */
#include "src/peripheral/adc/adc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/intc/irq_manager.h"

namespace adc_test {

sim::adc_rtc_model& board() { return sim::harness_soc().adc_rtc(); }

void set_inputs(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    board().set_input_raw(0, a);
    board().set_input_raw(1, b);
    board().set_input_raw(2, c);
    board().set_input_raw(3, d);
}

template <typename F>
void with_adc(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown(); // a fresh log for this machine
        printk_init();
        // A failed assertion leaves this lambda, so the body does not run without a pool.
        ASSERT_EQ(mempool_init(), 0);
        peri_task_init();
        // The driver's record is static and outlives a test; without this, adc_init would return
        // early and this kernel would have no sampler.
        adc_shutdown();
        adc_init();
        body();
    });
}

struct event_seen {
    uint32_t changed, v[4];
    bool in_peri_task;
};
// Global because the handler is a plain function pointer with no argument for a context.
std::vector<event_seen> g_events;
void on_change(uint32_t changed, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3)
{
    // The task name is taken while the handler runs, which is what shows where it was called.
    g_events.push_back({changed, {v0, v1, v2, v3}, std::string(get_task_name(0)) == "peri_task"});
}

TEST(Adc, ChangeEventFiresAtTheThresholdInThePeripheralTask)
{
    with_adc([] {
        g_events.clear();
        set_inputs(10, 500, 20, 30);
        const adc_event_t ev{.handler = on_change, .threshold = {0, 50, 0, 0}};
        adc_add_event(&ev);
        adc_enable();
        // Covers several 30 ms samples, of which just the first differs from its predecessor: 1023
        // to 500 on channel 1.
        dly_tsk(100);
        // The first sample is compared with the start-up value 1023.
        ASSERT_EQ(g_events.size(), 1u);
        struct step_case {
            uint32_t ch1;
            bool fires;
        };
        // From 500 the steps are 49, 50, 39, 50 and 1, so with a threshold of 50 only the second
        // and fourth fire. Measured from the last event instead, 560 to 510 would not count as 50.
        const step_case steps[] = {{549, false}, {599, true}, {560, false}, {510, true}, {509, false}};
        for (const auto& s : steps) {
            SCOPED_TRACE(s.ch1);
            g_events.clear();
            board().set_input_raw(1, s.ch1);
            // One sampler period, so each step is seen by one sample.
            dly_tsk(30);
            ASSERT_EQ(g_events.size(), s.fires ? 1u : 0u);
            if (s.fires) {
                EXPECT_EQ(g_events[0].changed, 2u);
                EXPECT_EQ(g_events[0].v[0], 10u);
                EXPECT_EQ(g_events[0].v[1], s.ch1);
                EXPECT_EQ(g_events[0].v[3], 30u) << "values in channel order";
                EXPECT_TRUE(g_events[0].in_peri_task);
            }
        }
        adc_info_t info{};
        adc_get_info(&info);
        EXPECT_EQ(info.enabled, 1u);
        EXPECT_EQ(info.rate, 30u);
        EXPECT_EQ(info.nwatchers, 1u);
        // The start-up event plus those at 599 and 510.
        EXPECT_EQ(info.triggers, 3u);
        adc_remove_event(&ev);
        // A fall from 509 to 0 is far over the threshold, so silence can only come from the
        // removal.
        board().set_input_raw(1, 0);
        g_events.clear();
        dly_tsk(60);
        EXPECT_TRUE(g_events.empty());
    });
}

TEST(Adc, WatcherIsWokenAfterItsTriggerWithTheLastSamplesInItsRings)
{
    with_adc([] {
        uint16_t ring0[4] = {}, ring2[4] = {};
        adc_acq_t acq{};
        acq.ch[0] = {ring0, 4, 0, 0};
        acq.ch[2] = {ring2, 4, 0, 0};
        ASSERT_EQ(adc_add_watcher(&acq), 0);
        // The board's inputs step between samples: sample n (from 1) reads n on channel 0.
        const sim::sim_time t0 = sim::clock_now();
        // Each change comes 1 ms into a 30 ms slot, away from the sampling moment. Twelve steps
        // leave two spare beyond the ten samples waited for.
        for (uint32_t n = 1; n <= 12; ++n)
            sim::clock_at(t0 + (n - 1) * 30 * sim::MS + sim::MS, [n] { set_inputs(n, 0, 100 + n, 0); });
        adc_enable();
        EXPECT_EQ(adc_wait_watcher(&acq, 10), E_OK);
        adc_info_t info{};
        adc_get_info(&info);
        EXPECT_EQ(info.sampled, 10u);
        EXPECT_EQ(info.served, 1u);
        EXPECT_EQ(info.nacqs, 1u);
        // Ten samples in a ring of four leave the next write position at 10 % 4 = 2.
        EXPECT_EQ(acq.ch[0].index, 2u);
        EXPECT_EQ(acq.ch[2].index, 2u);
        // Samples 9 and 10 have overwritten 5 and 6 in the first two slots, while 7 and 8 are
        // still in the last two.
        const uint16_t want0[4] = {9, 10, 7, 8};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(ring0[i], want0[i]) << i;
            EXPECT_EQ(ring2[i], want0[i] + 100) << i;
        }
        adc_remove_watcher(&acq);
        adc_get_info(&info);
        EXPECT_EQ(info.nacqs, 0u);
        adc_acq_t never{};
        EXPECT_EQ(adc_wait_watcher(&never, 5), 0) << "a record never added does not wait";
        EXPECT_EQ(adc_wait_watcher(nullptr, 5), -1);
    });
}

TEST(Adc, RateZeroStopsSamplingAndANewRateStartsOnlyWhenEnabled)
{
    with_adc([] {
        adc_enable();
        dly_tsk(100);
        // Goes through adc_disable, so the driver stays disabled when a rate is set again below.
        adc_set_rate(0);
        EXPECT_EQ(readl(0x7000d018u), 0u) << "ADC enable register cleared";
        adc_info_t a{}, b{};
        adc_get_info(&a);
        EXPECT_EQ(a.enabled, 0u);
        adc_set_rate(30);
        dly_tsk(100);
        adc_get_info(&b);
        EXPECT_EQ(b.sampled, a.sampled) << "the new handler is not started";
        EXPECT_EQ(b.rate, 30u);
        adc_enable();
        adc_set_rate(10);
        dly_tsk(100);
        adc_get_info(&b);
        // 100 ms at a 10 ms period gives about ten samples; nine allows for one at the edge.
        EXPECT_GE(b.sampled, a.sampled + 9);
    });
}

TEST(Adc, DirectReadsConvertOnce)
{
    with_adc([] {
        set_inputs(1, 2, 3, 1023);
        uint32_t a = 0, b = 0, c = 0, d = 0, v[4] = {};
        adc_read_channels(&a, &b, &c, &d);
        EXPECT_EQ(a + b + c, 6u);
        EXPECT_EQ(d, 1023u);
        adc_read_all(v);
        EXPECT_EQ(v[2], 3u);
        uint32_t one = 77;
        adc_read_ch1(&one);
        EXPECT_EQ(one, 2u);
        adc_read_channel(4, &one);
        EXPECT_EQ(one, 2u) << "nothing stored for channel 4";
        // The sampler was not enabled, so the count holds just the three valid direct reads.
        EXPECT_EQ(board().conversions(), 3u) << "channel 4 starts no conversion";
    });
}

} // namespace adc_test
