/*
 * Drives the application message queue and its timer slots inside simulated kernel tasks and
 * checks which words arrive, in what order and at which millisecond. The queue and the timers
 * share one record, so each test begins with start_services(). Timer ticks come through the same
 * queue as sent words, so collect() stores each word with its arrival time and the timer tests
 * compare the two.
 */
#include "src/comsvc/app_msg.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"

namespace app_msg_test {

void start_services()
{
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
    hmsg_queue_init();
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return t.ltime;
}

// Every word received until the queue stays quiet for quiet_ms, with the time it arrived.
std::vector<std::pair<uint32_t, hmsg_t>> collect(uint32_t until_ms)
{
    std::vector<std::pair<uint32_t, hmsg_t>> got;
    for (;;) {
        // until_ms is a point on the now_ms() clock, not a length. Leaving at or past it keeps the
        // unsigned difference below from wrapping.
        const uint32_t now = now_ms();
        if (now >= until_ms)
            return got;
        hmsg_t msg = 0;
        if (hmsg_trcv(&msg, TMO(until_ms - now)) != E_OK)
            return got;
        got.emplace_back(now_ms(), msg);
    }
}

// A full queue drops its oldest word and the send still returns E_OK. After 300 sends the 128
// words left are numbers 173 to 300, as 300 - 128 + 1 = 173.
TEST(AppMsg, FloodKeepsTheLast128)
{
    struct Case {
        const char* name;
        uint32_t sent;
    };
    const Case cases[] = {{"exactly full", 128}, {"one more", 129}, {"many more", 300}};
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start_services();
            for (uint32_t i = 1; i <= c.sent; i++)
                ASSERT_EQ(hmsg_snd(0xfffe0000u + i), E_OK) << c.name;
            std::vector<hmsg_t> got;
            hmsg_t msg = 0;
            while (hmsg_trcv(&msg, TMO_POL) == E_OK)
                got.push_back(msg);
            ASSERT_EQ(got.size(), HMSG_QUEUE_ENTRIES) << c.name;
            for (uint32_t k = 0; k < HMSG_QUEUE_ENTRIES; k++)
                EXPECT_EQ(got[k], 0xfffe0000u + c.sent - HMSG_QUEUE_ENTRIES + 1 + k) << c.name;
        });
    }
}

TEST(AppMsg, SendFromAHandlerAndTimeOut)
{
    sim::run_in_task([] {
        start_services();
        hmsg_t msg = 0;
        EXPECT_EQ(hmsg_trcv(&msg, 20), E_TMOUT);
        T_CALM calm{.almatr = TA_HLNG, .exinf = 0, .almhdr = [](VP_INT) { hmsg_snd(0x00120001u); }};
        sta_alm(acre_alm(&calm), 30);
        const uint32_t start = now_ms();
        EXPECT_EQ(hmsg_rcv(&msg), E_OK);
        EXPECT_EQ(msg, 0x00120001u);
        EXPECT_EQ(now_ms() - start, 30u);
    });
}

TEST(AppMsg, TimerSlots)
{
    sim::run_in_task([] {
        start_services();
        const uint32_t t0 = now_ms();
        ASSERT_EQ(hmsg_timer_start(3, 500), 0);
        // The phase equals the period, so ticks fall at 500, 1000 and 1500 ms; the window closes
        // before the fourth at 2000.
        auto got = collect(t0 + 1600);
        ASSERT_EQ(got.size(), 3u);
        for (size_t k = 0; k < got.size(); k++) {
            EXPECT_EQ(got[k].first, t0 + 500 * (k + 1)) << k;
            EXPECT_EQ(got[k].second, HMSG_TIMER_TICK + 3) << k;
        }
        // Restarting the slot replaces its period and phase: one handler, ticking every 200 ms.
        const uint32_t t1 = now_ms();
        ASSERT_EQ(hmsg_timer_start(3, 200), 0);
        // Had the old 500 ms handler survived, its tick at t0 + 2000, which is t1 + 400, would add
        // a fourth word.
        got = collect(t1 + 700);
        ASSERT_EQ(got.size(), 3u);
        for (size_t k = 0; k < got.size(); k++)
            EXPECT_EQ(got[k].first, t1 + 200 * (k + 1)) << k;
        // Two slots side by side.
        ASSERT_EQ(hmsg_timer_start(0, 300), 0);
        const uint32_t t2 = now_ms();
        ASSERT_EQ(hmsg_timer_stop(3), 0);
        got = collect(t2 + 650);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].second, HMSG_TIMER_TICK + 0);
        EXPECT_EQ(got[1].second, HMSG_TIMER_TICK + 0);
        ASSERT_EQ(hmsg_timer_stop(0), 0);
        // Slot 0 was next due at t2 + 900, well inside this window, which opens at t2 + 650.
        EXPECT_TRUE(collect(now_ms() + 1000).empty());
    });
}

TEST(AppMsg, TimerSlotLimits)
{
    sim::run_in_task([] {
        start_services();
        EXPECT_EQ(hmsg_timer_start(HMSG_TIMERS, 100), -1);
        EXPECT_EQ(hmsg_timer_stop(HMSG_TIMERS), -1);
        // As an unsigned number this is the largest index, so the single upper-bound check refuses
        // it.
        EXPECT_EQ(hmsg_timer_start(uint32_t(-1), 100), -1);
        EXPECT_EQ(hmsg_timer_stop(5), 0) << "a free slot";
        // A handler that cannot be created leaves the slot for the next start or stop to clean up.
        EXPECT_EQ(hmsg_timer_start(7, 0), -1);
        EXPECT_EQ(hmsg_timer_stop(7), 0);
        EXPECT_EQ(hmsg_timer_start(7, 50), 0);
        hmsg_t msg = 0;
        EXPECT_EQ(hmsg_trcv(&msg, 60), E_OK);
        EXPECT_EQ(msg, HMSG_TIMER_TICK + 7);
        EXPECT_EQ(hmsg_timer_stop(7), 0);
    });
}

} // namespace app_msg_test
