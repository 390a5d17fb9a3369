// Memory cards and the internal drive: which medium is current, whether it can be used (present,
// formatted, cluster size, write protection, a write test), mounting it as the media root,
// formatting the internal drive, and the special files a card may carry (firmware, PC software,
// calibration). Runs in the application task and in its "card_insert_handler" task; the results
// reach the applets as message words.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

// Results of the insertion run.
inline constexpr int32_t CARD_OK = 0;
inline constexpr int32_t CARD_NEEDS_FORMAT = -1;    // cluster size, or no usable internal drive
inline constexpr int32_t CARD_NOT_FORMATTED = -2;   // or its device information failed
inline constexpr int32_t CARD_NAND_TOO_SMALL = -3;
inline constexpr int32_t CARD_FULL = -4;            // recordable check: less free space than a clip needs
inline constexpr int32_t CARD_RATE_REFUSED = -5;
inline constexpr int32_t CARD_GONE = -6;            // or a slot outside the list
inline constexpr int32_t CARD_NOT_READY = -7;
inline constexpr int32_t CARD_UNREADABLE = -8;
inline constexpr int32_t CARD_INVALID = -9;
inline constexpr int32_t CARD_INVALID_FORMAT = -10;
inline constexpr int32_t CARD_NOT_NOW = -12;        // another medium has priority, or an applet is busy

// sys_status.card_busy codes besides the FAT type codes.
inline constexpr int8_t CARD_BUSY_INVALID_CARD = int8_t(0xfe);
inline constexpr int8_t CARD_BUSY_INVALID_FORMAT = int8_t(0xfd);

// Presence byte bits.
inline constexpr uint8_t SLOT_PRESENT = 0x1;
inline constexpr uint8_t SLOT_INSERT_PENDING = 0x2;
inline constexpr uint8_t SLOT_WRITE_TESTED = 0x4;

// app_card_flags bits: what the last insertion run found.
inline constexpr uint32_t CARD_FLAG_DONE = 0x1;
inline constexpr uint32_t CARD_FLAG_FIRMWARE = 0x2;
inline constexpr uint32_t CARD_FLAG_FORMAT = 0x4;

// Messages of the card module.
inline constexpr hmsg_t HMSG_CARD_READY = 0xf0020003u;
inline constexpr hmsg_t HMSG_CARD_RESET = 0xf0020004u;
inline constexpr hmsg_t HMSG_CARD_RESET_BUSY = 0xf0010001u;
inline constexpr hmsg_t HMSG_FW_FOUND = 0x40050003u;

// Free space a recording needs at least, in KB.
inline constexpr int32_t CARD_MIN_FREE_KB = 0x3000;
// The internal drive is used from this size on (bytes).
inline constexpr uint64_t NAND_MIN_BYTES = 0x2000000;

uint32_t& app_card_flags();

// The slot's presence and changed bytes and its number (slot + 1). -1 with null pointers and 0
// for a slot the camera does not use.
int32_t app_get_slot_status(uint32_t slot, uint8_t** presence, uint8_t** changed, uint32_t* number);
// The priority of the present slot that ranks highest (0 none); its slot + 1 goes to drive.
int32_t app_get_active_slot(uint32_t* drive);
uint8_t app_get_cur_drive_info_byte();

// The card manager's hook: posts HMSG_CARD_FAMILY | slot << 8 | event.
void app_card_event(int slot, int event);
int32_t app_card_probe_slot(uint32_t slot);
int32_t app_card_msg_priority(hmsg_t msg);
int32_t app_card_insert(uint32_t slot);
// The slots whose insertion (insert true) or removal messages the framework acts on.
bool app_card_slot_event(uint32_t slot, bool insert);
void app_card_post_insert();
int32_t app_card_removed(uint32_t slot);
int32_t app_card_check_nand_storage();
int32_t app_card_mount(char letter);
int32_t app_card_needs_format(uint32_t slot, char letter);
// The size of a file in the root of the drive of that letter; -1 when it is not there.
int64_t app_root_file_size(char letter, const char* file);
int32_t app_card_find_firmware(char letter);
int32_t app_card_find_calibration(char letter);
int32_t app_card_upgrade_pcsw(char letter);
int32_t app_card_format();
int32_t app_card_check_recordable(int32_t check_rate);
int32_t app_card_check_status();
