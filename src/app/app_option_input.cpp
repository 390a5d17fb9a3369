// The input-mode helpers of the recording applets and the setup menu, the flash-light preference
// and the photo preview size.
#include <array>

#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_mw.h"
#include "src/app/app_option.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"

namespace {

uint32_t g_alternate = 0;

enum : uint8_t { FLASH_OFF = 0, FLASH_AUTO = 1, FLASH_ON = 2 };

struct preview_size_t {
    uint16_t width, height;
};
// By aspect code: 1 4:3, 2 16:9, 3 3:2; anything else 4:3.
preview_size_t preview_for(uint32_t aspect)
{
    switch (aspect) {
    case 2: return {320, 192};
    case 3: return {320, 224};
    default: return {320, 240};
    }
}

constexpr uint8_t NO_STANDARD = 0xff;
constexpr uint8_t YUV_FIRST = 100, YUV_LAST = 131;

bool yuv_mode(uint8_t m) { return m >= YUV_FIRST && m <= YUV_LAST; }

void reapply_input()
{
    app_check_yuv_input(sys_status.sensor_mode, sys_status.sensor_submode, app_get_video_resolution());
}

// The YUV input mode of the standard the decoder detects (100 + standard), NO_STANDARD when it
// detects none, fails or answers a standard past the YUV modes.
uint8_t detected_mode()
{
    uint8_t mode = NO_STANDARD;
    if (VMP_vdec_detect_standard(&mode) != 0 || !yuv_mode(mode))
        return NO_STANDARD;
    return mode;
}

} // namespace

int32_t app_yuv_input_check()
{
    // A movie being recorded keeps its input.
    for (int32_t i : {APP_VIDEO_RECORDER_DSC, APP_VIDEO_RECORDER_DV, APP_NO_SENSOR})
        if (app_applet_table[i]->flags & APPLET_BUSY)
            return 0;
    reapply_input();
    if (yuv_mode(sys_status.sensor_mode)) {
        const uint8_t mode = sys_status.sensor_mode, submode = sys_status.sensor_submode;
        if (yuv_profile_call_check(&sys_status.sensor_mode, &sys_status.sensor_submode) != 0)
            return 0;
        sys_status.sensor_mode = mode;
        sys_status.sensor_submode = submode;
        reapply_input();
    }
    for (int pass = 0; pass < 2; ++pass) {
        const uint8_t found = detected_mode();
        if (found == NO_STANDARD || found == sys_status.sensor_mode)
            continue;
        sys_status.sensor_mode = found;
        reapply_input();
        // The setup menu shows the input's resolutions: it draws its page again.
        applet_t& menu = *app_applet_table[APP_MENU];
        if ((menu.flags & APPLET_ACTIVE) && menu.start)
            menu.start();
    }
    return 0;
}

uint32_t app_get_video_resolution() { return sys_status.pref ? sys_status.pref->video_resolution : 0; }

uint32_t app_yuv_format_code(uint32_t bits)
{
    if (bits & 0x18)
        return 4;
    if (bits & 0x1)
        return 1;
    if (bits & 0x2)
        return 3;
    if (bits & 0x4)
        return 2;
    printk("YUV_NOT_SUPPORTED");
    return 0x80;
}

uint32_t app_alternate_mode(uint32_t mode)
{
    if (mode != 3)
        return mode;
    const uint32_t out = g_alternate % 2 == 0 ? 3 : 2;
    ++g_alternate;
    return out;
}

void app_alternate_mode_reset() { g_alternate = 0; }

int32_t app_flashlight_apply()
{
    app_pref_t* p = sys_status.pref;
    if (!p)
        return 0;
    switch (p->flash_state) {
    case FLASH_ON: printk("Flashlight mode is ON"); break;
    case FLASH_AUTO: printk("Flashlight mode is AUTO"); break;
    default: printk("Flashlight mode is OFF"); break;
    }
    // Bracketing and burst capture leave no time for the flash to recharge.
    if ((p->flash_state == FLASH_ON || p->flash_state == FLASH_AUTO) && (p->aeb != 0 || p->capture_count != 0)) {
        p->flash_state = FLASH_OFF;
        printk("Flashlight mode is OFF");
    }
    return 0;
}

int32_t app_set_photo_preview_size(uint32_t aspect)
{
    const profile_photo_size_t* sizes = profile_call_photo_sizes();
    // The index comes from the preferences: one past the table reads no entry.
    if (!sizes || sys_status.photo_size_index >= uint32_t(PROFILE_PHOTO_SIZES))
        return -1;
    const profile_photo_size_t& e = sizes[sys_status.photo_size_index];
    const preview_size_t p = preview_for(aspect == 0 ? e.aspect : aspect);
    sys_status.preview_w = p.width;
    sys_status.preview_h = p.height;
    app_rec_set_thumb_size(p.width, p.height, 2);
    const std::array<uint32_t, 5> rec{e.one, e.width, e.height, e.aspect, e.thirty};
    return VMP_rec_cmd_200a(rec.data());
}
