// The video player's messages, keys, start and stop. Dialog keys go to the open dialog first;
// while a delete runs its progress owns the keys until the file manager's answer arrives.
#include "src/app/app_video_player.h"

#include "src/app/app_menu.h"

#include <algorithm>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_media_player.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/player/plyr_core.h"
#include "src/ui/display.h"
#include "sim/kernel/itron.h"

namespace {

// Root number handed to the VMP_dmf calls; capture_key also puts it in the low half of the word
// that names a file.
constexpr uint32_t ROOT_MOVIES = 2;
// A bit of the applet's flags saying that some dialog is up. Which one it is stands in flags2, as
// VPLAY2_NOTICE, VPLAY2_CONFIRM or VPLAY2_DELETING, so the two words have to be kept in step.
constexpr uint32_t DIALOG_OPEN = 0x40;
// SLOT_BLINK is shared by the blink tick and both zoom ticks, which is why every unregister call
// names the callback as well as the slot.
constexpr uint32_t SLOT_TIME = 1, SLOT_BLINK = 2, SLOT_DOTS = 3;
constexpr uint32_t OSD_LAYER_BASE = 0;

// Keys and system messages.
constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_ZOOM_IN = 0xfffe0008u, KEY_ZOOM_OUT = 0xfffe0009u, KEY_RECORD = 0xfffe000cu;
constexpr hmsg_t KEY_CAPTURE = 0xfffe000eu, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t KEY_DISPLAY = 0xfffe001cu, KEY_DELETE = 0xfffe0026u;
constexpr hmsg_t REL_ZOOM_IN = 0xfffea008u, REL_ZOOM_OUT = 0xfffea009u;
constexpr hmsg_t MSG_START = 7, MSG_USB = 0x00030001u, MSG_CARD_READY = 0x4006000eu;
constexpr hmsg_t MSG_CARD_PULLED = 0xf0010001u, MSG_CARD_RESET = 0xf0020004u, MSG_CARD_GONE = 0xf0020003u;
constexpr hmsg_t MSG_OUTPUT_CHECK = 0xf0030500u;
constexpr uint8_t SLOT_ABSENT = 0xff;
constexpr uint8_t CARD_READY = 2;

// GUI objects of the playback screen.
constexpr uint32_t OBJ_STATE = 37, OBJ_SPEED = 58, OBJ_ZOOM = 60, OBJ_INFO = 63, OBJ_RES = 32, OBJ_QUALITY = 34;
constexpr uint32_t BMP_PLAY_STATE = 146;
constexpr uint32_t PLAYER_PIPE = STM_VIDEO_PLYR;
// A capture needs this much room on the card (KB).
constexpr int CAPTURE_MIN_FREE_KB = 0x3000;

applet_t& self() { return *app_applet_table[APP_VIDEO_PLAYER]; }
video_player_ctx_t& ctx() { return video_player_ctx(); }
bool running() { return self().flags & APPLET_RUNNING; }
bool busy() { return self().flags & APPLET_BUSY; }
void clear_busy() { self().flags &= ~APPLET_BUSY; }
bool pan_mode() { return self().flags2 & VPLAY2_PAN; }
bool card_protected() { return sys_status.card_changed != 0; }

// Busy is cleared before leaving, so the applet does not go out still marked as being in the
// middle of an operation.
void leave_to_prev()
{
    clear_busy();
    app_play_leave(self(), APP_VIDEO_PLAYER);
}

// Copies the file manager's current movie into the context. A negative id is stored as index 0,
// because cur_index is unsigned.
void read_current()
{
    VMP_dmf_get_cur_file(ROOT_MOVIES, ctx().cur_name, VMP_PATH_UNITS);
    ctx().cur_index = uint32_t(std::max(VMP_dmf_get_cur_id(ROOT_MOVIES), 0));
}

// Moves the zoomed picture by a relative step and keeps the present ratio; passing 0 for one axis
// leaves that axis alone.
void pan(int dx, int dy) { VMP_play_set_out_size(dx, dy, mw_arg_t(ctx().zoom)); }

// Pause; false when the player refused (nothing changed then).
bool pause()
{
    if (VMP_play_do_op(PLAY_OP_PAUSE, 0) < 0)
        return false;
    // play_state is 0 while playing and nonzero while paused. It is set only after the player
    // accepted the pause, so the status and the icon never run ahead of the player. play_speed is
    // left as it was, unlike in up_key.
    sys_status.play_state = 1;
    video_player_speed_icon();
    clear_busy();
    return true;
}

// Plays the current movie at normal speed in direction dir, where 2 is the value the keys treat as
// reverse. The name and the status fields are set first because video_player_resume takes no
// arguments.
void restart_normal(int32_t dir)
{
    std::copy(std::begin(ctx().cur_name), std::end(ctx().cur_name), ctx().start_name);
    sys_status.play_state = 0;
    sys_status.play_speed = PLAY_SPEED_NORMAL;
    sys_status.play_dir = dir;
    video_player_resume();
    video_player_speed_icon();
}

// Three meanings, tried in order: in pan mode it takes the zoom back to minimum, during plain
// normal-speed playback it leaves the player, and otherwise (paused, or at another speed) it
// returns to normal speed.
void confirm_key()
{
    applet_t& a = self();
    if (pan_mode()) {
        const int32_t old = ctx().zoom;
        ctx().zoom = VPLAY_ZOOM_MIN;
        if (VMP_play_set_out_size(0, 0, VPLAY_ZOOM_MIN) != 0)
            ctx().zoom = old;
        app_osd_set_zoom_ratio(uint32_t(ctx().zoom));
        a.flags2 &= ~VPLAY2_ZOOMED;
        // Pan mode ends only if the player took the minimum ratio; after a refusal the old ratio
        // is back in the context and the keys go on panning.
        if (ctx().zoom == VPLAY_ZOOM_MIN)
            a.flags2 &= ~VPLAY2_PAN;
        return;
    }
    if (sys_status.play_state == 0 && sys_status.play_speed == PLAY_SPEED_NORMAL) {
        leave_to_prev();
        return;
    }
    // Confirm keeps the direction: 2 stays 2, and any other value, 0 included, becomes 1. The down
    // key uses the opposite mapping to turn the direction round.
    restart_normal(sys_status.play_dir == 2 ? 2 : 1);
}

// Pans up in pan mode, pauses a playing movie, and steps a movie that is already paused, so
// repeated presses first pause and then step.
void up_key()
{
    if (pan_mode()) {
        pan(0, -ctx().pan_step);
        return;
    }
    if (sys_status.play_state == 0) {
        if (VMP_play_do_op(PLAY_OP_PAUSE, 0) < 0)
            return;
        sys_status.play_state = 1;
        // The speed goes back to normal here, so a pause made during fast or slow play does not
        // keep that speed in the status or the icon.
        sys_status.play_speed = PLAY_SPEED_NORMAL;
        video_player_speed_icon();
        clear_busy();
        app_switch_pending_mode();
        return;
    }
    app_play_movie_step();
}

// Previous (forward false) or next: another movie while paused, a slower or faster speed while
// playing.
void prev_next_key(bool forward)
{
    if (pan_mode()) {
        pan(forward ? ctx().pan_step : -ctx().pan_step, 0);
        return;
    }
    if (sys_status.play_state != 0) {
        // The search comes before the stop: when there is no other playable movie, the paused one
        // stays open and untouched.
        if (video_player_find_playable(forward) < 0)
            return;
        clear_busy();
        VMP_play_do_op(PLAY_OP_STOP, 1);
        video_player_open_file(2);
        return;
    }
    // The new speed is worked out from the present one, with high_speed passed along as a limit on
    // the choice, and resume then applies it. The icon is drawn last, from the updated status.
    sys_status.play_speed = video_player_speed_step(sys_status.play_speed, forward, ctx().high_speed != 0);
    video_player_resume();
    video_player_speed_icon();
}

// Zooming needs a core clock strictly above VPLAY_ZOOM_CLOCK_HZ; at exactly that frequency the
// zoom keys do nothing.
bool zoom_allowed() { return running() && rct_get_core_freq() > VPLAY_ZOOM_CLOCK_HZ; }

void delete_key()
{
    applet_t& a = self();
    if (!running() || a.child != 0)
        return;
    if (card_protected()) {
        video_player_blink(VPLAY_STR_CARD_PROTECTED);
        return;
    }
    // The movie has to be paused before the question is asked; if the player refuses the pause, no
    // dialog opens and playback goes on.
    if (sys_status.play_state == 0) {
        if (!pause())
            return;
    }
    if (a.flags & DIALOG_OPEN)
        return;
    // Both bits are needed: DIALOG_OPEN makes on_message offer messages to a dialog first, and
    // VPLAY2_CONFIRM makes dialog_message pick this one.
    a.flags |= DIALOG_OPEN;
    a.flags2 |= VPLAY2_CONFIRM;
    app_dialog_t& d = video_player_confirm_dialog();
    // Cursor and selection are both reset to 2 at each opening, so an earlier answer is not
    // carried over.
    d.cursor = d.selected = 2;
    app_osd_show_select_dialog(d);
}

void capture_key()
{
    applet_t& a = self();
    // VPLAY2_TIMING is set by HMSG_PLYR_STARTED and cleared by HMSG_PLYR_STOPPED, so a capture is
    // possible only between those two messages.
    if (!(a.flags2 & VPLAY2_TIMING) || !running() || (a.flags & DIALOG_OPEN))
        return;
    // An open child applet is closed by asking it to switch back to this one before the capture
    // goes on.
    if (a.child != 0)
        app_applet_table[a.child]->switch_fn(APP_VIDEO_PLAYER);
    if (card_protected()) {
        video_player_blink(VPLAY_STR_CARD_PROTECTED);
        return;
    }
    // The limit is 0x3000 = 12288 KB, or 12 MB. Exactly 12288 KB free is enough; 12287 is refused
    // with a beep and a blinking message.
    if (VMP_get_drive_freespace(ctx().cur_name) < CAPTURE_MIN_FREE_KB) {
        app_play_beep(4);
        video_player_blink(VPLAY_STR_CARD_FULL);
        return;
    }
    // Remembered so that a movie which was already paused stays paused after the capture.
    const bool was_playing = sys_status.play_state == 0;
    if (was_playing && VMP_play_do_op(PLAY_OP_PAUSE, 0) < 0)
        return;
    // Name and index are copied before the capture, so that the file manager can be pointed at
    // this movie again whatever the capture made current.
    char16_t kept[VMP_PATH_UNITS];
    std::copy(std::begin(ctx().cur_name), std::end(ctx().cur_name), kept);
    const uint32_t kept_index = ctx().cur_index;
    VMP_play_capture_frame(0);
    if (was_playing)
        video_player_resume();
    // The index goes in the upper 16 bits and the root in the lower ones: index 5 gives
    // 0x00050002.
    VMP_dmf_set_cur_file((kept_index << 16) + ROOT_MOVIES, kept);
}

void card_ready()
{
    sys_status.card_ready = CARD_READY;
    app_osd_hide_blink_icon();
    app_play_storage_refreshed();
}

void card_pulled()
{
    printk("Illegal operation: Remove card during IO/busy");
    uint32_t drive = 0;
    // Slots count from 1 here; zero or less means no active slot, and then only the message box is
    // taken down.
    const int32_t slot = app_get_active_slot(&drive);
    if (slot <= 0) {
        app_osd_hide_msg_box();
        return;
    }
    sys_status.card_state = int8_t(SLOT_ABSENT);
    // The slot goes zero-based into bits 8 and up: slot 1 sends 0x00010001, slot 2 sends
    // 0x00010101.
    hmsg_snd(0x00010001u | (uint32_t(slot - 1) << 8));
}

void usb_connected()
{
    // The cable is ignored before the start message has been handled or while a switch is not
    // allowed; nothing is stored for later.
    if (!running() || !app_can_switch_now())
        return;
    switch (app_pref_live()->usb_function) {
    case 0:
    case 3:
        sys_status.card_ready = 1;
        self().switch_fn(APP_MSC);
        break;
    case 1: self().switch_fn(40); break;
    case 2: self().switch_fn(36); break;
    default: break;
    }
}

// A cable plugged or pulled: the output chosen again and the movie re-opened where it was.
void output_change(hmsg_t m)
{
    switch (app_jack_event_of(m)) {
    case app_jack_event::kept:
        if (!running()) {
            // A kept event that comes before the player runs is saved in pending_jack_msg rather
            // than dropped; a live_only event in the same state is dropped.
            sys_status.pending_jack_msg = m;
            return;
        }
        break;
    case app_jack_event::live_only:
        if (!running())
            return;
        break;
    default: return;
    }
    // Only messages 0x0012000a to 0x0012000f need the movie closed and opened again; other jack
    // events just change the output.
    const bool cable = m >= 0x0012000au && m <= 0x0012000fu;
    if (!cable) {
        app_jack_output_change(m);
        return;
    }
    // The position must be read before the stop. After the output change the movie is opened again
    // and sought to it, with a negative answer taken as 0, and then play_state decides between
    // resuming and pausing.
    const int position = VMP_play_cmd_205();
    VMP_play_do_op(PLAY_OP_STOP, 0);
    app_jack_output_change(m);
    video_player_open_file(0);
    VMP_play_do_op(PLAY_OP_SEEK, mw_arg_t(std::max(position, 0)));
    if (sys_status.play_state == 0)
        video_player_resume();
    else
        VMP_play_do_op(PLAY_OP_PAUSE, 0);
    ctx().zoom = VPLAY_ZOOM_MIN;
    app_osd_set_zoom_ratio(VPLAY_ZOOM_MIN);
    self().flags2 &= ~VPLAY2_ZOOMED;
}

// Returns 0 when the dialog took the message. A notice goes before the confirmation if both bits
// are set, and -1 with neither set lets the caller handle the message as usual.
int32_t dialog_message(hmsg_t msg)
{
    applet_t& a = self();
    if (a.flags2 & VPLAY2_NOTICE)
        return app_dialog_on_message(video_player_notice_dialog(), msg);
    if (a.flags2 & VPLAY2_CONFIRM)
        return app_dialog_on_message(video_player_confirm_dialog(), msg);
    return -1;
}

// While a delete runs: true when the message was taken here.
bool deleting_message(hmsg_t msg)
{
    applet_t& a = self();
    switch (msg) {
    case MSG_CARD_RESET:
    case MSG_CARD_PULLED:
        // A reset or pulled card ends the delete on this side: flags, dots timer and progress
        // dialog are cleared here, and returning false lets on_message go on to its own handling
        // of the same message.
        app_applet_table[app_cur_index]->flags &= ~APPLET_BUSY;
        a.flags &= ~DIALOG_OPEN;
        a.flags2 &= ~VPLAY2_DELETING;
        app_timer_unregister(SLOT_DOTS, video_player_dots_tick);
        app_osd_hide_progress_dialog(video_player_progress());
        return false;
    case HMSG_APP_DEFERRED_SWITCH: return false;
    case MSG_CARD_GONE: leave_to_prev(); return true;
    case MW_EVT_ASYNC_DONE: video_player_delete_done(true); return true;
    case MW_EVT_ASYNC_FAILED: video_player_delete_done(false); return true;
    // Everything else, keys included, is swallowed until the delete has its answer.
    default: dly_tsk(0); return true;
    }
}

void start_message()
{
    applet_t& a = self();
    // A second start message changes nothing, so the movie is not opened again over a running one.
    if (running())
        return;
    a.flags |= APPLET_RUNNING;
    disp_set_osd_mode(0);
    read_current();
    std::copy(std::begin(ctx().cur_name), std::end(ctx().cur_name), ctx().start_name);
    video_player_open_file(1);
    // autoplay is used once: it is cleared, and a confirm key is posted to the queue, to be
    // handled after this message is finished.
    if (sys_status.autoplay) {
        sys_status.autoplay = 0;
        hmsg_snd(KEY_CONFIRM);
    }
}

// The blink timer goes first, then the stop. Busy stays set if the player refuses the stop, while
// the repeat choice is still made as long as the applet is running.
void end_of_stream()
{
    app_timer_unregister(SLOT_BLINK, video_player_blink_tick);
    if (VMP_play_do_op(PLAY_OP_STOP, 1) >= 0)
        clear_busy();
    if (running())
        video_player_repeat();
}

} // namespace

int32_t video_player_osd(int32_t mode)
{
    // Hosted by the media player, the movie's OSD is the media player's (its own rows on top).
    if (app_play_hosted() && mode >= 0 && mode <= 2)
        return media_player_osd(mode);
    return video_player_draw_osd(mode);
}

// Mode 0 resets the fields and icons for a new start, 1 shows everything, 2 hides it, and 3
// refreshes only the play time.
int32_t video_player_draw_osd(int32_t mode)
{
    switch (mode) {
    case 0:
        VMP_gfx_set_obj_bitmap(OBJ_STATE, BMP_PLAY_STATE);
        sys_status.play_dir = 1;
        sys_status.play_speed = PLAY_SPEED_NORMAL;
        app_osd_set_play_speed_icon(0, 1, PLAY_SPEED_NORMAL);
        sys_status.total_time = 0;
        app_osd_set_total_time(0);
        sys_status.play_time = 0;
        app_osd_set_play_time(0);
        app_osd_show_play_time();
        return 0;
    case 1:
        for (uint32_t o : {OBJ_STATE, OBJ_SPEED, OBJ_ZOOM})
            VMP_gfx_show_obj(o);
        app_osd_show_play_time();
        app_osd_show_total_time();
        app_osd_set_zoom_ratio(uint32_t(ctx().zoom));
        app_osd_set_zoom_window(uint32_t(ctx().zoom));
        app_osd_set_file_info(ROOT_MOVIES);
        VMP_gfx_show_obj(OBJ_INFO);
        app_osd_show_resolution_icon(OBJ_RES);
        app_osd_show_quality_icon(OBJ_QUALITY);
        return 0;
    case 2:
        for (uint32_t o : {OBJ_STATE, OBJ_SPEED, OBJ_ZOOM, OBJ_INFO, OBJ_RES, OBJ_QUALITY, OSD_OBJ_ZOOM_PART, OSD_OBJ_ZOOM_NAV})
            VMP_gfx_hide_obj(o);
        app_osd_hide_play_time();
        app_osd_hide_total_time();
        return 0;
    case 3:
        // The player's position is in milliseconds and the OSD wants seconds: 12500 becomes 12,
        // and a negative answer shows as 0.
        sys_status.play_time = uint32_t(std::max(VMP_play_cmd_205(), 0)) / 1000;
        app_osd_set_play_time(sys_status.play_time);
        app_osd_show_play_time();
        return 0;
    default: dly_tsk(0); return 0;
    }
}

// Called for a first entry and again on coming back to a running player. The first entry sets up
// the pipe and posts MSG_START; the return only restores the layer, zoom and OSD.
int32_t video_player_start()
{
    applet_t& a = self();
    // One-time setup guarded by its own flag, separate from APPLET_ACTIVE, so a later entry does
    // not repeat it.
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT;
        if (app_pref_live()->player_option == 1)
            VMP_play_cmd_20c(reinterpret_cast<mw_arg_t>(&video_player_trick_interval));
    }
    app_osd_set_file_path_source(app_play_cur_path);
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        sys_status.player_active = 1;
        VMP_config(STM_PLAY, PLAYER_PIPE);
        sys_status.play_dir = 0;
        // The menu over a player offers the playback pages, not the recording ones.
        menu_set_enabled(0x10 | 0x20 | 0x40 | 0x80);
        video_player_osd(0);
        // The pipe is configured once VMP_config returns: the start message follows at once.
        hmsg_snd(MSG_START);
        return 0;
    }
    if (running()) {
        VMP_gfx_show_layer(OSD_LAYER_BASE);
        // KEY_MENU saved the output and display mode before opening the menu. If either differs
        // now, a zoomed picture goes back to minimum, since its window was chosen for the former
        // output.
        const bool output_changed =
            ctx().menu_disp_a != sys_status.vout || ctx().menu_disp_b != sys_status.disp_mode;
        if (output_changed && (a.flags2 & VPLAY2_ZOOMED)) {
            ctx().zoom = VPLAY_ZOOM_MIN;
            VMP_play_set_out_size(0, 0, VPLAY_ZOOM_MIN);
            a.flags2 &= ~(VPLAY2_ZOOMED | VPLAY2_PAN);
        }
        video_player_osd(3);
        video_player_osd(1);
    }
    return 0;
}

// Hides the OSD and stops the shared-slot timers in every case, but tears the player down only
// when APPLET_RUNNING is already clear. With it still set, as when the menu opens on top, the
// movie and dialog state survive for the return through start.
int32_t video_player_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    app_timer_unregister(SLOT_BLINK, video_player_zoom_in_tick);
    app_timer_unregister(SLOT_BLINK, video_player_zoom_out_tick);
    app_timer_unregister(SLOT_BLINK, video_player_blink_tick);
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    if (!(a.flags & APPLET_RUNNING)) {
        sys_status.player_active = 0;
        video_player_stop_playback(0);
        a.flags &= ~DIALOG_OPEN;
        a.flags2 &= ~(VPLAY2_CONFIRM | VPLAY2_DELETING | VPLAY2_NOTICE | VPLAY2_TIMING);
        video_player_unregister_timers();
        app_osd_hide_dialog();
        app_osd_set_file_path_source(nullptr);
    }
    return 0;
}

int32_t video_player_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Video Player"))
        return -1;
    // A message the dialog does not take falls through to the switch below, so card and player
    // events still work with a dialog open. During a delete this step is skipped and
    // deleting_message decides instead.
    if ((a.flags & DIALOG_OPEN) && !(a.flags2 & VPLAY2_DELETING) && dialog_message(msg) == 0)
        return 0;
    if ((a.flags2 & VPLAY2_DELETING) && deleting_message(msg))
        return 0;
    switch (msg) {
    case MSG_START: start_message(); return 0;
    case KEY_CONFIRM:
        if (running())
            confirm_key();
        return 0;
    case KEY_MENU:
        app_play_beep_wait(2);
        if (running()) {
            ctx().menu_disp_a = sys_status.vout;
            ctx().menu_disp_b = sys_status.disp_mode;
            VMP_gfx_hide_layer(OSD_LAYER_BASE);
            a.switch_fn(APP_MENU);
        }
        return 0;
    case KEY_UP:
        if (running())
            up_key();
        return 0;
    case KEY_DOWN:
        if (!running())
            return 0;
        if (pan_mode())
            pan(0, ctx().pan_step);
        else
            restart_normal(sys_status.play_dir == 2 ? 1 : 2);
        return 0;
    case KEY_PREV:
    case KEY_NEXT:
        if (running())
            prev_next_key(msg == KEY_NEXT);
        return 0;
    case KEY_ZOOM_IN:
        if (zoom_allowed()) {
            // The tick is called once directly so that a short press already zooms; the timer then
            // repeats it until the release message unregisters it.
            video_player_zoom_in_tick(TIMER_TICK);
            app_timer_register(SLOT_BLINK, video_player_zoom_in_tick);
        }
        return 0;
    case KEY_ZOOM_OUT:
        if (zoom_allowed()) {
            video_player_zoom_out_tick(TIMER_TICK);
            app_timer_register(SLOT_BLINK, video_player_zoom_out_tick);
        }
        return 0;
    case REL_ZOOM_IN:
    case REL_ZOOM_OUT:
        if (running())
            app_timer_unregister(SLOT_BLINK, msg == REL_ZOOM_IN ? video_player_zoom_in_tick : video_player_zoom_out_tick);
        return 0;
    case KEY_RECORD:
        // The key turns panning on and off, but only while zoomed; at minimum ratio there is
        // nothing to pan over.
        if (a.flags2 & VPLAY2_ZOOMED)
            a.flags2 ^= VPLAY2_PAN;
        return 0;
    case KEY_CAPTURE: capture_key(); return 0;
    case KEY_DELETE: delete_key(); return 0;
    case KEY_DISPLAY: app_osd_cycle_display_mode(); return 0;
    case HMSG_PLYR_STARTED:
        app_timer_register(SLOT_TIME, video_player_time_tick);
        a.flags2 |= VPLAY2_TIMING;
        return 0;
    case HMSG_PLYR_STOPPED:
        app_timer_unregister(SLOT_TIME, video_player_time_tick);
        a.flags2 &= ~VPLAY2_TIMING;
        return 0;
    case HMSG_PLYR_WINDOWS_SET: app_osd_set_zoom_window(uint32_t(ctx().zoom)); return 0;
    case HMSG_PLYR_EOS:
    case HMSG_PLYR_FORCED_STOP: end_of_stream(); return 0;
    case MSG_CARD_READY: card_ready(); return 0;
    case MSG_USB: usb_connected(); return 0;
    case MSG_OUTPUT_CHECK: {
        // The mode is worked out from the picture's width, scan and rate, and the display is set
        // only if it differs from the present one.
        const uint32_t mode = app_get_playback_vout_mode(sys_status.pic_width, sys_status.pic_scan == 2, sys_status.pic_rate);
        if (mode != sys_status.disp_mode)
            VMP_set_disp_device(mode);
        return 0;
    }
    case MSG_CARD_PULLED: card_pulled(); return 0;
    case HMSG_APP_DEFERRED_SWITCH:
        // The pending switch is carried out only if busy was still set; busy is cleared first,
        // then pending_applet says where to go.
        if (busy()) {
            clear_busy();
            a.switch_fn(int32_t(sys_status.pending_applet));
        }
        return 0;
    case MSG_CARD_GONE:
    case MSG_CARD_RESET: leave_to_prev(); return 0;
    default:
        if (app_jack_event_of(msg) != app_jack_event::none) {
            output_change(msg);
            return 0;
        }
        dly_tsk(0);
        return 0;
    }
}
