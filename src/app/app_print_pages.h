// The menu's print pages (tabs 8 and 9), shown while the camera is in print mode.
#pragma once

#include <cstdint>

struct menu_page_t;

void print_pages_reset();
int32_t print_pages_prepare(menu_page_t& page);
int32_t print_pages_select(menu_page_t& page, int32_t index);
