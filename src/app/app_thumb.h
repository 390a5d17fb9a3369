// The thumbnail browser (applet 27, "Thumbnail Movie"): the card's files as pages of six
// thumbnails (three columns, two rows) under a row of tabs, a highlight frame moved over the
// thumbnails and the tabs, the highlighted file opened in the player that suits it, and one file
// or all files of a tab deleted behind a question. The view state and its page arithmetic are
// shared with the browser variants.
#pragma once

#include <cstdint>
#include <span>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_player.h"

inline constexpr int32_t THUMB_PER_PAGE = 6, THUMB_COLUMNS = 3;
inline constexpr int32_t THUMB_TABS = 6;
// The tabs: play lists, audio, photos, movies, the open play list, photos and movies together.
enum : int32_t { THUMB_TAB_PLAYLIST = 0, THUMB_TAB_AUDIO = 1, THUMB_TAB_PHOTO = 2, THUMB_TAB_VIDEO = 3,
                 THUMB_TAB_OPEN_LIST = 4, THUMB_TAB_MULTI = 5 };
inline constexpr uint16_t THUMB_TAB_NONE = 255;

// The browser's texts and the players it opens.
inline constexpr uint32_t THUMB_STR_DELETE_Q = 436, THUMB_STR_DELETE_ALL_Q = 437, THUMB_STR_DELETE_FAILED = 449;
inline constexpr uint32_t THUMB_STR_READ_ONLY = 450, THUMB_STR_ALL = 438, THUMB_STR_NO_FILES = 43;
inline constexpr uint32_t THUMB_STR_REFRESH = 446, THUMB_STR_CARD_PROTECTED = 47;
inline constexpr int32_t APP_THUMB_VIDEO_PLAYER = 22, APP_THUMB_IMAGE_PLAYER = 23, APP_THUMB_SOUND_PLAYER = 26;
// The list of the Audio tab: the AUDIO folder's sound files (not a file manager's list).
inline constexpr uint32_t THUMB_MEDIA_AUDIO = 0x100;
// The play-list tabs' lists: the card's play lists (tab 0) and the open play list's entries (tab 4).
inline constexpr uint32_t THUMB_MEDIA_PLISTS = 0x200, THUMB_MEDIA_PLIST_ENTRIES = 0x201;
// The open play list's tab title, "Playlist " and the list's number, written at run time.
inline constexpr uint32_t THUMB_STR_OPEN_LIST = 979;
inline constexpr int32_t APP_THUMB_PLIST_BROWSER = 32, APP_THUMB_PLIST_PLAYER = 25, APP_THUMB_EDIT_PLAYER = 34;

// Where a page stands in a list of total files with file index highlighted.
struct thumb_page_t {
    int32_t page;  // 0-based
    int32_t first; // index of the page's first file
    int32_t count; // files on the page, 0..6
    int32_t last;  // index of its last file (first - 1 on an empty list)
    int32_t pages;
};
thumb_page_t thumb_page_of(int32_t total, int32_t index);

// One tab's view.
struct thumb_view_t {
    uint8_t present;
    uint8_t tab_focus; // the cursor keys change tabs
    uint8_t changed;   // the count changed since the last load
    uint32_t media;    // the file manager's list the tab browses
    int32_t total, last_total;
    int32_t index;
    thumb_page_t page;
    char16_t name[THUMB_PER_PAGE][VMP_PATH_UNITS];
};

int32_t thumb_on_message(hmsg_t msg);
int32_t thumb_start();
int32_t thumb_stop();
inline constexpr applet_ops_t APP_THUMB_OPS{thumb_on_message, thumb_start, thumb_stop};
// A browser's first start: active, the middleware asked into thumbnail mode (its answer, message
// 8, makes the browser run). False when it was active already.
bool thumb_become_active(applet_t& a);
// The browsers' stop: the screen cleared, and when the browser was not running its dialog and
// its page's decoding ended.
int32_t thumb_browser_stop(applet_t& a);
// The play-list browser (applet 32): the browser on the open play list's entries alone.
int32_t plist_browser_on_message(hmsg_t msg);
int32_t plist_browser_start();
int32_t plist_browser_stop();
inline constexpr applet_ops_t APP_PLIST_BROWSER_OPS{plist_browser_on_message, plist_browser_start, plist_browser_stop};

// The view of a tab, and the tab shown.
thumb_view_t& thumb_view(int32_t tab);
int32_t thumb_cur_tab();
// A tab's list walked as the file manager's lists are: the current file, a step, the last file
// made current. 0, or -1 without a file.
int32_t thumb_list_cur_file(uint32_t media, char16_t* name);
int32_t thumb_list_step(uint32_t media, bool forward, char16_t* name);
int32_t thumb_list_last_file(uint32_t media, char16_t* name);
// Deletes the AUDIO folder's files one by one, the read-only ones kept: false when a delete failed.
bool thumb_delete_all_audio();
// Counts a tab's files: 0, or -1 when no card is ready or the tab is not offered.
int32_t thumb_count_tab(int32_t tab);
// Counts, pages and names the tab's files around its highlighted file and has the page's
// thumbnails decoded: 0, or -1 with no card or no files.
int32_t thumb_load_tab(int32_t tab);
// The page drawn (frames, highlight, counter) or the card's message: 0 or -1.
int32_t thumb_redraw();
// The cursor: one row up or down, one file left or right (the tab row when it has the focus).
void thumb_move_up();
void thumb_move_down();
void thumb_move_left();
void thumb_move_right();
// The highlighted file opened in its player.
int32_t thumb_open_current();

// The delete choices and the dialogs, for the tests.
int32_t thumb_delete_all();
int32_t thumb_delete_yes();
int32_t thumb_delete_no();
int32_t thumb_delete_all_yes();
int32_t thumb_notice_ok();
app_dialog_t& thumb_delete_dialog();
void thumb_set_cur_tab(int32_t tab);
// Counts every tab and marks those offered (the open play list's tab is its browser's alone).
void thumb_choose_tabs();
// The open play list's tab title: "Playlist " and the four characters before the list's ".".
void thumb_title_open_list(const char16_t* list);
// A play list's first movie into movie: 0, or -1 for a list that cannot be opened or is empty.
int32_t thumb_plist_first_movie(const char16_t* list, char16_t* movie);
// Whether the decoder can show a file's thumbnail, and whether it is a movie.
bool thumb_showable(const char16_t* name, bool& movie);
// Has the thumbnails of the named files decoded (empty names and files the decoder cannot show
// left out); the page message follows when they are drawn. A movie shows its first picture, or
// the picture at at_ms[i] milliseconds when given. Returns how many were sent.
int32_t thumb_decode(std::span<const char16_t* const> names, std::span<const int32_t> at_ms = {});
// Opens a file in the player that suits it: the switch's result, or -1 for a file no player shows.
int32_t thumb_open_file(const char16_t* name);
