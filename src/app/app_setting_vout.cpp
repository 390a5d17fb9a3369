// The output device chosen by the jacks: HDMI when a sink answers the check, then the component
// jack, the composite jack, else the panel.
#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/ui/display.h"

namespace {

constexpr uint8_t VOUT_LCD = 0, VOUT_TV = 1, VOUT_HDMI = 2;
constexpr uint32_t HDMI_SETTLE_MS = 700;
constexpr uint8_t MODE_PLAYBACK = 3;

// The three fields are written together so that they describe one and the same output.
void select(uint8_t vout, uint8_t disp_class, uint8_t tv_kind)
{
    sys_status.vout = vout;
    sys_status.disp_class = disp_class;
    sys_status.tv_kind = tv_kind;
}

} // namespace

void app_select_vout_by_jacks()
{
    if (sys_status.hdmi_plugin_flag == 1) {
        // A call made while HDMI is already the output skips the 700 ms wait.
        if (sys_status.vout != VOUT_HDMI)
            dly_tsk(HDMI_SETTLE_MS);
        uint32_t caps = 0;
        const int rc = disp_hdmi_check(&caps);
        // A sink counts only if the check returns 0 and reports capabilities; rc 0 with caps 0
        // falls through to the jacks.
        if (rc == 0 && caps != 0) {
            sys_status.disp_caps = caps;
            sys_status.aout_select = 1;
            select(VOUT_HDMI, 2, 0);
            return;
        }
        // With the flag cleared, later calls go straight to the jacks until something sets it to 1
        // again.
        sys_status.hdmi_plugin_flag = 0;
    }
    // This jack is tested first, so it wins when cs_plugin_flag is 1 as well.
    if (sys_status.jack_b_flag == 1) {
        select(VOUT_TV, 2, 1);
    } else if (sys_status.cs_plugin_flag == 1 || (sys_status.mjack_plugin_flag == 1 && sys_status.pref->mode == MODE_PLAYBACK)) {
        select(VOUT_TV, 1, 0);
    } else {
        select(VOUT_LCD, uint8_t(app_vm(APP_VM_LCD_ALT_ASPECT)), 0);
        sys_status.lcd_flag = 1;
    }
}

uint32_t app_change_disp_device(uint32_t mode)
{
    VMP_simg_cmd_8a4();
    app_map_disp_mode(mode);
    const int rc = VMP_set_disp_device(mode);
    const int32_t cur = app_cur_index;
    if (rc >= 0 && sys_status.zoom_state) {
        VMP_gfx_hide_obj(0x8a);
        VMP_gfx_hide_obj(0x8b);
    }
    if (sys_status.vout == VOUT_LCD && (cur == 15 || cur == 16 || cur == 17))
        VMP_gfx_setup_osd(); // the recording applets' status redrawn on the panel
    // A negative rc reaches the caller as a large unsigned value: -1 becomes 0xffffffff.
    return uint32_t(rc);
}
