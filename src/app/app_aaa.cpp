// The image-tuning applet (39): live preview on the chosen output, the preferences saved, and the
// USB tuning class started for a PC's tuning tool. The tuning class driver is not part of this
// build: its start is refused and said so, and the applet stays in its preview.
#include "src/app/app_aaa.h"

#include "src/app/app_applet.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_usb.h"
#include "src/comsvc/printk.h"
#include "src/fio/nvd.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/usb/msc.h"

namespace {

constexpr hmsg_t MSG_PREVIEW_READY = 1;
constexpr hmsg_t MSG_CAPTURE = 0x40080000u, MSG_CAPTURE_RELEASE = 0x40080005u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u;
constexpr uint32_t OBJ_CAPTURE = 36, BMP_CAPTURE = 233;
// Middleware targets and commands of the tuning applet's pipes.
constexpr int MW_PIPE = 7, MW_RECORDER = 1, MW_CAPTURE = 4;
constexpr uint32_t MW_PREVIEW = 0xa0080000u, MW_TUNING_RECORDER = 0x30000000u, MW_STILL = 0x30020000u;
constexpr uint32_t MW_VIDEO_PIPE = 0x90080000u;
constexpr uint8_t DISP_TUNING = 4, DISP_NORMAL = 1;
// Video modes whose preview the tuning pipe leaves behind.
constexpr uint32_t VMODE_RESTART_FIRST = 12, VMODE_RESTART_LAST = 15;

applet_t& self() { return *app_applet_table[APP_AAA]; }

void save_prefs()
{
    if (nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID) != 0)
        app_pref_store_live();
}

void preview_ready()
{
    applet_t& a = self();
    a.flags |= APPLET_RUNNING;
    if (a.flags2 & AAA_CAPTURING) {
        VMP_gfx_hide_obj(OBJ_CAPTURE);
        VMP_gfx_set_obj_bitmap(OBJ_CAPTURE, BMP_CAPTURE);
        a.flags &= ~APPLET_BUSY;
        a.flags2 &= ~AAA_CAPTURING;
    }
    if (sys_status.pending_applet != 0) {
        const int32_t to = sys_status.pending_applet;
        sys_status.pending_applet = 0;
        a.switch_fn(to);
    }
}

} // namespace

int32_t aaa_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("AAA handles message for other application!");
        return -1;
    }
    switch (msg) {
    case MSG_PREVIEW_READY: preview_ready(); return 0;
    case MSG_CAPTURE:
        if (VMP_config(MW_CAPTURE, MW_STILL) >= 0)
            a.flags2 |= AAA_CAPTURING;
        return 0;
    case MSG_CAPTURE_RELEASE: VMP_rec_cmd_201d(); return 0;
    case KEY_MENU: a.switch_fn(APP_MENU); return 0;
    case HMSG_USB_DETECT_REMOVE: app_usb_release_class(); return 0;
    case HMSG_USB_DETECT_CONNECT: app_usb_restart_class(mw_usb_start_aaa); return 0;
    default: return 0; // other keys and messages: nothing to do while tuning
    }
}

int32_t aaa_start()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
        VMP_config(MW_PIPE, MW_PREVIEW);
        VMP_config(MW_RECORDER, MW_TUNING_RECORDER);
        sys_status.disp_mode = DISP_TUNING;
    }
    a.flags |= APPLET_ACTIVE;
    if (a.flags & APPLET_RUNNING) {
        sys_status.disp_mode = DISP_NORMAL;
        save_prefs();
    }
    VMP_gfx_show_obj(AAA_OBJ_TUNING);
    app_usb_restart_class(mw_usb_start_aaa);
    return 0;
}

int32_t aaa_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_obj(AAA_OBJ_TUNING);
    VMP_gfx_hide_obj(OBJ_CAPTURE);
    if (a.flags & APPLET_RUNNING)
        return 0;
    app_usb_release_class();
    a.flags &= ~APPLET_ROOT_INIT;
    a.flags2 = 0;
    const uint32_t vmode = sys_status.pref->video_resolution;
    if (sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19 && vmode >= VMODE_RESTART_FIRST &&
        vmode <= VMODE_RESTART_LAST)
        VMP_config(MW_PIPE, MW_VIDEO_PIPE);
    return 0;
}
