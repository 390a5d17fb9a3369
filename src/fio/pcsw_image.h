// The software the camera offers the computer it is plugged into lives on its own drive (the drive
// of card-manager slot 6); it is installed from a packed image file on the card. The image is
// checked first, then copied: the target drive is formatted and labelled and every file of the
// image written with its directories, each verified by its checksum.
#pragma once

#include <cstdint>

inline constexpr int PCSW_SLOT = 6;
inline constexpr uint32_t PCSW_HEADER_SIZE = 12, PCSW_ENTRY_SIZE = 20;
inline constexpr uint32_t PCSW_NAME_MAX = 256;
inline constexpr uint32_t PCSW_MAGIC = 0x77736370;     // "pcsw" little-endian
inline constexpr uint32_t PCSW_ENTRY_TAG = 0x6f666e69; // "info"

using pcsw_progress_fn = void (*)(int percent);

// 0, or the code of the last failure found (-1 to -12). Reads the image only: the target is not
// touched.
int pcsw_check_image(const char* path, uint32_t ignored);
// 0, or the code of the first failure (-1 to -20, and -21 for an entry whose name would leave the
// target drive or whose data lies outside the image).
int pcsw_copy_image(const char* path, uint32_t ignored, const char* label, pcsw_progress_fn cb);
// The image's checksum of n bytes: XOR of the little-endian words, a last partial word left out.
uint32_t pcsw_checksum(uint32_t sum, const uint8_t* data, uint32_t n);
