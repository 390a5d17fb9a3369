// What the application loop asks of modules that later work adds (memory cards, OSD texts,
// battery, display selection, the alternative application). Until a module lands, its calls
// here answer as if it had nothing to do; the module replaces its stand-in by defining the same
// name (the duplicate symbol makes the replacement impossible to miss).
#pragma once

#include <cstdint>

#include "src/app/app_disp.h"
#include "src/app/app_setting.h"
#include "src/comsvc/app_msg.h"

// Memory cards and internal storage.
int32_t app_card_msg_priority(hmsg_t msg);
int32_t app_card_insert(uint32_t slot);
void app_card_post_insert();
int32_t app_card_removed(uint32_t slot);
int32_t app_card_probe_slot(uint32_t slot);
int32_t app_card_check_nand_storage();
// OSD texts and icons.
void app_osd_show_warning(uint32_t warning, uint32_t blink_mode);
void app_osd_hide_blink_icon();
void app_osd_hide_msg_box();
int32_t app_check_release_file();
