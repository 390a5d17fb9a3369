#include "src/app/app_calib.h"

#include "src/app/app_applet.h"
#include "src/app/app_msg.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

constexpr uint32_t CALIB_TIMER_SLOT = 1;

void release() { app_timer_unregister(CALIB_TIMER_SLOT, calib_timer_handler); }

// The fixed-focus monitor holds the application task until the camera is switched off, so between
// two readings it takes the application's messages itself: the timers keep their ticks (the power
// key is timed on them, and a dark screen lights again on them), and the power key's press and
// release go through the application's own rules. Nothing else is done while the station watches
// the lens; those messages are dropped. Once the key has switched to the power-off applet, every
// message is the application's again, so that applet closes the drives and cuts the power.
void monitor_wait(uint32_t ms)
{
    const uint32_t until = app_now_ms() + ms;
    for (;;) {
        const int32_t left = int32_t(until - app_now_ms());
        hmsg_t m = 0;
        if (left <= 0 || hmsg_trcv(&m, TMO(left)) != E_OK)
            return;
        const bool tick = m >= HMSG_TIMER_TICK && m < HMSG_TIMER_TICK + APP_TIMER_SLOTS;
        if (tick || app_cur_index == APP_POWER_OFF || m == HMSG_USER_POWER_BUTTON || m == HMSG_USER_POWER_BUTTON_UP)
            app_loop_handle_message(m);
    }
}

} // namespace

void calib_timer_handler(int32_t event) { calib_timer_tick(event, release); }

std::array<cal_site_entry_t, CAL_SITES> app_cal_site_table(uint8_t lens_id, uint8_t sensor_id)
{
    std::array<cal_site_entry_t, CAL_SITES> t{};
    for (unsigned s = CAL_SITE_AF; s <= CAL_SITE_BLC; ++s) {
        t[s] = cal_site_table_entry(s);
        t[s].version = s == CAL_SITE_BADPIXEL || s == CAL_SITE_BLC ? 2 : 1;
        t[s].enable = 1;
        t[s].device_id = 0;
    }
    t[CAL_SITE_AF].device_id = lens_id;
    for (unsigned s : {CAL_SITE_LSC, CAL_SITE_VIGNETTE, CAL_SITE_BADPIXEL})
        t[s].device_id = sensor_id;
    return t;
}

int32_t app_cal_start()
{
    lens_info_t lens{};
    lens_get_info(&lens);
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    const auto table = app_cal_site_table(lens.lens_id, vin.defaults[1]);
    // The lens object would go on to the image pipeline's calibration apply step, which has
    // nothing to do in this build.
    cal_obj_desc_t desc[3]{};
    const int32_t rval = cal_start(table.data(), desc);
    cal_set_monitor_wait(monitor_wait);
    return rval;
}
