// A whole buffer written to a file on a drive, for the image pipeline's calibration and scan
// files.
#pragma once

#include <cstdint>
#include <span>

// Creates (or empties) `path` and writes all of `data`; false when the file could not be made,
// written whole or closed.
bool img_card_write(const char* path, std::span<const uint8_t> data);
