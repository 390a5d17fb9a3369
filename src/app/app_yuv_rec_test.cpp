// The video-input recorder applet on a camera with a card, the real recorder and the video
// decoder plugged to an NTSC source, its messages handed to it as the application task hands
// them: record, pause and resume, the input lost while recording and brought back by the signal
// watch, the recorder's error events; the movie on the card read back with ffprobe.
#include "src/app/app_yuv_rec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/app/app_car_rec_osd.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_project_setup.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/rec/rec_e2e_pause_fixture.h"
#include "src/ui/gfx_obj.h"
#include "tests/support/screen_text.h"

namespace e2e = rec_e2e;

namespace app_yuv_rec_test {

constexpr hmsg_t PAUSE_KEY = 0xfffe0000u;
constexpr int PREVIEW = 1, RECORD = 5;
constexpr uint8_t COMPOSITE_NTSC = 115, NTSC_TABLE = 2;

bool on_slot(uint32_t slot, app_timer_fn fn)
{
    const app_timer_t& t = app_timer_slot(slot);
    return std::find(std::begin(t.handler), std::end(t.handler), fn) != std::end(t.handler);
}

void plug(bool on) { sim::harness_board().decoder().plug(on ? sim::adv7403_input_named("ntsc") : nullptr); }

applet_t& current_over_card()
{
    app_applet_table_reset();
    sys_status.pref = app_pref_live();
    sys_status.pref->pre_record = 0;
    sys_status.pref->time_lapse = 0;
    sys_status.card_state = 'D' - 'A' + 1;
    sys_status.card_busy = 1;
    sys_status.storage_state = 2;
    app_mode_table_init(0, 0);
    sys_status.sensor_mode = COMPOSITE_NTSC;
    sys_status.sensor_submode = NTSC_TABLE;
    app_timer_init();
    e2e::set_size();
    e2e::configure_movie(rec_e2e_pause::SPLIT_RESTART, 30);
    app_cur_index = APP_NO_SENSOR;
    return *app_applet_table[APP_NO_SENSOR];
}

void start_recording(applet_t& a)
{
    a.on_message(HMSG_USER_RECORD_BUTTON);
    ASSERT_TRUE(e2e::wait_state(RECORD, 5000)) << "pipeline state " << e2e::state();
    EXPECT_EQ(a.flags & YREC_RECORDING, YREC_RECORDING);
    EXPECT_TRUE(a.flags2 & YREC2_ARMED);
    EXPECT_EQ(sys_status.rec_state, 3);
    EXPECT_EQ(sys_status.media_owner, 22);
    EXPECT_EQ(car_osd_obj(CAR_OBJ_LOOP).bitmap, 240u);
}

// The pipeline back in preview and its message handed over: the recording has ended.
void settle_stopped(applet_t& a)
{
    ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000)) << "pipeline state " << e2e::state();
    a.on_message(1);
    EXPECT_FALSE(a.flags & (YREC_MOVIE | YREC_STOP_SHOWN));
    EXPECT_FALSE(a.flags2 & (YREC2_ARMED | YREC2_STOPPING));
    EXPECT_FALSE(on_slot(YREC_SLOT_CLOCK, yuv_rec_time_tick));
    EXPECT_FALSE(on_slot(YREC_SLOT_DOTS, yuv_rec_stop_dots));
    EXPECT_EQ(car_osd_obj(CAR_OBJ_LOOP).bitmap, 233u);
    EXPECT_EQ(sys_status.media_owner, 0xff);
}

TEST(app_yuv_rec, records_from_the_input_stops_when_it_is_lost_and_waits_for_it_back)
{
    e2e::run("app_yuv_rec", [&] {
        plug(true);
        applet_t& a = current_over_card();
        // The application's screen layout, for the message line's text.
        ASSERT_GE(app_osd_layout_install(), 0);
        EXPECT_EQ(a.on_message(HMSG_USER_RECORD_BUTTON), -1) << "not started: messages are not its own";
        ASSERT_EQ(a.start(), 0);
        ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000));
        a.on_message(1);
        ASSERT_TRUE(a.flags & YREC_RUNNING);
        EXPECT_TRUE(a.flags2 & YREC2_SIGNAL);
        EXPECT_EQ(car_osd_obj(CAR_OBJ_LOOP).bitmap, 233u);

        // Record, with a pause in the middle: the clock stops while paused.
        start_recording(a);
        EXPECT_TRUE(on_slot(YREC_SLOT_CLOCK, yuv_rec_time_tick));
        dly_tsk(1200);
        app_timer_dispatch(YREC_SLOT_CLOCK);
        EXPECT_EQ(yuv_rec_ctx().rec_seconds, 1u);
        EXPECT_EQ(car_osd_obj(CAR_OBJ_REC_TIME).value, 1);
        a.on_message(PAUSE_KEY);
        EXPECT_EQ(yuv_rec_ctx().rec_state, 2);
        EXPECT_FALSE(on_slot(YREC_SLOT_CLOCK, yuv_rec_time_tick));
        EXPECT_TRUE(car_osd_obj(CAR_OBJ_REC_ICON).shown);
        EXPECT_EQ(car_osd_obj(CAR_OBJ_REC_ICON).bitmap, CAR_BMP_PAUSED);
        dly_tsk(800);
        a.on_message(PAUSE_KEY);
        EXPECT_EQ(yuv_rec_ctx().rec_state, 1);
        EXPECT_TRUE(on_slot(YREC_SLOT_CLOCK, yuv_rec_time_tick));
        EXPECT_FALSE(car_osd_obj(CAR_OBJ_REC_ICON).shown);
        dly_tsk(1300);

        // The input lost while recording: the recording stops behind the progress dialog and
        // the signal watch starts.
        a.on_message(HMSG_YUV_SIGNAL_LOST);
        EXPECT_FALSE(a.flags2 & YREC2_SIGNAL);
        EXPECT_TRUE(a.flags & YREC_STOP_SHOWN);
        EXPECT_TRUE(a.flags2 & YREC2_STOPPING);
        EXPECT_TRUE(on_slot(YREC_SLOT_DOTS, yuv_rec_stop_dots));
        EXPECT_TRUE(on_slot(YREC_SLOT_SIGNAL, yuv_rec_signal_watch));
        EXPECT_FALSE(on_slot(YREC_SLOT_CLOCK, yuv_rec_time_tick));
        EXPECT_EQ(yuv_rec_ctx().signal_blink, 1);
        EXPECT_EQ(yuv_rec_ctx().rec_state, 0);
        // "No Signal" on the message line: its string, and the text the OSD's table holds for it.
        const gobj_obj_t* line = gobj_layout_obj(0, int(YREC_OBJ_SIGNAL));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->param, YREC_STR_NO_SIGNAL);
        EXPECT_TRUE(line->state & GOBJ_STATE_SHOWN0) << "shown on the LCD";
        EXPECT_EQ(camtest::osd_string(OSD_STRINGS_TSV, line->param, "en"), "No Signal");
        settle_stopped(a);

        // Without a signal the record key does nothing; the watch blinks and stays while the
        // decoder reads no lock.
        plug(false);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        dly_tsk(300);
        EXPECT_EQ(e2e::state(), PREVIEW);
        EXPECT_FALSE(a.flags & YREC_BUSY);
        app_timer_dispatch(YREC_SLOT_SIGNAL);
        app_timer_dispatch(YREC_SLOT_SIGNAL);
        EXPECT_EQ(yuv_rec_ctx().signal_blink, 3);
        EXPECT_TRUE(on_slot(YREC_SLOT_SIGNAL, yuv_rec_signal_watch));
        EXPECT_FALSE(a.flags2 & YREC2_SIGNAL);

        // The input back on the composite input while the capture mode is a component one: the
        // read moves the capture mode to the composite entry and ends that tick; on the next,
        // ten good reads restore the preview and end the watch.
        sys_status.sensor_mode = 102;
        sys_status.sensor_submode = 1;
        plug(true);
        app_timer_dispatch(YREC_SLOT_SIGNAL);
        EXPECT_FALSE(a.flags2 & YREC2_SIGNAL);
        EXPECT_EQ(sys_status.sensor_mode, COMPOSITE_NTSC);
        EXPECT_EQ(sys_status.sensor_submode, NTSC_TABLE);
        app_timer_dispatch(YREC_SLOT_SIGNAL);
        EXPECT_TRUE(a.flags2 & YREC2_SIGNAL);
        EXPECT_FALSE(on_slot(YREC_SLOT_SIGNAL, yuv_rec_signal_watch));
        EXPECT_EQ(yuv_rec_ctx().signal_blink, 0);
        ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000));
        a.on_message(1);
        start_recording(a);
        dly_tsk(500);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        EXPECT_TRUE(a.flags & YREC_STOP_SHOWN);
        settle_stopped(a);
        EXPECT_EQ(a.stop(), 0);
        app_cur_index = APP_ROOT;
        plug(false);
    });
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "app_yuv_rec");
    ASSERT_EQ(files.size(), 2u);
    // The first: 2.5 s recorded around a 0.8 s pause.
    EXPECT_NEAR(files[0].info.duration, 2.5, e2e::GOP_SECONDS);
    for (const e2e::checked_file& f : files) {
        EXPECT_EQ(f.info.video.codec, "h264") << f.name;
        EXPECT_EQ(f.info.decode_errors, "") << f.name;
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(e2e::card_image().c_str());
}

// The warning line (object 61) blinks, with the text of that warning kind where the fixture has
// the screen's layout.
bool warning_on_screen(uint32_t kind)
{
    const gobj_obj_t* o = gobj_layout_obj(0, int(OSD_OBJ_WARNING));
    return (!o || o->param == app_osd_warning_string(kind)) && on_slot(2, app_osd_blink_icon);
}

// The recorder's events and the keys, one table over one recording each: an error event ends the
// recording where it is, with its warning; the same event while idle changes nothing.
TEST(app_yuv_rec, the_recorders_events_and_keys)
{
    struct Case {
        const char* name;
        hmsg_t msg;
        uint32_t warning; // WARN_NONE: the recording goes on
        bool ends;
        bool warns_idle; // the card's I/O error is told even while idle
    };
    const Case cases[] = {
        {"storage full", 0x40060003u, WARN_CARD_FULL, true, false},
        {"card too slow", 0x40060004u, WARN_LOW_SPEED_CARD, true, false},
        {"file size limit", 0x4006000au, WARN_MAX_FILESIZE, true, false},
        {"index size limit", 0x40060011u, WARN_MAX_IDX_FILESIZE, true, false},
        {"storage I/O error", 0x4006000cu, WARN_STORAGE_IO, true, true},
        {"recording ended", 0x40060009u, WARN_NONE, true, false},
        {"ignored key", 0xfffe0002u, WARN_NONE, false, false},
    };
    e2e::run("app_yuv_rec_events", [&] {
        plug(true);
        applet_t& a = current_over_card();
        ASSERT_EQ(a.start(), 0);
        ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000));
        a.on_message(1);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            app_osd_hide_blink_icon();
            a.on_message(c.msg);
            EXPECT_EQ(e2e::state(), PREVIEW) << "idle: nothing happens";
            EXPECT_FALSE(a.flags & YREC_BUSY);
            EXPECT_EQ(on_slot(2, app_osd_blink_icon), c.warns_idle);
            start_recording(a);
            dly_tsk(400);
            app_osd_hide_blink_icon();
            a.on_message(c.msg);
            if (!c.ends) {
                EXPECT_EQ(app_cur_index, APP_NO_SENSOR) << "no other applet while recording";
                a.on_message(HMSG_USER_RECORD_BUTTON);
            }
            settle_stopped(a);
            if (c.warning != WARN_NONE) {
                EXPECT_TRUE(warning_on_screen(c.warning));
            }
            EXPECT_FALSE(a.flags & YREC_ERROR) << "the error was shown and cleared";
        }

        // Armed pre-recording: the clock starts at the whole seconds already recorded.
        sys_status.pref->pre_record = 1;
        ASSERT_EQ(VMP_rec_cmd_2081(5000), 0);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        EXPECT_EQ(sys_status.rec_state, 2);
        EXPECT_EQ(car_osd_obj(CAR_OBJ_LOOP).bitmap, 241u);
        EXPECT_TRUE(a.flags & YREC_BUSY);
        EXPECT_FALSE(a.flags & YREC_MOVIE);
        dly_tsk(2900);
        a.on_message(HMSG_USER_RECORD_BUTTON);
        ASSERT_TRUE(e2e::wait_state(RECORD, 5000));
        EXPECT_EQ(yuv_rec_ctx().rec_seconds, 2u) << "2.9 s pre-recorded: the remainder dropped";
        a.on_message(HMSG_USER_RECORD_BUTTON);
        settle_stopped(a);
        sys_status.pref->pre_record = 0;

        // The menu key opens the menu over the recorder.
        a.on_message(0xfffe0010u);
        EXPECT_EQ(app_cur_index, APP_MENU);
        EXPECT_EQ(a.stop(), 0);
        app_cur_index = APP_ROOT;
        plug(false);
    });
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
    if (!::testing::Test::HasFailure())
        std::remove(e2e::card_image().c_str());
}

// The applet started from the car recorder (a sensor mode in force) with a composite source
// already locked, one case a standard: the composite entry of that standard is set up before the
// first preview, which then keeps its signal (a component entry, or the other standard's, would
// be reported lost at once), and the sizes offered are the input's.
TEST(app_yuv_rec, a_composite_source_locked_before_the_start_is_previewed_at_once)
{
    struct Case {
        const char* name;
        uint8_t mode;
        uint32_t sizes; // the video modes offered with the input
    };
    const Case cases[] = {{"ntsc", 115, 0xc00000}, {"pal", 131, 0xc00000}};
    // The other applets' tests record at the resolution and in the mode they found.
    const uint32_t resolution = app_pref_live()->video_resolution;
    const uint8_t mode = sys_status.sensor_mode, submode = sys_status.sensor_submode;
    e2e::run("app_yuv_rec_start", [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            sim::harness_board().decoder().plug(sim::adv7403_input_named(c.name));
            applet_t& a = current_over_card();
            sys_status.sensor_mode = 1;
            sys_status.sensor_submode = 0;
            sys_status.yuv_res_index = 0;
            sys_status.pref->video_resolution = 1; // the sensor's full HD, which no composite source has
            app_profile_bind_sys_status();
            yuv_profile_install_default();
            ASSERT_EQ(a.start(), 0);
            EXPECT_EQ(sys_status.sensor_mode, c.mode);
            EXPECT_EQ(sys_status.sensor_submode, NTSC_TABLE);
            ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000)) << "pipeline state " << e2e::state();
            dly_tsk(500);
            EXPECT_EQ(e2e::state(), PREVIEW) << "the input was reported lost";
            a.on_message(1);
            EXPECT_TRUE(a.flags2 & YREC2_SIGNAL);
            EXPECT_FALSE(on_slot(YREC_SLOT_SIGNAL, yuv_rec_signal_watch));
            EXPECT_TRUE((c.sizes >> sys_status.pref->video_resolution) & 1u)
                << "resolution " << sys_status.pref->video_resolution;
            EXPECT_EQ(a.stop(), 0);
            app_cur_index = APP_ROOT;
            plug(false);
        }
    });
    app_pref_live()->video_resolution = resolution;
    sys_status.sensor_mode = mode;
    sys_status.sensor_submode = submode;
}

// The recorder's status line once the preview is up, one case a preference set: the power icon
// (its battery tick on the seconds slot on the battery only), the bit rate or the GPS icon in its
// place, the date stamp's tick; the stop takes every tick away.
TEST(app_yuv_rec, the_status_line_follows_the_power_the_gps_and_the_date_stamp)
{
    struct Case {
        const char* name;
        uint16_t dc_state; // 1 external power, 2 battery
        uint8_t gps_on, stamp_mode;
        bool battery_tick, rate_shown, gps_shown, date_tick;
    };
    const Case cases[] = {
        {"on the battery, the bit rate", 2, 0, 0, true, true, false, false},
        {"on external power", 1, 0, 0, false, true, false, false},
        {"the GPS on: its icon in the bit rate's place", 1, 1, 0, false, false, true, false},
        {"the date stamp on", 2, 0, 1, true, true, false, true},
    };
    app_pref_t saved = *app_pref_live();
    e2e::run("app_yuv_rec_osd", [&] {
        plug(true);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            applet_t& a = current_over_card();
            car_osd_hide_all();
            sys_status.pref->dc_state = c.dc_state;
            sys_status.pref->gps_on = c.gps_on;
            sys_status.pref->stamp_mode = c.stamp_mode;
            ASSERT_EQ(a.start(), 0);
            ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000));
            a.on_message(1);
            EXPECT_EQ(on_slot(YREC_SLOT_CLOCK, app_battery_timer_handler), c.battery_tick);
            EXPECT_EQ(car_osd_obj(OSD_OBJ_RATE).shown, c.rate_shown);
            EXPECT_EQ(car_osd_obj(CAR_OBJ_GPS).shown, c.gps_shown);
            EXPECT_EQ(on_slot(YREC_SLOT_CLOCK, app_osd_refresh_clock), c.date_tick);
            EXPECT_EQ(a.stop(), 0);
            EXPECT_FALSE(on_slot(YREC_SLOT_CLOCK, app_battery_timer_handler));
            EXPECT_FALSE(on_slot(YREC_SLOT_CLOCK, app_osd_refresh_clock));
            app_cur_index = APP_ROOT;
        }
        plug(false);
    });
    *app_pref_live() = saved;
}

} // namespace app_yuv_rec_test
