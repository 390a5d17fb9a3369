// The project's sensor-image tables: the image pipeline's colour block tuned for this board's
// sensor, loaded at start-up before the first preview.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/image/img_state.h"

// The colour block as the project ships it: every preset's matrix, tone curve and RGB-to-YUV.
std::span<const uint8_t, IMG_COLOR_BLOCK_SIZE> app_image_color_table();

// Hands the project's tables to the image pipeline (sensor-image command 0xb6000820); the
// result of the command.
int32_t app_image_tables_load();
