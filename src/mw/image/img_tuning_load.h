// A tuning file from a card loaded into the tuning area, and the records of a tuning set sent to
// the pipeline with it.
#pragma once

#include <cstddef>
#include <cstdint>

// The caller's tuning record (byte offsets); the path of the file runs from PATH_AT to its zero.
inline constexpr size_t IMG_TUNING_RAW_CFG = 0, IMG_TUNING_WB = 20, IMG_TUNING_RGB2RGB = 26,
                        IMG_TUNING_RGB2YUV = 44, IMG_TUNING_CFA_NF = 68, IMG_TUNING_SHARP = 78,
                        IMG_TUNING_SAT = 89, IMG_TUNING_TONE = 90, IMG_TUNING_PATH_AT = 1630;
// The longest path taken (without its zero).
inline constexpr size_t IMG_TUNING_PATH_MAX = 255;
// The tuning area: the most a tuning file may hold.
inline constexpr uint32_t IMG_TUNING_AREA_BYTES = 512 * 1024;
// How long the load waits for the pipeline to come back to the live picture.
inline constexpr int32_t IMG_TUNING_READY_MS = 5000;

// 0 (the size query's result), the file system's error number of a failed open, or -1 for a file
// that cannot be queried, is larger than the area or is not read whole, a path without its end,
// or a pipeline that does not come back.
int img_load_tuning_file(uint8_t* record);
// The saturation scale raw encoding applies (64 = unity) and the tuning area's place.
uint8_t img_raw_sat_default();
const uint8_t* img_tuning_area(uint32_t* bytes);
// After the memory pools were made anew (a new machine): the area is taken again at the next load.
void img_tuning_forget();
