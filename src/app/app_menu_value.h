// The value bar (applet 5): the item under the menu's cursor as a bar that grows with its value;
// confirm applies the value, the menu key leaves it as it was.
#pragma once

#include <cstdint>

#include "src/app/app_menu.h"

inline constexpr int32_t APP_VALUE_PAGE_INDEX = 5;
inline constexpr uint32_t VALUE_OBJ_ICON = 223, VALUE_OBJ_TITLE = 224, VALUE_OBJ_FRAME = 225; // frame 225-233
inline constexpr uint32_t VALUE_OBJ_BAR_FRAME = 233, VALUE_OBJ_BAR = 234, VALUE_OBJ_TEXT = 235;
// The bar frame's size (object 233 of the layout): the full bar.
inline constexpr int16_t VALUE_BAR_W = 480, VALUE_BAR_H = 24;

struct value_page_t {
    int16_t bar_w, bar_h, bar_len;
    menu_item_t* item;
};

// The bar's length for a value: width x (value - first + 1) / count, the product first; 0 for an
// item without values.
int16_t value_page_bar_length(int16_t width, int32_t value, int32_t first, int32_t count);
const value_page_t& value_page_state();
int32_t value_page_on_message(hmsg_t msg);
int32_t value_page_start();
int32_t value_page_stop();
inline constexpr applet_ops_t APP_VALUE_PAGE_OPS{value_page_on_message, value_page_start, value_page_stop};
