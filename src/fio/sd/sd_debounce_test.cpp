/*
 * Checks the insertion monitor on the simulated kernel by calling its interrupt entry points and
 * recording what reaches the storage task. Each case calls start inside a kernel task, raises
 * events with delays between them, and waits for the alarms that matter. The hook stores every
 * message with its time since start, and the case compares the list once the task has ended.
 */
#include "src/fio/sd/sd_debounce.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"

namespace sd_debounce_test {

std::vector<std::pair<uint32_t, uint32_t>> g_posts;  // {ms, message}
uint32_t g_t0 = 0;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

void record(uint32_t msg) { g_posts.emplace_back(now_ms() - g_t0, msg); }

void start()
{
    comsvc_init();
    stk_start();
    stk_set_msg_hook(record);
    debou_init();
    dly_tsk(5000);  // well past the start, as a card insertion is
    // Drops whatever was posted during start-up, then takes the zero time last, so an event raised
    // right after start counts as 0 ms.
    g_posts.clear();
    g_t0 = now_ms();
}

TEST(debounce, second_insert_within_the_debounce_time_is_delayed)
{
    sim::run_in_task([] {
        start();
        debou_isr_slot3_insert();
        dly_tsk(500);
        debou_isr_slot3_insert();
        dly_tsk(3000);
    });
    ASSERT_EQ(g_posts.size(), 2u);
    EXPECT_EQ(g_posts[0], (std::pair<uint32_t, uint32_t>{0, 0x30001}));
    // The second insert comes 500 ms after the first, so its alarm runs for the remaining 1000 ms.
    EXPECT_EQ(g_posts[1], (std::pair<uint32_t, uint32_t>{1500, 0x30001}));
}

TEST(debounce, eject_is_reported_at_once)
{
    // No SD host in this test: the eject check finds no controller and so no card.
    sim::run_in_task([] {
        start();
        debou_isr_slot3_eject();
        // Longer than the 1500 ms eject delay, so a wrong insert from the eject check would show
        // up in the list.
        dly_tsk(3000);
    });
    ASSERT_EQ(g_posts.size(), 1u);
    EXPECT_EQ(g_posts[0], (std::pair<uint32_t, uint32_t>{0, 0x30002}));
}

TEST(debounce, eject_cancels_a_pending_insert)
{
    sim::run_in_task([] {
        start();
        debou_isr_slot3_insert();
        dly_tsk(200);
        debou_isr_slot3_insert();
        dly_tsk(200);
        debou_isr_slot3_eject();
        dly_tsk(3000);
    });
    ASSERT_EQ(g_posts.size(), 2u);
    EXPECT_EQ(g_posts[0].second, 0x30001u);
    // The second insert at 200 ms set an alarm due at 1500, and the eject at 400 stopped it, so
    // the removal is the last message.
    EXPECT_EQ(g_posts[1], (std::pair<uint32_t, uint32_t>{400, 0x30002}));
}

TEST(debounce, debounce_off_reports_every_insert_at_once)
{
    sim::run_in_task([] {
        start();
        debou_set_enable(3, 0);
        debou_isr_slot3_insert();
        dly_tsk(100);
        debou_isr_slot3_insert();
        dly_tsk(100);
        debou_isr_slot3_eject();
        dly_tsk(3000);
    });
    ASSERT_EQ(g_posts.size(), 3u);
    EXPECT_EQ(g_posts[0], (std::pair<uint32_t, uint32_t>{0, 0x30001}));
    EXPECT_EQ(g_posts[1], (std::pair<uint32_t, uint32_t>{100, 0x30001}));
    EXPECT_EQ(g_posts[2], (std::pair<uint32_t, uint32_t>{200, 0x30002}));
}

TEST(debounce, sdio_inserts_and_unknown_slots)
{
    sim::run_in_task([] {
        start();
        debou_post(0x50001);  // slot 5 has no record: dropped
        debou_isr_slot11_insert();
        debou_isr_slot11_eject();  // no removal message for the SDIO slot
        // Ends before the 1500 ms eject check is due, so only the direct reactions to the events
        // are counted.
        dly_tsk(1000);
    });
    ASSERT_EQ(g_posts.size(), 1u);
    EXPECT_EQ(g_posts[0].second, 0xb0001u);
}

} // namespace sd_debounce_test
