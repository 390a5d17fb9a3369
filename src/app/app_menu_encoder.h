// The video encoder tuning page of the setup menu (applet 7): one of four groups of encoder
// parameters kept in the preference record, chosen by the title of the item under the menu's
// cursor, listed five fields at a time; confirm stores and applies them.
#pragma once

#include <cstdint>

#include "src/app/app_menu.h"

inline constexpr int32_t APP_ENCODER_PAGE_INDEX = 7;
inline constexpr int32_t ENC_FIELDS_MAX = 18;
// The groups by the item's title.
inline constexpr uint32_t ENC_TITLE_GOP = 234, ENC_TITLE_LOOP = 374, ENC_TITLE_RC = 380, ENC_TITLE_MCTF = 412;
// The temporal filter's set-up stored when "Use default" is confirmed as 0 (bytes 0x24-0x34).
inline constexpr uint8_t ENC_MCTF_DEFAULTS[17] = {64, 110, 170, 210, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54};

enum class enc_group_t : uint8_t { none, gop, loop, rc, mctf };

struct enc_page_t {
    menu_item_t* item;
    enc_group_t group;
    int32_t fields;
    int32_t top;
    int32_t value[ENC_FIELDS_MAX];
};

const enc_page_t& enc_page_state();
// One press on a field: its value after an increase (up true) or a decrease, with the fields it
// derives (N and Idr after M, Idr after N) brought along in value.
void enc_page_change(enc_group_t group, int32_t field, bool up, int32_t (&value)[ENC_FIELDS_MAX]);
int32_t enc_page_on_message(hmsg_t msg);
int32_t enc_page_start();
int32_t enc_page_stop();
inline constexpr applet_ops_t APP_ENCODER_PAGE_OPS{enc_page_on_message, enc_page_start, enc_page_stop};
