// What the USB applets share: the screen handed over while the PC owns the camera, and where the
// camera goes back to when the cable is gone.
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
#include "src/app/app_mw_pipes.h"
#include "src/app/app_play_common.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_usb.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/rec/rec_core.h"
#include "src/usb/msc.h"

namespace {

// The graphics command that frees the OSD's working memory for the USB stack (and 0 to take it
// back).
constexpr uint32_t GFX_USB_SLOT = 12;
constexpr uint8_t DV = 0, DSC = 1, CAR_DV = 2, MODE_VIDEO = 1;
constexpr int32_t APP_DSC_VIDEO = 16, APP_DV = 17, APP_PHOTO = 20;
constexpr hmsg_t MSG_DISP_READY = 7;

} // namespace

void app_usb_screen_enter(uint32_t notice)
{
    VMP_gfx_cmd_1a(GFX_USB_SLOT);
    if (notice)
        VMP_gfx_show_obj(notice);
}

void app_usb_first_start(const applet_t& a)
{
    if (a.flags & APPLET_ACTIVE)
        return;
    // Started with the camera (the cable in at power-on), the page comes while the movie
    // pipeline's first preview may still be on its way, its state yet idle. It ends and goes
    // before the player takes the DSP: else the recorder keeps a preview it never leaves, on a
    // DSP left in playback, and the next recording finds no encoder.
    if (vmp_cur_recorder() >= 0 && app_mw::current() == app_mw::movie())
        app_mw::rec(REC_REQ_IDLE | REC_REQ_WAIT, app_mw::movie(), 0);
    // Making the video player's pipe current lets the recorder's pipe go: its memory serves the
    // USB stack while the PC holds the camera.
    VMP_config(STM_PLAY, STM_VIDEO_PLYR);
}

void app_usb_screen_leave()
{
    VMP_gfx_cmd_1a(0);
    for (uint32_t o = USB_OBJ_TITLE; o <= USB_OBJ_BAR[2]; ++o)
        VMP_gfx_hide_obj(o);
}

int32_t app_usb_return_applet(bool power_off_when_pulled)
{
    const app_pref_t& p = *sys_status.pref;
    const bool sensor = sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19;
    switch (p.app_type) {
    case DSC:
        if (sensor)
            return p.mode == MODE_VIDEO ? APP_DSC_VIDEO : APP_PHOTO;
        break;
    case DV:
        if (sensor)
            return APP_DV;
        break;
    case CAR_DV:
        // The car camera draws its power from the cable when no DC is in: a pulled cable is the
        // end of its power.
        if (power_off_when_pulled && !sys_status.usb_connect && sys_status.usb_active_flag == USB_CLASS_RUNNING_STATE)
            return -1;
        return APP_CAR_RECORDER;
    default: break;
    }
    return APP_NO_SENSOR;
}

void app_usb_release_class()
{
    if (mw_usb_get_class_mgr_id() != 0)
        mw_usb_release_class();
}

void app_usb_restart_class(int (*start)())
{
    app_usb_release_class();
    if (start() != 0)
        printk("USB: the class did not start");
}

bool app_usb_common_message(const applet_t& a, hmsg_t msg)
{
    switch (msg) {
    case MSG_DISP_READY:
        if (a.flags & APPLET_RUNNING) {
            sys_status.disp_ready = 1;
            app_disp_cmd_b700002c();
        }
        return true;
    case HMSG_CARD_RESET_BUSY: printk("Illegal operation: Remove card during IO/busy"); return true;
    default: return app_play_jack_message(msg, (a.flags & APPLET_RUNNING) != 0);
    }
}

void app_usb_cable_note(applet_t& a)
{
    a.flags &= ~(APPLET_BUSY | APPLET_BUSY80);
    printk("HMSG_USB_DETECT_REMOVE: sys_status.usb_connect = %d, sys_status.usb_active_flag = %d",
           sys_status.usb_connect, sys_status.usb_active_flag);
}
