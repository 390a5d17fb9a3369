/*
 * Exercises the card manager through its public calls, with a fake medium whose operations answer
 * from global variables. Each test runs its body inside a simulated kernel task, calls comsvc_init
 * and then scardmgr_init, and registers what it needs, usually in slot 3. The globals outlive a
 * single test, so a test that changes or depends on one has to set it itself. Event delivery is
 * asynchronous, so the handler test has to wait before it looks at the recorded events.
 */
#include "src/fio/scardmgr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/prf/sector_media.h"

namespace scardmgr_test {

// status_op reports these two values, so a test can change the card seen by the card manager
// without registering again. 6 is the MBR type of a FAT16 partition.
int32_t g_media_type = 6;
uint8_t g_present = 1;
int status_op(scardmgr_status_t* st)
{
    // Clearing the whole structure leaves name and text as empty strings and the remaining fields
    // zero.
    std::memset(st, 0, sizeof *st);
    st->present = g_present;
    st->media_type = g_media_type;
    return 0;
}

// One 512-byte sector, handed out whole by boot_op. A test that needs particular contents must
// fill it first.
std::array<uint8_t, 512> g_boot{};
int boot_op(uint8_t* buf)
{
    std::memcpy(buf, g_boot.data(), 512);
    return 0;
}

// Starts at -1, so that a suspend operation that never ran can't be mistaken for one called with
// action 0.
int g_suspend_arg = -1;
int suspend_op(uint32_t action)
{
    g_suspend_arg = int(action);
    return 0;
}

// Filled by the card manager's task and compared by the test after the simulated run has ended.
std::vector<std::pair<int, int>> g_events;
void handler(int slot, int event) { g_events.emplace_back(slot, event); }

scardmgr_media_t make_media(const char* name)
{
    // Value initialisation leaves the unset operations null, which the tests for missing
    // operations rely on. It also ends the name with a zero, since strncpy copies at most 63 of
    // the 64 characters.
    scardmgr_media_t m{};
    std::strncpy(m.name, name, sizeof m.name - 1);
    m.ops.status = status_op;
    m.ops.read_boot = boot_op;
    m.ops.suspend = suspend_op;
    return m;
}

TEST(scardmgr, slots_register_list_and_refuse_out_of_range)
{
    sim::run_in_task([] {
        comsvc_init();
        scardmgr_init();
        // The ROM file system registers itself during the start-up.
        EXPECT_EQ(scardmgr_count_slots(), 1);
        scardmgr_media_t d = make_media("SD/MMC");
        scardmgr_register_media(3, &d);
        // Getting the same address back shows that the medium is held by reference.
        EXPECT_EQ(scardmgr_get_media(3), &d);
        EXPECT_EQ(scardmgr_get_media(26), nullptr);
        scardmgr_slot_info_t info{};
        EXPECT_EQ(scardmgr_get_slot_info(26, &info), -1);
        // Slot 4 is in range but empty, and gives the same -1 as slot 26, which is out of range.
        EXPECT_EQ(scardmgr_get_slot_info(4, &info), -1);
        ASSERT_EQ(scardmgr_get_slot_info(3, &info), 0);
        EXPECT_EQ(info.letter, 'D');
        EXPECT_STREQ(info.name, "SD/MMC");
        scardmgr_slot_info_t items[4]{};
        // Only slots 3 and 25 are occupied, so two of the four items are filled.
        ASSERT_EQ(scardmgr_list_slots(items, 4), 2);
        EXPECT_EQ(items[0].id, 3);
        EXPECT_EQ(items[1].id, 25);
        EXPECT_STREQ(items[1].name, "ROMFS");
        scardmgr_status_t st{};
        ASSERT_EQ(scardmgr_get_status(25, &st), 0);
        EXPECT_EQ(st.media_type, SCM_MEDIA_ROMFS);
        EXPECT_STREQ(st.text, "N/A");
        // A missing operation answers -1.
        EXPECT_EQ(scardmgr_read_sector(3, nullptr, 0, 1), -1);
        EXPECT_EQ(scardmgr_eject(7), -1);
        scardmgr_unregister_media(3);
        EXPECT_EQ(scardmgr_get_media(3), nullptr);
    });
}

TEST(scardmgr, error_ring_keeps_last_five_newest_first_and_cuts_texts)
{
    sim::run_in_task([] {
        comsvc_init();
        scardmgr_init();
        scardmgr_media_t d = make_media("SD/MMC");
        scardmgr_register_media(3, &d);
        const std::string forty(40, 'x');
        scardmgr_report_ioerr(3, -1, forty.c_str());
        // Together with the first report this makes six, one more than the ring holds, so -1 drops
        // out and -2 becomes the oldest. The last report passes a null text to cover that case.
        for (int code = -2; code >= -6; --code)
            scardmgr_report_ioerr(3, code, code == -6 ? nullptr : "t");
        scardmgr_ioerr_t items[5]{};
        ASSERT_EQ(scardmgr_get_ioerr(3, items, 5), 0);
        const int expect[5] = {-6, -5, -4, -3, -2};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(items[i].code, expect[i]) << i;
        EXPECT_STREQ(items[0].text, "");
        EXPECT_EQ(scardmgr_get_ioerr(3, items, 0), 0);
        EXPECT_EQ(scardmgr_get_ioerr(3, items, -4), -4);
        // Seven reports later the 40-character text of the first one is gone; a fresh one is cut.
        scardmgr_report_ioerr(3, -9, forty.c_str());
        ASSERT_EQ(scardmgr_get_ioerr(3, items, 1), 0);
        // Of the 40 characters 31 remain, because the 32nd byte holds the terminating zero.
        EXPECT_EQ(std::string(items[0].text), std::string(31, 'x'));
        // A slot without a medium (or without a status operation) records nothing.
        EXPECT_EQ(scardmgr_report_ioerr(4, -1, "x"), 0);
        EXPECT_EQ(scardmgr_get_ioerr(4, items, 1), -1);
    });
}

TEST(scardmgr, mount_results_by_media_type)
{
    struct Case { const char* name; uint8_t present; int32_t type; int result; };
    // The first row shows that a missing card is decided before the partition type: type 6 would
    // otherwise go on to the server.
    const Case cases[] = {
        {"no_medium", 0, 6, SCM_NO_MEDIUM},
        {"type_14_not_fat", 1, 14, -1},
        {"fat16_goes_to_the_server", 1, 6, -1},  // no file-system server yet: the request fails
    };
    sim::run_in_task([&] {
        comsvc_init();
        scardmgr_init();
        scardmgr_media_t d = make_media("SD/MMC");
        scardmgr_register_media(3, &d);
        for (const Case& c : cases) {
            g_present = c.present;
            g_media_type = c.type;
            EXPECT_EQ(scardmgr_mount(3), c.result) << c.name;
            EXPECT_EQ(scardmgr_unmount(3), c.result) << c.name;
        }
        EXPECT_EQ(scardmgr_mount(9), -1);
        // Puts the shared card state back to its defaults, since the last loop pass need not leave
        // them for tests that run later.
        g_present = 1;
        g_media_type = 6;
    });
}

TEST(scardmgr, fs_info_needs_the_boot_signature)
{
    sim::run_in_task([] {
        comsvc_init();
        scardmgr_init();
        scardmgr_media_t d = make_media("SD/MMC");
        scardmgr_register_media(3, &d);
        // An all-zero sector has no signature, whatever an earlier test left in the buffer.
        g_boot.fill(0);
        scardmgr_fs_info_t info{};
        EXPECT_EQ(scardmgr_get_fs_info(3, &info), -2);
        // Bytes 11 and 12 read little-endian give 0x0200, or 512. Bytes 32 to 35 give 0x00001000,
        // or 4096 sectors; the 16-bit count at byte 19 stays zero, as FAT has it when the 32-bit
        // count is used.
        g_boot[11] = 0x00;
        g_boot[12] = 0x02;
        g_boot[13] = 64;
        g_boot[32] = 0x00;
        g_boot[33] = 0x10;
        g_boot[510] = 0x55;
        g_boot[511] = 0xaa;
        ASSERT_EQ(scardmgr_get_fs_info(3, &info), 0);
        EXPECT_EQ(info.bytes_per_sector, 512);
        EXPECT_EQ(info.sectors_per_cluster, 64);
        EXPECT_EQ(info.total_sectors, 4096u);
        EXPECT_EQ(scardmgr_get_fs_info(25, &info), -1);
    });
}

TEST(scardmgr, handlers_receive_events_in_the_task_and_suspend_posts)
{
    g_events.clear();
    sim::run_in_task([] {
        comsvc_init();
        scardmgr_init();
        scardmgr_media_t d = make_media("SD/MMC");
        scardmgr_register_media(3, &d);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(scardmgr_register_handler(handler), 0);
        EXPECT_EQ(scardmgr_register_handler(handler), -1);  // the list holds eight
        // Removing seven of the eight copies leaves one, so each event is recorded once. With two
        // left, every event would appear twice and the final comparison would fail.
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(scardmgr_unregister_handler(handler), 0);
        scardmgr_set_susp_act(0x55);
        EXPECT_EQ(scardmgr_suspend(3), 0);
        EXPECT_EQ(g_suspend_arg, 0x55);
        EXPECT_EQ(scardmgr_resume(3), -1);  // no resume operation: nothing posted
        scardmgr_post_event(11, SCM_EV_INSERTED);
        // Gives the card manager's task time to take both events off its queue before the
        // simulated run ends.
        dly_tsk(10);
    });
    EXPECT_EQ(g_events, (std::vector<std::pair<int, int>>{{3, SCM_EV_SUSPENDED}, {11, SCM_EV_INSERTED}}));
}

TEST(scardmgr, activity_callbacks_fire_at_threshold)
{
    // Static, because the callback must convert to a plain function pointer and so can't capture a
    // local vector.
    static std::vector<std::array<uint32_t, 3>> calls;
    calls.clear();
    sim::run_in_task([] {
        comsvc_init();
        scardmgr_init();
        auto cb = [](uint32_t a0, uint32_t, uint32_t a2, uint32_t a3) { calls.push_back({a0, a2, a3}); };
        EXPECT_EQ(scardmgr_add_callback(3, 1, 2, cb), 0);
        EXPECT_EQ(scardmgr_add_callback(26, 1, 2, cb), -1);
        // With a threshold of 2, the three ticks and the flush must give exactly two calls. Both
        // carry 1 and 2 in a0 and a2; they differ in a3, which is 1 in the first call and 0 in the
        // second.
        scardmgr_activity_tick(3);
        scardmgr_activity_tick(3);
        scardmgr_activity_flush(3);
        scardmgr_activity_tick(3);
        EXPECT_EQ(scardmgr_remove_callback(3, cb), 0);
        EXPECT_EQ(scardmgr_remove_callback(3, cb), -1);
    });
    EXPECT_EQ(calls, (std::vector<std::array<uint32_t, 3>>{{1, 2, 1}, {1, 2, 0}}));
}

} // namespace scardmgr_test
