// The image-tuning applet (39): live preview on the chosen output, the preferences saved, and the
// USB tuning class started for a PC's tuning tool, whose commands post the capture messages here.
#include "src/app/app_aaa.h"

#include <array>

#include "src/app/app_applet.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_special_jack.h"
#include "src/app/app_status.h"
#include "src/app/app_usb.h"
#include "src/comsvc/printk.h"
#include "src/fio/nvd.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/ui/display.h"
#include "src/usb/msc.h"

namespace {

constexpr hmsg_t MSG_PREVIEW_READY = 1;
constexpr hmsg_t MSG_CAPTURE = 0x40080000u, MSG_RAW_CAPTURE = 0x40080001u, MSG_VIDEO_SIZE = 0x40080003u,
                 MSG_STILL_SIZE = 0x40080004u, MSG_CAPTURE_RELEASE = 0x40080005u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u;
constexpr uint32_t OBJ_CAPTURE = 36, BMP_CAPTURE = 233;
// Middleware targets and commands of the tuning applet's pipes.
constexpr int MW_PIPE = 7, MW_RECORDER = 1, MW_CAPTURE = 4;
constexpr uint32_t MW_PREVIEW = 0xa0080000u, MW_TUNING_RECORDER = 0x30000000u, MW_STILL = 0x30020000u,
                   MW_RAW_STILL = 0x30020002u;
// The capture size set-up's records: the sensor's status (its largest window at bytes 8 and 10, the
// format at 3, the rate at 5) and the recorder's raw-picture flags of a still and of a video.
constexpr size_t SENSOR_STATUS_BYTES = 32, STATUS_FORMAT = 3, STATUS_RATE = 5, STATUS_WIDTH = 8, STATUS_HEIGHT = 10;
constexpr uint32_t RAW_FLAGS_STILL = 0x40021u, RAW_FLAGS_VIDEO = 0x40020u;
// Sensor modes from this one on are YUV inputs, which take no digital effect.
constexpr uint8_t SENSOR_MODE_YUV_FIRST = 100;
constexpr uint32_t MW_VIDEO_PIPE = 0x90080000u;
constexpr uint8_t DISP_TUNING = 4, DISP_NORMAL = 1;
// The OSD mode the display is put in while the tuning preview is set up.
constexpr uint32_t OSD_MODE_TUNING = 1;
// Video modes whose preview the tuning pipe leaves behind.
constexpr uint32_t VMODE_RESTART_FIRST = 12, VMODE_RESTART_LAST = 15;

applet_t& self() { return *app_applet_table[APP_AAA]; }

// The sensor's capture record the raw capture hands over (the tuning host sets the sensor itself).
std::array<uint8_t, 32> capture_record{};

void save_prefs()
{
    if (nvd_api_get_size(APP_PREF_NVD_STORE, APP_PREF_NVD_ID) != 0)
        app_pref_store_live();
}

void preview_ready()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_RUNNING)) {
        a.flags |= APPLET_RUNNING;
        if (app_check_special_mode() == -1)
            a.flags2 |= AAA_SPECIAL_REFUSED;
    }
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

// The tuning host's raw capture: the sensor's capture record, the 3A held, a raw still. (The image
// pipeline here keeps no still mode of its own to set.)
void raw_capture()
{
    applet_t& a = self();
    VMP_simg_cmd_885(reinterpret_cast<mw_arg_t>(capture_record.data()));
    const uint32_t zero = 0;
    VMP_simg_cmd_857(reinterpret_cast<mw_arg_t>(&zero));
    VMP_config(MW_CAPTURE, MW_RAW_STILL);
    a.flags |= APPLET_BUSY;
    a.flags2 |= AAA_CAPTURING;
}

// The recorder set up for a still or a video capture of the sensor's full window.
void capture_size(bool still)
{
    std::array<uint8_t, SENSOR_STATUS_BYTES> status{};
    VMP_simg_cmd_812(reinterpret_cast<mw_arg_t>(status.data()));
    const uint32_t width = uint32_t(status[STATUS_WIDTH] | status[STATUS_WIDTH + 1] << 8);
    const uint32_t height = uint32_t(status[STATUS_HEIGHT] | status[STATUS_HEIGHT + 1] << 8);
    const uint8_t format = status[STATUS_FORMAT];
    if (still)
        printk("still_w:%d still_h:%d", int(width), int(height));
    const uint32_t rec[5] = {width, height, still ? 1u : status[STATUS_RATE], format, 0};
    VMP_rec_cmd_200a(rec);
    uint32_t raw[4] = {still ? RAW_FLAGS_STILL : RAW_FLAGS_VIDEO, 0, 0, 0};
    VMP_rec_cmd_2002_201c(raw);
}

// The output chosen for the current resolution, mapped and applied to the device.
void select_output()
{
    const uint32_t mode = app_select_disp_mode(app_get_disp_mode_for_res());
    app_map_disp_mode(mode);
    VMP_set_disp_device(mode);
}

// The first entry: the live picture handed to the tuning pipes, with layer 1 held off while the
// output and the preview are set up for the recording resolution.
void first_start(const applet_t& a)
{
    disp_send_cmd09(OSD_MODE_TUNING);
    app_disp_disable_layer(APP_DISP_LAYER_1);
    app_map_disp_mode(app_select_disp_mode(app_get_disp_mode_for_res()));
    app_check_dzoom_stop();
    if (a.prev == uint32_t(APP_ROOT))
        app_reselect_display(0);
    VMP_config(MW_PIPE, MW_PREVIEW);
    select_output();
    app_disp_enable_layer(APP_DISP_LAYER_1);
    VMP_config(MW_RECORDER, MW_TUNING_RECORDER);
    sys_status.disp_mode = DISP_TUNING;
}

// A still for the tuning host, unless the card cannot take one.
void capture()
{
    applet_t& a = self();
    if (app_card_check_recordable(0) != 0) {
        printk("AAA: no card to capture on");
        return;
    }
    if (VMP_config(MW_CAPTURE, MW_STILL) >= 0)
        a.flags2 |= AAA_CAPTURING;
}

void cable_connected()
{
    if (sys_status.pref->usb_all_folders && sys_status.sensor_mode < SENSOR_MODE_YUV_FIRST)
        VMP_simg_cmd_833(0);
    app_usb_restart_class(mw_usb_start_aaa);
}

} // namespace

int32_t aaa_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("AAA handles message for other application!");
        return -1;
    }
    if (app_special_jack_message(a, msg))
        return 0;
    switch (msg) {
    case MSG_PREVIEW_READY: preview_ready(); return 0;
    case MSG_CAPTURE: capture(); return 0;
    case MSG_RAW_CAPTURE: raw_capture(); return 0;
    case MSG_VIDEO_SIZE: capture_size(false); return 0;
    case MSG_STILL_SIZE: capture_size(true); return 0;
    case MSG_CAPTURE_RELEASE: VMP_rec_cmd_201d(); return 0;
    case KEY_MENU: a.switch_fn(APP_MENU); return 0;
    case HMSG_USB_DETECT_REMOVE: app_usb_release_class(); return 0;
    case HMSG_USB_DETECT_CONNECT: cable_connected(); return 0;
    default: return 0; // other keys and messages: nothing to do while tuning
    }
}

int32_t aaa_start()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
        first_start(a);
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
    VMP_gfx_hide_all();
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
