// The project's sensor-image tables, tuned for this board's sensor and loaded at start-up before
// the first preview: the image pipeline's colour block, its two ADJ blocks (the video and still
// tuning tables the ADJ takes) and the white balance's table with the sensor's white zones.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_state.h"

// The colour block as the project ships it: every preset's matrix, tone curve and RGB-to-YUV.
std::span<const uint8_t, IMG_COLOR_BLOCK_SIZE> app_image_color_table();
// The ADJ blocks: three video tables, and the still table.
std::span<const uint8_t, IMG_ADJ_BLOCK_SIZE> app_image_adj_video_block();
std::span<const uint8_t, IMG_ADJ2_BLOCK_SIZE> app_image_adj_still_block();
// The white balance's table (method, speeds, presets and the sensor's white zones).
std::span<const uint8_t, AWB_TABLE_SIZE> app_image_awb_table();

// Hands the tables to the image pipeline (sensor-image commands 0xb6000820, 0xb6000823,
// 0xb6000822 and 0xb600086d); 0, or the first failing command's result.
int32_t app_image_tables_load();
