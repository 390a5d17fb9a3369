// The thumbnail browser's messages, start and stop, opening a file and deleting. Every key waits
// while the browser is busy (a page decoding, a delete running), not running, or the card is not
// ready; the file manager's answer to a delete ends the operation in one place.
#include "src/app/app_thumb.h"

#include <algorithm>
#include <array>
#include <vector>

#include "src/app/app_audio_list.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_sound_player.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/player/plyr_core.h"
#include "src/ui/display.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t DIALOG_OPEN = APP_DIALOG_OPEN;
// flags2: which dialog is open, and a delete running.
constexpr uint32_t THUMB2_DELETE_Q = 0x1, THUMB2_DELETE_ALL_Q = 0x2, THUMB2_NOTICE = 0x4, THUMB2_DELETING = 0x8;
constexpr uint32_t SLOT_DOTS = 3;
constexpr uint32_t OBJ_COUNTER = 83, OBJ_TITLE = 85, OBJ_INFO = 86;
constexpr int32_t BLINK_TICKS = 5;
constexpr int PLAY_STOP = 304;

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u, KEY_DELETE = 0xfffe0026u;
constexpr hmsg_t KEY_BACK = 0xfffe0009u;
// The middleware in thumbnail mode.
constexpr hmsg_t MSG_MULTI_READY = 8;
constexpr hmsg_t MSG_USB = 0x00030001u, MSG_REFRESHING = 0x4006000du, MSG_REFRESHED = 0x4006000eu;
constexpr hmsg_t MSG_CARD_PULLED = 0xf0010001u, MSG_CARD_RESET = 0xf0020004u, MSG_OUTPUT_CHECK = 0xf0030500u;
constexpr uint8_t DCF_REFRESHING = 1, DCF_READY = 2;

const app_dialog_item_t ALL{THUMB_STR_ALL, thumb_delete_all};
const app_dialog_item_t YES{DLG_STR_YES, thumb_delete_yes};
const app_dialog_item_t NO{DLG_STR_NO, thumb_delete_no};
const app_dialog_item_t ALL_YES{DLG_STR_YES, thumb_delete_all_yes};
const app_dialog_item_t OK{DLG_STR_OK, thumb_notice_ok};
app_dialog_t question{3, THUMB_STR_DELETE_Q, 3, 2, 2, {&ALL, &YES, &NO}};
app_dialog_t all_question{2, THUMB_STR_DELETE_ALL_Q, 2, 2, 2, {&ALL_YES, &app_dialog_blank_item, &NO}};
// Its title is rewritten before each use (read-only, delete failed or a sound rate HDMI does not
// carry), so it is not const, and a new user of the notice has to set the title first.
app_dialog_t notice{1, THUMB_STR_READ_ONLY, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
app_progress_t progress{447, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

int32_t start_browser();
int32_t stop_browser();
int32_t on_message(hmsg_t msg);

// The browser the messages are for: applet 27, or the play-list browser (applet 32), which is the
// same browser on the open play list's tab alone.
int32_t browser = APP_THUMBNAILS;
// Follows `browser`, which each applet's start, stop and message entry sets before anything else.
// The dialog choices and thumb_open_current do not set it: they act on the browser that was
// entered last.
applet_t& self() { return *app_applet_table[browser]; }
bool plist_browser() { return browser == APP_THUMB_PLIST_BROWSER; }
bool running() { return self().flags & APPLET_RUNNING; }
bool busy() { return self().flags & APPLET_BUSY; }
thumb_view_t& view() { return thumb_view(thumb_cur_tab()); }
// storage_state is 1 while the card's lists are read again and 2 afterwards, so a key pressed in
// between is dropped, not kept for later.
bool keys_taken() { return running() && !busy() && sys_status.storage_state >= DCF_READY; }

// THUMB2_DELETING is left out because it marks a running operation, not a dialog that takes keys.
constexpr uint32_t DIALOG_BITS = THUMB2_DELETE_Q | THUMB2_DELETE_ALL_Q | THUMB2_NOTICE;

void show_dialog(app_dialog_t& d, uint32_t bit) { app_play_dialog_open(self(), d, bit, DIALOG_BITS); }

void close_dialog() { app_play_dialog_close(self(), DIALOG_BITS); }

void dots_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

// A page shown again from the file manager's lists.
void reload()
{
    // BUSY is raised only when the load returned 0, since the page message is what lowers it
    // again. With no card or no files nothing is decoded, no such message follows, and a BUSY
    // raised here would keep holding off the keys.
    thumb_view_t& v = view();
    v.changed = 1;
    if (thumb_load_tab(thumb_cur_tab()) == 0)
        self().flags |= APPLET_BUSY; // the page's thumbnails decode
    thumb_redraw();
}

void start_delete(int32_t n)
{
    // The state set here is undone by delete_done, which runs when the caller's MW_EVT_ASYNC
    // message arrives. Every path that calls this must therefore post one of those two messages,
    // or the browser stays busy.
    applet_t& a = self();
    // DIALOG_OPEN stands for the progress box too. on_message tells it from a question by
    // THUMB2_DELETING and then offers no message to the dialogs.
    a.flags |= APPLET_BUSY | DIALOG_OPEN;
    a.flags2 |= THUMB2_DELETING;
    VMP_play_do_op(PLAY_STOP, 0);
    app_osd_hide_thumb_frames();
    // The total is at least 1: a count of 0 would otherwise show as file 1 of 0.
    app_osd_set_delete_progress(1, uint32_t(std::max(n, 1)));
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, dots_tick);
}

void delete_done(bool ok)
{
    applet_t& a = self();
    a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
    a.flags2 &= ~THUMB2_DELETING;
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_osd_hide_progress_dialog(progress);
    app_switch_pending_mode();
    // A failure does not reload here; thumb_notice_ok does it once the notice is confirmed. The
    // reload is still needed then, as a failed delete of all files may have removed some of them.
    if (!ok) {
        notice.title = THUMB_STR_DELETE_FAILED;
        show_dialog(notice, THUMB2_NOTICE);
        return;
    }
    reload();
}

void delete_key()
{
    if (!keys_taken())
        return;
    // Whatever its name suggests, this field is answered as a write-protected card: the message
    // blinks and no question opens.
    if (sys_status.card_changed) {
        app_play_blink(THUMB_STR_CARD_PROTECTED, BLINK_TICKS);
        return;
    }
    if (sys_status.card_state <= 0 || view().total <= 0 || (self().flags & DIALOG_OPEN))
        return;
    show_dialog(question, THUMB2_DELETE_Q);
}

int32_t dialog_message(hmsg_t msg)
{
    // A result of 0 ends the message. Any other, such as the -1 when no dialog bit is set, lets
    // on_message go on to its own switch.
    const uint32_t f2 = self().flags2;
    if (f2 & THUMB2_NOTICE)
        return app_dialog_on_message(notice, msg);
    if (f2 & THUMB2_DELETE_ALL_Q)
        return app_dialog_on_message(all_question, msg);
    if (f2 & THUMB2_DELETE_Q)
        return app_dialog_on_message(question, msg);
    return -1;
}

// The play-list browser's list: the play list current in the card's index, opened.
void open_current_list()
{
    const loop_rec::wide_names wide;
    char16_t list[VMP_PATH_UNITS]{};
    if (VMP_plist_cmd_12(reinterpret_cast<mw_arg_t>(list)) >= 0 && VMP_plist_open(list) >= 0)
        thumb_title_open_list(list);
}

void choose_tabs()
{
    thumb_choose_tabs();
    if (plist_browser()) {
        // Counting the index reads the card's lists again, which closes the open one: it opens
        // after.
        open_current_list();
        thumb_set_cur_tab(THUMB_TAB_OPEN_LIST);
        thumb_count_tab(THUMB_TAB_OPEN_LIST);
    }
}

void multi_ready()
{
    // Reached through the message thumb_become_active posts, so the first page is loaded from the
    // message loop and not inside the start call. Until then the browser is ACTIVE but not RUNNING
    // and takes no keys.
    applet_t& a = self();
    a.flags |= APPLET_RUNNING;
    // Only a pending request for this very browser is fulfilled here; one for another applet
    // stays.
    if (sys_status.pending_applet == uint32_t(browser))
        sys_status.pending_applet = 0;
    disp_set_osd_mode(0);
    choose_tabs();
    reload();
}

void card_reset(hmsg_t msg)
{
    applet_t& a = self();
    if (msg == MSG_CARD_PULLED)
        app_play_card_pulled();
    a.flags &= ~(DIALOG_OPEN | APPLET_BUSY);
    // This drops THUMB2_DELETING as well, so the late answer of a delete the card event cut short
    // is ignored. delete_done will then not run, which is why the dots timer and the progress box
    // are ended below.
    a.flags2 = 0;
    app_osd_hide_dialog();
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_osd_hide_progress_dialog(progress);
    app_osd_hide_blink_icon();
    app_play_blink_stop();
    VMP_play_do_op(PLAY_STOP, 0);
    VMP_gfx_hide_obj(OBJ_INFO);
    VMP_gfx_hide_obj(OBJ_COUNTER);
    app_osd_hide_thumb_frames();
}

void refreshed()
{
    sys_status.storage_state = DCF_READY;
    // Lowers the BUSY raised by MSG_REFRESHING. It comes before the card check so that a card that
    // fails the check does not leave the browser busy.
    self().flags &= ~APPLET_BUSY;
    app_play_blink_stop();
    if (app_card_check_status() < 0)
        return;
    app_switch_pending_mode();
    // With a child applet open the page is not loaded.
    if (running() && self().child == 0)
        reload();
}

bool plist_media(uint32_t media) { return media == THUMB_MEDIA_PLISTS || media == THUMB_MEDIA_PLIST_ENTRIES; }

// A play list goes from the card, an entry from the open play list (not its movie): 0 or -1.
int plist_delete(const thumb_view_t& v, const char16_t* name, int32_t entry)
{
    const loop_rec::wide_names wide;
    if (v.media == THUMB_MEDIA_PLISTS)
        return VMP_plist_cmd_23(reinterpret_cast<mw_arg_t>(name));
    // The list the entries are of, open (whatever read the card's lists since closed it).
    char16_t list[VMP_PATH_UNITS]{};
    if (VMP_plist_cmd_12(reinterpret_cast<mw_arg_t>(list)) < 0 || VMP_plist_open(list) < 0)
        return -1;
    // entry is the 0-based place in the list: v.index for a single delete, left - 1 when all go. A
    // play list is deleted by name and ignores it, while an entry ignores the name.
    return VMP_plist_cmd_31(reinterpret_cast<mw_arg_t>(list), mw_arg_t(entry));
}

bool plist_delete_all(const thumb_view_t& v)
{
    // With a total of 3 the entries go as 2, 1, 0 while the progress shows 1, 2 and 3 of 3. Going
    // from the front, deleting entry 0 would turn entry 1 into entry 0 and the next step would
    // miss it.
    bool ok = true;
    char16_t name[VMP_PATH_UNITS]{};
    // From the last: the numbers of those before stay.
    for (int32_t left = v.total; left > 0; --left) {
        app_osd_set_delete_progress(uint32_t(v.total - left + 1), uint32_t(v.total));
        if (v.media == THUMB_MEDIA_PLISTS && thumb_list_last_file(v.media, name) < 0)
            return false;
        // The delete stands left of the && so that it still runs after an earlier one failed; the
        // other way round the first failure would skip all the rest.
        ok = plist_delete(v, name, left - 1) == 0 && ok;
    }
    return ok;
}

// A play list opens in its browser when its first movie can be shown.
int32_t open_plist(const char16_t* list)
{
    char16_t movie[VMP_PATH_UNITS]{};
    bool is_movie = false;
    if (thumb_plist_first_movie(list, movie) < 0 || !thumb_showable(movie, is_movie) || !is_movie)
        return -1;
    {
        // The block ends the guard before switch_fn hands over to the other browser.
        const loop_rec::wide_names wide;
        if (VMP_plist_open(list) < 0)
            return -1;
    }
    return app_cur_applet().switch_fn(APP_THUMB_PLIST_BROWSER);
}

// An entry plays in the play-list player, or in the editing player when an edit is chosen.
int32_t open_plist_entry(const char16_t* movie)
{
    bool is_movie = false;
    if (!thumb_showable(movie, is_movie) || !is_movie)
        return -1;
    // 255 means that no edit is chosen, the value plist_browser_start sets on a first entry.
    const int32_t target = sys_status.movie_edit_choice == 255 ? APP_THUMB_PLIST_PLAYER : APP_THUMB_EDIT_PLAYER;
    if (!app_applet_available(target))
        return -1;
    sys_status.play_media_kind = 3;
    return app_cur_applet().switch_fn(target);
}

} // namespace

app_dialog_t& thumb_delete_dialog() { return question; }

bool thumb_delete_all_audio()
{
    // One file after the other, the read-only ones staying, the progress counting.
    const uint32_t n = audio_file_count();
    bool ok = true;
    // Counts the read-only files passed and is also the index of the next file to try, as a
    // deleted file's place is taken by the one after it. For A, B (read-only) and C: index 0
    // deletes A, index 0 then finds B and kept becomes 1, and index 1 deletes C.
    uint32_t kept = 0;
    for (uint32_t done = 0; done < n; ++done) {
        char16_t path[VMP_PATH_UNITS]{};
        uint32_t mode = 0;
        if (audio_file_get_by_index(path, kept) < 0)
            break;
        if (audio_file_get_mode(path, &mode) == 0 && mode == 1) {
            ++kept;
            continue;
        }
        app_osd_set_delete_progress(done + 1, n);
        ok = audio_file_delete(path) == 0 && ok;
    }
    return ok;
}

int32_t thumb_open_current()
{
    thumb_view_t& v = view();
    if (v.total <= 0)
        return -1;
    char16_t name[VMP_PATH_UNITS]{};
    thumb_list_cur_file(v.media, name);
    // The players show their own list's current file: from the mixed list it is made current there.
    if (v.media == APP_MEDIA_MIXED)
        app_play_make_own_current(app_play_kind_of(name), name);
    // Play lists and their entries branch off before thumb_open_file, which picks a player from
    // the file's own media information.
    if (v.media == THUMB_MEDIA_PLISTS)
        return open_plist(name);
    if (v.media == THUMB_MEDIA_PLIST_ENTRIES)
        return open_plist_entry(name);
    return thumb_open_file(name);
}

int32_t thumb_open_file(const char16_t* name)
{
    fmt_media_info_t info{};
    {
        const loop_rec::wide_names wide;
        if (VMP_get_media_info(name, &info) < 0)
            return -1;
    }
    // Stays -1 for a movie the decoder check turns down, since its kind matches neither of the
    // later branches, and for a kind without a player. The test below then refuses both.
    int32_t target = -1;
    if (info.kind == FMT_INFO_VIDEO &&
        app_check_decode_capability(info.video.cabac, info.video.width, uint32_t(info.video.frame_rate)) == 0)
        target = APP_THUMB_VIDEO_PLAYER;
    else if (info.kind == FMT_INFO_IMAGE)
        target = APP_THUMB_IMAGE_PLAYER;
    else if (info.kind == FMT_INFO_SOUND)
        target = APP_THUMB_SOUND_PLAYER;
    if (target < 0 || !app_applet_available(target))
        return -1;
    if (target == APP_THUMB_SOUND_PLAYER && !sound_player_rate_ok(info.sound.srate, sys_status.vout == 2)) {
        // HDMI carries 32, 44.1 and 48 kHz only: the browser says so and stays.
        notice.title = SPLAY_STR_UNSUPPORTED;
        show_dialog(notice, THUMB2_NOTICE);
        return -1;
    }
    // 3 is a movie, 2 a photo and 1 a sound; open_plist_entry uses the same 3.
    sys_status.play_media_kind = target == APP_THUMB_VIDEO_PLAYER ? 3 : target == APP_THUMB_IMAGE_PLAYER ? 2 : 1;
    return app_cur_applet().switch_fn(target);
}

int32_t thumb_delete_yes()
{
    close_dialog();
    thumb_view_t& v = view();
    char16_t name[VMP_PATH_UNITS]{};
    thumb_list_cur_file(v.media, name);
    uint32_t mode = 0;
    // Play lists and entries skip the check. For audio only a mode that was read and equals 1
    // protects the file; if the mode cannot be read, the delete is tried.
    const bool read_only = plist_media(v.media)        ? false
                           : v.media == THUMB_MEDIA_AUDIO ? audio_file_get_mode(name, &mode) == 0 && mode == 1
                                                        : app_play_read_only(v.media, name);
    if (read_only) {
        notice.title = THUMB_STR_READ_ONLY;
        show_dialog(notice, THUMB2_NOTICE);
        return 0;
    }
    start_delete(1);
    const int r = plist_media(v.media)          ? plist_delete(v, name, v.index)
                  : v.media == THUMB_MEDIA_AUDIO ? audio_file_delete(name)
                                                 : VMP_dmf_del_file(v.media, name);
    // The delete has already returned here. Its result is posted all the same, so that delete_done
    // runs from on_message and takes down what start_delete put up.
    hmsg_snd(r >= 0 ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    return 0;
}

int32_t thumb_delete_all()
{
    // Nothing is deleted yet: this only swaps the first question for the second, whose Yes is
    // thumb_delete_all_yes.
    close_dialog();
    show_dialog(all_question, THUMB2_DELETE_ALL_Q);
    return 0;
}

int32_t thumb_delete_all_yes()
{
    close_dialog();
    thumb_view_t& v = view();
    start_delete(v.total);
    const bool ok = plist_media(v.media)          ? plist_delete_all(v)
                    : v.media == THUMB_MEDIA_AUDIO ? thumb_delete_all_audio()
                                                   : app_play_delete_all(v.media, v.total);
    hmsg_snd(ok ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    return 0;
}

int32_t thumb_delete_no()
{
    close_dialog();
    thumb_redraw();
    return 0;
}

int32_t thumb_notice_ok()
{
    close_dialog();
    // Puts back the title the notice was defined with, after a failed delete or an unsupported
    // sound changed it.
    notice.title = THUMB_STR_READ_ONLY;
    reload();
    return 0;
}

int32_t plist_browser_start()
{
    browser = APP_THUMB_PLIST_BROWSER;
    applet_t& a = self();
    // A start while already ACTIVE, such as a return from a player, leaves the edit choices and
    // the remembered tab alone.
    if (!(a.flags & APPLET_ACTIVE)) {
        // Entered to play or tidy the list: no edit waits.
        sys_status.movie_edit_choice = 255;
        sys_status.plist_edit_choice = 255;
        // The plain browser's remembered tab: with NONE stored, its start falls back to the movies
        // tab.
        sys_status.thumb_tab = THUMB_TAB_NONE;
    }
    return start_browser();
}

int32_t thumb_start()
{
    browser = APP_THUMBNAILS;
    return start_browser();
}

namespace {

int32_t start_browser()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT;
        sys_status.thumb_tab = THUMB_TAB_NONE;
    }
    if (plist_browser()) {
        thumb_set_cur_tab(THUMB_TAB_OPEN_LIST);
    } else {
        if (sys_status.thumb_tab == THUMB_TAB_NONE)
            sys_status.thumb_tab = THUMB_TAB_VIDEO;
        thumb_set_cur_tab(sys_status.thumb_tab);
    }
    if (thumb_become_active(a))
        return 0;
    // An active browser that is not yet running does nothing here, because multi_ready will load
    // the page when its message arrives.
    if (running()) {
        VMP_config(STM_THUMB, 0);
        choose_tabs();
        reload();
    }
    return 0;
}

} // namespace

int32_t plist_browser_stop()
{
    browser = APP_THUMB_PLIST_BROWSER;
    return stop_browser();
}

int32_t thumb_stop()
{
    browser = APP_THUMBNAILS;
    return stop_browser();
}

namespace {

int32_t stop_browser() { return thumb_browser_stop(self()); }

} // namespace

bool thumb_become_active(applet_t& a)
{
    if (a.flags & APPLET_ACTIVE)
        return false;
    a.flags |= APPLET_ACTIVE;
    // The page's six windows: the recorder's single picture window goes.
    app_remove_osd_windows();
    VMP_config(STM_THUMB, 0);
    hmsg_snd(MSG_MULTI_READY);
    return true;
}

int32_t thumb_browser_stop(applet_t& a)
{
    VMP_gfx_hide_all();
    app_play_blink_stop();
    app_osd_hide_blink_icon();
    // A browser still RUNNING keeps its dialog bits and BUSY over the stop, and its next start
    // goes through the running() branch of start_browser.
    if (!(a.flags & APPLET_RUNNING)) {
        a.flags &= ~(DIALOG_OPEN | APPLET_BUSY);
        a.flags2 = 0;
        app_osd_hide_dialog();
        VMP_play_do_op(PLAY_STOP, 0);
    }
    VMP_gfx_setup_osd();
    return 0;
}

int32_t plist_browser_on_message(hmsg_t msg)
{
    browser = APP_THUMB_PLIST_BROWSER;
    applet_t& a = self();
    // Its own keys: the way back to the applet that opened it.
    if (msg == KEY_BACK && (a.flags & APPLET_ACTIVE) && !(a.flags & DIALOG_OPEN)) {
        // While busy or not yet running the key is swallowed. With a dialog open it does not get
        // here but goes on to on_message, where the dialog sees it first.
        if (running() && !busy())
            a.switch_fn(int32_t(a.prev));
        return 0;
    }
    return on_message(msg);
}

int32_t thumb_on_message(hmsg_t msg)
{
    browser = APP_THUMBNAILS;
    return on_message(msg);
}

namespace {

int32_t on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Thumbnail Movie"))
        return -1;
    if ((a.flags & DIALOG_OPEN) && !(a.flags2 & THUMB2_DELETING) && dialog_message(msg) == 0)
        return 0;
    switch (msg) {
    case MSG_MULTI_READY: multi_ready(); return 0;
    case KEY_UP:
        if (keys_taken())
            thumb_move_up();
        return 0;
    case KEY_DOWN:
        if (keys_taken())
            thumb_move_down();
        return 0;
    case KEY_LEFT:
        if (keys_taken())
            thumb_move_left();
        return 0;
    case KEY_RIGHT:
        if (keys_taken())
            thumb_move_right();
        return 0;
    case KEY_CONFIRM:
    case KEY_RECORD:
        // Confirm does nothing while the tab row has the focus, as no thumbnail is being pointed
        // at.
        if (keys_taken() && !view().tab_focus)
            thumb_open_current();
        return 0;
    case KEY_MENU:
        // Unlike the other keys, the menu does not ask for a ready card, so it opens without one.
        if (running() && !busy())
            a.switch_fn(APP_MENU);
        return 0;
    case KEY_DELETE: delete_key(); return 0;
    case HMSG_PLYR_THUMB_PAGE:
    case HMSG_PLYR_THUMB_PAGE_SUBST:
        // A page that was still decoding when a delete began can report late. Taking it would
        // lower BUSY and let keys in during the delete.
        if (!(a.flags2 & THUMB2_DELETING)) {
            if (sys_status.card_state > 0 && thumb_redraw() == 0)
                printk("Thumbnail Movie: page %d of %d drawn", int(view().page.page + 1), int(view().page.pages));
            a.flags &= ~APPLET_BUSY;
            app_switch_pending_mode();
        }
        return 0;
    case MW_EVT_ASYNC_DONE:
    case MW_EVT_ASYNC_FAILED:
        // Answers that arrive when no delete is running are not the browser's and are dropped.
        if (a.flags2 & THUMB2_DELETING)
            delete_done(msg == MW_EVT_ASYNC_DONE);
        return 0;
    case MSG_REFRESHING:
        sys_status.storage_state = DCF_REFRESHING;
        // The tick count is so large that the message in effect blinks until refreshed() stops it.
        if (running() && a.child == 0)
            app_play_blink(THUMB_STR_REFRESH, 1 << 30);
        a.flags |= APPLET_BUSY;
        return 0;
    case MSG_REFRESHED: refreshed(); return 0;
    case MSG_CARD_PULLED:
    case MSG_CARD_RESET: card_reset(msg); return 0;
    case MSG_OUTPUT_CHECK: VMP_set_disp_device(sys_status.disp_mode); return 0;
    case MSG_USB:
        if (running())
            app_play_usb_switch(a);
        return 0;
    default:
        app_play_jack_message(msg, running());
        return 0;
    }
}

} // namespace
