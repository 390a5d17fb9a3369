// The keys as a user presses them (the board's pins driven in simulated time), through the key
// scan, the button task and the button-event hook into the application message queue.
#include "src/comsvc/bsp/bsp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gsensor/motion_detect.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/ir/ir.h"
#include "src/peripheral/keyhook/keyhook.h"
#include "src/peripheral/peri_task/peri_task.h"
#include "src/peripheral/spi/spi.h"
#include "tests/support/core_log_lines.h"

namespace bsp_test {

uint64_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

// A booted board layer: drivers, the message queue with the hook, the button task and the scans.
template <typename F>
void with_keys(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        peri_task_init();
        gpio_init();
        spi_init();
        adc_shutdown();
        adc_init();
        ir_shutdown();
        ir_init();
        bsp_shutdown();
        motion_detect_shutdown();
        hmsg_queue_init();
        sim::board pcb(sim::harness_soc());
        button_task_init();
        bsp_gpio_button_init();
        body(pcb);
    });
}

struct event {
    hmsg_t msg;
    uint64_t at;
};

// The messages of one family (the high half-word) that arrive within ms.
std::vector<event> family_messages(uint64_t ms, hmsg_t family)
{
    std::vector<event> out;
    const uint64_t end = now_ms() + ms;
    for (;;) {
        const uint64_t now = now_ms();
        if (now >= end)
            return out;
        hmsg_t m = 0;
        if (hmsg_trcv(&m, TMO(end - now)) == E_OK && (m & 0xffff0000u) == family)
            out.push_back({m, now_ms()});
    }
}

// The key messages that arrive within ms (the cable messages left out).
std::vector<event> key_messages(uint64_t ms) { return family_messages(ms, 0xfffe0000u); }

TEST(bsp_keys, debounce_hold_and_release_timing)
{
    struct Case {
        const char* key;
        uint32_t code;
        RELTIM hold;
        bool down;
    };
    // Presses start 15 ms after a scan, so a hold of n x 30 ms spans exactly n scans.
    const Case cases[] = {
        {"MODE", KEY_MODE, 90, false}, {"MODE", KEY_MODE, 120, true}, {"POWER", KEY_POWER, 200, true},
        {"MENU", KEY_MENU, 60, false}, {"UP", KEY_UP, 150, true},     {"DOWN", KEY_DOWN, 300, true},
    };
    with_keys([&](sim::board& pcb) {
        key_messages(100); // the first scans (and the cable-out message)
        // The scan was started on a 30 ms boundary of the system time in this boot.
        for (const Case& c : cases) {
            const uint64_t t = now_ms();
            const uint64_t phase = (30 - t % 30) % 30; // to the next multiple of 30
            dly_tsk(RELTIM(phase + 15 + 60));
            const uint64_t pressed = now_ms();
            pcb.key(c.key, true);
            auto held = key_messages(c.hold);
            pcb.key(c.key, false);
            auto after = key_messages(200);
            held.insert(held.end(), after.begin(), after.end());
            if (!c.down) {
                EXPECT_TRUE(held.empty()) << c.key << " held " << c.hold;
                continue;
            }
            ASSERT_EQ(held.size(), 2u) << c.key << " held " << c.hold;
            EXPECT_EQ(held[0].msg, KEYHOOK_MSG_DOWN + c.code) << c.key;
            EXPECT_GE(held[0].at, pressed + 90) << c.key;
            EXPECT_LE(held[0].at, pressed + 120) << c.key;
            EXPECT_EQ(held[1].msg, KEYHOOK_MSG_UP + c.code) << c.key;
            EXPECT_LE(held[1].at, pressed + c.hold + 30) << c.key;
        }
    });
}

// The scan watches the car's external power and the video-input jack: a camera started as they
// are hears nothing of them; a cable pulled, the next scan says so; back, it is told once it has
// stayed for four scans (about 120 ms).
TEST(bsp_keys, the_cables_going_and_coming_back)
{
    struct Case {
        const char* name;
        void (sim::board::*plug)(bool);
        bool at_start; // plugged when the camera starts
        hmsg_t in, out;
    };
    const Case cases[] = {
        {"external power", &sim::board::dc, true, HMSG_USB_CABLE_IN, HMSG_USB_CABLE_OUT},
        {"video-input jack", &sim::board::vin_jack, false, HMSG_VIN_JACK_IN, HMSG_VIN_JACK_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        with_keys([&](sim::board& pcb) {
            EXPECT_TRUE(family_messages(300, 0x00120000u).empty());
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                // Out and in again, from the way the camera started.
                for (const bool plugged : {!c.at_start, c.at_start}) {
                    const uint64_t t = now_ms();
                    (pcb.*c.plug)(plugged);
                    const std::vector<event> seen = family_messages(300, 0x00120000u);
                    ASSERT_EQ(seen.size(), 1u);
                    EXPECT_EQ(seen[0].msg, plugged ? c.in : c.out);
                    EXPECT_GE(seen[0].at - t, plugged ? 3 * BSP_KEY_SCAN_MS : 0);
                    EXPECT_LE(seen[0].at - t, plugged ? 5 * BSP_KEY_SCAN_MS : BSP_KEY_SCAN_MS);
                }
            }
        });
    }
}

TEST(bsp_keys, auto_repeat_delivers_a_held_key_until_its_release)
{
    with_keys([&](sim::board& pcb) {
        key_messages(100);
        keyhook_disable(); // the hook would drop repeated downs of keys 0-9
        std::vector<std::pair<int, int>> seen;
        static std::vector<std::pair<int, int>>* sink = nullptr;
        sink = &seen;
        button_hook_add([](int key, int ev) { sink->push_back({key, ev}); });
        button_set_repeat(100);
        pcb.key("MENU", true);
        dly_tsk(450);
        pcb.key("MENU", false);
        dly_tsk(400);
        button_set_repeat(0);
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(seen.back(), std::make_pair(int(KEY_MENU), 1));
        for (size_t i = 0; i + 1 < seen.size(); ++i)
            EXPECT_EQ(seen[i], std::make_pair(int(KEY_MENU), 0)) << i;
    });
}

TEST(bsp_keys, event_words_beyond_the_limits_reach_no_consumer)
{
    with_keys([&](sim::board&) {
        key_messages(100);
        struct Case {
            uint32_t key, event;
            bool passed;
        };
        const Case cases[] = {{53, 0, true}, {54, 0, false}, {3, 2, true}, {3, 3, false}, {0xffff, 0, true}};
        for (const Case& c : cases) {
            button_post_key(c.key, c.event);
            const auto got = key_messages(20);
            EXPECT_EQ(!got.empty(), c.passed) << c.key << "/" << c.event;
        }
    });
}

TEST(bsp_keys, ir_codes_become_key_downs)
{
    with_keys([&](sim::board& pcb) {
        key_messages(100);
        ir_key_handler(0); // a repeat frame before any key: nothing
        EXPECT_TRUE(key_messages(20).empty());
        ir_key_handler(0x00100058); // MENU
        auto got = key_messages(20);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].msg, KEYHOOK_MSG_DOWN + KEY_MENU);
        ir_key_handler(0); // the remote repeats it (a key above 9 is never dropped)
        got = key_messages(20);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].msg, KEYHOOK_MSG_DOWN + KEY_MENU);
        ir_key_handler(0x12345678); // unknown
        EXPECT_TRUE(key_messages(20).empty());
        // From the world's remote through the receiver and its decoder: the board's settings left
        // the receiver's input pin to it.
        uint8_t is_hw = 0, level = 0;
        gpio_get_config(35, &is_hw, &level);
        EXPECT_EQ(is_hw, 1u) << "pin 35 taken from the IR receiver";
        unsigned n = 0;
        const bsp_gpio_setting_t* table = bsp_gpio_settings(&n);
        for (unsigned i = 0; i < n; ++i)
            EXPECT_NE(table[i].pin, 35u);
        pcb.ir(0x00100068); // UP
        got = key_messages(300);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].msg, KEYHOOK_MSG_DOWN + KEY_UP);
    });
}

TEST(bsp_jacks, jacks_dc_and_backlight)
{
    with_keys([&](sim::board& pcb) {
        printk("-- jacks --");
        EXPECT_EQ(bsp_jack_status(5), 0);
        EXPECT_EQ(bsp_jack_status(9), 0);
        EXPECT_EQ(bsp_jack_status(6), 1);
        EXPECT_EQ(bsp_jack_status(4), 0);
        const std::vector<std::string> want = {"SENSOR OUTPUT", "There is no this Jack."};
        EXPECT_EQ(core_log_after("-- jacks --"), want);
        EXPECT_EQ(bsp_dc_cable_in(), 1);
        pcb.dc(false);
        EXPECT_EQ(bsp_dc_cable_in(), 0);
        // The back-light switch powers the panel up with the light and puts it in standby
        // with it: one power word each way (0x2b01 normal operation, 0x2b00 standby).
        struct light_case {
            int on;
            uint16_t panel_word;
        } lights[] = {{1, 0x2b01}, {0, 0x2b00}, {1, 0x2b01}};
        pcb.panel().writes_take();
        for (const light_case& l : lights) {
            SCOPED_TRACE(l.on);
            bsp_lcd_backlight(l.on);
            EXPECT_EQ(pcb.panel().writes_take(), std::vector<uint16_t>{l.panel_word});
            EXPECT_EQ(pcb.panel().powered(), l.on == 1);
            EXPECT_EQ(sim::harness_soc().gpio_get_output(49), l.on == 1);
            EXPECT_EQ(sim::harness_soc().gpio_get_output(42), l.on == 1);
            EXPECT_EQ(bsp_backlight_state(), l.on);
        }
        EXPECT_EQ(pcb.panel().refused(), 0u);
        bsp_backlight_toggle();
        EXPECT_EQ(bsp_backlight_state(), 0);
        EXPECT_EQ(bsp_gpio42_write(1), 1);
        EXPECT_FALSE(sim::harness_soc().gpio_get_output(42));
        // The service level: two readings 500 ms apart inside 490-540.
        pcb.adc_mv(1, 1650); // mid-scale
        EXPECT_EQ(bsp_check_adc_level(), 1);
        pcb.adc_mv(1, 3000);
        EXPECT_EQ(bsp_check_adc_level(), 0);
    });
}

// The hook's suppression of repeated downs, called as the button task calls it.
TEST(keyhook, repeated_downs_and_third_kind)
{
    with_keys([&](sim::board&) {
        key_messages(100);
        struct Step {
            int key, kind;
            RELTIM wait_before;
            bool passed;
        };
        const Step steps[] = {
            {1, 0, 0, true},  {1, 0, 0, false}, {1, 0, 1, true},  // same key: dropped within 0 ms
            {1, 1, 0, true},  {1, 0, 0, true},                    // an up lets the next down pass
            {10, 0, 0, true}, {10, 0, 0, true},                   // POWER is never dropped
            {3, 2, 0, true},  {3, 2, 0, false}, {4, 2, 0, true}, {3, 2, 0, true},
            {3, 7, 0, false},                                     // unknown kinds are ignored
        };
        int i = 0;
        for (const Step& s : steps) {
            if (s.wait_before)
                dly_tsk(s.wait_before);
            keyhook_handler(s.key, s.kind);
            hmsg_t m = 0;
            EXPECT_EQ(hmsg_trcv(&m, TMO_POL) == E_OK, s.passed) << "step " << i;
            ++i;
        }
        // Enabling twice registers once: disabling once leaves no consumer.
        keyhook_enable();
        keyhook_disable();
        button_post_key(KEY_MENU, 0);
        EXPECT_TRUE(key_messages(20).empty());
    });
}

} // namespace bsp_test
