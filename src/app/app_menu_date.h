// The date and time page of the setup menu (applet 6).
#pragma once

#include <cstdint>

#include "src/app/app_menu.h"

inline constexpr int32_t APP_DATE_PAGE_INDEX = 6;
inline constexpr int32_t DATE_YEAR_FIRST = 2008, DATE_YEAR_LAST = 2037, DATE_YEAR_OPEN_MIN = 2012;
// GUI objects and strings.
inline constexpr uint32_t DATE_OBJ_ICON = 242, DATE_OBJ_TITLE = 243, DATE_OBJ_FIELD_BG = 251;
inline constexpr uint32_t DATE_OBJ_LABEL = 256, DATE_OBJ_ARROW_LEFT = 261, DATE_OBJ_ARROW_RIGHT = 266;
inline constexpr uint32_t DATE_OBJ_VALUE = 271;
inline constexpr uint32_t DATE_STR_LABEL = 104, DATE_STR_VALUE = 111;

struct date_page_t {
    menu_item_t* item;
    int32_t year, month, day, hour, minute, second;
};

// Days of a month (1-12) of a year.
int32_t date_days_in_month(int32_t year, int32_t month);
const date_page_t& date_page_state();
int32_t date_page_on_message(hmsg_t msg);
int32_t date_page_start();
int32_t date_page_stop();
inline constexpr applet_ops_t APP_DATE_PAGE_OPS{date_page_on_message, date_page_start, date_page_stop};
