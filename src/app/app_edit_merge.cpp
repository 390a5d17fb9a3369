// The movie merge's checks, question, run and answer. The two picks are the editing selection's;
// the editor holds them from the check on, and every way out empties its list again.
#include "src/app/app_edit_merge.h"

#include "src/app/app_edit_picker.h"
#include "src/app/app_edit_player.h"
#include "src/app/app_edit_select.h"
#include "src/app/app_mw_edit.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_thumb.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/edt_mgr.h"
#include "src/mw/player/plyr_core.h"

namespace {

constexpr uint32_t DIALOG_OPEN = APP_DIALOG_OPEN;
constexpr uint32_t SLOT_DOTS = 3;
constexpr uint32_t OSD_LAYER_BASE = 0;
constexpr uint32_t STR_PROCESSING = 445;
constexpr uint32_t DIALOGS = MERGE2_CONFIRM | MERGE2_PROGRESS | MERGE2_RESULT | MERGE2_REFUSAL;
// The player pipe as the merged movie's thumbnail is taken through it.
constexpr uint32_t THUMB_PIPE = 0x90080000u;
constexpr int32_t PICKS = 2;

constexpr hmsg_t KEY_MENU = 0xfffe0010u;
constexpr hmsg_t MSG_CARD_PULLED = 0xf0010001u, MSG_DEFERRED = HMSG_APP_DEFERRED_SWITCH;
constexpr hmsg_t MSG_CARD_GONE = 0xf0020003u, MSG_CARD_RESET = 0xf0020004u;
constexpr hmsg_t EDITOR_FAMILY = 0x40090000u;

const app_dialog_item_t YES{DLG_STR_YES, edit_merge_yes};
const app_dialog_item_t NO{DLG_STR_NO, edit_merge_no};
const app_dialog_item_t RESULT_OK{DLG_STR_OK, edit_merge_result_ok};
const app_dialog_item_t REFUSAL_OK{DLG_STR_OK, edit_merge_refusal_ok};
const app_dialog_item_t* const BLANK = &app_dialog_blank_item;

app_dialog_t confirm{2, MERGE_STR_Q, 2, 2, 2, {&YES, BLANK, &NO}};
app_dialog_t result{1, EDIT_STR_RESULT[0], 3, 2, 2, {BLANK, BLANK, &RESULT_OK}};
app_dialog_t refusal{1, EDIT_STR_ABORT_RESOLUTION, 3, 2, 2, {BLANK, BLANK, &REFUSAL_OK}};
app_progress_t progress{STR_PROCESSING, DLG_DOTS, 0, 4, 0, BLANK};

// The kind the editor holds the picks under, from the check to the end.
uint32_t held_kind = APP_EDIT_ISO;

applet_t& self() { return *app_applet_table[APP_MERGE]; }
bool merging() { return self().flags2 & MERGE2_PROGRESS; }

void dots_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

void switch_to(uint32_t to) { self().switch_fn(int32_t(to)); }

// The two picks in the selection's order; false when there are not two.
bool picks(const char16_t* (&names)[PICKS])
{
    const edit_select_t& s = app_edit_select();
    int32_t n = 0;
    for (int32_t i = 0; i < EDIT_SELECT_MAX && n < PICKS; ++i)
        if (s.name[i][0])
            names[n++] = s.name[i];
    return n == PICKS;
}

// The picture comparison of the two picks (2 when they differ or cannot be read), the browsed
// list's current file left where it was.
int32_t compare_pictures(const char16_t* const (&names)[PICKS])
{
    const uint32_t media = thumb_view(thumb_cur_tab()).media;
    char16_t cur[VMP_PATH_UNITS]{};
    const bool had_cur = VMP_dmf_get_cur_file(media, cur, VMP_PATH_UNITS) >= 0;
    edit_media_key_t first{}, second{};
    const bool read = app_edit_media_key(names[0], first) && app_edit_media_key(names[1], second);
    if (had_cur)
        VMP_dmf_set_cur_file(media, cur);
    // Only the picture side decides here: the coding and sound are the editor's check.
    return !read || app_edit_media_compare(first, second) == 2 ? 2 : 0;
}

void show(app_dialog_t& d, uint32_t bit) { app_play_dialog_open(self(), d, bit, DIALOGS); }

void close_editor() { app_editor_calc_progress(held_kind); }

// The editor's answer while the merge runs.
void editor_answer(hmsg_t msg)
{
    applet_t& a = self();
    result.title = edit_player_result_title(msg);
    if (msg == HMSG_EDTMGR_DONE) {
        VMP_config(STM_PLAY, THUMB_PIPE);
        edit_player_refresh_thumbnail(1);
    }
    a.flags &= ~APPLET_BUSY;
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_osd_hide_progress_dialog(progress);
    show(result, MERGE2_RESULT);
}

bool jack_message(hmsg_t msg)
{
    return msg == 0x00120000u || msg == 0x00120001u || (msg >= 0x0012000au && msg <= 0x00120014u);
}

void leave_for_card()
{
    applet_t& a = self();
    a.flags &= ~APPLET_BUSY;
    switch_to(uint32_t(app_return_applet(int32_t(a.parent))));
}

} // namespace

uint32_t edit_merge_refusal(int32_t compare, int32_t check)
{
    if (compare == 2)
        return EDIT_STR_ABORT_RESOLUTION;
    if (check == -5)
        return MERGE_STR_ABORT_GOP;
    if (check == -6)
        return MERGE_STR_ABORT_AUDIO;
    return 0;
}

app_dialog_t* edit_merge_dialog()
{
    const uint32_t f = self().flags2;
    if (f & MERGE2_CONFIRM)
        return &confirm;
    if (f & MERGE2_RESULT)
        return &result;
    if (f & MERGE2_REFUSAL)
        return &refusal;
    return nullptr;
}

int32_t edit_merge_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE | APPLET_RUNNING;
    if (a.flags2 & MERGE2_CONFIRM) {
        show(confirm, MERGE2_CONFIRM);
        return 0;
    }
    if (a.flags2 & (MERGE2_PROGRESS | MERGE2_RESULT | MERGE2_REFUSAL))
        return 0;
    const char16_t* names[PICKS]{};
    int32_t compare = 2, check = -1;
    held_kind = edit_player_current_kind();
    if (picks(names)) {
        compare = compare_pictures(names);
        // Movies of other pictures never reach the editor.
        if (compare == 0) {
            close_editor();
            app_editor_setup_edit(held_kind, names[0]);
            app_editor_setup_edit(held_kind, names[1]);
            check = app_editor_check_merge(held_kind);
        }
    }
    const uint32_t refused = edit_merge_refusal(compare, check);
    if (refused) {
        refusal.title = refused;
        show(refusal, MERGE2_REFUSAL);
        return 0;
    }
    show(confirm, MERGE2_CONFIRM);
    return 0;
}

int32_t edit_merge_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_all();
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_play_dialog_close(a, DIALOGS);
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    return 0;
}

int32_t edit_merge_yes()
{
    applet_t& a = self();
    app_play_dialog_close(a, DIALOGS);
    a.flags |= APPLET_BUSY | DIALOG_OPEN;
    a.flags2 |= MERGE2_PROGRESS;
    VMP_gfx_hide_layer(OSD_LAYER_BASE);
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, dots_tick);
    if (sys_status.movie_edit_choice != MOVIE_EDIT_MERGE)
        return 0;
    // A merge the editor refused to start sends no answer: its failure is said at once.
    if (app_editor_merge(held_kind) < 0)
        hmsg_snd(HMSG_EDTMGR_FAIL);
    return 0;
}

int32_t edit_merge_no()
{
    applet_t& a = self();
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    app_play_dialog_close(a, DIALOGS);
    close_editor();
    switch_to(a.parent);
    return 0;
}

int32_t edit_merge_result_ok()
{
    applet_t& a = self();
    sys_status.movie_edit_choice = EDIT_ACTION_NONE;
    a.flags &= ~APPLET_BUSY;
    app_play_dialog_close(a, DIALOGS);
    app_switch_pending_mode();
    app_edit_select_clear();
    close_editor();
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    switch_to(uint32_t(app_return_applet(int32_t(a.parent))));
    return 0;
}

int32_t edit_merge_refusal_ok()
{
    applet_t& a = self();
    app_play_dialog_close(a, DIALOGS);
    close_editor();
    switch_to(a.parent);
    return 0;
}

int32_t edit_merge_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Video Player"))
        return -1;
    app_applet_table[APP_EDIT_PICKER]->flags &= ~APPLET_BUSY;
    if (merging()) {
        printk("editor_merge_pbar_on_message(%x)", unsigned(msg));
        if ((msg & 0xffff0000u) == EDITOR_FAMILY) {
            editor_answer(msg);
            return 0;
        }
        // A switch asked for meanwhile waits for the result's OK, which carries it out; the
        // merge's answer is not to be lost to it.
        if (msg == MSG_DEFERRED)
            return 0;
    }
    if (app_dialog_t* d = edit_merge_dialog(); d && app_dialog_on_message(*d, msg) == 0)
        return 0;
    switch (msg) {
    case KEY_MENU:
        if (!merging())
            switch_to(a.prev);
        return 0;
    case MSG_CARD_PULLED:
        app_play_card_pulled();
        leave_for_card();
        return 0;
    case MSG_CARD_GONE:
    case MSG_CARD_RESET: leave_for_card(); return 0;
    case MSG_DEFERRED: a.flags &= ~APPLET_BUSY; return 0;
    default:
        if (jack_message(msg) && a.parent < APPLET_COUNT && a.parent != uint32_t(APP_MERGE))
            return app_applet_table[a.parent]->on_message(msg);
        return 0;
    }
}
