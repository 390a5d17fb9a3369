// What the application loop asks of modules that later work adds (memory cards, OSD texts,
// battery, display selection, the alternative application). Until a module lands, its calls
// here answer as if it had nothing to do; the module replaces its stand-in by defining the same
// name (the duplicate symbol makes the replacement impossible to miss).
#pragma once

#include <cstdint>

#include "src/app/app_disp.h"
#include "src/app/app_setting.h"
#include "src/app/app_osd.h"
#include "src/comsvc/app_msg.h"

// Memory cards and internal storage.
int32_t app_card_msg_priority(hmsg_t msg);
int32_t app_card_insert(uint32_t slot);
void app_card_post_insert();
int32_t app_card_removed(uint32_t slot);
int32_t app_card_probe_slot(uint32_t slot);
int32_t app_card_check_nand_storage();
// The alternative application (the OSD texts and icons are app_osd.h's).
int32_t app_check_release_file();
// What the car recorder calls in modules that land beside it.
// Memory cards: 0 ready, -4 less than 0x3000 KB free, other negative values other faults.
int32_t app_card_check_recordable(uint32_t movie);
int32_t app_card_check_status();
int32_t app_get_active_slot();
// The car recorder's muxer-idle handler, as the loop recording's rotation calls it.
void rec_car_muxer_idle_hdlr();
