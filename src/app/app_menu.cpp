// The menu draws only through the graphics module's objects; its state is the current tab (the
// status record's menu cursor), each page's item cursor and which page's list has the keys.
#include "src/app/app_menu.h"

#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/ui/display.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t KEY_DISPLAY = 0xfffe001cu;
constexpr uint32_t SOUND_KEY = 2;
constexpr uint32_t SLOT_CLOCK = 1;
constexpr uint32_t OSD_LAYER_BASE = 0;
constexpr int32_t TAB_ENCODER = 6, TAB_LAST = 9;

// Clearing the flag stops menu_list_on_message from offering keys to the dialog; redrawing the
// tabs brings back the row that menu_show_refusal hid.
const app_dialog_item_t BUSY_SET{MENU_STR_SET, [] {
                                     applet_t& a = *app_applet_table[APP_MENU];
                                     a.flags2 &= ~MENU_BUSY_NOTICE;
                                     app_osd_hide_dialog();
                                     menu_draw_tabs();
                                     return int32_t(0);
                                 }};
// The page notice leaves the tab row on screen, so closing it redraws no tabs; only with applet 4
// current are the option icon and title shown again.
const app_dialog_item_t NOTICE_OK{DLG_STR_OK, [] {
                                      applet_t& a = *app_applet_table[APP_MENU];
                                      a.flags2 &= ~MENU_PAGE_NOTICE;
                                      app_osd_hide_dialog();
                                      if (app_cur_index == 4) {
                                          VMP_gfx_show_obj(OPT_OBJ_ICON);
                                          VMP_gfx_show_obj(OPT_OBJ_TITLE);
                                      }
                                      return int32_t(0);
                                  }};

app_dialog_t busy_notice{1, MENU_STR_BUSY, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &BUSY_SET}};
app_dialog_t page_notice{1, 0, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &NOTICE_OK}};

menu_state_t state{};
// The time of the last redraw made by menu_clock_tick, which compares only its minute.
rtc_tm_t clock_seen{};

applet_t& self() { return *app_applet_table[APP_MENU]; }
// The remainder keeps the page index in range whatever the stored cursor holds.
int32_t cur_tab() { return int32_t(sys_status.menu_cursor) % MENU_PAGES; }
bool is_current() { return app_cur_index == APP_MENU; }
bool running() { return (self().flags & APPLET_RUNNING) != 0; }

void colour(uint32_t object, const uint32_t (&pair)[2]) { VMP_gfx_set_obj_color(object, pair[0], pair[1]); }

// The enabled page after (step 1) or before (step -1) tab from, in circular order; -1 when no
// other page is enabled.
int32_t other_enabled(int32_t from, int32_t step)
{
    // The search ends one short of a full circle, so the starting page itself is never the answer.
    for (int32_t k = 1; k < MENU_PAGES; ++k) {
        // Adding MENU_PAGES makes a negative remainder valid: from 0 with step -1, the first try
        // is -1 and becomes MENU_PAGES - 1.
        const int32_t t = ((from + step * k) % MENU_PAGES + MENU_PAGES) % MENU_PAGES;
        if (menu_page(t).enabled)
            return t;
    }
    return -1;
}

void row_normal(menu_page_t& page)
{
    // As an unsigned number a row of -1 is huge, so the one comparison below rejects both ends.
    // The row can be -1 when an upward wrap draws nothing.
    const uint32_t r = uint32_t(page.cur_row);
    if (r >= uint32_t(MENU_ROWS))
        return;
    colour(MENU_OBJ_ROW_BG + r, MENU_BG_NORMAL);
    colour(MENU_OBJ_ROW_TEXT + r, MENU_TEXT_NORMAL);
    const int32_t i = page.cur_item;
    if (i >= 0 && i < page.item_count && page.items[i])
        VMP_gfx_set_obj_bitmap(MENU_OBJ_ROW_ICON + r, page.items[i]->bitmaps[0]);
}

void row_highlight(menu_page_t& page)
{
    const uint32_t r = uint32_t(page.cur_row);
    if (r >= uint32_t(MENU_ROWS))
        return;
    colour(MENU_OBJ_ROW_BG + r, MENU_BG_CURSOR);
    colour(MENU_OBJ_ROW_TEXT + r, MENU_TEXT_CURSOR);
    const int32_t i = page.cur_item;
    if (i >= 0 && i < page.item_count && page.items[i])
        VMP_gfx_set_obj_bitmap(MENU_OBJ_ROW_ICON + r, page.items[i]->bitmaps[1]);
}

// The flag and the page's bit must both be set before menu_on_message offers keys to the list. The
// highlight uses cur_row and cur_item, so the page must have been drawn first.
void open_list(menu_page_t& page)
{
    self().flags |= MENU_LIST_OPEN;
    state.open_mask |= page.bit;
    state.list_open = 1;
    row_highlight(page);
}

void close_list(menu_page_t& page)
{
    self().flags &= ~MENU_LIST_OPEN;
    state.open_mask &= ~page.bit;
    state.list_open = 0;
    // The row is repainted before cur_row is cleared, or the wrong row would lose its highlight.
    // cur_item stays, and menu_draw_page derives the row from it again.
    row_normal(page);
    page.cur_row = 0;
}

void hide_rows()
{
    for (uint32_t r = 0; r < uint32_t(MENU_ROWS); ++r) {
        VMP_gfx_hide_obj(MENU_OBJ_ROW_ICON + r);
        VMP_gfx_hide_obj(MENU_OBJ_ROW_TEXT + r);
    }
}

// One loop covers the consecutive object numbers from the first tab to the last row text; an
// object numbered outside that range is not hidden here.
void hide_all()
{
    for (uint32_t o = MENU_OBJ_TAB; o < MENU_OBJ_ROW_TEXT + uint32_t(MENU_ROWS); ++o)
        VMP_gfx_hide_obj(o);
}

// The previous / next tab: the old page leaves, the new one is built; the list opens again.
void change_tab(int32_t step)
{
    app_play_beep(SOUND_KEY);
    // The reference holds on to the old page, since menu_cur_page() answers with the new one once
    // menu_cursor is written.
    menu_page_t& old = menu_cur_page();
    close_list(old);
    const int32_t t = other_enabled(cur_tab(), step);
    if (t >= 0) {
        if (old.tab_obj)
            VMP_gfx_set_obj_bitmap(old.tab_obj, old.icon_normal);
        hide_rows();
        colour(MENU_OBJ_ROW_BG + uint32_t(old.cur_row), MENU_BG_NORMAL);
        // The hook runs while menu_cursor still points at the page being left.
        if (old.leave)
            old.leave();
        sys_status.menu_cursor = uint16_t(t);
        menu_page_t& now = menu_page(t);
        if (now.tab_obj)
            VMP_gfx_set_obj_bitmap(now.tab_obj, now.icon_selected);
        menu_draw_page(now);
    }
    // The page is looked up afresh: it is the new one, or the old one when no other page is
    // enabled.
    open_list(menu_cur_page());
}

// Whether the menu key steps to a later tab: an enabled page after the current one, before tab 9
// (from tab 9 the search goes round to the first enabled tab).
bool menu_key_has_next_tab()
{
    const int32_t from = cur_tab();
    for (int32_t k = 1; k < MENU_PAGES; ++k) {
        const int32_t t = (from + k) % MENU_PAGES;
        // Reaching tab 9 ends the search even if that tab is enabled, so from tab 7 with tab 8
        // disabled the menu key leaves the menu.
        if (t == TAB_LAST)
            return false;
        if (menu_page(t).enabled)
            return true;
    }
    return false;
}

// For these messages menu_on_message first switches to the parent and then hands the message over;
// the others reach the parent with no switch.
bool goes_back_to_parent(hmsg_t m)
{
    switch (m) {
    case 0x40060003u:
    case 0x40060004u:
    case 0x40060006u:
    case 0x40060007u:
    case 0x40060008u:
    case 0x40060009u:
    case 0x4006000au:
    case 0x4006000cu:
    case 0x40060011u:
    case 0xf0010001u:
    case 0xf0020003u:
    case 0xf0020004u: return true;
    default: return false;
    }
}

// A parent index outside the applet table falls back to the root applet.
applet_t& parent_of_menu() { return *app_applet_table[self().parent < APPLET_COUNT ? self().parent : APP_ROOT]; }

} // namespace

const menu_state_t& menu_state() { return state; }
app_dialog_t& menu_busy_notice() { return busy_notice; }
app_dialog_t& menu_page_notice() { return page_notice; }
menu_page_t& menu_cur_page() { return menu_page(cur_tab()); }

int32_t menu_default_step(int32_t, int32_t) { return 1; }

// Bit t enables page t, so a mask of 5 offers pages 0 and 2 only. Nothing is redrawn here, and
// menu_start may still override the bit of tab 6.
void menu_set_enabled(uint32_t mask)
{
    for (int32_t t = 0; t < MENU_PAGES; ++t)
        menu_page(t).enabled = (mask >> t) & 1u;
}

// Gives the enabled pages consecutive tab objects in page order, so a page's tab_obj depends on
// how many enabled pages come before it and changes with the mask.
void menu_draw_tabs()
{
    VMP_gfx_show_obj(MENU_OBJ_FRAME);
    VMP_gfx_show_obj(MENU_OBJ_FRAME + 1);
    // Page 0 is tested by itself because other_enabled never returns its starting page.
    const int32_t first = menu_page(0).enabled ? 0 : other_enabled(0, 1);
    if (first < 0)
        return;
    uint32_t obj = MENU_OBJ_TAB;
    for (int32_t k = 0; k < MENU_PAGES; ++k) {
        menu_page_t& p = menu_page((first + k) % MENU_PAGES);
        if (!p.enabled)
            continue;
        if (obj < MENU_OBJ_TAB + MENU_OBJ_TABS) {
            p.tab_obj = obj++;
            VMP_gfx_set_obj_bitmap(p.tab_obj, p.icon_normal);
            VMP_gfx_show_obj(p.tab_obj);
        } else {
            p.tab_obj = 0; // no room on the row: reached by the keys only
        }
    }
    // Until menu_start sets APPLET_RUNNING the cursor goes to the first enabled tab; a later
    // redraw, such as the one after a refusal, keeps the user's tab.
    if (!running())
        sys_status.menu_cursor = uint16_t(first);
    menu_page_t& cur = menu_cur_page();
    if (cur.tab_obj)
        VMP_gfx_set_obj_bitmap(cur.tab_obj, cur.icon_selected);
}

void menu_draw_page(menu_page_t& page)
{
    // The hook runs at each draw and before the build test, so changes it makes to the items or to
    // built take effect in this same draw.
    if (page.prepare)
        page.prepare(page);
    if (page.built != 1) {
        page.built = 1;
        page.cur_row = 0;
        // The items closed up in slot order, so that item n is slot n.
        int32_t n = 0;
        // Each slot is read and emptied before anything is written, and n never passes s, so no
        // unread item is lost: A, empty, B becomes A, B, empty with a count of 2.
        for (int32_t s = 0; s < MENU_PAGE_SLOTS; ++s) {
            menu_item_t* it = page.items[s];
            page.items[s] = nullptr;
            if (it)
                page.items[n++] = it;
        }
        page.item_count = n;
        for (int32_t i = 0; i < n; ++i) {
            menu_item_t& it = *page.items[i];
            // The current value is fetched only during a build; later draws use the stored one
            // until built is something other than 1.
            it.value = it.cur = it.get_cur ? it.get_cur() : 0;
        }
    }
    if (page.cur_item >= page.item_count || page.cur_item < 0)
        page.cur_item = 0;
    // Item MENU_ROWS + 1, for example, is row 1 of screen 1, whose first item is MENU_ROWS.
    page.cur_row = page.cur_item % MENU_ROWS;
    state.screen = page.cur_item / MENU_ROWS;
    menu_draw_rows(page, MENU_ROWS * state.screen);
}

// Rows get their normal icon and keep their colours, so the caller must restore the cursor row's
// icon. The returned count lets an upward wrap find the last filled row.
int32_t menu_draw_rows(menu_page_t& page, int32_t first)
{
    int32_t drawn = 0;
    for (int32_t r = 0; r < MENU_ROWS; ++r) {
        const uint32_t row = uint32_t(r);
        // Hiding comes first so that rows past the last item do not keep the previous screen's
        // content.
        VMP_gfx_hide_obj(MENU_OBJ_ROW_ICON + row);
        VMP_gfx_hide_obj(MENU_OBJ_ROW_TEXT + row);
        const int32_t i = first + r;
        if (i < 0 || i >= page.item_count || i >= MENU_PAGE_SLOTS || !page.items[i])
            continue;
        const menu_item_t& it = *page.items[i];
        VMP_gfx_set_obj_bitmap(MENU_OBJ_ROW_ICON + row, it.bitmaps[0]);
        VMP_gfx_set_obj_string(MENU_OBJ_ROW_TEXT + row, it.get_label ? it.get_label(it.value) : it.title);
        VMP_gfx_show_obj(MENU_OBJ_ROW_ICON + row);
        VMP_gfx_show_obj(MENU_OBJ_ROW_TEXT + row);
        ++drawn;
    }
    return drawn;
}

// Returns 0 when the message is used up and -1 when menu_on_message should go on with it. An open
// notice is asked first, and a message it does not take falls through to the list.
int32_t menu_list_on_message(menu_page_t& page, hmsg_t msg)
{
    applet_t& a = self();
    if ((a.flags2 & MENU_BUSY_NOTICE) && app_dialog_on_message(busy_notice, msg) == 0)
        return 0;
    if ((a.flags2 & MENU_PAGE_NOTICE) && app_dialog_on_message(page_notice, msg) == 0)
        return 0;
    switch (msg) {
    case KEY_UP:
    case KEY_DOWN: {
        app_play_beep(SOUND_KEY);
        if (page.item_count <= 0)
            return 0;
        // This must come before cur_item moves, as it restores the icon of the item the cursor is
        // leaving.
        row_normal(page);
        const int32_t old_screen = page.cur_item / MENU_ROWS;
        int32_t i = page.cur_item + (msg == KEY_UP ? -1 : 1);
        // On a page of a single screen a wrap leaves the screen number unchanged, so it needs its
        // own flag to send the cursor to the opposite end.
        const bool wrapped = i < 0 || i >= page.item_count;
        if (i < 0)
            i = page.item_count - 1;
        else if (i >= page.item_count)
            i = 0;
        page.cur_item = i;
        state.screen = i / MENU_ROWS;
        if (state.screen != old_screen || wrapped) {
            const int32_t drawn = menu_draw_rows(page, MENU_ROWS * state.screen);
            // The last screen may be partly filled: with two items drawn, moving up lands on row
            // 1.
            page.cur_row = msg == KEY_UP ? drawn - 1 : 0;
        } else {
            page.cur_row += msg == KEY_UP ? -1 : 1;
        }
        row_highlight(page);
        return 0;
    }
    case KEY_CONFIRM:
        app_play_beep(SOUND_KEY);
        if (page.select && page.item_count > 0)
            page.select(page, page.cur_item);
        return 0;
    default: return -1;
    }
}

void menu_show_notice(uint32_t title)
{
    self().flags2 |= MENU_PAGE_NOTICE;
    page_notice.title = title;
    // Index 2 is the OK item, behind two blank ones; it is set at each opening because the same
    // dialog object is reused.
    page_notice.cursor = page_notice.selected = 2;
    app_osd_show_select_dialog(page_notice);
}

void menu_show_busy() { menu_show_refusal(MENU_STR_BUSY); }

void menu_show_refusal(uint32_t title)
{
    self().flags2 |= MENU_BUSY_NOTICE;
    busy_notice.title = title;
    busy_notice.cursor = busy_notice.selected = 2;
    // The tab row stays hidden until the dialog's button calls menu_draw_tabs.
    for (uint32_t o = MENU_OBJ_TAB; o < MENU_OBJ_TAB + MENU_OBJ_TABS; ++o)
        VMP_gfx_hide_obj(o);
    app_osd_show_select_dialog(busy_notice);
}

void menu_clock_tick(int32_t event)
{
    // This event must not draw: menu_stop unregisters the tick after hiding the menu's objects,
    // and rows shown then would stay on screen.
    if (event == TIMER_UNREGISTER)
        return;
    rtc_tm_t now{};
    rtc_get_time(&now);
    if (now.min == clock_seen.min)
        return;
    clock_seen = now;
    menu_page_t& page = menu_cur_page();
    menu_draw_rows(page, MENU_ROWS * state.screen);
    const int32_t i = page.cur_item;
    // The redraw gave each filled row its normal icon, so the cursor row gets its highlighted one
    // back; its colours were not touched.
    if (page.cur_row >= 0 && page.cur_row < MENU_ROWS && i >= 0 && i < page.item_count && page.items[i])
        VMP_gfx_set_obj_bitmap(MENU_OBJ_ROW_ICON + uint32_t(page.cur_row), page.items[i]->bitmaps[1]);
}

int32_t menu_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Menu handles message for other application!");
        return -1;
    }
    if (is_current() && msg == KEY_RECORD)
        msg = KEY_CONFIRM;
    menu_page_t& page = menu_cur_page();
    // The open list has first claim on a message; previous, next and menu come back as -1 and are
    // handled below as tab changes or leaving.
    if ((a.flags & MENU_LIST_OPEN) && (state.open_mask & page.bit) && menu_list_on_message(page, msg) == 0)
        return 0;
    // The menu key walks through the later tabs first and only leaves the menu once none remains.
    if (is_current() && msg == KEY_MENU && menu_key_has_next_tab())
        msg = KEY_NEXT;
    switch (msg) {
    case KEY_PREV: change_tab(-1); return 0;
    case KEY_NEXT: change_tab(1); return 0;
    case KEY_MENU:
        app_play_beep_wait(SOUND_KEY);
        app_pref_save(1);
        app_cur_applet().switch_fn(int32_t(a.parent));
        return 0;
    // Keys the list did not take end here, otherwise they would reach the parent applet.
    case KEY_CONFIRM:
    case KEY_UP:
    case KEY_DOWN:
    case KEY_DISPLAY: return 0;
    default: break;
    }
    if (goes_back_to_parent(msg)) {
        // The parent is looked up before the switch, so the message goes to the applet that was
        // the parent when it arrived.
        applet_t& p = parent_of_menu();
        app_cur_applet().switch_fn(int32_t(a.parent));
        return p.on_message(msg);
    }
    return parent_of_menu().on_message(msg);
}

int32_t menu_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
    menu_page_t& encoder = menu_page(TAB_ENCODER);
    // A value of 0 or 1 decides whether tab 6 is offered; a larger one leaves the page as it was.
    // This has to precede menu_draw_tabs, which hands out the tab objects.
    if (sys_status.adv_menu <= 1)
        encoder.enabled = sys_status.adv_menu;
    // The recorders keep their own OSD mode under the menu.
    const uint32_t parent = a.parent;
    if (parent != APP_CAR_RECORDER && parent != APP_VIDEO_RECORDER_DSC && parent != APP_VIDEO_RECORDER_DV &&
        parent != APP_PHOTO_CAPTURER)
        disp_set_osd_mode(0);
    menu_draw_tabs();
    if (!menu_cur_page().enabled) {
        // The page the cursor was on is no longer offered: the first tab takes it.
        const int32_t t = menu_page(0).enabled ? 0 : other_enabled(0, 1);
        // With no page enabled at all, tab 0 is taken so that the cursor still names a valid page.
        sys_status.menu_cursor = uint16_t(t < 0 ? 0 : t);
        menu_draw_tabs();
    }
    // The range stops before the row icons, because menu_draw_rows shows icons and texts only for
    // rows that hold an item.
    for (uint32_t o = MENU_OBJ_FRAME; o < MENU_OBJ_ROW_ICON; ++o)
        VMP_gfx_show_obj(o);
    for (uint32_t r = 0; r < uint32_t(MENU_ROWS); ++r) {
        colour(MENU_OBJ_ROW_BG + r, MENU_BG_NORMAL);
        colour(MENU_OBJ_ROW_TEXT + r, MENU_TEXT_NORMAL);
    }
    menu_page_t& page = menu_cur_page();
    menu_draw_page(page);
    // Set only after the tabs are drawn, since menu_draw_tabs uses the clear flag to place the
    // cursor on the first tab.
    a.flags |= APPLET_RUNNING;
    open_list(page);
    VMP_gfx_hide_layer(OSD_LAYER_BASE);
    VMP_gfx_setup_osd();
    return 0;
}

int32_t menu_stop()
{
    applet_t& a = self();
    hide_all();
    if (a.flags2 & (MENU_BUSY_NOTICE | MENU_PAGE_NOTICE))
        app_osd_hide_dialog();
    a.flags2 &= ~(MENU_BUSY_NOTICE | MENU_PAGE_NOTICE);
    // With APPLET_RUNNING still set the list keeps its open state and row; it is closed only when
    // the flag has been cleared.
    if (!(a.flags & APPLET_RUNNING))
        close_list(menu_cur_page());
    app_timer_unregister(SLOT_CLOCK, menu_clock_tick);
    // Undoes the hiding of the base layer at the end of menu_start.
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    return 0;
}
