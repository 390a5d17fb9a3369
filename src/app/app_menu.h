// The setup menu (applet 3): a row of up to ten tabs over the live picture and the item list of
// the current tab, six items to a screen. The pages and their items are data (app_setup_items);
// this applet owns the navigation, hands a chosen item to its page, passes system events back to
// the applet it was opened from and saves the preferences when it closes. The option list
// (applet 4) edits the item under the menu's cursor and returns to the menu.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"

// One item of a menu page. `first`/`count` bound its values; `cur` is the value it had when the
// page was built (and the option last applied), `value` the value under the option list's cursor,
// `row` that cursor's screen row.
struct menu_item_t {
    uint32_t id;         // number within its page; the page's select switches on it
    uint32_t bitmaps[3]; // normal, highlighted, disabled
    uint32_t title;      // string id
    int32_t first;
    int32_t count;
    int32_t cur;
    int32_t value;
    int32_t row;
    int32_t (*get_cur)();                         // the value now in effect
    uint32_t (*get_label)(int32_t value);         // value -> string id
    int32_t (*set)(menu_item_t& item, int32_t value); // applies a value
    int32_t (*is_enabled)();
    int32_t (*step)(int32_t direction, int32_t row); // how far one press moves
};

inline constexpr int32_t MENU_PAGE_SLOTS = 25;
inline constexpr int32_t MENU_PAGES = 10;
inline constexpr int32_t MENU_ROWS = 6;

struct menu_page_t {
    uint32_t bit; // 1 << tab
    uint32_t icon_normal;
    uint32_t icon_selected;
    uint32_t enabled;
    uint32_t built;
    uint32_t tab_obj;
    int32_t item_count;
    int32_t cur_item;
    int32_t cur_row;
    int32_t (*prepare)(menu_page_t& page);
    int32_t (*select)(menu_page_t& page, int32_t index);
    int32_t (*leave)();
    menu_item_t* items[MENU_PAGE_SLOTS];
};

// The menu's flags2 bits: its busy notice and its page notice are open.
inline constexpr uint32_t MENU_BUSY_NOTICE = 0x80, MENU_PAGE_NOTICE = 0x800;
// The applet flag of an open item list.
inline constexpr uint32_t MENU_LIST_OPEN = 0x40;

// GUI objects.
inline constexpr uint32_t MENU_OBJ_TAB = 162; // 162-167
inline constexpr uint32_t MENU_OBJ_TABS = 6;
inline constexpr uint32_t MENU_OBJ_FRAME = 168; // 168-169
inline constexpr uint32_t MENU_OBJ_ROW_BG = 170, MENU_OBJ_ROW_ICON = 176, MENU_OBJ_ROW_TEXT = 182;
// Colour pairs (foreground, background).
inline constexpr uint32_t MENU_BG_NORMAL[2] = {255, 255}, MENU_BG_CURSOR[2] = {36, 36};
inline constexpr uint32_t MENU_TEXT_NORMAL[2] = {20, 31}, MENU_TEXT_CURSOR[2] = {36, 47};
// Texts of the notices.
inline constexpr uint32_t MENU_STR_BUSY = 129, MENU_STR_SET = 52;

// The ten pages in tab order (app_setup_items.cpp) and the menu's state.
menu_page_t& menu_page(int32_t tab);
menu_page_t& menu_cur_page();
struct menu_state_t {
    int32_t list_open;
    int32_t screen;
    uint32_t open_mask;
};
const menu_state_t& menu_state();

int32_t menu_on_message(hmsg_t msg);
int32_t menu_start();
int32_t menu_stop();
void menu_draw_tabs();
void menu_draw_page(menu_page_t& page);
int32_t menu_draw_rows(menu_page_t& page, int32_t first);
int32_t menu_list_on_message(menu_page_t& page, hmsg_t msg);
void menu_show_notice(uint32_t title);
// The busy refusal of the item callbacks: the busy notice over the list.
void menu_show_busy();
// An item's own refusal (its text) the same way: the tabs hidden, the notice over the list.
void menu_show_refusal(uint32_t title);
void menu_clock_tick(int32_t event);
int32_t menu_default_step(int32_t direction, int32_t row);
// The setup pages' shown words, by page bit (the recording and playback applets on start).
void menu_set_enabled(uint32_t mask);
app_dialog_t& menu_busy_notice();
app_dialog_t& menu_page_notice();

inline constexpr applet_ops_t APP_MENU_OPS{menu_on_message, menu_start, menu_stop};

// The option list (applet 4).
inline constexpr uint32_t OPT_OBJ_ICON = 188, OPT_OBJ_TITLE = 189, OPT_OBJ_FRAME = 190; // frame 190-201
inline constexpr uint32_t OPT_OBJ_ROW_BG = 197, OPT_OBJ_ROW_TEXT = 202;
inline constexpr int32_t OPT_ROWS = 5;
struct option_state_t {
    menu_page_t* page;
    menu_item_t* item;
    int32_t top;
    int32_t saved;
};
// flags2 of the option list: the storage item (its apply callback has chosen the drive), whose
// confirm copies the current file between the internal drive and the card.
inline constexpr uint32_t OPT2_STORAGE = 0x1000;
// Texts of the storage item: the copy's progress, and its failure on the menu's page notice.
inline constexpr uint32_t OPT_STR_COPYING = 445, OPT_STR_COPY_FAILED = 457;
const option_state_t& option_state();
// The storage item's confirm with the value chosen: 0 "A:" (the internal drive's current file
// copied to the card first), 1 the card's current file copied to "A:", others nothing. The value
// the item keeps; -1 after a failed copy (the page notice open, no partial copy left).
int32_t option_page_storage(menu_item_t& it);
int32_t option_page_on_message(hmsg_t msg);
int32_t option_page_start();
int32_t option_page_stop();
inline constexpr applet_ops_t APP_OPTION_PAGE_OPS{option_page_on_message, option_page_start, option_page_stop};

// Installs the menu and its pages into the applet table.
void app_menu_install();
