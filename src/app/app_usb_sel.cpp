/*
 * Runs a page of USB choices over one shared state: the highlighted choice and a countdown. The up
 * and down keys move the highlight and refill the countdown. The record key and a countdown that
 * runs out both arrive as the same message, so one path confirms the choice: mass storage, webcam
 * or power-off. A pulled cable powers off whatever is highlighted.
 */
#include "src/app/app_usb.h"

#include "src/app/app_card.h"
#include "src/app/app_msg.h"
#include "src/app/app_power_key.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr hmsg_t KEY_UP = HMSG_KEY_DOWN + 0x00, KEY_DOWN = HMSG_KEY_DOWN + 0x01;
constexpr uint32_t SOUND_KEY = 2;

usb_sel_t st{};

applet_t& self() { return *app_applet_table[APP_USB_SEL]; }

void draw()
{
    VMP_gfx_show_obj(USB_OBJ_TITLE);
    for (int32_t c = 0; c < USB_SEL_CHOICES; ++c) {
        VMP_gfx_show_obj(USB_OBJ_CHOICE[c]);
        if (c == st.selected)
            VMP_gfx_show_obj(USB_OBJ_BAR[c]);
        else
            VMP_gfx_hide_obj(USB_OBJ_BAR[c]);
    }
}

void move(int32_t step)
{
    app_play_beep(SOUND_KEY);
    // Up passes the count less one instead of -1, as the remainder must not go negative: with
    // three choices, up from 0 gives (0 + 2) % 3 = 2.
    st.selected = (st.selected + step) % USB_SEL_CHOICES;
    draw();
    st.countdown = USB_SEL_COUNTDOWN;
}

void countdown_handler(int32_t event)
{
    if (event != TIMER_TICK)
        return;
    if (--st.countdown > 0)
        return;
    // Taken off before the message goes out, so that a further tick cannot post a second
    // confirmation.
    app_timer_unregister(USB_SEL_TIMER_SLOT, countdown_handler);
    hmsg_snd(HMSG_USER_RECORD_BUTTON);
}

void confirm()
{
    printk("USB Selection Item = %d", st.selected);
    // A key press gets here with the countdown still registered.
    app_timer_unregister(USB_SEL_TIMER_SLOT, countdown_handler);
    switch (st.selected) {
    case 0:
        app_play_beep(SOUND_KEY);
        self().switch_fn(APP_MSC);
        return;
    case 1:
        app_play_beep(SOUND_KEY);
        self().switch_fn(APP_WEBCAM);
        return;
    default: app_power_off_now(); return;
    }
}

} // namespace

const usb_sel_t& usb_sel_state() { return st; }
// A start refills only the countdown; the highlight stays where it was unless this runs first.
void usb_sel_reset() { st = {}; }

int32_t usb_sel_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("USB_SEL handles message for other application!");
        return -1;
    }
    switch (msg) {
    case KEY_UP: move(USB_SEL_CHOICES - 1); return 0;
    case KEY_DOWN: move(1); return 0;
    case HMSG_USER_RECORD_BUTTON: confirm(); return 0;
    case HMSG_USB_DETECT_REMOVE:
        a.flags &= ~(APPLET_BUSY | APPLET_BUSY80);
        printk("HMSG_USB_DETECT_REMOVE: sys_status.usb_connect = %d, sys_status.usb_active_flag = %d",
               sys_status.usb_connect, sys_status.usb_active_flag);
        app_power_off_now();
        return 0;
    default: app_usb_common_message(a, msg); return 0;
    }
}

int32_t usb_sel_start()
{
    printk("usb_sel_start(): start ...");
    applet_t& a = self();
    // Must come before APPLET_ACTIVE is set, since it does nothing for an active applet.
    app_usb_first_start(a);
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
    app_usb_screen_enter(0);
    draw();
    st.countdown = USB_SEL_COUNTDOWN;
    app_timer_register(USB_SEL_TIMER_SLOT, countdown_handler);
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t usb_sel_stop()
{
    applet_t& a = self();
    app_timer_unregister(USB_SEL_TIMER_SLOT, countdown_handler);
    // APPLET_ACTIVE is not cleared here; a start that finds it still set leaves the pipes alone.
    a.flags &= ~APPLET_RUNNING;
    a.flags2 = 0;
    app_usb_screen_leave();
    return 0;
}
