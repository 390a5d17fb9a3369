// The play-list pages (applets 43 and 44): one body serves both, told apart by the page record;
// the dialog choices are per page, as a choice runs a handler without arguments.
#include "src/app/app_plist_pages.h"

#include "src/app/app_card.h"
#include "src/app/app_edit_select.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_thumb.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/player/edt_mgr.h"

namespace {

// Runs the confirmation page between the marked movies and a play list. Starting a page compares
// the movies' media keys and opens either the question or an abort notice. Each accepted message
// goes to the open dialog first, and only what the dialog declines reaches the page's own keys and
// card handling. The flags2 bits say which dialog is open, so showing, routing and closing must
// keep them in step. "Yes" writes the list and clears the selection, while "No" and the notice's
// OK return to the parent with the selection untouched.
constexpr uint32_t QUESTION_SHOWN = APP_DIALOG_OPEN; // 0x40
constexpr uint32_t SLOT_DOTS = 3;
constexpr hmsg_t KEY_MENU = 0xfffe0010u;
constexpr hmsg_t MSG_CARD_PULLED = 0xf0010001u, MSG_DEFERRED = HMSG_APP_DEFERRED_SWITCH;
constexpr hmsg_t MSG_CARD_GONE = 0xf0020003u, MSG_CARD_RESET = 0xf0020004u;
constexpr hmsg_t EDITOR_FAMILY = 0x40090000u;
constexpr uint32_t LIST_UNITS = VMP_PATH_UNITS;

// The dialogs are stored per page and are writable, because show() resets their cursor and
// edit_message() replaces the result's title.
struct page_t {
    int32_t index;
    bool add; // 44: to the open play list; 43: to a new one
    app_dialog_t question, abort_resolution, abort_types, result;
    plist_page_state_t state;
};

// Declared ahead because the dialog items need the handlers' addresses, while the handlers
// themselves work on pages, which is built from those items.
int32_t yes_new();
int32_t no_new();
int32_t ok_new();
int32_t yes_add();
int32_t no_add();
int32_t ok_add();
int32_t result_ok();

const app_dialog_item_t YES_NEW{DLG_STR_YES, yes_new}, NO_NEW{DLG_STR_NO, no_new}, OK_NEW{DLG_STR_OK, ok_new};
const app_dialog_item_t YES_ADD{DLG_STR_YES, yes_add}, NO_ADD{DLG_STR_NO, no_add}, OK_ADD{DLG_STR_OK, ok_add};
const app_dialog_item_t RESULT_OK{DLG_STR_OK, result_ok};
const app_dialog_item_t* const BLANK = &app_dialog_blank_item;

// The order matters: the _new handlers and result_ok() use entry 0, the _add handlers entry 1, and
// page_of() picks by the same positions.
page_t pages[2] = {
    {APP_PLIST_NEW,
     false,
     {2, PLIST_STR_NEW_Q, 2, 2, 2, {&YES_NEW, BLANK, &NO_NEW}},
     {1, EDIT_STR_ABORT_RESOLUTION, 3, 2, 2, {BLANK, BLANK, &OK_NEW}},
     {1, EDIT_STR_ABORT_TYPES, 3, 2, 2, {BLANK, BLANK, &OK_NEW}},
     {1, EDIT_STR_RESULT[0], 3, 2, 2, {BLANK, BLANK, &RESULT_OK}},
     {0}},
    {APP_PLIST_ADD,
     true,
     {2, PLIST_STR_ADD_Q, 2, 2, 2, {&YES_ADD, BLANK, &NO_ADD}},
     {1, EDIT_STR_ABORT_RESOLUTION, 3, 2, 2, {BLANK, BLANK, &OK_ADD}},
     {1, EDIT_STR_ABORT_TYPES, 3, 2, 2, {BLANK, BLANK, &OK_ADD}},
     {1, EDIT_STR_RESULT[0], 3, 2, 2, {BLANK, BLANK, &RESULT_OK}},
     {0}},
};
constexpr uint32_t STR_PROCESSING = 445;
app_progress_t progress{STR_PROCESSING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

// An id other than APP_PLIST_ADD gets the new-list page, so nothing here rejects a foreign applet
// number.
page_t& page_of(int32_t applet) { return pages[applet == APP_PLIST_ADD ? 1 : 0]; }
applet_t& self(const page_t& p) { return *app_applet_table[p.index]; }

void dots_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

void show(app_dialog_t& d)
{
    // Item 2 is "No" on a question and "OK" on a notice, so confirming without moving the cursor
    // never answers "Yes".
    d.cursor = d.selected = 2;
    app_osd_show_select_dialog(d);
}

void switch_away(page_t& p, uint32_t to) { self(p).switch_fn(int32_t(to)); }

// Where the pages hand back once done: the return applet, or the picker they came from while the
// status record names none (never the root, which would leave the camera on an empty screen).
void hand_back(page_t& p) { switch_away(p, uint32_t(app_return_applet(int32_t(self(p).parent)))); }

void leave(page_t& p)
{
    self(p).flags &= ~APPLET_BUSY;
    app_osd_hide_thumb_frames();
    hand_back(p);
}

// The reference the marked movies are held against: the first marked one (43), the open play
// list's first entry (44); false when there is none to check against.
bool reference(const page_t& p, edit_media_key_t& key)
{
    const edit_select_t& s = app_edit_select();
    if (!p.add) {
        // A slot with an empty name is unused, so the scan runs over the whole table for the first
        // filled one instead of trusting slot 0.
        for (int32_t i = 0; i < EDIT_SELECT_MAX; ++i) {
            if (s.name[i][0])
                return app_edit_media_key(s.name[i], key);
        }
        return false;
    }
    // The guard lives to the end of the function, so it covers the list calls with char16_t names,
    // the close included.
    const loop_rec::wide_names wide;
    char16_t list[LIST_UNITS]{};
    if (VMP_plist_cmd_12(reinterpret_cast<mw_arg_t>(list)) < 0 || VMP_plist_open(list) < 0)
        return false;
    char16_t entry[LIST_UNITS]{};
    int32_t number = 0;
    // The answer is held in r so that the list is closed whether or not an entry could be read; an
    // empty list then gives no reference.
    const int r = VMP_plist_cmd_1b(reinterpret_cast<mw_arg_t>(entry), mw_arg_t(LIST_UNITS),
                                   reinterpret_cast<mw_arg_t>(&number));
    VMP_plist_close(list, 1);
    return r >= 0 && app_edit_media_key(entry, key);
}

// Answers with the first non-zero comparison in slot order, so the earliest mismatch picks the
// notice. With picks A and a movie of another size, A against itself gives 0 and the second gives
// 2, so the answer is 2. Without a reference the answer is 0 and the question is asked.
int32_t check(const page_t& p)
{
    edit_media_key_t ref{};
    if (!reference(p, ref))
        return 0;
    const edit_select_t& s = app_edit_select();
    for (int32_t i = 0; i < EDIT_SELECT_MAX; ++i) {
        if (!s.name[i][0])
            continue;
        edit_media_key_t k{};
        // An unreadable movie cannot join: it counts as another picture.
        const int32_t r = app_edit_media_key(s.name[i], k) ? app_edit_media_compare(ref, k) : 2;
        if (r)
            return r;
    }
    return 0;
}

void abort_notice(page_t& p, int32_t why)
{
    // Kept because dialogs() and plist_page_dialog() work out from it again which of the two
    // notices is open.
    p.state.check = why;
    self(p).flags2 |= PLIST2_ABORT;
    show(why == 3 ? p.abort_types : p.abort_resolution);
}

// Both outcomes return 0: a failed check is not a failed start, it only opens a notice in place of
// the question.
int32_t start(page_t& p)
{
    applet_t& a = self(p);
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE | APPLET_RUNNING;
    // The browser's current file stays where it was: the check reads other files.
    char16_t cur[VMP_PATH_UNITS]{};
    const uint32_t media = thumb_view(thumb_cur_tab()).media;
    const bool had_cur = !p.add && VMP_dmf_get_cur_file(media, cur, VMP_PATH_UNITS) >= 0;
    p.state.check = check(p);
    if (had_cur)
        VMP_dmf_set_cur_file(media, cur);
    if (p.state.check) {
        abort_notice(p, p.state.check);
        return 0;
    }
    // Raised for the question but not for an abort notice, which dialogs() therefore looks for
    // outside this flag.
    a.flags |= QUESTION_SHOWN;
    a.flags2 |= PLIST2_QUESTION;
    show(p.question);
    return 0;
}

int32_t stop(page_t& p)
{
    applet_t& a = self(p);
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    // Dialog state is dropped only once the running flag has been cleared; a stop with the flag
    // still set clears the screen but leaves the flags and the dots timer as they are.
    if (!(a.flags & APPLET_RUNNING)) {
        a.flags &= ~QUESTION_SHOWN;
        a.flags2 &= ~(PLIST2_QUESTION | PLIST2_EDITING | PLIST2_ABORT);
        app_timer_unregister(SLOT_DOTS, dots_tick);
        app_osd_hide_dialog();
    }
    return 0;
}

void selection_done(page_t& p)
{
    app_edit_select_clear();
    VMP_gfx_show_layer(0);
    hand_back(p);
}

// Takes the list's name, opens it and adds the picks in slot order. Only the path where every pick
// was accepted reaches selection_done(); a refusal returns early, which is what keeps the
// selection for another try.
int32_t yes(page_t& p)
{
    applet_t& a = self(p);
    a.flags2 &= ~PLIST2_QUESTION;
    app_osd_hide_dialog();
    VMP_gfx_hide_layer(0);
    const loop_rec::wide_names wide;
    char16_t list[LIST_UNITS]{};
    const mw_arg_t list_arg = reinterpret_cast<mw_arg_t>(list);
    // Either call fills list with a name: the open play list's for applet 44, a newly made one's
    // for applet 43. The later calls all work by that name.
    const int made = p.add ? VMP_plist_cmd_12(list_arg) : VMP_plist_cmd_22(list_arg);
    if (made < 0 || VMP_plist_open(list) < 0) {
        a.flags &= ~QUESTION_SHOWN;
        abort_notice(p, 2);
        return 0;
    }
    edit_select_t& s = app_edit_select();
    for (int32_t i = 0; i < EDIT_SELECT_MAX; ++i) {
        if (!s.name[i][0])
            continue;
        // Anything but 0 is a refusal and ends the loop. An answer of 3 selects the types notice,
        // every other value the resolution notice.
        const int r = VMP_plist_cmd_30(list_arg, 0, reinterpret_cast<mw_arg_t>(s.name[i]), 0);
        if (r != 0) {
            a.flags &= ~QUESTION_SHOWN;
            VMP_gfx_show_layer(0);
            abort_notice(p, r == 3 ? 3 : 2);
            VMP_plist_close(list, 1);
            // A new list that could not take every pick is not left behind half made.
            if (!p.add)
                VMP_plist_cmd_23(list_arg);
            return 0;
        }
    }
    VMP_plist_close(list, 0);
    a.flags &= ~(APPLET_BUSY | QUESTION_SHOWN);
    selection_done(p);
    return 0;
}

// Goes to the parent and not through hand_back(), since the user returns to the selection and has
// not finished with it.
int32_t no(page_t& p)
{
    applet_t& a = self(p);
    a.flags &= ~QUESTION_SHOWN;
    a.flags2 &= ~PLIST2_QUESTION;
    app_osd_hide_dialog();
    switch_away(p, a.parent);
    return 0;
}

// The abort notice's OK: back to where the selection was made, the selection kept.
int32_t ok(page_t& p)
{
    applet_t& a = self(p);
    a.flags2 &= ~PLIST2_ABORT;
    app_osd_hide_dialog();
    switch_away(p, a.parent);
    return 0;
}

int32_t yes_new() { return yes(pages[0]); }
int32_t no_new() { return no(pages[0]); }
int32_t ok_new() { return ok(pages[0]); }
int32_t yes_add() { return yes(pages[1]); }
int32_t no_add() { return no(pages[1]); }
int32_t ok_add() { return ok(pages[1]); }

// Bound to applet 43's page, the one that shows an edit's result. The pending mode switch is made
// before the selection is cleared and the page hands back.
int32_t result_ok()
{
    page_t& p = pages[0];
    applet_t& a = self(p);
    a.flags &= ~(APPLET_BUSY | QUESTION_SHOWN);
    a.flags2 &= ~PLIST2_RESULT;
    app_osd_hide_dialog();
    app_switch_pending_mode();
    selection_done(p);
    return 0;
}

// The end of an edit run over applet 43: the editor's answer on the result dialog.
int32_t edit_message(page_t& p, hmsg_t msg)
{
    applet_t& a = self(p);
    printk("plist_new_pbar_on_message(%x)", unsigned(msg));
    // The low half of the message is the index into the texts: 0x40090002 gives 2 and title 968,
    // while 0x40090007 gives 7, past the six texts, and falls back to title 967.
    if ((msg & 0xffff0000u) == EDITOR_FAMILY) {
        // An answer the page has no text for is no success: it reads as a failure.
        const uint32_t n = msg - EDITOR_FAMILY;
        p.result.title = n < std::size(EDIT_STR_RESULT) ? EDIT_STR_RESULT[n] : EDIT_STR_RESULT[1];
        // APP_DIALOG_OPEN stays set from the progress dialog, so the next message is routed to the
        // result dialog.
        a.flags2 = (a.flags2 & ~PLIST2_EDITING) | PLIST2_RESULT;
        app_timer_unregister(SLOT_DOTS, dots_tick);
        app_osd_hide_progress_dialog(progress);
        show(p.result);
        return 0;
    }
    // While the edit runs, other messages are swallowed with 0. Only the deferred switch is passed
    // on, and on_message() then just clears the busy flag.
    return msg == MSG_DEFERRED ? -1 : 0;
}

// Returns 0 when a dialog took the message; any other answer lets on_message() handle it. The
// question is tried before the editing and result states, and the abort notice last.
int32_t dialogs(page_t& p, hmsg_t msg)
{
    applet_t& a = self(p);
    if (!p.add && (a.flags & QUESTION_SHOWN)) {
        if (a.flags2 & PLIST2_QUESTION)
            return app_dialog_on_message(p.question, msg);
        if (a.flags2 & PLIST2_EDITING)
            return edit_message(p, msg);
        if (a.flags2 & PLIST2_RESULT)
            return app_dialog_on_message(p.result, msg);
    } else if (p.add && (a.flags & QUESTION_SHOWN) && (a.flags2 & PLIST2_QUESTION)) {
        return app_dialog_on_message(p.question, msg);
    }
    if (a.flags2 & PLIST2_ABORT)
        return app_dialog_on_message(p.state.check == 3 ? p.abort_types : p.abort_resolution, msg);
    return -1;
}

bool jack_message(hmsg_t msg)
{
    return msg == 0x00120000u || msg == 0x00120001u || (msg >= 0x0012000au && msg <= 0x00120014u);
}

int32_t on_message(page_t& p, hmsg_t msg)
{
    applet_t& a = self(p);
    if (app_play_refused(a, "Video Player"))
        return -1;
    applet_t& picker = *app_applet_table[APP_EDIT_PICKER];
    // Done ahead of the dialogs, so the picker's busy flag is dropped even by a message that a
    // dialog then consumes.
    if (picker.flags & APPLET_BUSY)
        picker.flags &= ~APPLET_BUSY;
    if (dialogs(p, msg) == 0)
        return 0;
    switch (msg) {
    // The menu key goes to the previous applet, unlike the card messages, which leave through
    // hand_back().
    case KEY_MENU: switch_away(p, a.prev); return 0;
    case MSG_CARD_PULLED:
        app_play_card_pulled();
        leave(p);
        return 0;
    case MSG_DEFERRED: a.flags &= ~APPLET_BUSY; return 0;
    case MSG_CARD_GONE:
    case MSG_CARD_RESET: leave(p); return 0;
    default:
        // The parent handles jack messages and its answer is passed back. The range test keeps the
        // table index valid, and the comparison with the page's own index prevents endless
        // recursion when a page is its own parent.
        if (jack_message(msg) && a.parent < APPLET_COUNT && a.parent != uint32_t(p.index))
            return app_applet_table[a.parent]->on_message(msg);
        return 0;
    }
}

} // namespace

const plist_page_state_t& plist_page_state(int32_t applet) { return page_of(applet).state; }

// Judges by flags2 alone, so it gives nullptr while only the progress dialog is up.
app_dialog_t* plist_page_dialog(int32_t applet)
{
    page_t& p = page_of(applet);
    const applet_t& a = self(p);
    if (a.flags2 & PLIST2_QUESTION)
        return &p.question;
    if (a.flags2 & PLIST2_RESULT)
        return &p.result;
    if (a.flags2 & PLIST2_ABORT)
        return p.state.check == 3 ? &p.abort_types : &p.abort_resolution;
    return nullptr;
}

void plist_new_show_progress()
{
    applet_t& a = self(pages[0]);
    // dialogs() reaches edit_message() only with this flag and PLIST2_EDITING both set, and the
    // question bit must go because it is tested first.
    a.flags |= QUESTION_SHOWN;
    a.flags2 = (a.flags2 & ~PLIST2_QUESTION) | PLIST2_EDITING;
    app_osd_show_progress_dialog(progress);
    // The dots advance until edit_message() receives the editor's answer, or a stop after the
    // running flag is cleared, unregisters the handler.
    app_timer_register(SLOT_DOTS, dots_tick);
}

int32_t plist_new_on_message(hmsg_t msg) { return on_message(pages[0], msg); }
int32_t plist_new_start() { return start(pages[0]); }
int32_t plist_new_stop() { return stop(pages[0]); }
int32_t plist_add_on_message(hmsg_t msg) { return on_message(pages[1], msg); }
int32_t plist_add_start() { return start(pages[1]); }
int32_t plist_add_stop() { return stop(pages[1]); }
