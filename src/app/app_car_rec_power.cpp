// The car recorder's DC power automation: external power arriving starts a recording (through a
// 5-second self-timer when the card is there), external power leaving counts down dc_off_delay
// seconds and then powers the camera off, with the power key pressed at 5 so the power-off
// closes the clip the way a user's long press would.
#include "src/app/app_applet.h"
#include "src/app/app_car_rec.h"
#include "src/app/app_car_rec_osd.h"
#include "src/app/app_msg.h"
#include "src/app/app_power_key.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"

namespace {

constexpr uint32_t SLOT_SECOND = 1;
constexpr int8_t CARD_SD = 4;
constexpr int32_t POWER_KEY_AT = 5;

applet_t& car() { return *app_applet_table[APP_CAR_RECORDER]; }

void show_count(int32_t n)
{
    car_osd_value(CAR_OBJ_COUNT_A, n);
    car_osd_value(CAR_OBJ_COUNT_B, n);
    car_osd_show(CAR_OBJ_COUNT_A);
    car_osd_show(CAR_OBJ_COUNT_B);
}

} // namespace

void rec_car_sensor_start_auto_recording()
{
    const applet_t& a = car();
    // A second request while the first one's countdown is armed or runs would disarm it and start
    // at once: one automatic start at a time.
    const bool starting = (a.flags2 & (CAR2_SELF_ARMED | CAR2_SELF_RUNNING)) != 0;
    if (((a.flags & CAR_RECORDING) == CAR_RECORDING && (a.flags2 & CAR2_MOVIE)) || starting) {
        printk("rec_car_sensor_start_auto_recording(): NO auto recording when system is in video recording or busy.");
        return;
    }
    printk("rec_car_sensor_start_auto_recording(): Start auto video recording ...");
    // The two keys go straight to this applet: through the queue, a dark screen would take them
    // for wake-up presses and the camera would never start by itself.
    if (sys_status.card_state == CARD_SD) {
        rec_car_sensor_on_message(HMSG_SELF_TIMER_BUTTON);
        rec_car_sensor_on_message(HMSG_USER_RECORD_BUTTON);
    } else {
        printk("No card");
        rec_car_sensor_on_message(HMSG_USER_RECORD_BUTTON);
    }
}

void rec_car_sensor_dc_in_message()
{
    printk("rec_car_sensor_dc_in_message(): check power off timer...");
    if (car().flags2 & CAR2_POWER_OFF) {
        printk("rec_car_sensor_dc_in_message(): cancel self power off timer.");
        // The unregistration clears the countdown's flag and hides its objects.
        app_timer_unregister(SLOT_SECOND, rec_car_power_off_handler);
        car().flags2 &= ~CAR2_POWER_OFF;
    }
    rec_car_sensor_start_auto_recording();
}

void rec_car_sensor_dc_out_message()
{
    const uint16_t delay = app_pref_live()->dc_off_delay;
    if (delay == 0)
        return;
    applet_t& a = car();
    if (a.flags2 & CAR2_SELF_ARMED) {
        hmsg_snd(HMSG_SELF_TIMER_BUTTON);
        return;
    }
    a.flags2 |= CAR2_POWER_OFF;
    rec_car_sensor_t& s = rec_car_sensor();
    s.self_time = delay;
    printk("rec_car_sensor_dc_out_message(): self_time = %d, settings = %d", int(s.self_time), int(delay));
    show_count(s.self_time);
    app_timer_register(SLOT_SECOND, rec_car_power_off_handler);
}

void rec_car_power_off_handler(int32_t event)
{
    applet_t& a = car();
    if (event == TIMER_UNREGISTER) {
        a.flags2 &= ~CAR2_POWER_OFF;
        car_osd_hide(CAR_OBJ_COUNT_A);
        car_osd_hide(CAR_OBJ_COUNT_B);
        return;
    }
    if (!(a.flags2 & CAR2_POWER_OFF))
        return;
    rec_car_sensor_t& s = rec_car_sensor();
    --s.self_time;
    if (s.self_time == POWER_KEY_AT) {
        // The key is the countdown's own, not a wake-up press of a dark screen.
        app_set_backlight_seen(0);
        hmsg_snd(HMSG_USER_POWER_BUTTON);
    }
    if (s.self_time <= 0) {
        hmsg_snd(HMSG_USER_POWER_BUTTON_UP);
        app_timer_unregister(SLOT_SECOND, rec_car_power_off_handler);
        app_power_off_now();
        return;
    }
    if (a.child == 0)
        car_osd_value(CAR_OBJ_COUNT_A, s.self_time);
}
