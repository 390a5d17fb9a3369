// The file list pages of the list applets: five lines a page of the sound files (applet 28, the
// AUDIO folder's list) or of the file manager's sound files (applet 29), the page filled around the
// current file, the selection moved by line and by page with wrap-around, names, durations and
// protection marks drawn, the read-only attribute switched, and the chosen file handed to the
// sound player that plays it. Every function walks the list of the applet that is current.
#pragma once

#include <cstdint>

#include "src/mw/mw_api_player.h"

inline constexpr int32_t LIST_LINES = 5;
inline constexpr int32_t APP_AUDIO_LIST = 28, APP_SOUND_LIST = 29, APP_LIST_PROTECT = 30;

// Objects: a line's name, duration, protection mark and selection mark; the notice of an empty
// list, the page counter, the title and the current file's information.
inline constexpr uint32_t LIST_OBJ_NAME = 0x59, LIST_OBJ_DURATION = 0x5f, LIST_OBJ_PROTECT = 0x65;
inline constexpr uint32_t LIST_OBJ_MARK = 0x4d, LIST_OBJ_NOTICE = 0x3d, LIST_OBJ_COUNTER = 0x53;
inline constexpr uint32_t LIST_OBJ_TITLE = 0x55, LIST_OBJ_INFO = 0x56;
// Colour pairs: a selected name, an unselected line, an empty line.
inline constexpr uint32_t LIST_COLOUR_SELECTED = 0x140a, LIST_COLOUR_PLAIN = 0x1424, LIST_COLOUR_EMPTY = 0x3c;
// Strings: "R" of line i is LIST_STR_READ_ONLY + i; a blank; "No Files"; the titles.
inline constexpr uint32_t LIST_STR_READ_ONLY = 0x20c, LIST_STR_BLANK = 0x26, LIST_STR_NO_FILES = 0x2b;
inline constexpr uint32_t LIST_STR_AUDIO = 0x1fd, LIST_STR_SOUND = 0x1fc;

struct list_page_t {
    int32_t count, last_count, cur, page_first, page_last, page_items, pages, page, refill;
    int32_t first_obj, last_obj, sel_obj, prev_sel_obj;
    char16_t name[LIST_LINES][VMP_PATH_UNITS];
    int32_t index[LIST_LINES]; // the file manager's index of a line's file (applet 29)
};

list_page_t& app_list_page();

// page := cur / 5 and the page's first, last and number of files.
void app_list_compute_page();

int32_t app_list_fill_around_current(int32_t applet);
int32_t app_list_fill_backward();
int32_t app_list_fill_next_page();
int32_t app_list_fill_prev_page();

int32_t app_list_draw_page();
int32_t app_list_redraw();
int32_t app_list_show_marks();
int32_t app_list_recolour_selection();
int32_t app_list_apply_current();
int32_t app_list_show_title(int32_t applet);
// The title object with what the editing applets are about to do: the movie edit choice, or, when
// that is 0xff, the play-list edit choice (0xff there too: the title is left as it is). 0.
int32_t app_list_show_action_text();
// The action text's string for the two choice bytes; 0 for a choice without a text, -1 when
// neither byte names one (nothing set).
int32_t app_list_action_text(uint8_t movie_edit_choice, uint8_t plist_edit_choice);

int32_t app_list_prev_item();
int32_t app_list_next_item();
int32_t app_list_prev_page();
int32_t app_list_next_page();

// Counts the list and draws the page around its current file; -1 without a ready medium or files.
int32_t app_thumb_refresh_page_info();

// Flips the read-only attribute of the selected line's file: the chmod's result.
int32_t app_list_toggle_protect();
// Sets (mode 1) or clears (any other mode) the read-only attribute of every file of the folder of
// line 0's file, then redraws the page's protection marks. 0, or -1 with "ff_chmoddir failed (%d)".
int32_t app_list_protect_all(int32_t mode);
// Whether the selected line's file is read-only (its protection mark).
bool app_list_read_only(int32_t line);

// The selected file handed to the sound player of the list (26 from 28, 24 from 29) when it is
// a sound. 0.
int32_t app_list_check_playable();
