#include "src/app/app_standins.h"

#include "src/app/app_applet.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"

// The insertion priority of each card slot's insert message: the medium that becomes current
// when several are present.
int32_t app_card_msg_priority(hmsg_t msg)
{
    switch (msg) {
    case 0x00010001u: return 1;
    case 0x00010201u: return 2;
    case 0x00010301u: return 6;
    case 0x00010401u: return 4;
    case 0x00010801u: return 5;
    case 0x00010b01u: return 3;
    default: return 0;
    }
}

int32_t app_card_insert(uint32_t) { return 0; }
void app_card_post_insert() {}
int32_t app_card_removed(uint32_t) { return 0; }
int32_t app_card_probe_slot(uint32_t) { return 0; }
int32_t app_card_check_nand_storage() { return 0; }

int32_t app_check_release_file() { return -1; }
int32_t app_card_check_recordable(uint32_t) { return 0; }
int32_t app_card_check_status() { return 0; }
int32_t app_get_active_slot() { return 3; }
