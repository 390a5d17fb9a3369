// Which applet runs when a mode ends: the special applets first (movie recovery, firmware, card
// format, the USB functions), then the pending output, resolution and card changes and the
// pending switch; and the applet the camera starts with.
#include <iterator>

#include "src/app/app_applet.h"
#include "src/app/app_dzscan.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_power_key.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_cmd.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/ui/display.h"

namespace {

// The applets of this choice not named in the applet table's header.
constexpr int32_t APP_USB_IMAGE = 36, APP_PRINT = 40;

constexpr uint8_t MODE_PLAYBACK = 3, MODE_USB = 4;
constexpr uint8_t DV = 0, DSC = 1, CAR_DV = 2;

app_pref_t& pref() { return *sys_status.pref; }
bool recording_sensor() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }

int32_t switch_now(int32_t index)
{
    applet_t& cur = app_cur_applet();
    if (cur.switch_fn)
        cur.switch_fn(index);
    else
        switch_to(index);
    return 0;
}

void reselect_output()
{
    const uint32_t mode = app_select_disp_mode(app_get_disp_mode_for_res());
    app_map_disp_mode(mode);
    VMP_set_disp_device(mode);
}

int32_t usb_special()
{
    switch (pref().usb_function) {
    case 0:
        sys_status.storage_state = 1;
        return switch_now(APP_MSC);
    case 1: return switch_now(pref().mode == MODE_PLAYBACK ? APP_PRINT : APP_MSC);
    case 2: return switch_now(APP_USB_IMAGE);
    case 3:
        if (pref().mode == MODE_PLAYBACK)
            return switch_now(APP_MSC);
        sys_status.webcam_start = 1;
        VMP_gfx_hide_all();
        VMP_gfx_setup_osd();
        app_disp_disable_layer(APP_DISP_LAYER_1);
        if (recording_sensor()) {
            switch_now(APP_WEBCAM);
        } else {
            sys_status.storage_state = 1;
            switch_now(APP_MSC);
        }
        app_disp_enable_layer(APP_DISP_LAYER_1);
        return 0;
    default: return -1;
    }
}

} // namespace

int32_t app_check_special_mode()
{
    if (sys_status.mvrecover_needed)
        return switch_now(APP_MVRECOVER);
    if (sys_status.fw_found)
        return switch_now(APP_FIRMFL);
    if (sys_status.card_unformatted)
        return switch_now(APP_FORMAT);
    if (sys_status.usb_connect == 1 && sys_status.usb_active_flag == 0 && pref().mode != MODE_USB &&
        usb_special() == 0)
        return 0;
    applet_t& cur = app_cur_applet();
    if (sys_status.mode_menu_page != 0) {
        const hmsg_t msg = sys_status.mode_menu_page;
        sys_status.mode_menu_page = 0;
        if (cur.on_message)
            cur.on_message(msg);
    }
    if (cur.on_message) {
        if (sys_status.mjack_plugin_flag == 1 && sys_status.mjack_mode == 0)
            cur.on_message(0x00120010u);
        else if (sys_status.mjack_plugin_flag == 0 && sys_status.mjack_mode != 0)
            cur.on_message(0x00120011u);
    }
    return -1;
}

int32_t app_switch_pending_mode()
{
    if (app_find_busy())
        return -1;
    if (sys_status.pending_applet == APP_POWER_OFF) {
        sys_status.pending_applet = 0;
        app_pref_store_live();
        app_power_off_now();
        return 0;
    }
    if (sys_status.disp_change_pending) {
        sys_status.disp_change_pending = 0;
        reselect_output();
        disp_send_cmd09(2);
    }
    if (sys_status.res_change_pending) {
        sys_status.res_change_pending = 0;
        reselect_output();
    }
    // The slots whose insertion arrived while an applet was busy (card_changed is the current
    // card's write-protect byte, not a slot mask).
    for (uint32_t slot : {0u, 2u, 3u, 4u, 11u, 8u, 9u, 10u}) {
        uint8_t* presence = nullptr;
        uint8_t* changed = nullptr;
        uint32_t number = 0;
        if (app_get_slot_status(slot, &presence, &changed, &number) < 0 || !changed || *changed == 0)
            continue;
        *changed = 0;
        app_card_insert(slot);
        app_card_post_insert();
    }
    app_osd_hide_msg_box();
    if (app_check_special_mode() != 0 && sys_status.pending_applet != 0) {
        switch_now(sys_status.pending_applet);
        app_pref_store_live();
        sys_status.pending_applet = 0;
    }
    return 0;
}

int32_t app_get_start_applet()
{
    app_pref_t& p = pref();
    // The selection page offers no printing: a camera set to print from playback starts as
    // usual and the special modes take it to the print viewer once its storage is up.
    const bool prints = p.usb_function == 1 && p.mode == MODE_PLAYBACK;
    if (sys_status.usb_connect == 1 && !bsp_dc_cable_in() && p.usb_restart_clear == 0 && !prints)
        return APP_USB_SEL;
    if (p.usb_restart_clear == 1) {
        p.usb_restart_clear = 0;
        app_pref_store_live();
    }
    const bool rec = recording_sensor();
    // The digital-zoom scan brings every start back to itself until its file is done.
    if (p.mode == DZSCAN_PREF_MODE)
        return rec ? APP_DZSCAN : -1;
    const auto playback = [&] { return p.mode_menu_on ? int32_t(APP_MODE_MENU_FIRST) : int32_t(sys_status.player_applet); };
    switch (p.app_type) {
    case DV:
        if (p.mode <= 2)
            return rec ? APP_VIDEO_RECORDER_DV : APP_NO_SENSOR;
        if (p.mode == MODE_PLAYBACK)
            return playback();
        return p.mode == MODE_USB ? APP_AAA : -1;
    case DSC:
        if (p.mode == 0 || p.mode == 2)
            return rec ? APP_PHOTO_CAPTURER : APP_NO_SENSOR;
        if (p.mode == 1)
            return rec ? APP_VIDEO_RECORDER_DSC : APP_NO_SENSOR;
        if (p.mode == MODE_PLAYBACK)
            return playback();
        return p.mode == MODE_USB ? APP_AAA : -1;
    case CAR_DV:
        if (p.mode <= 3)
            return rec ? APP_CAR_RECORDER : -1;
        return p.mode == MODE_USB ? APP_AAA : -1;
    default: return -1;
    }
}

namespace {

// The media kinds of dcf_kept_ids, in its order.
constexpr uint32_t KEPT_KINDS[] = {VMP_KIND_MOVIE, VMP_KIND_STILL, VMP_KIND_SOUND};

} // namespace

void app_restore_file_positions()
{
    const app_pref_t& p = pref();
    if (p.file_numbering != 1)
        return;
    for (size_t i = 0; i < std::size(KEPT_KINDS); ++i)
        if (p.dcf_kept_ids[i] != 0) // never kept: the card's own numbers stand
            VMP_dmf_set_cur_id(KEPT_KINDS[i], mw_arg_t(p.dcf_kept_ids[i]));
}

void app_keep_file_positions()
{
    app_pref_t& p = *app_pref_live();
    if (p.file_numbering != 1)
        return;
    for (size_t i = 0; i < std::size(KEPT_KINDS); ++i) {
        // A file manager that cannot answer (no card) leaves what was kept.
        const int id = VMP_dmf_get_cur_id(KEPT_KINDS[i]);
        if (id >= 0)
            p.dcf_kept_ids[i] = uint32_t(id);
    }
}

int32_t app_apply_file_numbering()
{
    dcf_config_t cfg{};
    int rc = mw_dmf_cmd(0xbc000035u, 0, reinterpret_cast<mw_arg_t>(&cfg));
    if (rc < 0) {
        printk("Fail to MW_DMF_GET_CONFIG (%d)\n", rc);
        return -1;
    }
    app_pref_t& p = pref();
    if (p.file_numbering == 0) {
        cfg.flags &= ~0x80u;
    } else if (p.file_numbering == 1) {
        cfg.flags |= 0x80u;
        // The current ids of media types 2, 0 and 1 (movies, photos, sounds), as the power-off
        // keeps them.
        app_keep_file_positions();
    }
    rc = mw_dmf_cmd(0xbc000034u, 0, reinterpret_cast<mw_arg_t>(&cfg));
    if (rc < 0) {
        printk("Fail to MW_DMF_SET_CONFIG (%d)\n", rc);
        return -1;
    }
    return 0;
}
