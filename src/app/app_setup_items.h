// The setup menu as data: the ten pages in tab order with their item records, and per page and
// per item the small operations that read the preference behind an item, label its values and
// apply a choice. A page's prepare fills its item list for the situation at hand each time the
// menu builds it.
#pragma once

#include <cstdint>

#include "src/app/app_menu.h"

// Item numbers within their pages.
namespace setup_item {
inline constexpr uint32_t RESOLUTION = 0, QUALITY = 1, PRE_RECORD = 2, TIME_LAPSE = 3, DUAL_STREAMS = 4, VIDEO_RECYCLE = 5, VIDEO_OFF_DELAY = 6, AUDIO_RECORD = 7, MOTION_DETECT = 8,
                          GSENSOR = 9;
inline constexpr uint32_t PHOTO_QUALITY = 0, PHOTO_SIZE = 1, CAPTURE = 2, AEB = 3;
inline constexpr uint32_t AUDIO_TYPE = 0, AUDIO_FREQ = 1;
inline constexpr uint32_t FILE_PROTECT = 0, MOVIE_PLAY = 1, DELETE_MEDIA = 3, MOVIE_EDIT = 4, PLAYLIST_EDIT = 6, FILE_COPY = 7;
inline constexpr uint32_t FLICKER = 0, AUTO_EXPOSURE = 2, WHITE_BALANCE = 3, DIGITAL_EFFECT = 4, AE_ISO = 8,
                          DIGITAL_ZOOM = 11;
inline constexpr uint32_t CONTRAST = 5, SHARPNESS = 6, AE_METER = 7, DAY_AE = 12, NIGHT_AE = 13;
inline constexpr uint32_t LANGUAGE = 0, TV_TYPE = 1, FILE_NUMBER = 2, FLASHLIGHT = 12, TIME_SETUP = 3, FORMAT = 5, DEFAULT_SETTING = 6, LCD_CONTROL = 7,
                          VOLUME = 9, LCD_AUTO_OFF = 11, VERSION = 14;
inline constexpr uint32_t GOP = 0, RC_MODE = 1, LOOP_FILTER = 2, MCTF = 3;
inline constexpr uint32_t GPS = 0, GPS_LOCATION = 1, GPS_SPEED = 2, TIME_ZONE = 3;
} // namespace setup_item

inline constexpr int32_t MENU_TAB_VIDEO = 0, MENU_TAB_PHOTO = 1, MENU_TAB_IMAGE = 2, MENU_TAB_AUDIO = 3, MENU_TAB_PLAYBACK = 4,
                        MENU_TAB_SETUP = 5, MENU_TAB_ENCODER = 6, MENU_TAB_GPS = 7;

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
// The video page's refusals of an item that another one excludes.
inline constexpr uint32_t SETUP_STR_TURN_OFF_PRERECORD = 0xfa, SETUP_STR_TURN_OFF_TIME_LAPSE = 0xfc,
                          SETUP_STR_TURN_OFF_DUAL_STREAM = 0xfd;
// Labels whose own rows hold other texts: Super Fine of the photo quality (its row is the NIGHT AE
// title's), the two lowest sample rates (their rows are the USB page's) and the Playlist edit title
// (its row is a player's notice).
inline constexpr uint32_t SETUP_STR_PHOTO_SUPER_FINE = 0x427, SETUP_STR_FREQ_12000 = 0x405, SETUP_STR_FREQ_11025 = 0x414,
                          SETUP_STR_PLAYLIST_EDIT = 980;
// The Flashlight Setting's refusal under bracketing or a burst.
inline constexpr uint32_t SETUP_STR_FLASH_REFUSED = 0x3e2;
// The Delete media file(s) title.
inline constexpr uint32_t SETUP_STR_DELETE_MEDIA = 0x21b;
// Seconds of the Video Off Delay options.
inline constexpr uint16_t SETUP_OFF_DELAYS[5] = {0, 10, 30, 60, 300};
