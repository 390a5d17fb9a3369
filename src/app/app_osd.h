// The application's OSD layer: small operations that format times, dates, counters and rates into
// the run-time strings of the graphics module, pick the bitmap that shows a setting, and show or
// hide the numbered GUI objects of the OSD layout. Object and string numbers are those of the
// layout (app_osd_layout.cpp) and the resource tables; they are a contract with the applets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Warning kinds of app_osd_show_warning.
enum : uint32_t {
    WARN_NONE = 0,
    WARN_REFRESH = 1,
    WARN_NO_FILES = 2,
    WARN_MAX_FILESIZE = 3,
    WARN_MAX_IDX_FILESIZE = 4,
    WARN_LOW_SPEED_CARD = 5,
    WARN_STORAGE_IO = 6,
    WARN_CARD_PROTECTED = 7,
    WARN_CARD_FULL = 8,
    WARN_CARD_VOLUME_LIMIT = 9,
    WARN_NO_PRERECORD_SPACE = 10,
    WARN_CARD_INITIALIZING = 11,
    WARN_MAX_FILE_INDEX = 12,
    WARN_MAX_FILE_AMOUNT = 13,
    WARN_EMG_LIMIT = 14,
};

// GUI objects and strings the operations use.
inline constexpr uint32_t OSD_OBJ_MSG_TEXT = 1, OSD_OBJ_MSG_BOX = 2, OSD_OBJ_REC_TIME = 3;
inline constexpr uint32_t OSD_OBJ_PLAY_TIME = 5, OSD_OBJ_TOTAL_TIME = 6;
inline constexpr uint32_t OSD_OBJ_DATE = 8, OSD_OBJ_TIME = 9;
inline constexpr uint32_t OSD_OBJ_MIC = 20;
inline constexpr uint32_t OSD_OBJ_COUNTER = 25, OSD_OBJ_COUNTER_BOX = 26;
inline constexpr uint32_t OSD_OBJ_RATE = 57, OSD_OBJ_ZOOM_RATIO = 60, OSD_OBJ_WARNING = 61;
inline constexpr uint32_t OSD_STR_BLANK = 38;
inline constexpr uint32_t OSD_STR_REC_TIME = 6, OSD_STR_PLAY_TIME = 8, OSD_STR_TOTAL_TIME = 9;
inline constexpr uint32_t OSD_STR_COUNTER = 12, OSD_STR_DATE = 13, OSD_STR_TIME = 14;
inline constexpr uint32_t OSD_BMP_MIC_OFF = 0x4b, OSD_BMP_NONE = 0x8a;

// The string id of a warning kind (the blank text for kind 0 and unknown kinds).
uint32_t app_osd_warning_string(uint32_t kind);

// 8-bit text widened character by character; answers the length (out holds room + 1 units).
int32_t app_str_to_wstr(const char* in, char16_t* out, size_t room);

// ---- pure formatting (what the operations below write) --------------------------------------------
std::string app_osd_rec_time_text(uint32_t seconds);
std::string app_osd_play_time_text(uint32_t seconds);
std::string app_osd_total_time_text(int32_t seconds);
std::string app_osd_counter_text(uint32_t n);
std::string app_osd_zoom_ratio_text(uint32_t percent);
// The date as the OSD and the stamp print it: day/month/year for language 2, else year/month/day.
std::string app_osd_date_text(int32_t year, int32_t month, int32_t day, uint32_t language);
// Time and date of a "year:month:day hours:minutes" text (12-hour time with AM/PM); -1 when the
// text does not hold five numbers.
int32_t app_osd_clock_texts(const char* text, size_t length, uint32_t language, std::string* date, std::string* time);

// ---- message box and warning line -----------------------------------------------------------
void app_osd_show_msg_box(uint32_t string_id);
void app_osd_close_msg_box();
void app_osd_hide_msg_box();
void app_osd_show_warning(uint32_t warning, uint32_t blink_mode);
void app_osd_blink_icon(int32_t event);
void app_osd_hide_blink_icon();

// ---- times, counters, clock ------------------------------------------------------------------
void app_osd_set_rec_time(uint32_t seconds);
void app_osd_set_play_time(uint32_t seconds);
void app_osd_set_total_time(int32_t seconds);
int32_t app_osd_show_rec_time();
int32_t app_osd_hide_rec_time();
int32_t app_osd_show_play_time();
int32_t app_osd_hide_play_time();
int32_t app_osd_show_total_time();
int32_t app_osd_hide_total_time();
int32_t app_osd_show_counter();
int32_t app_osd_hide_counter();
void app_osd_set_counter(uint32_t n);
void app_osd_set_date_time(const char* date, const char* time);
void app_osd_show_clock_text(const char* text, size_t length);
void app_osd_refresh_clock(int32_t event);
void app_osd_set_rate_text(uint32_t mbps_x10);
void app_osd_set_zoom_ratio(uint32_t percent);
void app_osd_set_delete_progress(uint32_t i, uint32_t n);
void app_osd_set_file_counter(uint32_t object, uint32_t current, uint32_t total);
void app_osd_cycle_display_mode();

// ---- setting icons ---------------------------------------------------------------------------
// The microphone icon: object 20 with its bitmap, shown while sound recording is off.
void app_osd_update_mic_icon();
void app_osd_show_mode_icon(uint32_t object, uint32_t mode);
void app_osd_show_option_icon(uint32_t object, uint32_t forced);
uint32_t app_osd_size_bitmap(int32_t width, int32_t height);
uint32_t app_osd_rate_bitmap(uint32_t kind, int32_t rate_code);
int32_t app_format_resolution(int32_t width, int32_t height, int32_t rate_code, char* out, size_t room);
void app_osd_set_resolution_text(uint32_t object);
