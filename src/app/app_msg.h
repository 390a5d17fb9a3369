// The application's message words: what the loop and the applets react to, by family.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

// Keys: HMSG_KEY_DOWN + k when key k is pressed, HMSG_KEY_UP + k when it is released.
inline constexpr hmsg_t HMSG_KEY_DOWN = 0xfffe0000u;
inline constexpr hmsg_t HMSG_KEY_UP = 0xfffea000u;
inline constexpr uint32_t HMSG_KEY_FAMILY = 0xfffe0000u;

inline constexpr uint32_t APP_KEY_POWER = 0x0a;
inline constexpr uint32_t APP_KEY_RECORD = 0x0c;
inline constexpr uint32_t APP_KEY_SNAP1 = 0x0d;
inline constexpr uint32_t APP_KEY_SNAP2 = 0x0e;
inline constexpr uint32_t APP_KEY_MODE = 0x0f;
inline constexpr uint32_t APP_KEY_MENU = 0x10;
inline constexpr uint32_t APP_KEY_BATT_COVER = 0x27;

inline constexpr hmsg_t HMSG_USER_POWER_BUTTON = HMSG_KEY_DOWN + APP_KEY_POWER;
inline constexpr hmsg_t HMSG_USER_POWER_BUTTON_UP = HMSG_KEY_UP + APP_KEY_POWER;
inline constexpr hmsg_t HMSG_USER_RECORD_BUTTON = HMSG_KEY_DOWN + APP_KEY_RECORD;
inline constexpr hmsg_t HMSG_USER_SNAP1_BUTTON = HMSG_KEY_DOWN + APP_KEY_SNAP1;
inline constexpr hmsg_t HMSG_USER_SNAP2_BUTTON = HMSG_KEY_DOWN + APP_KEY_SNAP2;
inline constexpr hmsg_t HMSG_USER_MODE_BUTTON = HMSG_KEY_DOWN + APP_KEY_MODE;
inline constexpr hmsg_t HMSG_USER_MENU_BUTTON = HMSG_KEY_DOWN + APP_KEY_MENU;
inline constexpr hmsg_t HMSG_USER_BATT_COVER_DET_BUTTON = HMSG_KEY_DOWN + APP_KEY_BATT_COVER;
inline constexpr hmsg_t HMSG_USER_EMERGENCY_BUTTON = 0xfffe0045u;
inline constexpr hmsg_t HMSG_USER_MIC_BUTTON = 0xfffe0046u;
inline constexpr hmsg_t HMSG_USER_DISPLAY_FLIP = 0xfffe0034u;

// Debug and service requests of the test commands.
inline constexpr hmsg_t HMSG_DBG_DV_SWITCH = 0xfffeff01u;
inline constexpr hmsg_t HMSG_DBG_AAA = 0xfffeff02u;
inline constexpr hmsg_t HMSG_DBG_DZSCAN = 0xfffeff03u;
inline constexpr hmsg_t HMSG_DBG_GFX_RESET = 0xfffeff04u;
inline constexpr hmsg_t HMSG_DBG_STAMP_LOGO = 0xfffeff05u;
inline constexpr hmsg_t HMSG_DBG_STAMP_DEBUG = 0xfffeff06u;
inline constexpr hmsg_t HMSG_DBG_SHUTTER_PROFILE = 0xfffeff07u;
inline constexpr hmsg_t HMSG_DBG_MODE_VIDEO = 0xfffeff08u;
inline constexpr hmsg_t HMSG_DBG_MODE_PHOTO = 0xfffeff09u;
inline constexpr hmsg_t HMSG_DBG_MODE_PLAYBACK = 0xfffeff0au;
inline constexpr hmsg_t HMSG_DBG_VIDEO_COLOR = 0xfffeff0bu;
inline constexpr hmsg_t HMSG_DBG_VOUT_COLOR = 0xfffeff0cu;
// The scenarios' way into the movie-editing picker, which no menu page of this build opens:
// HMSG_DBG_MOVIE_EDIT + a movie-edit action (0 crop ... 3 merge) chooses that action and opens
// the picker over the current applet, which the edit returns to.
inline constexpr hmsg_t HMSG_DBG_MOVIE_EDIT = 0xfffeff10u;
inline constexpr uint32_t HMSG_DBG_MOVIE_EDIT_ACTIONS = 4;

// Cards: HMSG_CARD + (slot << 8) + event.
inline constexpr uint32_t HMSG_CARD_FAMILY = 0x00010000u;
inline constexpr uint32_t HMSG_CARD_INSERTED = 0x01;
inline constexpr uint32_t HMSG_CARD_REMOVED = 0x02;
inline constexpr hmsg_t HMSG_CARD_NOT_FORMATTED = 0x00010005u;

// Power and jacks.
inline constexpr hmsg_t HMSG_YUV_IN_SET = 0x00120000u;
inline constexpr hmsg_t HMSG_YUV_IN_CLR = 0x00120001u;
inline constexpr hmsg_t HMSG_DC_IN_SET = 0x00120004u;
inline constexpr hmsg_t HMSG_DC_IN_CLR = 0x00120005u;
inline constexpr hmsg_t HMSG_HDMI_IN_SET = 0x0012000au;
inline constexpr hmsg_t HMSG_HDMI_IN_CLR = 0x0012000bu;
inline constexpr hmsg_t HMSG_JACK_B_SET = 0x0012000cu;
inline constexpr hmsg_t HMSG_JACK_B_CLR = 0x0012000du;
inline constexpr hmsg_t HMSG_CS_IN_SET = 0x0012000eu;
inline constexpr hmsg_t HMSG_CS_IN_CLR = 0x0012000fu;
inline constexpr hmsg_t HMSG_MJACK_IN_SET = 0x00120010u;
inline constexpr hmsg_t HMSG_MJACK_IN_CLR = 0x00120011u;
inline constexpr hmsg_t HMSG_HP_IN_SET = 0x00120012u;
inline constexpr hmsg_t HMSG_HP_IN_CLR = 0x00120013u;
inline constexpr hmsg_t HMSG_MJACK_IN_CLR2 = 0x00120014u;

// USB cable.
inline constexpr hmsg_t HMSG_USB_DETECT_REMOVE = 0x00030000u;
inline constexpr hmsg_t HMSG_USB_DETECT_CONNECT = 0x00030001u;

// Middleware and storage events the loop handles itself.
inline constexpr hmsg_t HMSG_FW_FOUND_FIRST = 0x40050000u;
inline constexpr hmsg_t HMSG_FW_FOUND_LAST = 0x40050004u;
inline constexpr hmsg_t HMSG_MOVIE_RECOVER = 0x4006000bu;
inline constexpr hmsg_t HMSG_STORAGE_BUSY = 0x4006000eu;
inline constexpr hmsg_t HMSG_CARD_INSERT_DONE = 0x40060012u;
