// The video input's helpers of the recording applets.
#include "src/app/app_yuv_input.h"

#include "src/app/app_disp.h"
#include "src/app/app_mw.h"
#include "src/app/app_option.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_status.h"
#include "src/mw/mw_api_sensor.h"

namespace {
constexpr int32_t NOT_SET_UP = 0x80;
} // namespace

int32_t app_read_yuv_input()
{
    const int32_t status = VMP_lcd_query();
    if (status < 0)
        return -1;
    if (status == 0 || status == NOT_SET_UP)
        return status;
    uint8_t mode = 0;
    if (VMP_vdec_detect_standard(&mode) == 0 && app_is_yuv_mode(mode))
        sys_status.sensor_mode = mode;
    return status;
}

int32_t app_refresh_yuv_input() { return app_yuv_input_check(); }

int32_t app_setup_yuv_input()
{
    if (!app_is_yuv_mode(sys_status.sensor_mode))
        return -1;
    return app_rec_set_vin_mode(sys_status.sensor_mode, sys_status.sensor_submode);
}

int32_t app_select_yuv_input()
{
    if (app_is_yuv_mode(sys_status.sensor_mode))
        return 0;
    uint8_t mode = 0, submode = 0;
    if (yuv_profile_call_get_mode(&mode, &submode) != 0 || !app_is_yuv_mode(mode))
        return -1;
    sys_status.sensor_mode = mode;
    sys_status.sensor_submode = submode;
    return app_setup_yuv_input();
}

int32_t app_apply_capture_mode(uint32_t old_mode, uint32_t new_mode)
{
    if (old_mode == new_mode)
        return 0;
    return app_configure_video_input();
}

int32_t app_configure_video_input() { return app_config_video_input(); }
