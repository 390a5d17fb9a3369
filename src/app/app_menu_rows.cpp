/*
 * Draws a window of five rows over a longer list of fields and moves its cursor. The item holds
 * the selected field and its row, while the caller keeps the field on row 0, passes it in as top
 * and takes the new one back. A page places the item first, opens the frame, draws the rows and
 * then feeds key presses to the move, which repaints two rows inside the window and redraws all
 * five at its edges. With a step of 1, value equals top plus row throughout.
 */
#include "src/app/app_menu_rows.h"

#include "src/mw/mw_api_gfx.h"

namespace {

void colour(uint32_t object, const uint32_t (&pair)[2]) { VMP_gfx_set_obj_color(object, pair[0], pair[1]); }

constexpr int32_t LAST_ROW = ROWS_COUNT - 1;

} // namespace

void menu_rows_open(const menu_item_t& item)
{
    VMP_gfx_set_obj_bitmap(ROWS_OBJ_ICON, item.bitmaps[0]);
    VMP_gfx_set_obj_string(ROWS_OBJ_TITLE, item.title);
    for (uint32_t o = ROWS_OBJ_ICON; o < ROWS_OBJ_BAR; ++o)
        VMP_gfx_show_obj(o);
}

void menu_rows_hide()
{
    for (uint32_t o = ROWS_OBJ_ICON; o <= ROWS_OBJ_LAST; ++o)
        VMP_gfx_hide_obj(o);
}

void menu_row_colour(const menu_row_objects_t& o, int32_t row, bool cursor)
{
    // Past row 4 the sum would name an object of the next group: background 285 + 5 is 290, the
    // label of row 0.
    if (row < 0 || row >= ROWS_COUNT)
        return;
    const uint32_t r = uint32_t(row);
    colour(o.bg + r, cursor ? MENU_BG_CURSOR : MENU_BG_NORMAL);
    colour(o.label + r, cursor ? MENU_TEXT_CURSOR : MENU_TEXT_NORMAL);
    colour(o.value + r, cursor ? MENU_TEXT_CURSOR : MENU_TEXT_NORMAL);
    const uint32_t(&arrows)[2] = cursor ? ROWS_ARROW_CURSOR : ROWS_ARROW_NORMAL;
    VMP_gfx_set_obj_bitmap(o.arrow_left + r, arrows[0]);
    VMP_gfx_set_obj_bitmap(o.arrow_right + r, arrows[1]);
}

void menu_rows_colour(int32_t row, bool cursor) { menu_row_colour(ROWS_OBJECTS, row, cursor); }

bool menu_page_begin(applet_t& page)
{
    page.flags |= APPLET_ROOT_INIT;
    if (page.flags & APPLET_ACTIVE)
        return false;
    page.flags |= APPLET_ACTIVE;
    return true;
}

menu_item_t* menu_cursor_item()
{
    menu_page_t& mp = menu_cur_page();
    return mp.cur_item >= 0 && mp.cur_item < mp.item_count ? mp.items[mp.cur_item] : nullptr;
}

void menu_rows_draw(const menu_item_t& item, int32_t top, int32_t fields, const menu_rows_ops_t& ops)
{
    for (int32_t row = 0; row < ROWS_COUNT; ++row) {
        const uint32_t r = uint32_t(row);
        const uint32_t objects[] = {ROWS_OBJ_BG + r, ROWS_OBJ_LABEL + r, ROWS_OBJ_ARROW_LEFT + r,
                                    ROWS_OBJ_ARROW_RIGHT + r, ROWS_OBJ_VALUE + r};
        menu_rows_colour(row, false);
        const int32_t field = top + row;
        // With 8 fields and top 3 the last row shows field 7; with 3 fields rows 3 and 4 are
        // hidden.
        if (row >= fields || field >= fields) {
            for (uint32_t o : objects)
                VMP_gfx_hide_obj(o);
            continue;
        }
        VMP_gfx_set_obj_string(ROWS_OBJ_LABEL + r, ops.label(field));
        VMP_gfx_set_obj_string(ROWS_OBJ_VALUE + r, ops.value(field));
        for (uint32_t o : objects)
            VMP_gfx_show_obj(o);
    }
    menu_rows_colour(item.row, true);
}

int32_t menu_rows_place(menu_item_t& item)
{
    // Value 2 sits on row 2 with top 0; value 7 sits on row 4 with top 3.
    if (item.value <= LAST_ROW) {
        item.row = item.value;
        return 0;
    }
    item.row = LAST_ROW;
    return item.value - LAST_ROW;
}

int32_t menu_rows_move(menu_item_t& item, int32_t top, int32_t fields, int32_t direction, const menu_rows_ops_t& ops)
{
    const int32_t step = item.step ? item.step(direction, item.row) : 1;
    // A step function that answers 0 or less would stall the cursor, so it counts as 1.
    const int32_t s = step > 0 ? step : 1;
    const int32_t first = item.first > 0 ? item.first : 0;
    if (direction == 1) {
        if (item.value <= first)
            return top;
        item.value = item.value - s < first ? first : item.value - s;
        if (item.row == 0) {
            top = item.value;
            menu_rows_draw(item, top, fields, ops);
            return top;
        }
        menu_rows_colour(item.row, false);
        item.row = item.row - s < 0 ? 0 : item.row - s;
    } else {
        if (item.value >= fields - 1)
            return top;
        item.value = item.value + s > fields - 1 ? fields - 1 : item.value + s;
        // From field 6 on row 4 of 8 fields, one step gives value 7 and top 3, and the row stays.
        if (item.row == LAST_ROW) {
            top = item.value - LAST_ROW;
            menu_rows_draw(item, top, fields, ops);
            return top;
        }
        menu_rows_colour(item.row, false);
        item.row = item.row + s > LAST_ROW ? LAST_ROW : item.row + s;
    }
    menu_rows_colour(item.row, true);
    return top;
}
