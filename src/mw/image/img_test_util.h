// What the image pipeline's test files share: the booted DSP with the pipeline registered, and
// marks in the log to read what an operation printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "src/mw/aaa/aaa_control.h"
#include "src/comsvc/printk.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/sensor/ov2710.h"

namespace img_test_util {

inline mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }
inline constexpr mw_cmd_t SIMG = 0xb6000000u;

// The DSP booted in encode mode, the image pipeline started through its registration.
inline void run_img(const std::function<void()>& body)
{
    iav_fixture::run_booted([&] {
        mw_registry_clear();
        img_mgr_reset();
        aaa_link(); // the camera's start-up wiring: the 3A code hands its entry points over
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
        ASSERT_GT(imgr_api_ids.queue, 0);
        ASSERT_GT(imgr_api_ids.pool, 0);
        body();
    }, {.settle_ms = 0});
}

// As run_img on the board: the sensor driver programs the board's sensor over its bus (with the
// machine's motor lens in front of it when asked).
inline void run_img_on_the_board(const std::function<void()>& body, bool motor_lens = false)
{
    iav_fixture::run_booted([&] {
        gpio_init();
        idc_init();
        ov2710_state_reset();
        mw_registry_clear();
        img_mgr_reset();
        aaa_link();
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
        body();
    }, {.settle_ms = 0, .harness = {.board = true, .motor_lens = motor_lens}});
}

// Prints a line of its own; the log after it is what came next.
inline std::string mark()
{
    static int n = 0;
    const std::string m = "--- img test mark " + std::to_string(++n) + " ---";
    printk("%s", m.c_str());
    return m;
}
inline bool has_line(const std::vector<std::string>& lines, const std::string& s)
{
    return std::find(lines.begin(), lines.end(), s) != lines.end();
}

} // namespace img_test_util
