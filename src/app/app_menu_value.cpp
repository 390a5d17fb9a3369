/*
 * Runs a page on which the user changes one menu item's value and sees it as a bar with text. A
 * start takes the item from the menu's cursor and remembers its value; key messages then change
 * the item in place, and draw repaints from it. Confirm hands the value to the item's setter,
 * while the menu key puts the remembered one back; both return to the parent applet. The item
 * pointer and remembered value outlive a single call, so start has to come before the keys.
 */
#include "src/app/app_menu_value.h"

#include "src/app/app_menu_rows.h"
#include "src/app/app_osd_geometry.h"
#include "src/app/app_setting.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr uint32_t SOUND_KEY = 2;

value_page_t page{};
int32_t opened_with = 0;

applet_t& self() { return *app_applet_table[APP_VALUE_PAGE_INDEX]; }
applet_t& parent() { return *app_applet_table[self().parent < APPLET_COUNT ? self().parent : APP_ROOT]; }
void back() { app_cur_applet().switch_fn(int32_t(self().parent)); }

// The bar on object 234 and the value's text on 235. (The third layout is the large screen's.)
void draw(const menu_item_t& it)
{
    page.bar_len = value_page_bar_length(page.bar_w, it.value, it.first, it.count);
    osd_size(VALUE_OBJ_BAR, {page.bar_len, page.bar_len, 2 * page.bar_len}, {page.bar_h, page.bar_h, 2 * page.bar_h});
    VMP_gfx_show_obj(VALUE_OBJ_BAR);
    if (it.get_label)
        VMP_gfx_set_obj_string(VALUE_OBJ_TEXT, it.get_label(it.value));
    VMP_gfx_show_obj(VALUE_OBJ_TEXT);
}

// Direction 0 raises the value, any other lowers it. The result stops at the ends: with first 0,
// count 10 and step 3, 8 goes up to 9 and 1 goes down to 0.
void move(menu_item_t& it, int32_t direction)
{
    const int32_t step = it.step ? it.step(direction, it.row) : 1;
    // A step of zero or less counts as 1, so the callback cannot stall the value or reverse the
    // key.
    const int32_t s = step > 0 ? step : 1;
    const int32_t last = it.first + it.count - 1;
    if (direction == 0)
        it.value = it.value + s > last ? last : it.value + s;
    else
        it.value = it.value - s < it.first ? it.first : it.value - s;
    it.row = it.value;
    draw(it);
}

} // namespace

// Width 480, first 0, count 10 and value 4 fill 5 parts, giving 240. Multiplying first keeps the
// full bar exact: with count 7, dividing first would end at 476.
int16_t value_page_bar_length(int16_t width, int32_t value, int32_t first, int32_t count)
{
    if (count <= 0)
        return 0;
    int64_t filled = int64_t(value) - first + 1;
    filled = filled < 0 ? 0 : filled > count ? count : filled;
    return int16_t(int64_t(width) * filled / count);
}

const value_page_t& value_page_state() { return page; }

int32_t value_page_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Menu handles message for other application!");
        return -1;
    }
    menu_item_t* it = page.item;
    if (!it)
        return parent().on_message(msg);
    switch (msg) {
    case KEY_UP:
    case KEY_NEXT: move(*it, 0); return 0;
    case KEY_DOWN:
    case KEY_PREV: move(*it, 1); return 0;
    case KEY_MENU:
        app_play_beep_wait(SOUND_KEY);
        // Moves write straight into the item, so both value and row must be restored before
        // leaving.
        it->value = it->row = opened_with;
        back();
        return 0;
    case KEY_CONFIRM:
        if (it->set)
            it->set(*it, it->value);
        back();
        return 0;
    default: return parent().on_message(msg);
    }
}

int32_t value_page_start()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ROOT_INIT)) {
        page.bar_w = VALUE_BAR_W;
        page.bar_h = VALUE_BAR_H;
    }
    // When this returns false, the earlier item and its remembered value stay, so the menu key can
    // still undo the changes.
    if (menu_page_begin(a)) {
        page.item = menu_cursor_item();
        if (page.item && page.item->get_cur)
            page.item->value = page.item->get_cur();
        if (page.item)
            opened_with = page.item->value;
    }
    menu_item_t* it = page.item;
    if (!it)
        return 0;
    VMP_gfx_set_obj_bitmap(VALUE_OBJ_ICON, it->bitmaps[0]);
    VMP_gfx_set_obj_string(VALUE_OBJ_TITLE, it->title);
    for (uint32_t o = VALUE_OBJ_ICON; o <= VALUE_OBJ_BAR_FRAME; ++o)
        VMP_gfx_show_obj(o);
    draw(*it);
    // Set once an item is drawn; stop keeps the item while this flag is on.
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t value_page_stop()
{
    for (uint32_t o = VALUE_OBJ_ICON; o <= VALUE_OBJ_TEXT; ++o)
        VMP_gfx_hide_obj(o);
    if (!(self().flags & APPLET_RUNNING))
        page.item = nullptr;
    return 0;
}
