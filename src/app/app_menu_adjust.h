// Two setup pages that change a picture setting live while it is edited and store it only on
// confirm: the exposure bias (applet 8) and the LCD panel's three picture adjustments (applet 9).
// Leaving either without confirm puts the stored setting back.
#pragma once

#include <cstdint>

#include "src/app/app_menu.h"

inline constexpr int32_t APP_EXPOSURE_PAGE_INDEX = 8, APP_LCD_PAGE_INDEX = 9;
inline constexpr int32_t EXPOSURE_STEPS = 13;
inline constexpr int32_t LCD_FIELDS = 3, LCD_STEP = 5;
// The exposure page's value string and its first row label ("DAY AE"); the LCD page's labels.
inline constexpr uint32_t EXPOSURE_STR_VALUE = 394, EXPOSURE_STR_LABEL = 1059, LCD_STR_LABEL = 1056;
// The bias texts by index, eight bytes each.
inline constexpr char EXPOSURE_TEXTS[EXPOSURE_STEPS][8] = {"-2.0 EV", "-1.7 EV", "-1.3 EV", "-1.0 EV", "-0.7 EV",
                                                           "-0.3 EV", " 0.0 EV", "+0.3 EV", "+0.7 EV", "+1.0 EV",
                                                           "+1.3 EV", "+1.7 EV", "+2.0 EV"};

struct exposure_page_t {
    menu_item_t* item;
    int32_t index;
    int32_t confirmed;
};
struct lcd_page_t {
    menu_item_t* item;
    int32_t confirmed;
    int32_t value[LCD_FIELDS];
};

const exposure_page_t& exposure_page_state();
int32_t exposure_page_on_message(hmsg_t msg);
int32_t exposure_page_start();
int32_t exposure_page_stop();
inline constexpr applet_ops_t APP_EXPOSURE_PAGE_OPS{exposure_page_on_message, exposure_page_start, exposure_page_stop};

// One press on an LCD value: + 5, from 255 on 0; - 5, below 1 255.
int32_t lcd_page_step(int32_t value, bool up);
const lcd_page_t& lcd_page_state();
int32_t lcd_page_on_message(hmsg_t msg);
int32_t lcd_page_start();
int32_t lcd_page_stop();
inline constexpr applet_ops_t APP_LCD_PAGE_OPS{lcd_page_on_message, lcd_page_start, lcd_page_stop};
