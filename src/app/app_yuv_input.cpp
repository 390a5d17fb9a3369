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
// The decoder's lock bits: its component input and its composite input.
constexpr int32_t LOCK_COMPONENT = 0x1, LOCK_COMPOSITE = 0x2;
// The mode-table word of the composite entry, and the decoder table it is read with (the one
// whose lock the signal monitor then watches).
constexpr int MODE_WORD_COMPOSITE = 12;
constexpr uint8_t COMPOSITE_TABLE = 2;
} // namespace

int32_t app_read_yuv_input()
{
    const int32_t status = VMP_lcd_query();
    if (status < 0)
        return -1;
    if (status == 0 || status == NOT_SET_UP)
        return status;
    uint8_t mode = 0;
    const bool detected = VMP_vdec_detect_standard(&mode) == 0 && app_is_yuv_mode(mode);
    if (detected)
        sys_status.sensor_mode = mode;
    // A source locked on the composite input only is recorded through a composite entry: the
    // other modes watch the component input's lock and would never see this one. The decoder
    // tells NTSC from PAL only once it reads the composite table; until then the video system's
    // composite entry stands in, and the next read puts the standard it detects in its place.
    const uint32_t composite = app_mode_table[MODE_WORD_COMPOSITE];
    if ((status & LOCK_COMPOSITE) && !(status & LOCK_COMPONENT) && app_is_yuv_mode(uint8_t(composite)) &&
        composite <= APP_YUV_MODE_LAST) {
        if (!(detected && app_is_composite_mode(mode)))
            sys_status.sensor_mode = uint8_t(composite);
        sys_status.sensor_submode = COMPOSITE_TABLE;
    }
    return status;
}

int32_t app_refresh_yuv_input() { return app_yuv_input_check(); }

int32_t app_setup_yuv_input()
{
    if (!app_is_yuv_mode(sys_status.sensor_mode))
        return -1;
    return app_rec_set_vin_mode(sys_status.sensor_mode, sys_status.sensor_submode);
}

int32_t app_take_yuv_input()
{
    app_read_yuv_input();
    int32_t r = app_setup_yuv_input();
    // The composite table set up, the decoder tells NTSC from PAL.
    const uint8_t mode = sys_status.sensor_mode;
    app_read_yuv_input();
    if (sys_status.sensor_mode != mode)
        r = app_setup_yuv_input();
    return r;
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
