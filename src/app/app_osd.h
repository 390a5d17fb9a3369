// The application's OSD layer: small operations that format times, dates, counters and rates into
// the run-time strings of the graphics module, pick the bitmap that shows a setting, and show or
// hide the numbered GUI objects of the OSD layout. Object and string numbers are those of the
// layout (app_osd_layout.cpp) and the resource tables; they are a contract with the applets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct rtc_tm_t;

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
inline constexpr uint32_t OSD_OBJ_RATE = 57, OSD_OBJ_PLAY_SPEED = 58, OSD_OBJ_ZOOM_RATIO = 60, OSD_OBJ_WARNING = 61;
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
// The warning kind on the warning line (WARN_NONE once it is taken down).
uint32_t app_osd_warning_shown();
// Takes the warning line down at the end of a storage change, all but a write error: that tells
// why a recording stopped, and a card pulled while recording brings its storage changes (the
// internal drive brought up in its place) right after it. It goes by itself after a while.
void app_osd_hide_storage_warning();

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
// The date and time of a "YYYY:MM:DD HH:MM[:SS]" text (a file's) on objects 8 and 9; a text
// that is no date hides them.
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
void app_osd_show_video_quality_icon(uint32_t object);
void app_osd_show_photo_quality_icon(uint32_t object);
void app_osd_show_resolution_icon(uint32_t object);
void app_osd_show_quality_icon(uint32_t object);
void app_osd_show_photo_size_icon(uint32_t object);
void app_osd_set_photo_size_text(uint32_t object);
// The status line of the players: the movie's and the photo's size texts, shown on object.
void app_osd_show_movie_icons(uint32_t object);
void app_osd_show_photo_icons(uint32_t object);
// The size icon of the picture the player shows (its width and height in sys_status) on object,
// shown.
void app_osd_show_video_size_icon(uint32_t object);
// direction 0 forward, 1 backward; kind 0 speed, 1 pause, 2 step; speed a ratio to 256.
void app_osd_set_play_speed_icon(uint32_t direction, uint32_t kind, uint32_t speed);
// The bitmap of a play speed, or 0 when the icon is left as it is.
uint32_t app_osd_play_speed_bitmap(uint32_t direction, uint32_t kind, uint32_t speed);

// ---- thumbnails, lists, menus ------------------------------------------------------------------
void app_osd_show_thumb_frames(uint32_t n);
void app_osd_hide_thumb_frames();
void app_osd_set_file_name(uint32_t slot, const char16_t* path);
void app_osd_set_duration(uint32_t valid, uint32_t slot, uint32_t seconds);
// The shortened name of a path's last element: at most 8 characters (a longer one keeps 7 and
// ends with "~"), then its extension of up to 4 characters.
std::u16string app_osd_short_name(const char16_t* path);
uint32_t app_osd_set_clock_year(uint32_t value);
uint32_t app_osd_set_clock_month(uint32_t value);
uint32_t app_osd_set_clock_day(uint32_t value);
uint32_t app_osd_set_clock_hour(uint32_t value);
uint32_t app_osd_set_clock_minute(uint32_t value);
uint32_t app_menu_set_number_text(uint32_t value, uint32_t field);

// ---- labels of the setup and encoder pages -----------------------------------------------------
inline constexpr uint32_t OSD_STR_TIME_LABEL = 0x6d, OSD_STR_MENU_VALUE = 394;
// The value strings of the encoder page: one per field of its largest group.
inline constexpr uint32_t OSD_MENU_VALUE_FIELDS = 18;
// The clock's date and time as the Time Setup item shows them: year/month/day, or day.month.year
// for language 2, or month.day.year with the second video system (pref_byte2 1).
std::string app_osd_time_label_text(const rtc_tm_t& t, uint8_t pref_byte2, uint32_t language);
// That text into string 0x6d; answers 0x6d.
uint32_t app_osd_set_time_label(const rtc_tm_t& t);
// The encoder page's group whose fields app_menu_set_bitrate_text formats: 0 GOP, 1 rate control,
// 2 loop filter, 3 temporal filter. The page sets it when it opens a group.
void app_menu_set_bitrate_kind(uint8_t kind);
uint8_t app_menu_bitrate_kind();
std::string app_menu_bitrate_text(uint8_t kind, int32_t value, uint32_t field);
// The text of a field into string 394 + field; answers that string, or 0 for a field past the
// page's value strings (nothing written).
uint32_t app_menu_set_bitrate_text(int32_t value, uint32_t field);

// ---- thumbnail frames, bars and the zoom window --------------------------------------------------
// The OSD layouts the geometry operations move objects in (one position per layout).
inline constexpr size_t OSD_LAYOUTS = 3;
using osd_triple_t = std::array<int32_t, OSD_LAYOUTS>;
inline constexpr uint32_t OSD_THUMB_FRAMES = 6, OSD_OBJ_THUMB_FRAME = 43, OSD_OBJ_THUMB_MARK = 49;
struct app_thumb_pos_t {
    int32_t x, y;
};
// Frame object 43 + i around each thumbnail position (at most six).
void app_osd_place_thumb_frames(const app_thumb_pos_t* positions, uint32_t n);
inline constexpr uint32_t OSD_OBJ_LEVEL_ICON = 107, OSD_OBJ_LEVEL_BAR = 108;
inline constexpr uint32_t OSD_OBJ_VOLUME_ICON = 109, OSD_OBJ_VOLUME_BAR = 110;
// The full lengths of the bars.
inline constexpr int32_t OSD_VOLUME_BAR_FULL = 200;
inline constexpr osd_triple_t OSD_LEVEL_BAR_FULL{240, 240, 480};
// level / max of full, within 0..full; 0 when max is not positive.
int32_t app_osd_bar_length(int32_t level, int32_t max, int32_t full);
osd_triple_t app_osd_level_bar_lengths(int32_t level, int32_t max);
void app_osd_show_volume_icons();
void app_osd_draw_volume_level(int32_t level, int32_t max);
void app_osd_show_level_icons();
void app_osd_draw_level_bar(int32_t level, int32_t max);
// The part of the picture a zoomed view shows: (x, y, w, h) inside a picture of full_w x full_h.
struct app_zoom_rect_t {
    int32_t x, y, w, h, full_w, full_h;
};
inline constexpr uint32_t OSD_OBJ_ZOOM_PART = 138, OSD_OBJ_ZOOM_NAV = 139;
// The navigation frame's place on the screen (layout 0).
inline constexpr int32_t OSD_ZOOM_NAV_X = 560, OSD_ZOOM_NAV_Y = 300, OSD_ZOOM_NAV_W = 128, OSD_ZOOM_NAV_H = 96;
// The players tell the current zoom rectangle; none (full_w or full_h 0): the centred part the
// zoom ratio leaves.
void app_osd_set_zoom_rect(const app_zoom_rect_t& r);
void app_osd_set_zoom_window(uint32_t percent);

// ---- the moving marker (objects 327-331) -------------------------------------------------------
inline constexpr uint32_t OSD_OBJ_MARKER_TRACK = 327, OSD_OBJ_MARKER = 328, OSD_OBJ_MARKER_BAR = 329;
inline constexpr uint32_t OSD_OBJ_MARKER_LEFT = 330, OSD_OBJ_MARKER_RIGHT = 331;
// Where the marker starts and ends, in each layout.
inline constexpr osd_triple_t OSD_MARKER_START{60, 60, 160}, OSD_MARKER_END{660, 660, 1760};
// How far short of the end the moved marker stops, and the side marks' offsets.
inline constexpr osd_triple_t OSD_MARKER_SHORT{10, 5, 15}, OSD_MARKER_SIDE{-3, -2, -4};
void app_osd_marker_setup();
// start + (end - start) x b / a in each layout (a 0 counts as 1; b within 0..a); kept as the
// current position and answered.
osd_triple_t app_osd_anim_step(int32_t a, int32_t b);
// The same towards the end less OSD_MARKER_SHORT, and object 328 moved there.
osd_triple_t app_osd_anim_move(int32_t a, int32_t b);
// The current position (cleared by the set-up).
osd_triple_t app_osd_marker_pos();
void app_osd_marker_place_330();
void app_osd_marker_place_331();
void app_osd_marker_span();

// The mode menu's picture n: Z:\mode_menu<n>.jpg, n in at least two digits.
std::u16string app_mode_menu_jpeg_path(uint32_t n);
// Opens that picture through the player: its answer (-1 when no player takes it).
int32_t app_show_mode_menu_jpeg(uint32_t n);

// The short label of a file (DCF or AVCHD naming) for the player screens: 0, or -1 when the path
// has no "." or is too short for the label its screen shows. applet: the current applet's table
// index; adv_player: the advanced thumbnail player is the player.
int32_t app_osd_file_label(const char16_t* path, uint8_t fs_type, int32_t applet, bool adv_player,
                           uint32_t media_kind, std::u16string* label);
// Where the players' file paths come from (index, out, room) -> 0 or -1; null: none.
void app_osd_set_file_path_source(int32_t (*fn)(uint32_t index, char16_t* out, size_t room));
int32_t app_osd_set_file_info(uint32_t index);
