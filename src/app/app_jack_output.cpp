// The outputs a plugged or pulled jack leads to: the video output chosen again from the jacks
// (HDMI when a sink answers, then the TV jacks, else the panel) and the codec's sound output
// (HDMI, the TV, the headphone or the speaker).
#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/acodec/aucodec.h"
#include "src/ui/display.h"

namespace {

constexpr uint8_t VOUT_LCD = 0, VOUT_HDMI = 2;
constexpr uint8_t MJACK_TV = 3, MJACK_HEADPHONE = 2;
constexpr uint32_t GFX_ZOOM_FRAME = 0x8a, GFX_ZOOM_LABEL = 0x8b;
constexpr uint32_t FLIP_UPSIDE_DOWN = 2;

bool active(int32_t index) { return (app_applet_table[index]->flags & APPLET_ACTIVE) != 0; }

} // namespace

uint32_t app_jack_audio_output()
{
    if (sys_status.hdmi_plugin_flag == 1)
        return APP_AOUT_HDMI;
    if (sys_status.cs_plugin_flag == 1 || (sys_status.mjack_plugin_flag == 1 && sys_status.mjack_mode == MJACK_TV))
        return APP_AOUT_TV;
    if (sys_status.hp_plugin_flag == 1 || (sys_status.mjack_plugin_flag == 1 && sys_status.mjack_mode == MJACK_HEADPHONE))
        return APP_AOUT_HEADPHONE;
    return APP_AOUT_SPEAKER;
}

void av_jack_audio_handler()
{
    const uint32_t out = app_jack_audio_output();
    if (out == APP_AOUT_HDMI) {
        sys_status.vout = VOUT_HDMI;
        sys_status.aout_select = 1;
    }
    printk("sys_status.hdmi_plugin_flag = %d, ", int(sys_status.hdmi_plugin_flag));
    printk("sys_status.cs_plugin_flag = %d, ", int(sys_status.cs_plugin_flag));
    printk("sys_status.hp_plugin_flag = %d, ", int(sys_status.hp_plugin_flag));
    printk("sys_status.mjack_plugin_flag = %d, ", int(sys_status.mjack_plugin_flag));
    printk("av_jack_audio_handler():  VMP_select_audio_output(%d)", int(out));
    // Switched silent: the change of path would click in the speaker.
    aucodec_mute_on();
    aucodec_set_output(out);
    aucodec_mute_off();
}

int32_t app_reselect_display(uint32_t forced)
{
    app_select_vout_by_jacks();
    const uint32_t mode = forced ? app_vm(APP_VM_TV) : app_select_disp_mode(app_get_disp_mode_for_res());
    app_map_disp_mode(mode);
    const int rc = VMP_set_disp_device(mode);
    if (rc == 0 && sys_status.zoom_state == 1) {
        VMP_gfx_hide_obj(GFX_ZOOM_FRAME);
        VMP_gfx_hide_obj(GFX_ZOOM_LABEL);
    }
    if ((active(16) || active(17) || active(20)) && sys_status.vout == VOUT_LCD)
        disp_set_osd_mode(sys_status.pref->display_flip ? FLIP_UPSIDE_DOWN : 0);
    return rc;
}
