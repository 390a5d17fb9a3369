// The outputs a plugged or pulled jack leads to: the video output chosen again from the jacks
// (HDMI when a sink answers, then the TV jacks, else the panel) and the codec's sound output
// (HDMI, the TV, the headphone or the speaker).
#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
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
constexpr int32_t APP_JACK_OVERLAY = 46;
// What a pulled microphone jack had been standing for (the pending jack byte).
constexpr uint8_t PENDING_YUV = 1, PENDING_HEADPHONE = 2, PENDING_TV = 3;

// The table entry is dereferenced unchecked, so the index must name a slot that holds an applet.
bool active(int32_t index) { return (app_applet_table[index]->flags & APPLET_ACTIVE) != 0; }

} // namespace

// The first match wins, so the order of the tests is the priority: with HDMI and a headphone both
// plugged the sound goes to HDMI. The shared jack counts as TV or headphone by its mode; in
// another mode it falls through, down to the speaker if nothing else is plugged. It only reads the
// flags, which must be up to date before the call.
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
    // Only HDMI writes these two fields; for the other outputs both keep their values.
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

// Chooses the output from the jacks first, because both the mode and the flip test at the end
// depend on it. A nonzero argument takes the TV mode instead of the one derived from the
// resolution. Returns the result of the device switch, 0 on success.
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
    // Runs even when the device switch failed. A plug event sets the OSD mode to 0 before coming
    // here, so this puts the panel's flip back once the panel is the output again.
    if ((active(16) || active(17) || active(20)) && sys_status.vout == VOUT_LCD)
        disp_set_osd_mode(sys_status.pref->display_flip ? FLIP_UPSIDE_DOWN : 0);
    return rc;
}

// Only classifies. It lists the same messages as app_jack_output_change, so a new jack message
// belongs in both switches.
app_jack_event app_jack_event_of(hmsg_t m)
{
    switch (m) {
    case HMSG_YUV_IN_SET:
    case HMSG_YUV_IN_CLR:
    case HMSG_HDMI_IN_SET:
    case HMSG_HDMI_IN_CLR:
    case HMSG_JACK_B_SET:
    case HMSG_JACK_B_CLR:
    case HMSG_CS_IN_SET:
    case HMSG_CS_IN_CLR:
    case HMSG_HP_IN_SET:
    case HMSG_HP_IN_CLR: return app_jack_event::kept;
    case HMSG_MJACK_IN_SET:
    case HMSG_MJACK_IN_CLR:
    case HMSG_MJACK_IN_CLR2: return app_jack_event::live_only;
    default: return app_jack_event::none;
    }
}

void app_jack_replay_pending()
{
    const uint8_t was = sys_status.pending_jack_byte;
    // Cleared before the message goes out, so a handler that leads back here finds 0 and sends
    // nothing twice. A pending 3, for example, gives the current applet one HMSG_CS_IN_CLR.
    sys_status.pending_jack_byte = 0;
    applet_t& cur = app_cur_applet();
    if (was == PENDING_YUV)
        cur.on_message(HMSG_YUV_IN_CLR);
    else if (was == PENDING_HEADPHONE)
        cur.on_message(HMSG_HP_IN_CLR);
    else if (was == PENDING_TV)
        cur.on_message(HMSG_CS_IN_CLR);
}

void app_jack_output_change(hmsg_t m)
{
    app_pref_t& p = *sys_status.pref;
    switch (m) {
    case HMSG_YUV_IN_SET:
        // The video input's recorder chooses its own mode; the camera's comes back after.
        p.saved_resolution = p.video_resolution;
        return;
    case HMSG_YUV_IN_CLR: p.video_resolution = p.saved_resolution; return;
    case HMSG_HDMI_IN_SET:
    case HMSG_JACK_B_SET:
    case HMSG_CS_IN_SET:
        // Plugging drops any panel flip before the new output is chosen; pulling skips this step
        // and joins below.
        disp_set_osd_mode(0);
        [[fallthrough]];
    case HMSG_HDMI_IN_CLR:
    case HMSG_JACK_B_CLR:
    case HMSG_CS_IN_CLR:
        app_reselect_display(0);
        av_jack_audio_handler();
        return;
    case HMSG_MJACK_IN_SET: switch_to(APP_JACK_OVERLAY); return;
    case HMSG_MJACK_IN_CLR:
    case HMSG_MJACK_IN_CLR2: app_jack_replay_pending(); return;
    // A headphone moves only the sound; the display stays as it is.
    case HMSG_HP_IN_SET:
    case HMSG_HP_IN_CLR: av_jack_audio_handler(); return;
    default: return;
    }
}
