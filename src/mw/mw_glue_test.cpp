// Middleware glue: the preview size by sensor mode and core clock, codec calls, absent modules.
#include "src/mw/mw_glue.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/image/img_api.h"
#include "src/peripheral/acodec/aucodec.h"

namespace mw_glue_test {

mw_sensor_mode_t g_mode{};
int sensor_init() { return 0; }
int sensor_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t)
{
    if (code != MW_IMG_SENSOR_GET_MODE)
        return -1;
    *reinterpret_cast<mw_sensor_mode_t*>(p1) = g_mode;
    return 0;
}
// The mode query lies outside the front's slot codes, so init and func are all this table needs.
constexpr mw_img_ops_t SENSOR = {.init = sensor_init, .enable = nullptr, .disable = nullptr, .get_param = nullptr,
                                 .set_param = nullptr, .func = sensor_func, .status = nullptr};

TEST(mw_glue, preview_size_by_sensor_mode)
{
    sim::run_in_task([] {
        comsvc_init();
        // A sensor table left in the registry would upset both the first check and the
        // registration after it.
        mw_registry_clear();
        uint32_t w = 0, h = 0;
        // No sensor module: the front refuses and so does the call.
        EXPECT_EQ(mw_preview_size(&w, &h), -1);
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, reinterpret_cast<mw_arg_t>(&SENSOR), 0), 0);
        // The clock is read, not set, so a run covers one side of each limit; exactly 135000000
        // still counts as slow.
        const bool fast = rct_get_core_freq() > 135000000;
        const bool faster = rct_get_core_freq() > 180000000;
        struct Case {
            uint32_t mode;
            uint32_t w, h;
        };
        const Case cases[] = {
            {4, fast ? 1280u : 640u, fast ? 720u : 480u},
            {32, fast ? 1280u : 640u, fast ? 720u : 480u},
            {6, faster ? 1440u : 640u, faster ? 1088u : 480u},
            {7, 1280, 720}, {15, 1280, 720}, {10, 1920, 1088}, {17, 848, 480},
            {99, 320, 240}, // any other mode: the record's own size
        };
        for (const Case& c : cases) {
            // 320 by 240 equals none of the fixed sizes, so mode 99 shows the record's own size
            // coming through.
            g_mode = {c.mode, 320, 240};
            ASSERT_EQ(mw_preview_size(&w, &h), 0);
            EXPECT_EQ(w, c.w) << c.mode;
            EXPECT_EQ(h, c.h) << c.mode;
        }
        aucodec_create_adda_flag();
        EXPECT_EQ(mw_audio_switch_a(1), 0);
        EXPECT_EQ(mw_audio_op_f(), 0);
        EXPECT_EQ(mw_play_beep(3), -1);
        EXPECT_EQ(mw_rec_set_limit(20), -1);
    });
}

} // namespace mw_glue_test
