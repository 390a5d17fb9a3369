// The application task started in-process on a booted board layer, with test applets in the
// records the loop switches to; the boot splash's record holds the applet the loop starts with.
#pragma once

#include "src/app/app_button.h"
#include "src/app/app_task.h"
#include "src/app/app_test_util.h"
#include "src/app/app_timer.h"
#include "tests/support/core_log_lines.h"

namespace app_test {

// Lets the application task take everything queued.
inline void settle(uint32_t ms = 20) { dly_tsk(ms); }

// Makes the current applet switch to index, from inside the application task.
inline void switch_in_task(int32_t index)
{
    hmsg_snd(TEST_SWITCH + uint32_t(index));
    settle();
}

// before runs on the booted board just before the application task starts.
template <typename B, typename F>
void with_app(B before, F body)
{
    with_board([&](sim::board& pcb) {
        before();
        install_test_applet<1>();
        install_test_applet<6>();
        install_test_applet<10>();
        install_test_applet<12>();
        install_test_applet<13>();
        install_test_applet<15>();
        install_test_applet<20>();
        install_test_applet<21>();
        install_test_applet<45>();
        bsp_lcd_backlight(1);
        ASSERT_EQ(host_ctrl_mgr_init(), 0);
        settle(100);
        ASSERT_EQ(host_ctrl_mgr_ready(), 1);
        ASSERT_EQ(app_cur_index, APP_BOOT_SPLASH);
        applet_log().clear();
        body(pcb);
    });
}

template <typename F>
void with_app(F body)
{
    with_app([] {}, body);
}

// The messages the applet at index was given, in order.
inline std::vector<hmsg_t> forwarded(int index)
{
    std::vector<hmsg_t> out;
    const std::string prefix = "msg " + std::to_string(index) + " 0x";
    for (const std::string& s : applet_log())
        if (s.rfind(prefix, 0) == 0)
            out.push_back(hmsg_t(std::stoul(s.substr(prefix.size()), nullptr, 16)));
    return out;
}

// True when one of the last n lines printed is text.
inline bool printed_recently(const std::string& text, int n = 20)
{
    for (const std::string& l : core_log_tail(n))
        if (l == text)
            return true;
    return false;
}

} // namespace app_test
