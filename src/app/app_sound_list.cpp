// The sound file list applets and the protection page. The two lists share one body: the page
// model of app_list_page walks the current applet's list, and the deletes differ only in how a
// file leaves the list. Deletes run in the application task; their ends come back as the file
// manager's answers would, so the progress display steps as the results arrive.
#include "src/app/app_sound_list.h"

#include <algorithm>
#include <array>

#include "src/app/app_audio_list.h"
#include "src/app/app_dialog.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_async_op.h"

namespace {

// Runs the two sound list applets and the read-only page entered from them. Messages come in
// through the public functions near the end, which pick a record with of() and hand it to the
// shared start, stop and on_message; there a running delete or an open question gets the message
// first, then the key and card cases. A delete sets its flags, does its work and posts its own
// answer to the queue, where deleted() picks it up. start() has to come first, as it posts the
// MSG_START that sets APPLET_RUNNING. The protection page keeps no record and works on the applet
// table and the shared page model.
constexpr uint32_t MEDIA_SOUNDS = 1;
constexpr uint32_t SLOT_DOTS = 3;
constexpr int PLAY_STOP = 304;
constexpr int32_t BLINK_TICKS = 5;
constexpr uint32_t STR_DELETE_Q = 436, STR_DELETE_ALL_Q = 437, STR_DELETE_FAILED = 449, STR_SET = 52;
constexpr uint32_t STR_NO_FILES = 43, STR_CARD_PROTECTED = 47, STR_DELETING = 447;
constexpr uint32_t OBJ_MSG = 61, OBJ_INFO = 86, OBJ_COUNTER = 83, OBJ_PROGRESS_TEXT = 313;

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_MENU = 0xfffe0010u, KEY_OK = 0xfffe0011u, KEY_DELETE = 0xfffe0026u;
constexpr hmsg_t MSG_START = 7, MSG_USB = 0x00030001u;
constexpr hmsg_t MSG_CARD_PULLED = 0xf0010001u, MSG_CARD_GONE = 0xf0020003u, MSG_CARD_RESET = 0xf0020004u;

// Both fields must be positive; the protection page's keys test card_state alone, so the two
// checks are not interchangeable.
bool card_ready() { return sys_status.card_state > 0 && sys_status.card_busy > 0; }

void hide_list_objects()
{
    VMP_gfx_hide_obj(OBJ_INFO);
    VMP_gfx_hide_obj(OBJ_COUNTER);
    for (uint32_t i = 0; i <= LIST_LINES; ++i) {
        VMP_gfx_hide_obj(LIST_OBJ_NAME + i);
        VMP_gfx_hide_obj(LIST_OBJ_DURATION + i);
        VMP_gfx_hide_obj(LIST_OBJ_PROTECT + i);
    }
}

// One record per list applet. The dialogs hold pointers to the items beside them, so a record has
// to stay at its address once it is wired. The flags are not kept here but in the applet table,
// reached through self().
struct list_applet {
    int32_t id;
    app_dialog_item_t all{}, one_yes{}, one_no{}, all_yes{}, all_no{}, set{};
    app_dialog_t one_q{}, all_q{}, failed{};
    app_progress_t progress{};
    sound_list_delete_t del{};
    app_timer_fn dots{};
    bool reload = false;

    applet_t& self() const { return *app_applet_table[id]; }
    bool running() const { return self().flags & APPLET_RUNNING; }
    bool audio() const { return id == APP_AUDIO_LIST; }
};

// The question and failure bits, of which one dialog at a time is current. SLIST2_DELETING is left
// out because start_progress and end_progress set and clear it themselves.
constexpr uint32_t DIALOG_BITS = SLIST2_ALL_Q | SLIST2_ONE_Q | SLIST2_FAILED;

list_applet& of(int32_t id);

// The first file of the audio list that may go (read-only files stay), or -1.
int32_t first_deletable(char16_t* path)
{
    // The scan begins at index 0 on each call, so the shift of the indexes after a delete does not
    // matter. A file whose name or mode cannot be read is passed over like a read-only one, and
    // path is the answer only when the result is not -1.
    const uint32_t n = audio_file_count();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t mode = 0;
        if (audio_file_get_by_index(path, i) == 0 && audio_file_get_mode(path, &mode) == 0 && mode == 0)
            return int32_t(i);
    }
    return -1;
}

// Deletes one file of the audio list and answers as the file manager does.
void delete_audio(const char16_t* path) { hmsg_snd(audio_file_delete(path) == 0 ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED); }

// One step of the audio delete: a single file goes and a single answer is posted, which brings
// deleted() back here for the next one. The message loop therefore runs between two files and the
// progress can be drawn.
void delete_next_audio(list_applet& l)
{
    char16_t path[VMP_PATH_UNITS]{};
    if (first_deletable(path) < 0) {
        // Only read-only files are left: they stay, and the answer posted now ends the delete.
        l.del.remaining = 1;
        // deleted() takes one off remaining, so the 1 set above becomes 0 and closes the run. With
        // 11 files of which 3 are read-only, remaining stands at 3 after the eighth delete, is
        // forced to 1 here and ends at 0.
        hmsg_snd(MW_EVT_ASYNC_DONE);
        return;
    }
    delete_audio(path);
}

// Must run before the answer is posted: on_message passes MW_EVT_ASYNC_DONE or MW_EVT_ASYNC_FAILED
// to deleted() only while both APP_DIALOG_OPEN and SLIST2_DELETING are set.
void start_progress(list_applet& l)
{
    applet_t& a = l.self();
    a.flags |= APPLET_BUSY | APP_DIALOG_OPEN;
    a.flags2 |= SLIST2_DELETING;
    app_osd_show_progress_dialog(l.progress);
    app_timer_register(SLOT_DOTS, l.dots);
}

// Undoes start_progress flag by flag. It has to run before a failure dialog opens, because it
// clears APP_DIALOG_OPEN, which that dialog needs for its messages.
void end_progress(list_applet& l)
{
    applet_t& a = l.self();
    a.flags &= ~(APPLET_BUSY | APP_DIALOG_OPEN);
    a.flags2 &= ~SLIST2_DELETING;
    app_timer_unregister(SLOT_DOTS, l.dots);
    app_osd_hide_progress_dialog(l.progress);
}

// Handler of the "All" item in the single-file question. It swaps that question for the second
// one, so nothing is deleted until "Yes" is chosen there too.
int32_t open_all_q(list_applet& l)
{
    applet_t& a = l.self();
    a.flags2 &= ~SLIST2_ONE_Q;
    app_play_dialog_open(a, l.all_q, SLIST2_ALL_Q, DIALOG_BITS);
    return 0;
}

// Handler of "Yes" in the single-file question. The delete is finished by the time this returns,
// but its result goes through the queue, so both lists end in deleted().
int32_t delete_one(list_applet& l)
{
    applet_t& a = l.self();
    a.flags2 &= ~SLIST2_ONE_Q;
    start_progress(l);
    // In field order: one file remaining, one in total, not done.
    l.del = {1, 1, 0};
    app_osd_set_delete_progress(1, 1);
    const list_page_t& p = app_list_page();
    const int32_t line = p.cur - p.page_first;
    const char16_t* name = line >= 0 && line < LIST_LINES ? p.name[line] : u"";
    if (l.audio()) {
        delete_audio(name);
    } else {
        char16_t n[VMP_PATH_UNITS]{};
        std::copy_n(name, VMP_PATH_UNITS - 1, n);
        hmsg_snd(VMP_dmf_del_file(MEDIA_SOUNDS, n) >= 0 ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    }
    return 0;
}

// Handler of "Yes" in the second question. The AUDIO folder goes file by file with an answer for
// each, while the other list is emptied by one call with one answer, so deleted() counts down only
// for the first.
int32_t delete_all(list_applet& l)
{
    applet_t& a = l.self();
    a.flags2 &= ~SLIST2_ALL_Q;
    start_progress(l);
    l.del.done = 0;
    if (l.audio()) {
        // The total includes read-only files, which stay; delete_next_audio makes up the
        // difference when no deletable file is left.
        l.del.remaining = l.del.total = int32_t(audio_file_count());
        app_osd_set_delete_progress(1, uint32_t(l.del.total));
        delete_next_audio(l);
    } else {
        // A negative amount, the file manager's error, counts as an empty list.
        l.del.remaining = l.del.total = std::max(VMP_dmf_get_file_amount(MEDIA_SOUNDS), 0);
        VMP_gfx_set_obj_string(OBJ_PROGRESS_TEXT, LIST_STR_BLANK);
        hmsg_snd(app_play_delete_all(MEDIA_SOUNDS, l.del.total) ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    }
    return 0;
}

int32_t close_q(list_applet& l, uint32_t bit)
{
    app_play_dialog_close(l.self(), bit);
    return 0;
}

// Handler of the failure dialog's only real item. The page is read again because a delete that
// failed part way may already have removed files.
int32_t failed_set(list_applet& l)
{
    app_play_dialog_close(l.self(), SLIST2_FAILED);
    l.reload = true;
    app_thumb_refresh_page_info();
    return 0;
}

// Takes the answer of a delete. A failure ends the whole run, even with audio files still to go; a
// success either starts the next audio file or finishes.
void deleted(list_applet& l, bool ok)
{
    applet_t& a = l.self();
    if (!ok) {
        end_progress(l);
        app_play_dialog_open(a, l.failed, SLIST2_FAILED, DIALOG_BITS);
        return;
    }
    if (l.audio()) {
        // The count falls before it is tested, so a single delete with remaining 1 finishes at
        // once.
        if (--l.del.remaining <= 0) {
            l.del.done = 1;
        } else {
            // Shows the number of the file about to go: with a total of 11, the first answer
            // leaves 10 remaining and shows 11 - 10 + 1 = 2.
            app_osd_set_delete_progress(uint32_t(l.del.total - l.del.remaining + 1), uint32_t(l.del.total));
            delete_next_audio(l);
            return;
        }
    } else {
        l.del.remaining = 0;
        l.del.done = 1;
    }
    app_osd_set_delete_progress(uint32_t(l.del.total), uint32_t(l.del.total));
    end_progress(l);
    // The page model still describes the list from before the delete, so it is rebuilt before
    // drawing. A negative result means there is no page to draw, as with an emptied list, and the
    // counter is hidden instead.
    if (app_thumb_refresh_page_info() < 0)
        VMP_gfx_hide_obj(LIST_OBJ_COUNTER);
    else
        app_list_redraw();
}

void cleanup(list_applet& l)
{
    l.self().flags &= ~APPLET_BUSY;
    hide_list_objects();
}

void card_pulled()
{
    printk("Illegal operation: Remove card during IO/busy");
    app_osd_hide_msg_box();
}

// Opens the single-file question, or does nothing for an empty list, a card that is not ready or
// an applet with a child on top. It makes these checks itself since on_message calls it without
// the test of the other list keys.
void delete_key(list_applet& l, int32_t total)
{
    applet_t& a = l.self();
    if (total <= 0 || !card_ready() || a.child != 0)
        return;
    if (sys_status.card_changed) {
        app_play_blink(STR_CARD_PROTECTED, BLINK_TICKS);
        return;
    }
    // A second press while a dialog is open must not open the question over it.
    if (!(a.flags & APP_DIALOG_OPEN))
        app_play_dialog_open(a, l.one_q, SLIST2_ONE_Q, DIALOG_BITS);
}

// Counts the files from the list itself rather than from the page model, which may be out of date.
// An empty list gets the title and the notice; BUSY is dropped there and on a failed refresh, as
// it would block the list keys.
void show_page(list_applet& l)
{
    const int32_t n = l.audio() ? int32_t(audio_file_count()) : std::max(VMP_dmf_get_file_amount(MEDIA_SOUNDS), 0);
    if (n <= 0) {
        l.self().flags &= ~APPLET_BUSY;
        app_list_show_title(l.id);
        VMP_gfx_set_obj_string(OBJ_MSG, STR_NO_FILES);
        VMP_gfx_show_obj(OBJ_MSG);
        return;
    }
    if (app_thumb_refresh_page_info() < 0)
        l.self().flags &= ~APPLET_BUSY;
}

// The first call, with ACTIVE clear, configures playback and posts MSG_START, and the page appears
// when that message sets RUNNING. A later call finds RUNNING set and draws the page at once.
int32_t start(list_applet& l)
{
    applet_t& a = l.self();
    if (!(a.flags & APPLET_ROOT_INIT))
        a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        // With 0xff here the action text is taken from the playlist choice instead, and there is
        // none when both are 0xff.
        sys_status.movie_edit_choice = 0xff;
        VMP_config(STM_PLAY, STM_PHOTO_PLYR | STM_SOUND_PLYR);
        hmsg_snd(MSG_START);
    }
    l.reload = true;
    if (l.running() && card_ready())
        show_page(l);
    if (!card_ready()) {
        VMP_gfx_hide_obj(OBJ_INFO);
        VMP_gfx_hide_obj(OBJ_COUNTER);
        app_osd_hide_msg_box();
    }
    return 0;
}

// With RUNNING still set only the screen is cleared, and the dialogs and the player are left as
// they are. They are shut down once RUNNING has been cleared.
int32_t stop(list_applet& l)
{
    applet_t& a = l.self();
    VMP_gfx_hide_all();
    if (!(a.flags & APPLET_RUNNING)) {
        app_play_dialog_close(a, SLIST2_ALL_Q | SLIST2_ONE_Q);
        app_osd_hide_dialog();
        VMP_play_do_op(PLAY_STOP, 0);
    }
    VMP_gfx_setup_osd();
    return 0;
}

// Returns -1 for a message the applet refuses and 0 otherwise. The order matters: refusal, then a
// question orphaned by the card, then the running delete, then the open dialog, and last the keys
// and events.
int32_t on_message(list_applet& l, hmsg_t msg)
{
    applet_t& a = l.self();
    if (app_play_refused(a, "Thumbnail Movie"))
        return -1;
    // A question is closed when the card is no longer ready. A running delete is excepted, since
    // its flags must last until its answer or a card message ends it below.
    if (!card_ready() && (a.flags & APP_DIALOG_OPEN) && !(a.flags2 & SLIST2_DELETING)) {
        app_play_dialog_close(a, SLIST2_ALL_Q | SLIST2_ONE_Q);
        app_osd_hide_dialog();
    }
    if (a.flags & APP_DIALOG_OPEN) {
        if (a.flags2 & SLIST2_DELETING) {
            if (msg == MW_EVT_ASYNC_DONE || msg == MW_EVT_ASYNC_FAILED)
                deleted(l, msg == MW_EVT_ASYNC_DONE);
            else if (msg == MSG_CARD_PULLED || msg == MSG_CARD_RESET) {
                end_progress(l);
                cleanup(l);
            }
            // Whatever else arrives during a delete is dropped, so no key can move the selection
            // or leave the list half way.
            return 0;
        }
        // Stays -1 when no dialog bit is set; a result other than 0 lets the message go on to the
        // ordinary handling below.
        int32_t r = -1;
        if (a.flags2 & SLIST2_FAILED)
            r = app_dialog_on_message(l.failed, msg);
        else if (a.flags2 & SLIST2_ALL_Q)
            r = app_dialog_on_message(l.all_q, msg);
        else if (a.flags2 & SLIST2_ONE_Q)
            r = app_dialog_on_message(l.one_q, msg);
        if (r == 0)
            return 0;
    }
    const int32_t total = app_list_page().count;
    // BUSY blocks the moving and opening keys, but not the menu key, which is not gated here.
    const bool keys = card_ready() && !(a.flags & APPLET_BUSY);
    switch (msg) {
    case KEY_UP:
        if (keys && total > 0)
            app_list_prev_item();
        return 0;
    case KEY_DOWN:
        if (keys && total > 0)
            app_list_next_item();
        return 0;
    case KEY_LEFT:
        if (keys)
            app_list_prev_page();
        return 0;
    case KEY_RIGHT:
        if (keys)
            app_list_next_page();
        return 0;
    case KEY_OK:
        if (keys && total > 0)
            app_list_check_playable();
        return 0;
    case KEY_MENU: a.switch_fn(APP_MENU); return 0;
    case KEY_RECORD: return 0;
    case KEY_DELETE: delete_key(l, total); return 0;
    case MSG_CARD_PULLED:
        card_pulled();
        cleanup(l);
        return 0;
    case MSG_CARD_RESET: cleanup(l); return 0;
    case MSG_CARD_GONE:
        // Before MSG_START has set RUNNING there is no page to bring up to date.
        if (l.running()) {
            l.reload = true;
            if (card_ready())
                app_thumb_refresh_page_info();
            else
                app_osd_hide_msg_box();
        }
        return 0;
    case MSG_START:
        // The first MSG_START marks the applet as running and draws the page. A repeated one
        // carries out a pending mode switch before it reads the page again.
        if (!l.running()) {
            a.flags |= APPLET_RUNNING;
            if (card_ready())
                show_page(l);
        } else {
            app_switch_pending_mode();
            app_osd_hide_msg_box();
            if (card_ready() && app_thumb_refresh_page_info() < 0)
                a.flags &= ~APPLET_BUSY;
        }
        return 0;
    case MSG_USB:
        if (l.running())
            app_play_usb_switch(a);
        return 0;
    default: app_play_jack_message(msg, l.running()); return 0;
    }
}

// Dialog items and timers call plain functions that carry no object, so the applet is fixed by the
// template argument and looked up on each call.
template <int32_t ID> struct hooks {
    static list_applet& me() { return of(ID); }
    static int32_t all() { return open_all_q(me()); }
    static int32_t one_yes() { return delete_one(me()); }
    static int32_t one_no() { return close_q(me(), SLIST2_ONE_Q); }
    static int32_t all_yes() { return delete_all(me()); }
    static int32_t all_no() { return close_q(me(), SLIST2_ALL_Q); }
    static int32_t set() { return failed_set(me()); }
    static void dots(int32_t e)
    {
        if (e != TIMER_UNREGISTER)
            app_osd_step_progress_dots(me().progress);
    }
};

// Fills in the items and the timer function only. The dialogs are left empty, because pointers to
// the items would be taken before the record is in its final place.
template <int32_t ID> list_applet make()
{
    using H = hooks<ID>;
    list_applet l{.id = ID};
    l.all = {SLIST_STR_ALL, H::all};
    l.one_yes = {DLG_STR_YES, H::one_yes};
    l.one_no = {DLG_STR_NO, H::one_no};
    l.all_yes = {DLG_STR_YES, H::all_yes};
    l.all_no = {DLG_STR_NO, H::all_no};
    l.set = {STR_SET, H::set};
    l.dots = H::dots;
    return l;
}

std::array<list_applet, 2> lists{make<APP_AUDIO_LIST>(), make<APP_SOUND_LIST>()};

// Wires the dialogs once the records sit in the array. wired_once is defined after lists, and
// objects of one source file are initialised in that order, so the items pointed to already exist.
struct wired {
    wired()
    {
        for (list_applet& l : lists) {
            // The items stand from left to right as "All", "Yes", "No". The question opens on
            // "No": one left key reaches "Yes" and two reach "All".
            l.one_q = {3, STR_DELETE_Q, 3, 2, 2, {&l.all, &l.one_yes, &l.one_no}};
            l.all_q = {2, STR_DELETE_ALL_Q, 2, 2, 2, {&l.all_yes, &app_dialog_blank_item, &l.all_no}};
            l.failed = {1, STR_DELETE_FAILED, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &l.set}};
            l.progress = {STR_DELETING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};
        }
    }
} wired_once;

// Any id other than APP_SOUND_LIST gives the audio list's record.
list_applet& of(int32_t id) { return id == APP_SOUND_LIST ? lists[1] : lists[0]; }

// ---- the protection page ----------------------------------------------------------------------------

applet_t& protect_self() { return *app_applet_table[APP_LIST_PROTECT]; }

// The list the page was entered from, read from prev. Any value but the sound list counts as the
// audio list, so there is always a list to return to.
int32_t list_of_protect() { return protect_self().prev == uint32_t(APP_SOUND_LIST) ? APP_SOUND_LIST : APP_AUDIO_LIST; }

// Used when the card goes: BUSY is cleared and playing stopped before the switch back to the
// applet in prev.
void protect_leave()
{
    applet_t& a = protect_self();
    a.flags &= ~APPLET_BUSY;
    VMP_play_do_op(PLAY_STOP, 0);
    hide_list_objects();
    a.switch_fn(int32_t(a.prev));
}

} // namespace

// Returns the live record, so a reference held across a delete shows the counts as they change.
const sound_list_delete_t& sound_list_delete_state(int32_t applet) { return of(applet).del; }

int32_t audio_list_on_message(hmsg_t msg) { return on_message(of(APP_AUDIO_LIST), msg); }
int32_t audio_list_start() { return start(of(APP_AUDIO_LIST)); }
int32_t audio_list_stop() { return stop(of(APP_AUDIO_LIST)); }
int32_t sound_list_on_message(hmsg_t msg) { return on_message(of(APP_SOUND_LIST), msg); }
int32_t sound_list_start() { return start(of(APP_SOUND_LIST)); }
int32_t sound_list_stop() { return stop(of(APP_SOUND_LIST)); }

// Works like the lists' start(): the first call posts MSG_START, and a later one with RUNNING set
// redraws from the page model without reading the list again.
int32_t list_protect_start()
{
    applet_t& a = protect_self();
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        VMP_play_do_op(PLAY_STOP, 0);
        VMP_config(STM_PLAY, STM_PHOTO_PLYR | STM_SOUND_PLYR);
        hmsg_snd(MSG_START);
    }
    if (!card_ready()) {
        VMP_gfx_hide_obj(OBJ_INFO);
        app_osd_hide_msg_box();
    } else if (a.flags & APPLET_RUNNING) {
        app_list_redraw();
    }
    return 0;
}

int32_t list_protect_stop()
{
    VMP_gfx_hide_all();
    if (!(protect_self().flags & APPLET_RUNNING))
        VMP_play_do_op(PLAY_STOP, 0);
    return 0;
}

// The page has no dialogs, so after the refusal test each message goes straight to its case.
int32_t list_protect_on_message(hmsg_t msg)
{
    applet_t& a = protect_self();
    if (app_play_refused(a, "Thumbnail Movie"))
        return -1;
    const int32_t total = app_list_page().count;
    const bool ready = sys_status.card_state > 0;
    switch (msg) {
    case KEY_UP:
        if (total > 0 && ready)
            app_list_prev_item();
        return 0;
    case KEY_DOWN:
        if (total > 0 && ready)
            app_list_next_item();
        return 0;
    case KEY_LEFT:
    case KEY_RIGHT:
        if (a.flags & APPLET_BUSY)
            return 0;
        // An empty list has nothing to protect, so the left or right key returns to the list.
        if (total <= 0) {
            a.switch_fn(list_of_protect());
            return 0;
        }
        if (ready) {
            if (msg == KEY_LEFT)
                app_list_prev_page();
            else
                app_list_next_page();
        }
        return 0;
    case KEY_OK:
        if (total <= 0 || !ready)
            return 0;
        // While card_changed is set the file's attribute is not touched, and the notice blinks
        // instead.
        if (sys_status.card_changed)
            app_play_blink(STR_CARD_PROTECTED, BLINK_TICKS);
        else
            app_list_toggle_protect();
        return 0;
    case KEY_MENU:
        // Stricter than list_of_protect(): if prev is neither list, the key does nothing.
        if (a.prev == uint32_t(APP_AUDIO_LIST) || a.prev == uint32_t(APP_SOUND_LIST))
            a.switch_fn(int32_t(a.prev));
        return 0;
    case MSG_CARD_PULLED:
        card_pulled();
        protect_leave();
        return 0;
    case MSG_CARD_RESET: protect_leave(); return 0;
    case MSG_START:
        if (!(a.flags & APPLET_RUNNING)) {
            a.flags |= APPLET_RUNNING;
            // The title and information line appear only after a successful refresh; an empty list
            // leaves them out.
            if (card_ready() && app_thumb_refresh_page_info() == 0) {
                app_list_show_title(APP_LIST_PROTECT);
                VMP_gfx_show_obj(LIST_OBJ_TITLE);
                VMP_gfx_show_obj(LIST_OBJ_INFO);
            }
        }
        return 0;
    case MSG_USB:
        if (a.flags & APPLET_RUNNING)
            app_play_usb_switch(a);
        return 0;
    default: app_play_jack_message(msg, a.flags & APPLET_RUNNING); return 0;
    }
}
