// The print-mode photo viewer: the still-image class is up while a printer is on the cable; once
// the printer is ready its capabilities fill the print lists and the card's photos are shown one
// at a time, with zoom and pan. The menu key opens the print pages; a pulled cable or a lost
// printer leaves print mode.
#include "src/app/app_print.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_image_player.h"
#include "src/app/app_menu.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_play_common.h"
#include "src/app/app_print_caps.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_usb.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff_names.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/plyr_core.h"
#include "src/usb/msc.h"
#include "src/usb/pb_client.h"

namespace {

constexpr uint32_t ROOT_PHOTOS = 0;
constexpr int PLAY_STOP = 304;
constexpr uint32_t OPEN_PHOTO = 100;
constexpr size_t SLOT_SD = 2; // the card's presence byte

constexpr hmsg_t MSG_DCF_REFRESHING = 0x4006000du, MSG_DCF_REFRESHED = 0x4006000eu;
constexpr uint32_t STR_REFRESH = 446;
// "Refresh..." blinks until the refresh ends, however long the card takes.
constexpr int32_t REFRESH_BLINK_TICKS = 1 << 30;
constexpr uint8_t CARD_REFRESHING = 1, CARD_REFRESHED = 2;
// Outputs print mode leaves as they are.
constexpr hmsg_t JACK_IGNORED[] = {0x00120010u, 0x00120011u, 0x00120014u};
constexpr hmsg_t MSG_START = 7, MSG_USB_STACK = 0x92002u, MSG_PAN_DONE = 0x4004000au, MSG_PLAY_OTHER = 0x4004000bu;
constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_ZOOM_IN = 0xfffe0008u, KEY_ZOOM_OUT = 0xfffe0009u, KEY_MENU = 0xfffe0010u,
                 KEY_CONFIRM = 0xfffe0011u, KEY_DISPLAY = 0xfffe001cu;
constexpr hmsg_t REL_UP = 0xfffea000u, REL_DOWN = 0xfffea001u, REL_PREV = 0xfffea002u, REL_NEXT = 0xfffea003u;
constexpr hmsg_t REL_ZOOM_IN = 0xfffea008u, REL_ZOOM_OUT = 0xfffea009u;
constexpr hmsg_t MSG_CARD_GONE = 0xf0020003u, MSG_CARD_RESET = 0xf0020004u;
constexpr uint32_t GFX_USB_SLOT = 12;

print_view_ctx_t ctx{};
print_settings_t settings{};
char16_t cur_name[VMP_PATH_UNITS]{};

applet_t& self() { return *app_applet_table[APP_PRINT_VIEW]; }
bool running() { return self().flags & APPLET_RUNNING; }
uint32_t& flags2() { return self().flags2; }
bool card_usable() { return sys_status.slot_present[SLOT_SD] != 0; }
bool has_photos() { return VMP_dmf_get_file_amount(ROOT_PHOTOS) > 0; }

void reset_settings()
{
    settings = print_settings_t{};
    settings.copies = 1;
}

void idle_player()
{
    VMP_play_do_op(PLAY_STOP, 0);
    VMP_config(STM_THUMB, 0);
}

void start_photo_pipe()
{
    VMP_play_do_op(PLAY_STOP, 0);
    VMP_config(STM_PLAY, STM_PHOTO_PLYR);
}

void show_message(uint32_t str)
{
    VMP_gfx_set_obj_string(PRINT_OBJ_MSG, str);
    VMP_gfx_show_obj(PRINT_OBJ_MSG);
}

// What the card holds once the printer is ready: photos to show, or the "No Files" notice.
void offer_photos()
{
    if (!card_usable()) {
        VMP_gfx_hide_obj(PRINT_OBJ_MSG);
        return;
    }
    if (has_photos())
        start_photo_pipe();
    else
        show_message(PRINT_STR_NO_FILES);
}

// The photo output of the screen in use. Print mode may be the first mode since power-on to show
// anything (a camera started in playback with the printer on its cable): without it the screen
// stays dark, the print pages' texts with it.
void select_output() { VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res())); }

void connecting(uint32_t str)
{
    VMP_gfx_cmd_1a(GFX_USB_SLOT);
    VMP_gfx_set_obj_string(PRINT_OBJ_CONNECT, str);
    VMP_gfx_show_obj(PRINT_OBJ_CONNECT);
}

void printer_ready()
{
    if (flags2() & PRINT2_READY)
        return;
    flags2() |= PRINT2_READY;
    printer_info_t info{};
    if (pb_get_printer_info(&info) == 0) {
        printk("vendor : %s", info.vendor);
        printk("version: %s", info.version);
        printk("product: %s", info.product);
    }
    VMP_gfx_cmd_1a(0);
    VMP_gfx_hide_all();
    app_attach_video_buffers();
    select_output();
    print_caps_clear();
    pb_fill_printer_lists();
    VMP_gfx_set_obj_bitmap(PRINT_OBJ_MODE, PRINT_BMP_READY);
    VMP_gfx_show_obj(PRINT_OBJ_MODE);
    offer_photos();
}

// The shown photo's rows: its file information, size icon, the mode icon carrying its ISO icon
// byte, and the date and time it was taken; with the zoom row when asked.
void show_photo_rows(bool zoom_row)
{
    app_osd_set_file_path_source(app_play_cur_path);
    app_osd_set_file_info(ROOT_PHOTOS);
    VMP_gfx_show_obj(IPLAY_OBJ_INFO);
    app_osd_show_video_size_icon(IPLAY_OBJ_SIZE);
    app_osd_show_mode_icon(IPLAY_OBJ_MODE, sys_status.iso_icon);
    VMP_gfx_show_obj(IPLAY_OBJ_MODE);
    if (zoom_row) {
        app_osd_set_zoom_ratio(uint32_t(ctx.zoom));
        VMP_gfx_show_obj(OSD_OBJ_ZOOM_RATIO);
    }
    app_osd_show_clock_text(ctx.date_time, sizeof ctx.date_time);
    VMP_gfx_setup_osd();
}

void send_transition()
{
    VMP_play_cmd_223(sys_status.transition != 0 ? 1 : 0, IPLAY_TRANSITION_B, IPLAY_TRANSITION_C, 0);
}

// Back from the print pages to the photo: its rows with the zoom factor, and the transition command.
void show_viewing_again()
{
    send_transition();
    show_photo_rows(true);
}

void set_zoom(int32_t zoom)
{
    ctx.zoom = zoom;
    VMP_play_set_out_size(0, 0, mw_arg_t(ctx.zoom));
    if (ctx.zoom > IPLAY_ZOOM_MIN)
        flags2() |= PRINT2_ZOOMED;
    else
        flags2() &= ~PRINT2_ZOOMED;
    app_osd_set_zoom_ratio(uint32_t(ctx.zoom));
}

// One step of the held key's direction.
void repeat_step()
{
    switch (ctx.repeat_dir) {
    case 1:
    case 2: set_zoom(image_player_zoom_step(ctx.zoom, ctx.repeat_dir)); break;
    case 3: VMP_play_set_out_size(0, -ctx.pan_step, mw_arg_t(ctx.zoom)); break;
    case 4: VMP_play_set_out_size(0, ctx.pan_step, mw_arg_t(ctx.zoom)); break;
    case 5: VMP_play_set_out_size(-ctx.pan_step, 0, mw_arg_t(ctx.zoom)); break;
    case 6: VMP_play_set_out_size(ctx.pan_step, 0, mw_arg_t(ctx.zoom)); break;
    default: break;
    }
}

void held_tick(int32_t event)
{
    app_timer_unregister(PRINT_TIMER_SLOT, held_tick);
    if (event == TIMER_UNREGISTER)
        return;
    ctx.repeat_done = 1;
    repeat_step();
}

void hold(int32_t dir)
{
    ctx.repeat_dir = dir;
    ctx.repeat_done = 0;
    repeat_step();
    app_timer_register(PRINT_TIMER_SLOT, held_tick);
}

void release()
{
    ctx.repeat_done = 0;
    app_timer_unregister(PRINT_TIMER_SLOT, held_tick);
}

void leave_viewing()
{
    if (flags2() & PRINT2_VIEWING) {
        flags2() &= ~PRINT2_VIEWING;
        VMP_gfx_hide_all();
        VMP_gfx_show_obj(PRINT_OBJ_MODE);
        VMP_gfx_setup_osd();
        idle_player();
    }
    VMP_gfx_hide_obj(PRINT_OBJ_MSG);
}

void leave_print_mode()
{
    applet_t& a = self();
    a.flags &= ~(APPLET_BUSY | APPLET_BUSY80);
    app_switch_pending_mode();
    if (!menu_page(8).enabled)
        return;
    app_timer_reset();
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    VMP_play_do_op(PLAY_STOP, 0);
    a.switch_fn(print_view_return_applet());
}

void middleware_ready()
{
    if (!running())
        return;
    if (!(flags2() & PRINT2_READY)) {
        idle_player();
        return;
    }
    flags2() |= PRINT2_VIEWING;
    sys_status.has_audio = 1;
    select_output();
    if (print_view_open_photo(0) >= 0)
        show_photo_rows(false);
    send_transition();
}

// With the still-image class running the framework hands the card's messages over: print mode
// mounts the card itself, else the printer is offered none of its photos.
bool card_message(hmsg_t msg)
{
    const uint32_t event = msg & 0xffff00ffu, slot = (msg >> 8) & 0xffu;
    if (event == (HMSG_CARD_FAMILY | HMSG_CARD_INSERTED) && app_card_slot_event(slot, true)) {
        app_card_insert(slot);
        app_card_post_insert();
        return true;
    }
    if (event == (HMSG_CARD_FAMILY | HMSG_CARD_REMOVED) && app_card_slot_event(slot, false)) {
        app_card_removed(slot);
        return true;
    }
    return false;
}

void dcf_refreshing()
{
    sys_status.card_ready = CARD_REFRESHING;
    VMP_gfx_hide_obj(PRINT_OBJ_MSG);
    VMP_gfx_setup_osd();
    app_play_blink(STR_REFRESH, REFRESH_BLINK_TICKS);
}

// The card's files are known: what the printer is offered follows them.
void dcf_refreshed()
{
    sys_status.card_ready = CARD_REFRESHED;
    app_play_blink_stop();
    if (app_card_check_status() < 0) {
        sys_status.slot_present[0] = sys_status.slot_present[1] = sys_status.slot_present[2] = 0;
        return;
    }
    // Under serial numbering the viewer opens where the user left the card's files.
    app_restore_file_positions();
    if (flags2() & PRINT2_READY)
        offer_photos();
}

int32_t key(hmsg_t msg)
{
    applet_t& a = self();
    const bool zoomed = flags2() & PRINT2_ZOOMED;
    switch (msg) {
    case KEY_PREV:
    case KEY_NEXT:
        if (zoomed)
            hold(msg == KEY_PREV ? 5 : 6);
        else
            print_view_open_photo(msg == KEY_PREV ? 2 : 1);
        return 0;
    case KEY_UP:
    case KEY_DOWN:
        if (zoomed)
            hold(msg == KEY_UP ? 3 : 4);
        return 0;
    case KEY_ZOOM_IN: hold(1); return 0;
    case KEY_ZOOM_OUT: hold(2); return 0;
    case KEY_CONFIRM:
        if (zoomed)
            set_zoom(IPLAY_ZOOM_MIN);
        else
            a.switch_fn(APP_MENU);
        return 0;
    case KEY_MENU: a.switch_fn(APP_MENU); return 0;
    default: return 0;
    }
}

} // namespace

print_settings_t& print_settings() { return settings; }

int32_t print_view_return_applet()
{
    // A user who printed from the thumbnail browser is taken back to it.
    if (sys_status.pref->mode == PREF_MODE_PLAYBACK)
        return int32_t(sys_status.player_applet);
    return app_usb_return_applet(false);
}

const print_view_ctx_t& print_view_ctx() { return ctx; }

int32_t print_view_open_photo(int32_t direction)
{
    applet_t& a = self();
    if (!card_usable()) {
        VMP_gfx_hide_obj(PRINT_OBJ_MSG);
        return -1;
    }
    if (!running()) {
        printk("VMP_config has not complete.");
        return -1;
    }
    if (flags2() & PRINT2_DECODING) {
        printk("The previous jpeg has not decoded yet.");
        return -1;
    }
    if (direction == 2)
        VMP_dmf_get_prev_file(ROOT_PHOTOS, cur_name, VMP_PATH_UNITS);
    else if (direction == 1)
        VMP_dmf_get_next_file(ROOT_PHOTOS, cur_name, VMP_PATH_UNITS);
    else
        VMP_dmf_get_cur_file(ROOT_PHOTOS, cur_name, VMP_PATH_UNITS);
    // The file manager's names are UTF-16: the file calls take them so while the photo is opened.
    const ff_wide_names wide;
    fmt_media_info_t info{};
    if (VMP_get_media_info(cur_name, &info) < 0 || info.kind != FMT_INFO_IMAGE)
        return -1;
    std::snprintf(ctx.date_time, sizeof ctx.date_time, "%.*s", int(sizeof info.image.date_text), info.image.date_text);
    sys_status.pic_width = uint16_t(info.image.width);
    sys_status.pic_height = uint16_t(info.image.height);
    sys_status.iso_icon = image_player_iso_icon(info.image.iso);
    ctx.pan_step = ((int32_t(info.image.height) >> 5) + 3) & ~3;
    ctx.zoom = IPLAY_ZOOM_MIN;
    flags2() &= ~PRINT2_ZOOMED;
    printk("Start playing %s", app_play_ascii(cur_name).c_str());
    const int r = VMP_play_open(cur_name, int(OPEN_PHOTO));
    if (r < 0)
        return r;
    a.flags |= APPLET_BUSY;
    flags2() |= PRINT2_DECODING;
    return r;
}

int32_t print_view_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "PICTB_PRE"))
        return -1;
    switch (msg) {
    case PB_MSG_CONNECTED: connecting(PRINT_STR_PB_CONNECTING); return 0;
    case MSG_USB_STACK: connecting(PRINT_STR_USB_CONNECTING); return 0;
    case PB_MSG_PRINTABLE: printer_ready(); return 0;
    case PB_MSG_DISCONNECTED:
    case HMSG_USB_DETECT_REMOVE: leave_print_mode(); return 0;
    case MSG_START: middleware_ready(); return 0;
    case HMSG_PLYR_PHOTO_DECODED:
        if (flags2() & PRINT2_VIEWING) {
            a.flags &= ~APPLET_BUSY;
            flags2() &= ~PRINT2_DECODING;
            // The moment the photo is on the screen, for whoever times the viewer.
            printk("PICTB_PRE: photo shown, %dx%d", int(sys_status.pic_width), int(sys_status.pic_height));
            show_photo_rows(true);
        }
        return 0;
    case HMSG_PLYR_OPEN_FAILED: flags2() &= ~PRINT2_DECODING; return 0;
    case MSG_PAN_DONE:
        if ((flags2() & PRINT2_VIEWING) && ctx.repeat_done == 1)
            repeat_step();
        return 0;
    case MSG_PLAY_OTHER: return 0;
    case REL_ZOOM_IN:
    case REL_ZOOM_OUT: release(); return 0;
    case REL_UP:
    case REL_DOWN:
    case REL_PREV:
    // The right arrow's pan ends at its release as the others do: left running, each step's end
    // would start the next.
    case REL_NEXT:
        if (flags2() & PRINT2_ZOOMED)
            release();
        return 0;
    case KEY_DISPLAY: app_osd_cycle_display_mode(); return 0;
    case HMSG_CARD_RESET_BUSY:
        // The card is looked at anew (its insertion posted again), the photo given up.
        a.flags &= ~APPLET_BUSY;
        app_play_card_pulled();
        leave_viewing();
        return 0;
    case MSG_CARD_RESET: leave_viewing(); return 0;
    case MSG_CARD_GONE:
        if (!(flags2() & PRINT2_VIEWING))
            return 0;
        if (card_usable()) {
            VMP_gfx_hide_obj(PRINT_OBJ_MSG);
            VMP_gfx_cmd_1a(0);
            VMP_config(STM_PLAY, STM_PHOTO_PLYR);
        } else {
            VMP_play_do_op(PLAY_STOP, 0);
            VMP_gfx_hide_obj(PRINT_OBJ_MSG);
        }
        return 0;
    case HMSG_APP_DEFERRED_SWITCH: app_play_deferred_switch(a); return 0;
    case MSG_DCF_REFRESHING: dcf_refreshing(); return 0;
    case MSG_DCF_REFRESHED: dcf_refreshed(); return 0;
    default:
        if (card_message(msg))
            return 0;
        if (std::find(std::begin(JACK_IGNORED), std::end(JACK_IGNORED), msg) != std::end(JACK_IGNORED))
            return 0;
        if (app_play_jack_message(msg, running()))
            return 0;
        if ((msg & 0xffff0000u) == 0xfffe0000u && (flags2() & PRINT2_VIEWING))
            return key(msg);
        return 0;
    }
}

int32_t print_view_start()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT;
        reset_settings();
    }
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        VMP_config(STM_THUMB, 0);
        app_detach_video_buffers();
        if (mw_usb_get_class_mgr_id() != 0)
            mw_usb_release_class();
        mw_usb_start_image_class();
        sys_status.usb_active_flag = USB_CLASS_RUNNING_STATE;
        menu_set_enabled(PRINT_PAGE_BITS);
        flags2() &= ~(PRINT2_READY | PRINT2_VIEWING);
        ctx = print_view_ctx_t{};
        ctx.zoom = IPLAY_ZOOM_MIN;
    }
    a.flags |= APPLET_RUNNING;
    if (flags2() & PRINT2_READY) {
        VMP_gfx_set_obj_bitmap(PRINT_OBJ_MODE, PRINT_BMP_READY);
        VMP_gfx_show_obj(PRINT_OBJ_MODE);
        if (!card_usable())
            VMP_gfx_hide_obj(PRINT_OBJ_MSG);
        else if (!has_photos())
            show_message(PRINT_STR_NO_FILES);
    }
    if (flags2() & PRINT2_VIEWING)
        show_viewing_again();
    return 0;
}

int32_t print_view_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_all();
    VMP_gfx_cmd_1a(0);
    app_attach_video_buffers();
    release();
    if (!(a.flags & APPLET_RUNNING)) {
        // Closed for good, not covered by the menu: the class goes with the applet.
        if (mw_usb_get_class_mgr_id() != 0)
            mw_usb_release_class();
        sys_status.usb_active_flag = USB_CLASS_NONE;
        a.flags2 = 0;
    }
    return 0;
}
