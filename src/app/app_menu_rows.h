// The five-row screen the encoder tuning, exposure bias and LCD pages share: the item's icon and
// title over a frame of five rows, each a background, a label, two arrows and a value. The field
// under the cursor is the item's value, its row the item's row; `top` is the field on row 0.
#pragma once

#include <cstdint>

#include "src/app/app_menu.h"

inline constexpr uint32_t ROWS_OBJ_ICON = 276, ROWS_OBJ_TITLE = 277, ROWS_OBJ_FRAME = 278; // frame 278-279
// The bar under the rows and the numeric page's choices on it: "Set" and "Exit", each with its icon.
inline constexpr uint32_t ROWS_OBJ_BAR = 280, ROWS_OBJ_SET_ICON = 281, ROWS_OBJ_SET = 282, ROWS_OBJ_EXIT_ICON = 283,
                          ROWS_OBJ_EXIT = 284;
inline constexpr uint32_t ROWS_OBJ_BG = 285, ROWS_OBJ_LABEL = 290, ROWS_OBJ_ARROW_LEFT = 295;
inline constexpr uint32_t ROWS_OBJ_ARROW_RIGHT = 300, ROWS_OBJ_VALUE = 305, ROWS_OBJ_LAST = 309;
inline constexpr int32_t ROWS_COUNT = 5;
inline constexpr uint32_t ROWS_ARROW_NORMAL[2] = {130, 160}, ROWS_ARROW_CURSOR[2] = {131, 162};

// The objects of one row of a page: background, label, the two arrows and the value, each the
// first of five.
struct menu_row_objects_t {
    uint32_t bg, label, arrow_left, arrow_right, value;
};
inline constexpr menu_row_objects_t ROWS_OBJECTS{ROWS_OBJ_BG, ROWS_OBJ_LABEL, ROWS_OBJ_ARROW_LEFT, ROWS_OBJ_ARROW_RIGHT,
                                                 ROWS_OBJ_VALUE};
// The cursor row's or a normal row's colours and arrows on a page's objects.
void menu_row_colour(const menu_row_objects_t& objects, int32_t row, bool cursor);

// The start of a setup page: its flags, and true when it becomes active now (its edited item is
// taken then).
bool menu_page_begin(applet_t& page);
// The item under the menu's cursor, nullptr when the page has none there.
menu_item_t* menu_cursor_item();

// What a page puts on a row: the label and value strings of a field.
struct menu_rows_ops_t {
    uint32_t (*label)(int32_t field);
    uint32_t (*value)(int32_t field);
};

// Icon, title and frame shown (not the bar under the rows).
void menu_rows_open(const menu_item_t& item);
// Every object of the screen hidden.
void menu_rows_hide();
// The cursor row's or a normal row's colours and arrows.
void menu_rows_colour(int32_t row, bool cursor);
// The rows from field top on (the first `fields` exist, the rest hidden), normal colours, then
// the item's row highlighted.
void menu_rows_draw(const menu_item_t& item, int32_t top, int32_t fields, const menu_rows_ops_t& ops);
// The first field shown and the cursor row for the item's value, when the screen opens.
int32_t menu_rows_place(menu_item_t& item);
// The cursor one field back (direction 1) or forward (0) by the item's step, no wrap, scrolling
// at row 0 and row 4; answers the new top (redrawn when it changed).
int32_t menu_rows_move(menu_item_t& item, int32_t top, int32_t fields, int32_t direction, const menu_rows_ops_t& ops);
