// Firmware update from a firmware file on a card drive.
#pragma once

#include <cstdint>

#include "src/fio/fwprog.h"

// Programs the firmware file at path: stat, open, program every image it holds, close. The
// result of programming when it failed, else the result of closing the file.
int firmfl_prog_only(const char* path, uint32_t ignored, fw_progress_fn cb, void* arg);
// 0-12 for 'a'...'m' in either case, else -1.
int fw_drive_letter_to_index(int letter);
