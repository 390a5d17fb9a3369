// What the application framework's tests share: a booted board layer (drivers, the application
// message queue, the board's key scan and button task) with the simulated board around it, test
// applets that log what the tree does to them, and the messages that reach the queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "src/app/app_applet.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gsensor/motion_detect.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/ir/ir.h"
#include "src/peripheral/peri_task/peri_task.h"
#include "src/peripheral/spi/spi.h"

namespace app_test {

inline uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// A fresh application state: default preferences, a cleared status record, the applet table
// back to its stand-ins.
inline void reset_app_state()
{
    app_init_pref();
    sys_status = sys_status_t{};
    sys_status.pref = app_pref_live();
    app_applet_table_reset();
}

// The board layer booted as the camera boots it, then body(board).
template <typename F>
void with_board(F body)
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
        mw_registry_clear();
        sim::board pcb(sim::harness_soc());
        button_task_init();
        bsp_gpio_button_init();
        reset_app_state();
        body(pcb);
    });
}

struct timed_msg {
    hmsg_t msg;
    uint32_t at;
};

// Every message that reaches the queue within ms, filtered by keep.
template <typename Keep>
std::vector<timed_msg> messages_for(uint32_t ms, Keep keep)
{
    std::vector<timed_msg> out;
    const uint32_t end = now_ms() + ms;
    for (;;) {
        const uint32_t now = now_ms();
        if (now >= end)
            return out;
        hmsg_t m = 0;
        if (hmsg_trcv(&m, TMO(end - now)) == E_OK && keep(m))
            out.push_back({m, now_ms()});
    }
}

inline bool is_key(hmsg_t m) { return (m & 0xffff0000u) == 0xfffe0000u; }

// The test applets: each logs "start I", "stop I" and "msg I 0x...". Their start marks them
// active and running, as every applet's start does.
inline std::vector<std::string>& applet_log()
{
    static std::vector<std::string> log;
    return log;
}

template <int I>
int32_t test_start()
{
    applet_log().push_back("start " + std::to_string(I));
    app_applet_table[I]->flags |= APPLET_ACTIVE | APPLET_RUNNING;
    return 0;
}

template <int I>
int32_t test_stop()
{
    applet_log().push_back("stop " + std::to_string(I));
    return 0;
}

// A message the test applets act on: switch to the applet of the low byte.
inline constexpr hmsg_t TEST_SWITCH = 0xf0ff0000u;

template <int I>
int32_t test_on_message(hmsg_t m)
{
    char text[40];
    std::snprintf(text, sizeof text, "msg %d 0x%08x", I, unsigned(m));
    applet_log().push_back(text);
    if ((m & 0xffffff00u) == TEST_SWITCH)
        app_applet_table[I]->switch_fn(int32_t(m & 0xff));
    return 0;
}

template <int I>
void install_test_applet()
{
    ASSERT_EQ(app_applet_install(I, applet_ops_t{test_on_message<I>, test_start<I>, test_stop<I>}), 0);
}

// The log entries that start with prefix.
inline std::vector<std::string> log_with(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& s : applet_log())
        if (s.rfind(prefix, 0) == 0)
            out.push_back(s);
    return out;
}

} // namespace app_test
