// The car recorder's start and stop, its OSD update and the timer handlers it runs while it is
// the current applet (LED blink, recorded seconds, stop blink, recording icon, audio meter).
#include "src/app/app_applet.h"
#include "src/app/app_car_rec.h"
#include "src/app/app_menu.h"
#include "src/app/app_car_rec_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_disp.h"
#include "src/app/app_gps.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_option.h"
#include "src/app/app_setting.h"
#include "src/app/app_stamp.h"
#include "src/app/app_stamp_clock.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_sensor.h"
#include "src/peripheral/gsensor/motion_detect.h"

namespace {

constexpr uint32_t SLOT_SECOND = 1;
constexpr uint32_t SLOT_FAST = 4;
constexpr uint32_t SLOT_SECOND_B = 5;
constexpr uint32_t SLOT_SECOND_C = 6;
constexpr int32_t SELF_TIMER_SECONDS = 5;
constexpr uint8_t METER_CHANNELS = 2;
constexpr uint32_t ANIM_FRAMES = 10;
// The recording icon breathes: up through the frames and back down.
constexpr uint32_t ANIM_BITMAPS[ANIM_FRAMES] = {0xea, 0xeb, 0xec, 0xed, 0xee, 0xef, 0xee, 0xed, 0xec, 0xeb};

rec_car_sensor_t state{};

applet_t& car() { return *app_applet_table[APP_CAR_RECORDER]; }
app_pref_t& pref() { return *app_pref_live(); }
bool child_open() { return car().child != 0; }

uint32_t loop_bitmap(bool rec)
{
    if (rec_car_loop_on(state.split_interval))
        return rec ? 0xf3u : 0xf2u;
    return rec ? 0xf0u : 0xe9u;
}

void show_mic_icon()
{
    car_osd_bitmap(CAR_OBJ_MIC_OFF, CAR_BMP_MIC_OFF);
    if (pref().audio_record == 0)
        car_osd_show(CAR_OBJ_MIC_OFF);
    else
        car_osd_hide(CAR_OBJ_MIC_OFF);
}

void show_recorded_time()
{
    car_osd_value(CAR_OBJ_REC_TIME, rec_car_shown_seconds(state.rec_seconds, state.split_interval));
    car_osd_show(CAR_OBJ_REC_TIME);
}

} // namespace

rec_car_sensor_t& rec_car_sensor() { return state; }

int32_t rec_car_shown_seconds(int32_t rec_seconds, uint32_t split_interval)
{
    const uint32_t minutes = rec_car_split_minutes(split_interval);
    if (minutes == 0)
        return rec_seconds;
    return rec_seconds % int32_t(minutes * 60) + 1;
}

void rec_car_sensor_osd_update(int32_t mode)
{
    const bool rec = (car().flags & CAR_BUSY) != 0;
    switch (mode) {
    case 0:
        car_osd_bitmap(CAR_OBJ_LOOP, loop_bitmap(false));
        car_osd_bitmap(CAR_OBJ_REC_ICON, CAR_BMP_REC_HIDDEN);
        state.rec_seconds = 0;
        car_osd_value(CAR_OBJ_REC_TIME, 0);
        car_osd_value(CAR_OBJ_COUNT_A, SELF_TIMER_SECONDS);
        car_osd_value(CAR_OBJ_COUNT_B, SELF_TIMER_SECONDS);
        break;
    case 1:
        car_osd_bitmap(CAR_OBJ_LOOP, loop_bitmap(false));
        if (rec) {
            car_osd_bitmap(CAR_OBJ_REC_ICON, CAR_BMP_REC_HIDDEN);
            car_osd_hide(CAR_OBJ_REC_TIME);
        }
        show_mic_icon();
        car_osd_show_gps_icon();
        break;
    case 2:
        show_recorded_time();
        show_mic_icon();
        car_osd_show_gps_icon();
        car_osd_bitmap(CAR_OBJ_LOOP, loop_bitmap(true));
        break;
    case 3:
        car_osd_bitmap(CAR_OBJ_LOOP, loop_bitmap(false));
        car_osd_show(CAR_OBJ_LOOP);
        car_osd_show(CAR_OBJ_BATTERY);
        car_osd_show(CAR_OBJ_STORAGE);
        app_show_power_icon();
        show_mic_icon();
        car_osd_show_gps_icon();
        break;
    default: break;
    }
}

void rec_car_muxer_idle_hdlr()
{
    applet_t& a = car();
    a.flags2 &= ~CAR2_CLOSING;
    if (!(a.flags2 & (CAR2_MOVIE | CAR2_STILL)))
        a.flags &= ~CAR_RECORDING;
}

int32_t rec_car_sensor_start()
{
    applet_t& a = car();
    app_pref_t& p = pref();
    // The two sensors' semaphores, the GPS callback and handler, the G-sensor handler.
    rec_car_sensor_sensors_start(bsp_dc_cable_in() != 0);
    state.hook_armed = 0;
    // Clears the clip names and the emergency state, chooses the split interval and sets the
    // storage monitor's reserve for it.
    state.split_interval = rec_car_video_start(state.rec_seconds);
    if (!(a.flags & CAR_STARTED)) {
        a.flags |= CAR_STARTED;
        p.mode = 1;
        state.meter_channels = METER_CHANNELS;
    }
    if (!(a.flags & CAR_ACTIVE)) {
        a.flags |= CAR_ACTIVE;
        p.mode = 1;
        app_disp_disable_layer(1);
        const uint32_t mode = app_select_disp_mode(app_get_disp_mode_for_res());
        app_map_disp_mode(mode);
        app_set_osd_windows();
        sys_status.preview_input = 1;
        app_config_video_input();
        // A YUV source plugged in since the input was last set up is taken up here.
        app_yuv_input_check();
        VMP_set_disp_device(mode);
        app_set_gop_structure();
        rec_car_back_to_preview();
        state.last_capture = 0;
        sys_status.media_owner = 0xff;
        // The setup pages of a recorder: video, image, setup, encoder and GPS.
        menu_set_enabled(0x1 | 0x4 | 0x20 | 0x40 | 0x80);
        state.pause_state = 0;
        rec_car_sensor_osd_update(0);
    }
    if (a.flags & CAR_RUNNING) {
        rec_car_sensor_osd_update(3);
        app_osd_hide_msg_box();
        if (sys_status.storage_state < 2 && sys_status.card_state > 0)
            app_osd_show_warning(CAR_WARN_REFRESH, 2);
    }
    if ((a.flags & CAR_BUSY) && (a.flags & CAR_RECORDING) == CAR_RECORDING && sys_status.rec_state == 3)
        show_recorded_time();
    // The G-sensor's reader went in with the sensors above. The emergency's own 5-second timer is
    // armed only by a request that marks the next clip too: armed here, it would turn a restart
    // during a recording into an emergency nobody asked for.
    printk("rec_car_sensor_start(): register timer for dmtard07 IC.");
    state.started = 1;
    motion_detect_reset(); // its warm-up starts over with the new preview
    return 0;
}

int32_t rec_car_sensor_stop()
{
    applet_t& a = car();
    rec_car_sensor_sensors_stop();
    printk("rec_car_sensor_stop(): unregister timer for dmtard07 IC.");
    car_osd_hide_all();
    app_osd_hide_blink_icon();
    app_timer_unregister(SLOT_FAST, rec_car_icon_anim_handler);
    app_timer_unregister(SLOT_SECOND, rec_car_led_handler);
    app_timer_unregister(SLOT_SECOND, app_battery_timer_handler);
    app_timer_unregister(SLOT_FAST, rec_car_audio_meter_handler);
    app_set_codec_input(1);
    printk("change vout while video preview\n");
    if (sys_status.rec_state == 1) {
        printk("change vout while video preview step1 \n");
        if (sys_status.disp_mode_mapped == 0) {
            printk("change vout while video preview step2 \n");
            VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
        }
    }
    if (a.flags2 & CAR2_SELF_ARMED) {
        a.flags2 &= ~(CAR2_SELF_ARMED | CAR2_SELF_RUNNING | CAR2_MOVIE | CAR2_STILL_REQ | CAR2_STILL);
        app_timer_unregister(SLOT_SECOND, rec_car_self_timer_handler);
    }
    if (!(a.flags & CAR_RUNNING)) {
        sys_status.rec_state = 0;
        if (pref().audpower == 1)
            app_audio_line_path(0, state.meter_channels);
        app_timer_unregister(SLOT_SECOND, rec_car_second_handler);
        app_timer_unregister(SLOT_SECOND_B, rec_car_second_handler);
        app_timer_unregister(SLOT_SECOND_C, rec_car_second_handler);
        stamp_clock_stop();
    }
    return 0;
}

void rec_car_led_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        bsp_gpio42_write(1);
        return;
    }
    if (!pref().rec_led || bsp_backlight_state() != 0)
        return;
    bsp_gpio42_write(state.led_phase);
    state.led_phase = state.led_phase ? 0 : 1;
}

void rec_car_second_handler(int32_t event)
{
    if (event != TIMER_TICK)
        return;
    const applet_t& a = car();
    if (!(a.flags & CAR_BUSY) || !(a.flags2 & (CAR2_MOVIE | 0x004)))
        return;
    ++state.rec_seconds;
    // A recording that holds this long after an error stop shows the card works again.
    if (state.rec_seconds == REC_CAR_RESTART_SETTLED_S)
        state.error_restarts = 0;
    if (!child_open())
        show_recorded_time();
}

void rec_car_stamp_second(const stamp_clock_t& clock)
{
    // The stamp is drawn again for the frames of each new second, from the reading of that second
    // (drawn once at the start, every frame of the clip would carry its first second).
    const applet_t& a = car();
    if ((a.flags & CAR_RECORDING) == CAR_RECORDING && (a.flags2 & CAR2_MOVIE) && sys_status.rec_state == 3)
        stamp_setup_at(1, clock);
}

void rec_car_stop_blink_handler(int32_t) {}

void rec_car_icon_anim_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        state.anim_ticks = 0;
        return;
    }
    if (!(car().flags & CAR_BUSY))
        return;
    ++state.anim_ticks;
    car_osd_bitmap(CAR_OBJ_LOOP, ANIM_BITMAPS[uint32_t(state.anim_ticks) % ANIM_FRAMES]);
}

void rec_car_audio_meter_handler(int32_t) {}

int32_t rec_car_sensor_is_recording()
{
    const applet_t& a = car();
    return app_cur_index == APP_CAR_RECORDER && (a.flags & CAR_RECORDING) == CAR_RECORDING &&
                   (a.flags2 & CAR2_MOVIE)
               ? 1
               : 0;
}

bool rec_car_sensor_is_current() { return app_cur_index == APP_CAR_RECORDER; }

int32_t rec_car_sensor_is_idle()
{
    const applet_t& a = car();
    return app_cur_index == APP_CAR_RECORDER && sys_status.storage_state >= 2 && !(a.flags2 & CAR2_MOVIE) &&
                   !(a.flags & CAR_MOVIE) && (a.flags & CAR_RUNNING)
               ? 1
               : 0;
}

int32_t rec_car_sensor_install()
{
    state = rec_car_sensor_t{};
    return app_applet_install(APP_CAR_RECORDER,
                              applet_ops_t{rec_car_sensor_on_message, rec_car_sensor_start, rec_car_sensor_stop});
}
