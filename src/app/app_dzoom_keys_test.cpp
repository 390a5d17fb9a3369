// The zoom keys on the board with the sensor streaming the chart and the image pipeline's digital
// zoom running: a held key zooms, its release stops, the marker follows, the zoom stops at its
// two ends, and the bar goes away a while after the last key.
#include "src/app/app_dzoom_keys.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/board/board.h"
#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene_stage.h"
#include "src/app/app_applet.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_test_util.h"
#include "src/peripheral/sensor/ov2710_state.h"

namespace {

using img_test_util::A;
using img_test_util::SIMG;

struct zoom_at {
    uint8_t running;
    int32_t step;
};

zoom_at status()
{
    uint8_t s[4] = {};
    EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a5, A(s), 0), 0);
    return {s[1], int32_t(int16_t(uint16_t(s[2] | s[3] << 8)))};
}

int32_t total()
{
    uint8_t p[8] = {};
    EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a2, A(p), 0), 0);
    return int32_t(uint16_t(p[0] | p[1] << 8));
}

bool on_slot(uint32_t slot, app_timer_fn fn)
{
    const app_timer_t& t = app_timer_slot(slot);
    return std::find(std::begin(t.handler), std::end(t.handler), fn) != std::end(t.handler);
}

// The pipeline on the board in video with 3A on, past the frames a zoom waits for after a kind
// change; the application's timers and the keys' state fresh.
template <typename F>
void with_zoom(F body)
{
    img_test_util::run_img_on_the_board([&] {
        sim::harness_dsp().stage().show(sim::scene_chart());
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
        const img_aaa_enables_t enables{1, 1, 0, 0, 0, 0, 0, 0};
        img_set_aaa_algos(1);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x857, A(&enables), 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x900, 0, 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x850, IMG_KIND_VIDEO, 0), 0);
        dly_tsk(300);
        app_timer_init();
        app_dzoom_keys_reset();
        body();
    });
}

// Holds the key until the zoom stops by itself (an end) or ms pass.
void hold_until_rest(uint32_t ms)
{
    dly_tsk(100);
    for (uint32_t t = 0; t < ms && status().running; t += 50)
        dly_tsk(50);
}

} // namespace

TEST(app_dzoom_keys, a_held_key_zooms_stops_at_both_ends_and_the_bar_times_out)
{
    with_zoom([] {
        const int32_t steps = total();
        ASSERT_GT(steps, 2);
        EXPECT_EQ(app_dzoom_key(0xfffe0010u), -1) << "not a zoom key";

        // In for a moment: the release stops it between the ends; the marker shows where.
        ASSERT_EQ(app_dzoom_key(HMSG_ZOOM_IN), 0);
        EXPECT_TRUE(app_dzoom_keys().bar_shown);
        EXPECT_TRUE(on_slot(DZOOM_SLOT_MARKER, app_dzoom_update_osd));
        dly_tsk(300);
        EXPECT_EQ(status().running, 1);
        ASSERT_EQ(app_dzoom_key(HMSG_ZOOM_IN_UP), 0);
        const zoom_at mid = status();
        EXPECT_EQ(mid.running, 0) << "the release stops the zoom";
        EXPECT_GT(mid.step, 0);
        EXPECT_LT(mid.step, steps);
        EXPECT_EQ(app_dzoom_keys().marker_percent, mid.step * 100 / steps);
        EXPECT_FALSE(on_slot(DZOOM_SLOT_MARKER, app_dzoom_update_osd));
        dly_tsk(500);
        EXPECT_EQ(status().step, mid.step) << "nothing moves after the release";

        // Held in to the end: the zoom rests at its last step, the marker at 100 %, and the
        // held key is told once.
        ASSERT_EQ(app_dzoom_key(HMSG_ZOOM_IN), 0);
        hold_until_rest(20000);
        app_dzoom_update_osd(TIMER_TICK);
        EXPECT_EQ(status().step, steps);
        EXPECT_EQ(app_dzoom_keys().marker_percent, 100);
        EXPECT_TRUE(app_dzoom_keys().end_reached);
        ASSERT_EQ(app_dzoom_key(HMSG_ZOOM_IN_UP), 0);

        // Held out to the other end.
        ASSERT_EQ(app_dzoom_key(HMSG_ZOOM_OUT), 0);
        hold_until_rest(20000);
        ASSERT_EQ(app_dzoom_key(HMSG_ZOOM_OUT_UP), 0);
        EXPECT_EQ(status().step, 0);
        EXPECT_EQ(app_dzoom_keys().marker_percent, 0);

        // The bar stays while a key is held and for 3 s of its slot's ticks after the last.
        ASSERT_TRUE(app_dzoom_keys().bar_shown);
        for (int i = 0; i < 29; ++i)
            app_timer_dispatch(DZOOM_SLOT_BAR);
        EXPECT_TRUE(app_dzoom_keys().bar_shown);
        app_timer_dispatch(DZOOM_SLOT_BAR);
        EXPECT_FALSE(app_dzoom_keys().bar_shown);
        app_check_dzoom_stop();
        EXPECT_EQ(app_dzoom_keys().held, 0u);
    });
}

// The recorders and the photo capturer hand their zoom keys over while current, settled and on a
// sensor that zooms; the release goes back to the zoom. The capturer's zoom keys are the pause
// and self-timer keys.
TEST(app_dzoom_keys, the_recording_applets_hand_their_keys_over)
{
    struct Case {
        const char* name;
        int32_t applet;
        hmsg_t press, release;
        uint8_t zoom_capable;
        bool zooms;
    };
    const Case cases[] = {
        {"movie recorder", APP_VIDEO_RECORDER_DSC, HMSG_ZOOM_IN, HMSG_ZOOM_IN_UP, 1, true},
        {"camcorder", APP_VIDEO_RECORDER_DV, HMSG_ZOOM_IN, HMSG_ZOOM_IN_UP, 1, true},
        {"photo capturer", APP_PHOTO_CAPTURER, 0xfffe0000u, 0xfffea000u, 1, true},
        {"a sensor without zoom", APP_VIDEO_RECORDER_DSC, HMSG_ZOOM_IN, HMSG_ZOOM_IN_UP, 0, false},
    };
    with_zoom([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            mw_img_sensor_cmd(SIMG | 0x8a6, 0, 0); // back to the first step, settled
            dly_tsk(500);
            app_applet_table_reset();
            applet_t& a = *app_applet_table[c.applet];
            a.flags |= APPLET_ACTIVE | APPLET_RUNNING;
            app_cur_index = c.applet;
            sys_status.zoom_capable = c.zoom_capable;
            EXPECT_EQ(a.on_message(c.press), 0);
            dly_tsk(300);
            EXPECT_EQ(status().running, c.zooms ? 1 : 0);
            EXPECT_EQ(a.on_message(c.release), 0);
            EXPECT_EQ(status().running, 0);
            EXPECT_EQ(status().step > 0, c.zooms);
            EXPECT_EQ(a.flags2 & 0x080u, 0u) << "the zoom let go of the keys";
            app_dzoom_hide_bar(TIMER_TICK);
        }
        app_applet_table_reset();
        sys_status.zoom_capable = 0;
    });
}
