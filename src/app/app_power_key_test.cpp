// The power key, the automatic power-off and the LCD back-light timers, with the loop in its
// task and simulated time deciding.
#include "src/app/app_power_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app_loop_fixture.h"
#include "src/app/app_msg.h"

namespace app_power_key_test {

using app_test::forwarded;
using app_test::now_ms;
using app_test::settle;

bool backlight_pin() { return sim::harness_soc().gpio_get_output(49); }

// Waits up to ms for the power-off applet to be current: the time it became so, or 0.
uint32_t wait_power_off(uint32_t ms)
{
    const uint32_t end = now_ms() + ms;
    while (now_ms() < end) {
        if (app_cur_index == APP_POWER_OFF)
            return now_ms();
        dly_tsk(50);
    }
    return app_cur_index == APP_POWER_OFF ? now_ms() : 0;
}

TEST(app_power_key, held_times_from_the_board_key)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> holds; // ms, one press each, 1 s apart
        uint32_t records;            // record-key presses the applet gets
        bool powers_off;
    };
    const Case cases[] = {
        {"a short press does nothing", {500}, 0, false},
        {"the first 1-4 s press only arms", {2500}, 0, false},
        {"armed, a 1-4 s press is the record key", {500, 2500}, 1, false},
        {"armed twice", {2500, 3500, 1500}, 2, false},
        {"armed, 4 s is still the record key", {500, 4500}, 1, false},
        {"5 s or more powers off", {6000}, 0, true},
    };
    for (const Case& c : cases) {
        app_test::with_app([&](sim::board& pcb) {
            for (uint32_t hold : c.holds) {
                pcb.key("POWER", true);
                dly_tsk(hold);
                pcb.key("POWER", false);
                dly_tsk(1000);
            }
            uint32_t records = 0;
            for (hmsg_t m : forwarded(APP_BOOT_SPLASH))
                records += m == HMSG_USER_RECORD_BUTTON;
            EXPECT_EQ(records, c.records) << c.name;
            EXPECT_EQ(app_cur_index == APP_POWER_OFF, c.powers_off) << c.name;
            EXPECT_EQ(sys_status.power, 0) << c.name; // reset when its handler is taken off
        });
    }
}

TEST(app_power_key, webcam_stops_counting_after_the_first_second)
{
    app_test::with_app([](sim::board&) {
        app_test::switch_in_task(APP_WEBCAM);
        hmsg_snd(HMSG_USER_POWER_BUTTON);
        dly_tsk(3500);
        // One second counted, then the handler took itself off (which clears the count).
        EXPECT_TRUE(app_test::printed_recently("handler_on_power(): sys_status.power = 1"));
        EXPECT_FALSE(app_test::printed_recently("handler_on_power(): sys_status.power = 2"));
        EXPECT_TRUE(app_test::printed_recently("handler_on_power(): TIMER_UNREGISTER."));
        EXPECT_EQ(sys_status.power, 0);
        EXPECT_EQ(app_timer_slot(1).count, 0u);
    });
}

TEST(app_power_key, automatic_power_off)
{
    struct Case {
        const char* name;
        uint8_t auto_off;
        uint16_t lock;
        uint8_t motion_detect;
        int32_t key_at;      // ms after the first key, -1 none
        uint32_t off_after;  // ms after the last key; 0: never within the wait
    };
    const Case cases[] = {
        {"setting 1: 20 s", 1, 0, 0, -1, 20000},
        {"a key at 15 s starts the 20 s again", 1, 0, 0, 15000, 20000},
        {"setting 2: 3 minutes", 2, 0, 0, -1, 180000},
        {"setting 3: 5 minutes", 3, 0, 0, -1, 300000},
        {"locked", 1, 1, 0, -1, 0},
        {"never", 0, 0, 0, -1, 0},
        {"motion detection keeps it on", 1, 0, 1, -1, 0},
    };
    for (const Case& c : cases) {
        app_test::with_app([&](sim::board&) {
            app_pref_t& p = *app_pref_live();
            p.auto_off = c.auto_off;
            p.auto_off_lock = c.lock;
            p.motion_detect = c.motion_detect;
            p.lcd_auto_off = 0;
            hmsg_snd(0xfffe0020);
            settle(1);
            uint32_t last_key = now_ms();
            if (c.key_at >= 0) {
                dly_tsk(uint32_t(c.key_at) - 1);
                EXPECT_NE(app_cur_index, APP_POWER_OFF) << c.name;
                hmsg_snd(0xfffe0020);
                settle(1);
                last_key = now_ms();
            }
            const uint32_t wait = c.off_after ? c.off_after + 1000 : 400000;
            const uint32_t off = wait_power_off(wait);
            if (c.off_after == 0) {
                EXPECT_EQ(off, 0u) << c.name;
                return;
            }
            ASSERT_NE(off, 0u) << c.name;
            EXPECT_NEAR(double(off - last_key), double(c.off_after), 100.0) << c.name;
        });
    }
}

TEST(app_power_key, lcd_goes_dark_and_a_key_wakes_it)
{
    struct Case {
        const char* name;
        uint16_t lcd_auto_off;
        uint32_t dark_after; // ms after the last key; 0 never
    };
    const Case cases[] = {
        {"setting 1", 1, 10000},
        {"setting 2", 2, 30000},
        {"setting 3", 3, 60000},
        {"off", 0, 0},
    };
    for (const Case& c : cases) {
        app_test::with_app([&](sim::board&) {
            app_pref_t& p = *app_pref_live();
            p.auto_off = 0;
            p.lcd_auto_off = c.lcd_auto_off;
            hmsg_snd(0xfffe0020);
            settle(1);
            const uint32_t key = now_ms();
            uint32_t dark = 0;
            while (now_ms() - key < 70000 && dark == 0) {
                dly_tsk(50);
                if (!backlight_pin())
                    dark = now_ms();
            }
            if (c.dark_after == 0) {
                EXPECT_EQ(dark, 0u) << c.name;
                return;
            }
            ASSERT_NE(dark, 0u) << c.name;
            EXPECT_NEAR(double(dark - key), double(c.dark_after), 100.0) << c.name;
            // The next key only wakes the display: the applet does not get it, the light comes
            // two 250 ms ticks after the panel is powered.
            app_test::applet_log().clear();
            hmsg_snd(0xfffe0010);
            settle(5);
            EXPECT_TRUE(forwarded(APP_BOOT_SPLASH).empty()) << c.name;
            dly_tsk(400);
            EXPECT_FALSE(backlight_pin()) << c.name;
            dly_tsk(200);
            EXPECT_TRUE(backlight_pin()) << c.name;
            hmsg_snd(0xfffe0010);
            settle(5);
            EXPECT_EQ(forwarded(APP_BOOT_SPLASH), std::vector<hmsg_t>{0xfffe0010}) << c.name;
        });
    }
}

} // namespace app_power_key_test
