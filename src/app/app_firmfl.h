// The firmware update applet (applet 13, "Firmfl"): entered when a card carries a firmware file,
// it asks "Firmware update?"; "Yes" checks the whole file and programs it through the operation
// manager while a progress dialog runs, then powers the camera off so that the next power-on boots
// the new firmware. "No", a refused or failed update or the card pulled leave it for the applet
// it came from (or the first working applet) with the firmware as it was.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"

// flags2 bits.
inline constexpr uint32_t FIRMFL_QUESTION = 0x1, FIRMFL_UPDATING = 0x2;
// Texts.
inline constexpr uint32_t FIRMFL_STR_QUESTION = 435, FIRMFL_STR_PROCESSING = 445;
// The file the update takes from the root of the card.
inline constexpr const char* FIRMFL_FILE_NAME = "firmware.bin";

int32_t firmfl_on_message(hmsg_t msg);
int32_t firmfl_start();
int32_t firmfl_stop();
// The choices.
int32_t firmfl_yes();
int32_t firmfl_no();
// 1 while an update request is outstanding.
int32_t firmfl_state();
// The dialogs, for the tests.
app_dialog_t& firmfl_question();
app_progress_t& firmfl_progress();
// The UTF-16 path of the firmware file on the card of drive index `drive` (0 'A').
void firmfl_file_path(uint8_t drive, char16_t* out, int units);

inline constexpr applet_ops_t APP_FIRMFL_OPS{firmfl_on_message, firmfl_start, firmfl_stop};
