#include "src/app/app_card.h"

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

uint32_t& app_card_flags()
{
    static uint32_t flags = 0;
    return flags;
}
int32_t app_get_slot_status(uint32_t, uint8_t** presence, uint8_t** changed, uint32_t* number)
{
    *presence = nullptr;
    *changed = nullptr;
    *number = 0;
    return -1;
}
int32_t app_get_active_slot(uint32_t* drive)
{
    *drive = 0;
    return 0;
}
uint8_t app_get_cur_drive_info_byte() { return 0; }
void app_card_event(int, int) {}
int32_t app_card_probe_slot(uint32_t) { return 0; }
int32_t app_card_insert(uint32_t) { return 0; }
void app_card_post_insert() {}
int32_t app_card_removed(uint32_t) { return 0; }
int32_t app_card_check_nand_storage() { return 0; }
int32_t app_card_mount(char) { return -1; }
int32_t app_card_needs_format(uint32_t, char) { return 0; }
int32_t app_card_find_firmware(char) { return -1; }
int32_t app_card_find_calibration(char) { return -1; }
int32_t app_card_upgrade_pcsw(char) { return -1; }
int32_t app_card_format() { return -1; }
int32_t app_card_check_recordable(int32_t) { return -1; }
int32_t app_card_check_status() { return -1; }
