// The setup menu as data: the ten pages in tab order with their item records, and per page and
// per item the small operations that read the preference behind an item, label its values and
// apply a choice. A page's prepare fills its item list for the situation at hand each time the
// menu builds it.
#pragma once

#include <cstdint>

#include "src/app/app_menu.h"

// Item numbers within their pages.
namespace setup_item {
inline constexpr uint32_t RESOLUTION = 0, QUALITY = 1, VIDEO_RECYCLE = 5, VIDEO_OFF_DELAY = 6, AUDIO_RECORD = 7, MOTION_DETECT = 8,
                          GSENSOR = 9;
inline constexpr uint32_t FLICKER = 0, CONTRAST = 5, SHARPNESS = 6, AE_METER = 7, DAY_AE = 12, NIGHT_AE = 13;
inline constexpr uint32_t LANGUAGE = 0, TIME_SETUP = 3, FORMAT = 5, DEFAULT_SETTING = 6, LCD_CONTROL = 7,
                          VOLUME = 9, LCD_AUTO_OFF = 11, VERSION = 14;
inline constexpr uint32_t GOP = 0, RC_MODE = 1, LOOP_FILTER = 2, MCTF = 3;
inline constexpr uint32_t GPS = 0, GPS_LOCATION = 1, GPS_SPEED = 2, TIME_ZONE = 3;
inline constexpr uint32_t FILE_COPY = 7; // playback page
} // namespace setup_item

inline constexpr int32_t MENU_TAB_VIDEO = 0, MENU_TAB_IMAGE = 2, MENU_TAB_PLAYBACK = 4, MENU_TAB_SETUP = 5, MENU_TAB_ENCODER = 6, MENU_TAB_GPS = 7;

// The File copy item: its title, then its three choices (to the card, to the internal drive, none).
inline constexpr uint32_t SETUP_STR_FILE_COPY = 892;

// The item record of a page by its number (nullptr: the page has none).
menu_item_t* setup_item_of(int32_t tab, uint32_t id);
// The pages back to their power-on state (enabled words, cursors, nothing built).
void app_setup_pages_reset();

// The applets a page's select opens.
inline constexpr int32_t APP_OPTION_LIST = 4, APP_DATE_PAGE = 6, APP_LCD_PAGE = 9, APP_DEFAULT_PAGE = 11;

// The Video Recycle codes of the preference's split byte, by option.
inline constexpr uint8_t SETUP_SPLIT_CODES[8] = {0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xfa, 0xff};
// The NIGHT AE title: its own row, as the LCD page's labels hold the row just before DAY AE.
inline constexpr uint32_t SETUP_STR_NIGHT_AE = 1060;
// Seconds of the Video Off Delay options.
inline constexpr uint16_t SETUP_OFF_DELAYS[5] = {0, 10, 30, 60, 300};
