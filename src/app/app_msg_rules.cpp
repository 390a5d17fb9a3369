// The application loop's global rules: the key remapping of some applets, and the messages the
// loop handles itself (timer ticks, power key, mode key, jacks, USB, cards, debug toggles)
// before the current applet sees what is left.
#include <cstdint>
#include <initializer_list>

#include "src/app/app_applet.h"
#include "src/app/app_edit_picker.h"
#include "src/app/app_mode_menu.h"
#include "src/app/app_msg.h"
#include "src/app/app_power_key.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_pref.h"
#include "src/app/app_stamp_clock.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/comsvc/task_name.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_glue.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/ui/display.h"
#include "src/ui/gfx_module.h"

namespace {

// The card blink and battery handlers below register on slot 1 too, by the bare number, so a
// change here would not move them.
constexpr uint32_t SLOT_POWER_KEY = 1;
// Compared with sys_status.power on release, where a value of exactly 5 already powers off.
constexpr uint8_t POWER_OFF_SECONDS = 5;
constexpr unsigned GPS_UART_GPIO = 35;
constexpr uint32_t CARD_RETRY_MS = 10;
constexpr uint8_t APP_TYPE_DV = 0;
constexpr uint8_t APP_TYPE_DSC = 1;
constexpr uint8_t APP_TYPE_CAR_DV = 2;
// These three are results of app_card_insert, which card_insert_done turns into what the screen
// shows.
constexpr int32_t INSERT_CARD_UNREADABLE = -8;
constexpr int32_t INSERT_NOT_FORMATTED = -2;
constexpr int32_t INSERT_KEEP_BLINK = -12;
constexpr uint32_t WARNING_CARD_INITIALIZING = 11;
constexpr uint32_t GUI_OBJ_USB_SEL_CARD = 61;

app_pref_t& pref() { return *app_pref_live(); }
applet_t& cur() { return app_cur_applet(); }
uint32_t cur_id() { return cur().id; }

// Both ends count: modes 1 and 19 can record, 0 and 20 cannot.
bool recording_possible() { return sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19; }

bool is_active(int32_t index) { return (app_applet_table[index]->flags & APPLET_ACTIVE) != 0; }

// The applets mode_target picks for video (15, 16, 17) and for photo (20). 17 serves both in the
// DV type.
bool recorder_or_capturer(uint32_t id) { return id == 15 || id == 16 || id == 17 || id == 20; }

void mark_root_running() { app_applet_table[APP_ROOT]->flags |= APPLET_ACTIVE | APPLET_RUNNING; }

// The applet of a mode for the application type: video or photo needs a recording sensor mode
// (else the no-sensor applet 18; the car recorder has none).
int32_t mode_target(hmsg_t m)
{
    // The mode key goes on from the current applet: 15 leads to photo, 20 to playback, and any
    // other id to video. A car recorder with a sensor thus goes 15, 20, player and back to 15. The
    // debug messages name their mode outright.
    enum { VIDEO, PHOTO, PLAYBACK } want;
    if (m == HMSG_USER_MODE_BUTTON) {
        mw_play_beep(2);
        mw_wait_beep_done();
        want = cur_id() == 15 ? PHOTO : cur_id() == 20 ? PLAYBACK : VIDEO;
    } else {
        want = m == HMSG_DBG_MODE_VIDEO ? VIDEO : m == HMSG_DBG_MODE_PHOTO ? PHOTO : PLAYBACK;
    }
    // Playback is settled before the sensor check because it needs no sensor.
    if (want == PLAYBACK)
        return int32_t(sys_status.player_applet);
    const uint8_t type = pref().app_type;
    // -1 tells mode_change to stay where it is. Without a recording sensor mode a car recorder
    // asked for video stays, while one asked for photo goes to the no-sensor applet.
    if (!recording_possible())
        return type == APP_TYPE_CAR_DV && want == VIDEO ? -1 : APP_NO_SENSOR;
    if (want == VIDEO)
        return type == APP_TYPE_DV ? 17 : type == APP_TYPE_DSC ? 16 : 15;
    return type == APP_TYPE_DV ? 17 : 20;
}

void mode_change(hmsg_t m)
{
    // While the storage is not ready and a card is still being worked on, the request is dropped,
    // not kept for later.
    if (sys_status.storage_state <= 1 && sys_status.card_state > 0 && sys_status.card_busy > 0)
        return;
    // With the mode menu on, any mode request opens it, the debug ones included, and the jack and
    // USB checks below are not reached.
    if (pref().mode_menu_on == 1) {
        mode_menu_open();
        return;
    }
    if ((sys_status.mjack_plugin_flag && sys_status.mjack_mode == 0) || sys_status.usb_active_flag > 1 ||
        cur_id() == uint32_t(APP_FIRMFL))
        return;
    const int32_t target = mode_target(m);
    // The mark is up for the whole of switch_fn, so code run by the switch can see that a mode
    // change caused it. It is cleared even when there was no target.
    sys_status.mode_switching = 1;
    if (target >= 0)
        cur().switch_fn(target);
    sys_status.mode_switching = 0;
}

// The battery cover closed: the applet of the current mode starts again.
void battery_cover()
{
    printk("handler(): HMSG_USER_BATT_COVER_DET_BUTTON");
    const uint8_t mode = pref().mode;
    const uint8_t type = pref().app_type;
    // Stays -1, meaning no switch, for an unknown type and for a car recorder that should record
    // without a sensor mode. For the DSC type, mode 3 gives the player, 2 gives applet 20 and any
    // other value gives 16, the last two only with a recording sensor mode.
    int32_t target = -1;
    if (type == APP_TYPE_DV)
        target = mode == 1 ? (recording_possible() ? 17 : APP_NO_SENSOR) : int32_t(sys_status.player_applet);
    else if (type == APP_TYPE_DSC)
        target = mode == 3 ? int32_t(sys_status.player_applet) : recording_possible() ? (mode == 2 ? 20 : 16) : APP_NO_SENSOR;
    else if (type == APP_TYPE_CAR_DV)
        target = mode == 3 ? int32_t(sys_status.player_applet) : recording_possible() ? 15 : -1;
    if (target >= 0)
        cur().switch_fn(target);
}

void power_key_released()
{
    // The press set this to zero. On release 5 or more powers off, 1 to 4 can act as the record
    // key, and 0 sends nothing.
    const uint8_t held = sys_status.power;
    app_timer_unregister(SLOT_POWER_KEY, handler_on_power);
    app_boot_flags_t& boot = app_boot_flags();
    if (held >= POWER_OFF_SECONDS) {
        dly_tsk(1);
        app_power_off_now();
        return;
    }
    if (held >= 1 && boot.short_power_armed == 1) {
        printk("Short pressed POWER as RECORD button in Q20.");
        // Sent as a message and not handled here, so it takes the same way as a real record key,
        // the remapping included.
        hmsg_snd(HMSG_USER_RECORD_BUTTON);
    }
    // A release that finds the flag not yet 1 sends no record key but sets it, so the next short
    // press counts.
    boot.short_power_armed = 1;
}

void display_flip()
{
    app_pref_t& p = pref();
    // Any value other than 0 goes back to 0. The preference changes even when vout is not 0, in
    // which case the panel is left alone.
    p.display_flip = p.display_flip == 0 ? 1 : 0;
    if (sys_status.vout != 0)
        return;
    if (is_active(15) || is_active(16) || is_active(17) || is_active(20)) {
        // With one of these applets active the layer is off while the panel and the OSD change
        // direction, so no frame is shown with just one of them turned. Each disable needs the
        // enable below.
        app_disp_disable_layer(1);
        lcd_set_flip(0, p.display_flip);
        disp_set_osd_mode(p.display_flip == 1 ? 2 : 0);
        app_disp_enable_layer(1);
    } else {
        lcd_set_flip(0, p.display_flip);
    }
}

void usb_connect()
{
    printk("handler(): HMSG_USB_DETECT_CONNECT");
    const int dc = bsp_dc_cable_in();
    printk("dc cable in ? %d", dc);
    // A cable that only brings power clears the connection and hands the line to the GPS. No
    // restart follows.
    if (dc) {
        printk("handler(): DC USB cable in, ignore USB msg ...");
        sys_status.usb_connect = 0;
        printk("Set GPS_UART_GPIO to high in order to use GPS USB-UART interface.");
        gpio_set(GPS_UART_GPIO);
        return;
    }
    if (app_can_switch_now()) {
        printk("Set GPS_UART_GPIO to low to disable GPS USB-UART interface.");
        gpio_clr(GPS_UART_GPIO);
    }
    // Set before the idle check, so the connection stays on record even when the message is then
    // ignored.
    sys_status.usb_connect = 1;
    if (!app_can_switch_now()) {
        printk("HMSG_USB_DETECT_CONNECT: system is NOT idle ..., ignore this msg.");
        return;
    }
    printk("HMSG_USB_DETECT_CONNECT: system is idle ...");
    // The preference has to be saved before the reset, which loses whatever is only in memory.
    pref().usb_restart_clear = 0;
    app_pref_save(1);
    // The order matters: with interrupts off nothing can dirty the cache again after it is written
    // back, and the reset would lose data that is only in the cache.
    irq_disable_all();
    dcache_clean_all();
    rct_soft_reset();
}

void usb_remove()
{
    printk("handler(): HMSG_USB_DETECT_REMOVE");
    printk("dc cable in ? %d", bsp_dc_cable_in());
    if (app_can_switch_now()) {
        printk("Set GPS_UART_GPIO to low to disable GPS USB-UART interface.");
        gpio_clr(GPS_UART_GPIO);
    }
    sys_status.usb_connect = 0;
    // In any other applet the cards are not probed again. The message still reaches the current
    // applet, because the caller returns true.
    if (cur_id() != uint32_t(APP_MSC))
        return;
    // Cleared before the probes, so that an old priority does not outrank the insertions they may
    // bring.
    app_card_best_prio() = 0;
    for (uint32_t slot : {3u, 8u, 4u, 11u, 2u, 0u})
        app_card_probe_slot(slot);
    // The internal drive was probed last in the loop. If its storage check fails, it is marked
    // absent again.
    if (app_card_check_nand_storage() < 0)
        sys_status.slot_present[0] = 0;
}

void card_insert_task(VP_INT exinf)
{
    // The slot number travels in exinf itself, not behind a pointer. The result is stored before
    // the message goes out, because card_insert_done reads it as soon as the message arrives.
    app_boot_flags().card_insert_result = app_card_insert(uint32_t(exinf));
    hmsg_snd(HMSG_CARD_INSERT_DONE);
    ext_tsk();
}

void card_inserted(hmsg_t m, uint32_t slot)
{
    int16_t& task = app_card_task_id();
    // A positive id means an insertion is running or its end has not been handled yet. Only
    // card_insert_done frees the place.
    if (task <= 0) {
        // TA_ACT starts the task as it is created, and the null stack pointer lets the kernel
        // allocate the stack.
        const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = VP_INT(slot), .task = card_insert_task,
                          .itskpri = CARD_INSERT_TASK_PRI, .stksz = CARD_INSERT_TASK_STACK, .stk = nullptr};
        const ER_ID id = acre_tsk(&ctsk);
        // On failure the id stays as it was, so the next insertion message tries again.
        if (id > 0) {
            task = int16_t(id);
            set_task_name(id, "card_insert_handler");
        } else {
            printk("handler(): card_insert_handler not created (%d)", id);
        }
        return;
    }
    // One run at a time: the most important insertion waits and is offered again.
    const int32_t p = app_card_msg_priority(m);
    // Only a higher priority replaces the waiting message; among equals the first one stays.
    if (p > app_card_best_prio()) {
        sys_status.pending_card_msg = m;
        app_card_best_prio() = p;
    }
    // The pause lets the insertion task work instead of the loop spinning on its own message. What
    // is sent again is the waiting message, which need not be the one that just came.
    dly_tsk(CARD_RETRY_MS);
    hmsg_snd(sys_status.pending_card_msg);
}

void card_insert_done()
{
    int16_t& task = app_card_task_id();
    if (task > 0) {
        // The task sends its message before it calls ext_tsk, so it may not have ended yet.
        // del_tsk takes only a dormant task, which is why ter_tsk comes first.
        ter_tsk(task);
        del_tsk(task);
    }
    task = -1;
    // An unreadable card gets a warning, or loses its object on the USB selection page. An
    // unformatted one with card_state 1 starts the blink timer, and -12 leaves the screen alone.
    // Every other result, including -2 with another card_state, clears the warning and the message
    // box.
    const int32_t result = app_boot_flags().card_insert_result;
    if (result == INSERT_CARD_UNREADABLE) {
        app_osd_hide_blink_icon();
        if (cur_id() == uint32_t(APP_USB_SEL))
            VMP_gfx_hide_obj(GUI_OBJ_USB_SEL_CARD);
        else
            app_osd_show_warning(WARNING_CARD_INITIALIZING, 2);
    } else if (result == INSERT_NOT_FORMATTED && sys_status.card_state == 1) {
        app_timer_register(1, app_card_blink_end_handler);
    } else if (result != INSERT_KEEP_BLINK) {
        app_timer_unregister(1, app_card_blink_end_handler);
        app_osd_hide_storage_warning();
        app_osd_hide_msg_box();
    }
    app_card_post_insert();
    app_boot_flags().card_insert_result = 0;
}

// The test for pages that open over the current applet: it must be free to switch and the storage
// must have reached state 2.
bool switchable_for_storage() { return app_can_switch_now() == 1 && sys_status.storage_state == 2; }

// The flag is a reference into sys_status, so the toggle takes effect at once. A busy applet
// leaves it unchanged.
void toggle_stamp(uint8_t& flag, const char* busy, const char* on, const char* off)
{
    if (cur().flags & APPLET_BUSY) {
        printk("%s", busy);
        return;
    }
    flag = flag ? 0 : 1;
    printk("%s", flag ? on : off);
}

// Only once the card is indexed: the picker lists its movies at its start.
void debug_movie_edit(uint8_t action)
{
    if (!switchable_for_storage()) {
        printk("movie edit request: the storage is not ready or the applet is busy");
        return;
    }
    // Both choices and the return applet are stored before the switch, since the picker starts
    // within it. After the switch app_cur_index would no longer name the applet to return to.
    sys_status.movie_edit_choice = action;
    sys_status.plist_edit_choice = EDIT_ACTION_NONE;
    app_set_return_applet(uint32_t(app_cur_index));
    cur().switch_fn(APP_EDIT_PICKER);
}

void debug_mode_change(int32_t target)
{
    // The way leads through the root applet, whose flags are set by hand first. cur() is read
    // again for the second switch because the first one changes the current applet.
    mark_root_running();
    cur().switch_fn(APP_ROOT);
    cur().switch_fn(target);
}

} // namespace

// False drops the message. True lets it go on, perhaps as another word, since m is changed in
// place.
bool app_msg_remap(hmsg_t& m)
{
    const uint32_t id = cur_id();
    if (id == uint32_t(APP_CAR_RECORDER)) {
        if (app_boot_flags().boot_rec_started == 0 && (m == HMSG_DC_IN_SET || m == HMSG_DC_IN_CLR)) {
            printk("handler(): ignore key dc event when boot up.");
            return false;
        }
        const applet_t& a = cur();
        // All three flags are needed. Then the menu key becomes the emergency key and the mode key
        // the microphone key, which no longer matches the mode change case in app_msg_rules.
        if ((a.flags & APPLET_BUSY) && (a.flags & APPLET_BUSY80) && (a.flags2 & 0x1)) {
            if (m == HMSG_USER_MENU_BUTTON)
                m = HMSG_USER_EMERGENCY_BUTTON;
            else if (m == HMSG_USER_MODE_BUTTON)
                m = HMSG_USER_MIC_BUTTON;
        }
    } else if (id == 6 || id == 9) {
        // Record, mode, and the press and release of the power key get other words here. The two
        // power words belong together: changing just one would leave app_msg_rules with a press
        // without its release, or the reverse.
        switch (m) {
        case 0xfffe000cu: m = 0xfffe0003u; break;
        case 0xfffe000fu: m = 0xfffe0011u; break;
        case 0xfffe000au: m = 0xfffe0002u; break;
        case 0xfffea00au: m = 0xfffea002u; break;
        default: break;
        }
    } else if (id == uint32_t(APP_MEDIA_PLAYER) && m == 0xfffe000fu) {
        // The player gets the mode key as a word of its own, so it does not count as a mode
        // change.
        m = 0xfffe003au;
    }
    return true;
}

// True passes the message on to the current applet; false means it is used up here. The families
// and ranges are tested before the switch, which matches only single words.
bool app_msg_rules(hmsg_t m)
{
    if (m >= HMSG_TIMER_TICK && m <= HMSG_TIMER_TICK + 6) {
        // The low half of the word is the timer slot.
        app_timer_dispatch(m & 0xffff);
        return false;
    }
    if (m == HMSG_STAMP_SECOND) {
        stamp_clock_dispatch();
        return false;
    }
    // The mask leaves out the slot byte: 0x00010301 becomes 0x00010001, with slot 3 in bits 8 to
    // 15. If app_card_slot_event returns false, the message falls through to the tests below.
    if ((m & 0xffff00ffu) == (HMSG_CARD_FAMILY | HMSG_CARD_INSERTED) && app_card_slot_event((m >> 8) & 0xff, true)) {
        // At this value the current applet gets the event itself and no insertion task starts.
        // Removals follow the same rule.
        if (sys_status.usb_active_flag == 2)
            return true;
        card_inserted(m, (m >> 8) & 0xff);
        return false;
    }
    if ((m & 0xffff00ffu) == (HMSG_CARD_FAMILY | HMSG_CARD_REMOVED) && app_card_slot_event((m >> 8) & 0xff, false)) {
        if (sys_status.usb_active_flag == 2)
            return true;
        // The best priority is set anew to what the removal returns, so a card that is gone does
        // not hold back later insertions.
        app_card_best_prio() = app_card_removed((m >> 8) & 0xff);
        app_osd_hide_msg_box();
        return false;
    }
    if (m >= HMSG_DBG_MOVIE_EDIT && m < HMSG_DBG_MOVIE_EDIT + HMSG_DBG_MOVIE_EDIT_ACTIONS) {
        // The distance from the base is the action: 0xfffeff12 gives 2. 0xfffeff14 is already
        // outside the range.
        debug_movie_edit(uint8_t(m - HMSG_DBG_MOVIE_EDIT));
        return false;
    }
    if (m >= HMSG_FW_FOUND_FIRST && m <= HMSG_FW_FOUND_LAST) {
        // Noted even when no switch is possible now. A movie waiting for recovery goes before the
        // firmware page.
        sys_status.fw_found = 1;
        if (switchable_for_storage() && sys_status.mvrecover_needed == 0)
            cur().switch_fn(APP_FIRMFL);
        return false;
    }
    switch (m) {
    case HMSG_USER_POWER_BUTTON:
        // Cleared before the timer starts, so the time of an earlier press does not count towards
        // this one.
        sys_status.power = 0;
        app_timer_register(SLOT_POWER_KEY, handler_on_power);
        return false;
    case HMSG_USER_POWER_BUTTON_UP:
        power_key_released();
        return false;
    case HMSG_USER_MODE_BUTTON:
    case HMSG_DBG_MODE_VIDEO:
    case HMSG_DBG_MODE_PHOTO:
    case HMSG_DBG_MODE_PLAYBACK:
        mode_change(m);
        return false;
    case HMSG_USER_BATT_COVER_DET_BUTTON:
        battery_cover();
        return false;
    case HMSG_USER_DISPLAY_FLIP:
        display_flip();
        return false;
    case 0xfffe0036u:
    case 0xfffe0071u:
        // Only the opposite jack event is sent; the flag changes when that event comes back
        // through this function. The next pair of keys does the same for the CS jack.
        hmsg_snd(sys_status.jack_b_flag == 1 ? HMSG_JACK_B_CLR : HMSG_JACK_B_SET);
        return false;
    case 0xfffe0037u:
    case 0xfffe0072u:
        hmsg_snd(sys_status.cs_plugin_flag == 1 ? HMSG_CS_IN_CLR : HMSG_CS_IN_SET);
        return false;
    case HMSG_DC_IN_SET:
        printk("handler(): HMSG_DC_IN_SET");
        pref().dc_state = 1;
        // The preference is updated in every applet, but the icon is drawn only in the recording
        // and photo ones.
        if (recorder_or_capturer(cur_id()))
            app_show_charging_icon();
        return true;
    case HMSG_DC_IN_CLR:
        printk("handler(): HMSG_DC_IN_CLR");
        pref().dc_state = 2;
        if (recorder_or_capturer(cur_id())) {
            app_show_battery_icon();
            app_timer_register(1, app_battery_timer_handler);
        }
        return true;
    case HMSG_HDMI_IN_SET:
        // A repeated HDMI event stops here, so the applet hears only real changes. The other jacks
        // below pass repeats on.
        if (sys_status.hdmi_plugin_flag == 1)
            return false;
        sys_status.hdmi_plugin_flag = 1;
        printk("handler(): HMSG_HDMI_IN_SET");
        bsp_lcd_backlight(0);
        return true;
    case HMSG_HDMI_IN_CLR:
        if (sys_status.hdmi_plugin_flag == 0)
            return false;
        sys_status.hdmi_plugin_flag = 0;
        printk("handler(): HMSG_HDMI_IN_CLR");
        return true;
    case HMSG_JACK_B_SET: sys_status.jack_b_flag = 1; return true;
    case HMSG_JACK_B_CLR: sys_status.jack_b_flag = 0; return true;
    case HMSG_CS_IN_SET:
        sys_status.cs_plugin_flag = 1;
        bsp_lcd_backlight(0);
        return true;
    case HMSG_CS_IN_CLR: sys_status.cs_plugin_flag = 0; return true;
    case HMSG_YUV_IN_SET: sys_status.yuv_plugin_flag = 1; return true;
    case HMSG_YUV_IN_CLR: sys_status.yuv_plugin_flag = 0; return true;
    case HMSG_HP_IN_SET: sys_status.hp_plugin_flag = 1; return true;
    case HMSG_HP_IN_CLR: sys_status.hp_plugin_flag = 0; return true;
    case HMSG_MJACK_IN_SET: sys_status.mjack_plugin_flag = 1; return true;
    case HMSG_MJACK_IN_CLR:
    case HMSG_MJACK_IN_CLR2: sys_status.mjack_plugin_flag = 0; return true;
    case HMSG_USB_DETECT_CONNECT: usb_connect(); return false;
    // Unlike the connection, the removal is passed on, and the current applet finds usb_connect
    // already cleared.
    case HMSG_USB_DETECT_REMOVE: usb_remove(); return true;
    case HMSG_CARD_INSERT_DONE: card_insert_done(); return false;
    case HMSG_STORAGE_BUSY:
        // While an insertion task exists the message sends itself again after each pause. It gets
        // through once card_insert_done has set the id to -1.
        if (app_card_task_id() > 0) {
            dly_tsk(CARD_RETRY_MS);
            hmsg_snd(m);
            return false;
        }
        return true;
    case HMSG_CARD_NOT_FORMATTED:
        // A car recorder records by itself when the car starts: a question held over the screen
        // would keep it from recording on a card that works, only with other clusters than the
        // camera likes. The driver formats from the setup menu.
        if (app_cur_index == APP_CAR_RECORDER) {
            printk("card clusters not optimum: Format SD Card in the setup menu");
            return false;
        }
        // The mark is set before the checks, so it remains when the page cannot open now. A found
        // firmware or a movie to recover keeps the page closed.
        sys_status.card_unformatted = 1;
        if (switchable_for_storage() && (sys_status.mjack_plugin_flag == 0 || sys_status.mjack_mode != 0) &&
            !sys_status.fw_found && !sys_status.mvrecover_needed)
            cur().switch_fn(APP_FORMAT);
        return false;
    case HMSG_MOVIE_RECOVER:
        // Only the movie recovery settles the mark; in a build without it a mark left set would
        // hold back the format page, the firmware update and every deferred switch for good.
        if (!app_applet_available(APP_MVRECOVER)) {
            printk("unsaved movie found: no movie recovery in this build");
            return false;
        }
        printk("unsaved movie found");
        sys_status.mvrecover_needed = 1;
        if (switchable_for_storage())
            cur().switch_fn(APP_MVRECOVER);
        return false;
    case HMSG_DBG_DV_SWITCH:
        // The second request only clears the flag and does not switch back.
        if (sys_status.dv_switch_flag == 1) {
            sys_status.dv_switch_flag = 0;
        } else {
            sys_status.dv_switch_flag = 1;
            debug_mode_change(APP_VIDEO_RECORDER_DV);
        }
        return false;
    case HMSG_DBG_AAA:
        // This one also needs an applet that is free to switch, whereas the DZSCAN request below
        // asks only for the sensor mode.
        if (recording_possible() && app_can_switch_now() == 1)
            debug_mode_change(APP_AAA);
        return false;
    case HMSG_DBG_DZSCAN:
        if (recording_possible())
            debug_mode_change(APP_DZSCAN);
        return false;
    case HMSG_DBG_GFX_RESET:
        // Registers the graphics module only when none is there, so repeating the request does
        // nothing more.
        if (mw_registry().graphics == nullptr)
            mw_graphics_cmd(MW_GRAPHICS_REGISTER, reinterpret_cast<mw_arg_t>(&gfx_ops.head), 0);
        return false;
    case HMSG_DBG_STAMP_LOGO:
        toggle_stamp(sys_status.stamp_logo, "System is busy, can't enable stamp logo.", "Stamp logo was enabled",
                     "Stamp logo was disabled");
        return false;
    case HMSG_DBG_STAMP_DEBUG:
        toggle_stamp(sys_status.stamp_debug, "System is busy, can't enable stamp debug message.",
                     "Stamp debug message was enabled", "Stamp debug message was disabled");
        return false;
    case HMSG_DBG_SHUTTER_PROFILE:
        sys_status.shutter_profiling = sys_status.shutter_profiling ? 0 : 1;
        printk(sys_status.shutter_profiling ? "Shutter profiling on." : "Shutter profiling off.");
        return false;
    case HMSG_DBG_VIDEO_COLOR:
        if (sys_status.video_color_space == 0) {
            sys_status.video_color_space = 1;
            printk("Video Color Space: COLOR_FOR_PC");
        } else {
            sys_status.video_color_space = 0;
            printk("Video Color Space: COLOR_FOR_TV");
        }
        app_config_video_input();
        app_disp_cmd_b700002c();
        return false;
    case HMSG_DBG_VOUT_COLOR:
        // Mode 1 goes to 0 and mode 0 to 1. Mode 2 goes to 0 when vout is 0 and to 1 otherwise, so
        // it is never chosen again from here.
        if (sys_status.vout_color_mode == 1 || (sys_status.vout_color_mode == 2 && sys_status.vout == 0)) {
            sys_status.vout_color_mode = 0;
            printk("Vout Color Space: VOUT_COLOR_TV_MODE");
        } else {
            sys_status.vout_color_mode = 1;
            printk("Vout Color Space: VOUT_COLOR_FULL_RANGE");
        }
        app_disp_cmd_b700002c();
        return false;
    // Words without a rule here belong to the current applet.
    default: return true;
    }
}
