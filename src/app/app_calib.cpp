#include "src/app/app_calib.h"

#include "src/app/app_timer.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

constexpr uint32_t CALIB_TIMER_SLOT = 1;

void release() { app_timer_unregister(CALIB_TIMER_SLOT, calib_timer_handler); }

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
    return cal_start(table.data(), desc);
}
