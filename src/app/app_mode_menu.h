// The mode menu: nine picture pages (applets of ids 49 to 57, table indexes 48 to 56) on a 3 x 3
// grid, each a full-screen picture of the resource drive; the arrow keys move to the neighbouring
// page and OK enters the mode the page shows.
#pragma once

#include <array>
#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

inline constexpr int32_t MODE_MENU_PAGES = 9;
inline constexpr uint32_t MODE_MENU_FIRST_ID = 49;
// The page's start message, and the player's word that its picture is on the screen.
inline constexpr hmsg_t HMSG_MODE_MENU_START = 7;
inline constexpr hmsg_t HMSG_MODE_MENU_SHOWN = 0x40040008u;

// The page of id `id` (49-57) and its table index; the neighbour in a direction (0 right, 1 left,
// 2 down, 3 up) as a page id; the table index OK enters from the page (-1: a page whose target
// comes from the status record and holds none).
int32_t mode_menu_index(uint32_t id);
uint32_t mode_menu_neighbour(uint32_t id, int direction);
int32_t mode_menu_target(uint32_t id);
// Opens the first page from the current applet, which pages 52 and 53 then return to (a page
// opening the menu again keeps the applet remembered before).
int32_t mode_menu_open();

int32_t mode_menu_on_message(int32_t page, hmsg_t msg);
int32_t mode_menu_start(int32_t page);
int32_t mode_menu_stop(int32_t page);

// The nine pages' operations, in page order.
extern const std::array<applet_ops_t, MODE_MENU_PAGES> APP_MODE_MENU_OPS;
// Installs the nine pages into the applet table.
void app_mode_menu_install();
