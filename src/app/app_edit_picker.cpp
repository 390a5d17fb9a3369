// The movie-editing picker: the shared thumbnail views on the Video tab, its own confirm (pick or
// open for editing), its record button (hand the picks on) and its way back to its opener.
#include "src/app/app_edit_picker.h"

#include <algorithm>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_edit_select.h"
#include "src/app/app_list_page.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_thumb.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/ui/display.h"
#include "src/mw/player/plyr_core.h"

namespace {

// Runs the picking as a message-driven applet over the shared thumbnail grid. MSG_MULTI_READY
// marks it running and loads the page; from then on keys move the focus, confirm opens the browsed
// movie or toggles it in the shared selection, and record hands the selection to the applet of the
// chosen action. Loading a page sets APPLET_BUSY, which holds the keys off until the player's page
// message clears it. The action itself is read from sys_status, so it must be set before the
// picker starts.
constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_LEFT = 0xfffe0002u, KEY_RIGHT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t MSG_MULTI_READY = 8, MSG_OUTPUT_CHECK = 0xf0030500u;
constexpr hmsg_t MSG_CARD_PULLED = 0xf0010001u, MSG_CARD_GONE = 0xf0020003u, MSG_CARD_RESET = 0xf0020004u;
constexpr uint32_t OBJ_TITLE = 85;
constexpr uint8_t DCF_READY = 2;
constexpr int32_t BLINK_TICKS = 5;

int32_t notice_ok();
const app_dialog_item_t OK{DLG_STR_OK, notice_ok};
app_dialog_t notice{1, EDIT_STR_ABORT_TYPES, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
// The first merge pick's key, which the second must match.
edit_media_key_t merge_ref{};

applet_t& self() { return *app_applet_table[APP_EDIT_PICKER]; }
bool running() { return self().flags & APPLET_RUNNING; }
thumb_view_t& video() { return thumb_view(THUMB_TAB_VIDEO); }
// Movement, confirm and record go through this gate; the menu key tests only running and busy, so
// the user can still leave when the card or its storage is not ready.
bool keys_taken()
{
    return running() && !(self().flags & APPLET_BUSY) && sys_status.card_state > 0 &&
           sys_status.storage_state >= DCF_READY;
}

void show_notice(uint32_t title)
{
    // One dialog serves each notice, so its title is set before it opens. The PICKER2_NOTICE bit
    // is what the message handler tests to offer messages to the dialog first.
    notice.title = title;
    app_play_dialog_open(self(), notice, PICKER2_NOTICE, PICKER2_NOTICE);
}

int32_t notice_ok()
{
    app_play_dialog_close(self(), PICKER2_NOTICE);
    thumb_redraw();
    return 0;
}

void title()
{
    const int32_t text = app_list_action_text(sys_status.movie_edit_choice, sys_status.plist_edit_choice);
    // A negative text means there is no title for the action, and the title object is left as it
    // is.
    if (text >= 0) {
        VMP_gfx_set_obj_string(OBJ_TITLE, uint32_t(text));
        VMP_gfx_show_obj(OBJ_TITLE);
    }
}

// Only the Video tab: the others stay out of the tab row's moves.
void video_tab_only()
{
    thumb_count_tab(THUMB_TAB_VIDEO);
    for (int32_t t = 0; t < THUMB_TABS; ++t)
        thumb_view(t).present = t == THUMB_TAB_VIDEO;
    thumb_set_cur_tab(THUMB_TAB_VIDEO);
    sys_status.thumb_tab = THUMB_TAB_VIDEO;
}

void reload()
{
    video_tab_only();
    video().changed = 1;
    // Busy is set only when the load returns 0; otherwise the keys stay usable, with no page
    // message to wait for.
    if (thumb_load_tab(THUMB_TAB_VIDEO) == 0)
        self().flags |= APPLET_BUSY; // the page's thumbnails decode
    title();
    thumb_redraw();
}

void back_to_opener() { self().switch_fn(int32_t(self().prev)); }

void multi_ready()
{
    applet_t& a = self();
    a.flags |= APPLET_RUNNING;
    disp_set_osd_mode(0);
    app_switch_pending_mode();
    app_osd_hide_msg_box();
    // Without an action the grid is still loaded, but the tab focus is not taken away.
    if (sys_status.movie_edit_choice == EDIT_ACTION_NONE && sys_status.plist_edit_choice == EDIT_ACTION_NONE) {
        printk("thumb_action_check: ERROR. There is no action assigned");
        reload();
        return;
    }
    // The action waits on the grid: the focus leaves the tab row.
    reload();
    // Confirm ignores the key while the tab row has the focus, so it is cleared here; the second
    // redraw shows the change made after reload drew.
    video().tab_focus = 0;
    thumb_redraw();
}

bool is_merge() { return sys_status.movie_edit_choice == MOVIE_EDIT_MERGE; }

void confirm()
{
    if (!keys_taken() || video().tab_focus || video().total <= 0)
        return;
    if (sys_status.card_changed) {
        app_play_blink(THUMB_STR_CARD_PROTECTED, BLINK_TICKS);
        return;
    }
    char16_t name[VMP_PATH_UNITS]{};
    if (thumb_list_cur_file(video().media, name) < 0)
        return;
    // A file whose key cannot be read, that is not video or that the decoder cannot take is
    // ignored without a notice.
    edit_media_key_t key{};
    if (!app_edit_media_key(name, key) || key.kind != FMT_INFO_VIDEO ||
        app_check_decode_capability(key.cabac, key.width, key.rate) != 0)
        return;
    // Relies on the order of the choices: those up to MOVIE_EDIT_DIVIDE open the browsed movie in
    // the player and leave the selection alone.
    if (sys_status.movie_edit_choice <= MOVIE_EDIT_DIVIDE) {
        self().switch_fn(APP_EDIT_PLAYER);
        return;
    }
    if (is_merge() || sys_status.plist_edit_choice != EDIT_ACTION_NONE)
        edit_picker_toggle(name);
}

void record()
{
    if (!keys_taken())
        return;
    const int32_t picks = app_edit_select().count;
    if (is_merge()) {
        // A merge needs exactly two picks, while the play-list actions below go on from one.
        if (picks == 2)
            self().switch_fn(APP_MERGE);
        return;
    }
    if (picks < 1)
        return;
    if (sys_status.plist_edit_choice == PLIST_EDIT_NEW)
        self().switch_fn(APP_PLIST_NEW);
    else if (sys_status.plist_edit_choice == PLIST_EDIT_ADD)
        self().switch_fn(APP_PLIST_ADD);
}

// A pulled or reset card ends the picking and returns to the opener; MSG_CARD_GONE only clears the
// busy flag and stays here.
void card_reset(hmsg_t msg)
{
    applet_t& a = self();
    if (msg == MSG_CARD_PULLED)
        app_play_card_pulled();
    a.flags &= ~APPLET_BUSY;
    back_to_opener();
}

void move(hmsg_t msg)
{
    if (!keys_taken())
        return;
    // With no movies there is nothing to move over, so left and right leave the picker and up and
    // down do nothing.
    if (video().total <= 0) {
        if (msg == KEY_LEFT || msg == KEY_RIGHT)
            back_to_opener();
        return;
    }
    switch (msg) {
    case KEY_UP: thumb_move_up(); break;
    case KEY_DOWN: thumb_move_down(); break;
    case KEY_LEFT: thumb_move_left(); break;
    default: thumb_move_right(); break;
    }
}

} // namespace

app_dialog_t& edit_picker_notice() { return notice; }

// For adding to a play list, the room left counts: a list of 10 entries allows EDIT_SELECT_MAX -
// 10 picks. A list that cannot be found or opened counts as empty, and one already at or over the
// maximum gives 0.
int32_t edit_picker_limit()
{
    if (is_merge())
        return 2;
    if (sys_status.plist_edit_choice == PLIST_EDIT_ADD) {
        const loop_rec::wide_names wide;
        char16_t list[VMP_PATH_UNITS]{};
        int32_t entries = 0;
        if (VMP_plist_cmd_12(reinterpret_cast<mw_arg_t>(list)) >= 0 && VMP_plist_open(list) >= 0) {
            entries = std::max(VMP_plist_cmd_2e(), 0);
            VMP_plist_close(list, 0);
        }
        return std::max(EDIT_SELECT_MAX - entries, 0);
    }
    return EDIT_SELECT_MAX;
}

int32_t edit_picker_toggle(const char16_t* name)
{
    edit_select_t& s = app_edit_select();
    // The mark's place on the page: index 14 on a page starting at 12 is slot 2. The name passed
    // in is expected to be the browsed file, since the mark follows the browsing index.
    const int32_t slot = video().index - video().page.first;
    // Removal comes before the limit check, so a pick can be taken back when the selection is
    // full.
    if (app_edit_select_remove(name)) {
        if (slot >= 0 && slot < THUMB_PER_PAGE) {
            s.marked[slot] = 0;
            VMP_gfx_hide_obj(OSD_OBJ_THUMB_MARK + uint32_t(slot));
        }
        return 0;
    }
    if (s.count >= edit_picker_limit()) {
        // The notice names the play-list action; a merge without one says nothing more.
        if (sys_status.plist_edit_choice == PLIST_EDIT_ADD)
            show_notice(EDIT_STR_NO_MORE_IN_PLIST);
        else if (sys_status.plist_edit_choice == PLIST_EDIT_NEW)
            show_notice(EDIT_STR_NO_MORE_IN_NEW_PLIST);
        return -1;
    }
    if (is_merge()) {
        edit_media_key_t key{};
        if (!app_edit_media_key(name, key))
            return -1;
        // The first pick sets the reference for the next; any difference in the comparison refuses
        // the second.
        if (s.count == 0) {
            merge_ref = key;
        } else if (app_edit_media_compare(merge_ref, key) != 0) {
            show_notice(EDIT_STR_ABORT_TYPES);
            return -1;
        }
    }
    // The mark is set only after the add succeeds, so a refused pick shows none.
    if (app_edit_select_add(name, edit_picker_limit()) < 0)
        return -1;
    if (slot >= 0 && slot < THUMB_PER_PAGE) {
        s.marked[slot] = 1;
        VMP_gfx_show_obj(OSD_OBJ_THUMB_MARK + uint32_t(slot));
    }
    return 1;
}

int32_t edit_picker_start()
{
    applet_t& a = self();
    // The selection is emptied only when the flag is not yet set; a start that finds it set keeps
    // the picks.
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT;
        app_edit_select_clear();
    }
    // The play-list pages and the merge hand back to the browser the picking began from; the
    // edit player only lends the picker its screen.
    if (a.prev != uint32_t(APP_EDIT_PLAYER))
        app_set_return_applet(a.prev);
    if (thumb_become_active(a))
        return 0;
    // On a start before MSG_MULTI_READY nothing is loaded here, as that message does the loading.
    if (running())
        reload();
    return 0;
}

int32_t edit_picker_stop() { return thumb_browser_stop(self()); }

int32_t edit_picker_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Thumbnail Movie"))
        return -1;
    // A message the notice does not take falls through to the handling below.
    if ((a.flags2 & PICKER2_NOTICE) && app_dialog_on_message(notice, msg) == 0)
        return 0;
    switch (msg) {
    case MSG_MULTI_READY: multi_ready(); return 0;
    case KEY_UP:
    case KEY_DOWN:
    case KEY_LEFT:
    case KEY_RIGHT: move(msg); return 0;
    case KEY_CONFIRM: confirm(); return 0;
    case KEY_RECORD: record(); return 0;
    case KEY_MENU:
        if (running() && !(a.flags & APPLET_BUSY))
            back_to_opener();
        return 0;
    case MSG_CARD_PULLED:
    case MSG_CARD_RESET: card_reset(msg); return 0;
    case MSG_CARD_GONE: a.flags &= ~APPLET_BUSY; return 0;
    case HMSG_PLYR_THUMB_PAGE:
    case HMSG_PLYR_THUMB_PAGE_SUBST:
        // The redraw needs a card, but busy is cleared either way so the keys do not stay blocked.
        if (sys_status.card_state > 0)
            thumb_redraw();
        a.flags &= ~APPLET_BUSY;
        return 0;
    case MSG_OUTPUT_CHECK: VMP_set_disp_device(sys_status.disp_mode); return 0;
    default: app_play_jack_message(msg, running()); return 0;
    }
}
