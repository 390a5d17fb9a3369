// The option list (applet 4): the values of the item under the menu's cursor, five rows at a
// time; confirm applies the value under the cursor, the menu key puts back the value the list
// opened with. Both return to the menu.
#include "src/app/app_menu.h"

#include "src/app/app_card.h"
#include "src/app/app_dialog.h"
#include "src/app/app_file_copy.h"
#include "src/app/app_osd.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"

namespace {

// Lets the user pick one value of a menu item from a five-row window. option_page_start takes the
// item from the menu's current page and remembers its value; the up and down keys then change the
// item's own value and row along with state.top, without applying anything. Confirm calls the
// item's set function, reports the choice to the parent and, if the storage flag is up, goes
// through option_page_storage before the page closes.
constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t ITEM_CHOSEN = 0xf0030000u;
constexpr uint32_t SOUND_KEY = 2;
constexpr uint32_t OSD_LAYER_BASE = 0;
constexpr int32_t APP_OPTION_PAGE = 4;
constexpr int32_t LAST_ROW = OPT_ROWS - 1;

option_state_t state{};

applet_t& self() { return *app_applet_table[APP_OPTION_PAGE]; }
applet_t& parent() { return *app_applet_table[self().parent < APPLET_COUNT ? self().parent : APP_ROOT]; }

void colour(uint32_t object, const uint32_t (&pair)[2]) { VMP_gfx_set_obj_color(object, pair[0], pair[1]); }

int32_t step_of(const menu_item_t& it, int32_t direction)
{
    // The step function gets 1 for up and 0 for down, and sees the row before the move. An answer
    // of 0 or less counts as 1, so a key press cannot stand still or run backwards.
    const int32_t s = it.step ? it.step(direction, it.row) : 1;
    return s > 0 ? s : 1;
}

int32_t last_value(const menu_item_t& it) { return it.first + it.count - 1; }

void row_normal(const menu_item_t& it)
{
    if (it.row < 0 || it.row >= OPT_ROWS)
        return;
    colour(OPT_OBJ_ROW_BG + uint32_t(it.row), MENU_BG_NORMAL);
    colour(OPT_OBJ_ROW_TEXT + uint32_t(it.row), MENU_TEXT_NORMAL);
}

void row_highlight(const menu_item_t& it)
{
    if (it.row < 0 || it.row >= OPT_ROWS)
        return;
    colour(OPT_OBJ_ROW_BG + uint32_t(it.row), MENU_BG_CURSOR);
    colour(OPT_OBJ_ROW_TEXT + uint32_t(it.row), MENU_TEXT_CURSOR);
}

// The rows from the value top on (as many as there are values, five at most).
void draw_rows(const menu_item_t& it, int32_t top)
{
    state.top = top;
    const int32_t n = it.count < OPT_ROWS ? it.count : OPT_ROWS;
    // Labels are looked up by value, not by row: with top 3, row 2 shows value 5. An item without
    // get_label shows its title in each used row.
    for (int32_t i = 0; i < OPT_ROWS; ++i) {
        const uint32_t o = OPT_OBJ_ROW_TEXT + uint32_t(i);
        if (i >= n) {
            VMP_gfx_hide_obj(o);
            continue;
        }
        VMP_gfx_set_obj_string(o, it.get_label ? it.get_label(top + i) : it.title);
        VMP_gfx_show_obj(o);
    }
}

void back_to_parent()
{
    // Does nothing once APPLET_RUNNING is gone, so if a handler called during confirm has already
    // cleared it, no second switch follows.
    if (self().flags & APPLET_RUNNING)
        app_cur_applet().switch_fn(int32_t(self().parent));
}

bool card_present()
{
    constexpr uint32_t CARD_SLOT = 3;
    uint8_t *presence = nullptr, *changed = nullptr;
    uint32_t number = 0;
    return app_get_slot_status(CARD_SLOT, &presence, &changed, &number) == 0 && presence && (*presence & 1);
}

// A copy runs in this task: its progress shown for its length, then the drive the item names made
// active again and its file index rebuilt; a failure told on the menu's page notice (the copy
// takes its partial file away itself).
int32_t copy_with_progress(int32_t (*copy)(), int32_t drive, const char16_t* letter)
{
    app_progress_t progress{OPT_STR_COPYING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};
    app_osd_show_progress_dialog(progress);
    const int32_t r = copy();
    app_osd_hide_progress_dialog(progress);
    // Done before the result is looked at, so a failed copy goes through it as well. The two
    // arguments must name the same drive, as 0 goes with A: and 3 with D:.
    VMP_set_active_drive(drive);
    mwapi::dmf_init_drive(letter);
    if (r < 0) {
        menu_show_notice(OPT_STR_COPY_FAILED);
        return -1;
    }
    return 0;
}

void key_up(menu_item_t& it)
{
    app_play_beep(SOUND_KEY);
    // Going up from the first value wraps to the last. With 12 values from 0 that is value 11 on
    // row 4, drawn from 7; with three it is row 2, and no redraw is needed as they all fit.
    if (it.value <= it.first) {
        row_normal(it);
        it.value = last_value(it);
        it.row = it.count < OPT_ROWS ? it.count - 1 : LAST_ROW;
        if (it.count > LAST_ROW)
            draw_rows(it, it.value - LAST_ROW);
        else
            state.top = it.first;
        row_highlight(it);
        return;
    }
    const int32_t s = step_of(it, 1);
    it.value = it.value - s < it.first ? it.first : it.value - s;
    // On the top row the window scrolls and the highlight stays; elsewhere the old row loses its
    // highlight before it.row changes, because row_normal works from it.row.
    if (it.row == 0) {
        draw_rows(it, it.value);
    } else {
        row_normal(it);
        it.row = it.row - s < 0 ? 0 : it.row - s;
    }
    row_highlight(it);
}

void key_down(menu_item_t& it)
{
    app_play_beep(SOUND_KEY);
    if (it.value < last_value(it)) {
        const int32_t s = step_of(it, 0);
        it.value = it.value + s > last_value(it) ? last_value(it) : it.value + s;
        if (it.row == LAST_ROW) {
            draw_rows(it, it.value - LAST_ROW);
        } else {
            row_normal(it);
            it.row = it.row + s > LAST_ROW ? LAST_ROW : it.row + s;
        }
        row_highlight(it);
        return;
    }
    row_normal(it);
    it.row = 0;
    it.value = it.first;
    if (it.count > LAST_ROW)
        draw_rows(it, it.first);
    else
        state.top = it.first;
    row_highlight(it);
}

} // namespace

const option_state_t& option_state() { return state; }

int32_t option_page_storage(menu_item_t& it)
{
    constexpr int32_t DRIVE_A = 0, DRIVE_D = 3;
    constexpr uint32_t MSG_BOX_NO_CARD = 2, OBJ_MSG_ICON = 3;
    // Cleared before the work, so one request gives at most one copy: after a failure the page
    // stays open, and the next confirm copies again only if the flag is set anew.
    self().flags2 &= ~OPT2_STORAGE;
    int32_t r = 0;
    switch (it.value) {
    case 0:
        // Value 0 copies only while drive A is active, value 1 only while D is. Otherwise, and
        // when value 0 finds no card, r stays 0, so the caller closes the page as after a success.
        if (VMP_get_active_drive() != DRIVE_A)
            break;
        if (!card_present()) {
            printk("No card, do nothing...");
            app_osd_show_msg_box(MSG_BOX_NO_CARD);
            VMP_gfx_hide_obj(OBJ_MSG_ICON);
            break;
        }
        r = copy_with_progress(dcim_need_new_folder, DRIVE_A, u"A:");
        it.value = 0;
        break;
    case 1:
        printk("File copy2nand action");
        if (VMP_get_active_drive() != DRIVE_D)
            break;
        r = copy_with_progress(app_copy_file_to_nand, DRIVE_D, u"D:");
        it.value = 1;
        break;
    default:
        printk("No copy action");
        it.value = 2;
        break;
    }
    return r < 0 ? -1 : it.value;
}

int32_t option_page_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Menu handles message for other application!");
        return -1;
    }
    // The menu's page notice over the list takes the keys first.
    applet_t& menu = *app_applet_table[APP_MENU];
    if ((menu.flags2 & MENU_PAGE_NOTICE) && app_dialog_on_message(menu_page_notice(), msg) == 0)
        return 0;
    if (app_cur_index == APP_OPTION_PAGE && msg == KEY_RECORD)
        msg = KEY_CONFIRM;
    menu_item_t* it = state.item;
    if (!it)
        return parent().on_message(msg);
    switch (msg) {
    case KEY_PREV:
    case KEY_NEXT: return 0;
    case KEY_UP: key_up(*it); return 0;
    case KEY_DOWN: key_down(*it); return 0;
    case KEY_MENU:
        app_play_beep_wait(SOUND_KEY);
        // Moving the cursor changed the item's value but did not call set, so the old number is
        // put back without a call to set either.
        it->value = state.saved;
        // A cancelled copy: the next item the list edits copies nothing.
        a.flags2 &= ~OPT2_STORAGE;
        back_to_parent();
        return 0;
    case KEY_CONFIRM:
        app_play_beep_wait(SOUND_KEY);
        // The parent hears of the choice after set has run. Its message carries the menu cursor
        // from bit 8 up and the id in the low byte: cursor 3 and id 0x12 give 0xf0030312. The
        // storage flag is tested after both calls, so one raised by either counts.
        if (it->set)
            it->set(*it, it->value);
        parent().on_message(ITEM_CHOSEN | (uint32_t(sys_status.menu_cursor) << 8) | (it->id & 0xffu));
        // A failed copy keeps the page open under its notice.
        if ((a.flags2 & OPT2_STORAGE) && option_page_storage(*it) < 0)
            return 0;
        back_to_parent();
        return 0;
    default: return parent().on_message(msg);
    }
}

int32_t option_page_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT;
    // A start with APPLET_ACTIVE already set keeps the item picked before. A cursor outside the
    // page gives no item, and nothing is drawn.
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        menu_page_t& page = menu_cur_page();
        state.page = &page;
        state.item = page.cur_item >= 0 && page.cur_item < page.item_count ? page.items[page.cur_item] : nullptr;
    }
    menu_item_t* it = state.item;
    if (!it)
        return 0;
    VMP_gfx_set_obj_bitmap(OPT_OBJ_ICON, it->bitmaps[0]);
    VMP_gfx_set_obj_string(OPT_OBJ_TITLE, it->title);
    for (uint32_t o = OPT_OBJ_ICON; o < OPT_OBJ_ROW_TEXT; ++o)
        VMP_gfx_show_obj(o);
    if (!(a.flags & APPLET_RUNNING)) {
        // Saved before the range is corrected, so the menu key brings back the exact old value.
        state.saved = it->value;
        if (it->value < it->first || it->value > last_value(*it))
            it->value = it->first;
        // A value among the first five leaves the window at the start; a later one goes on the
        // bottom row: value 7 counted from 0 gives top 3 and row 4.
        if (it->value - it->first < OPT_ROWS) {
            state.top = it->first;
            it->row = it->value - it->first;
        } else {
            state.top = it->value - LAST_ROW;
            it->row = LAST_ROW;
        }
    }
    for (int32_t r = 0; r < OPT_ROWS; ++r) {
        colour(OPT_OBJ_ROW_BG + uint32_t(r), MENU_BG_NORMAL);
        colour(OPT_OBJ_ROW_TEXT + uint32_t(r), MENU_TEXT_NORMAL);
    }
    row_highlight(*it);
    draw_rows(*it, state.top);
    a.flags |= APPLET_RUNNING;
    VMP_gfx_hide_layer(OSD_LAYER_BASE);
    return 0;
}

int32_t option_page_stop()
{
    for (uint32_t o = OPT_OBJ_ICON; o < OPT_OBJ_ROW_TEXT + uint32_t(OPT_ROWS); ++o)
        VMP_gfx_hide_obj(o);
    // The flag goes down with the dialog, or option_page_on_message would still offer keys to a
    // notice no longer on the screen.
    if ((*app_applet_table[APP_MENU]).flags2 & MENU_PAGE_NOTICE) {
        (*app_applet_table[APP_MENU]).flags2 &= ~MENU_PAGE_NOTICE;
        app_osd_hide_dialog();
    }
    if (state.item)
        row_normal(*state.item);
    if (!(self().flags & APPLET_RUNNING))
        state.item = nullptr;
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    return 0;
}
