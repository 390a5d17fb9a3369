// The DNG muxer: a raw capture as a little-endian TIFF whose first IFD is a 160 x 120 JPEG
// preview and whose sub-IFD is the raw colour-filter-array picture, 16 bits a sample, with the
// sensor's fixed colour and camera tags.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_registry.h"

extern const mw_format_impl_t fmt_dngmux;

// The file's fixed layout.
inline constexpr uint32_t DNG_HEADER_BYTES = 1024;  // TIFF header and the three IFDs, then zeros
inline constexpr uint32_t DNG_DATA_BYTES = 1024;    // the out-of-line values, then zeros
inline constexpr uint32_t DNG_PREVIEW_AT = DNG_HEADER_BYTES + DNG_DATA_BYTES;
inline constexpr uint32_t DNG_IFD0_AT = 8;
inline constexpr uint32_t DNG_IFD0_ENTRIES = 34;
inline constexpr uint32_t DNG_EXIF_IFD_AT = DNG_IFD0_AT + 2 + DNG_IFD0_ENTRIES * 12 + 4;
inline constexpr uint32_t DNG_RAW_IFD_AT = DNG_EXIF_IFD_AT + 2 + 12 + 4;
inline constexpr uint32_t DNG_RAW_IFD_ENTRIES = 25;
inline constexpr uint32_t DNG_IFDS_END = DNG_RAW_IFD_AT + 2 + DNG_RAW_IFD_ENTRIES * 12 + 4;
static_assert(DNG_EXIF_IFD_AT == 422 && DNG_RAW_IFD_AT == 440 && DNG_IFDS_END == 746);
static_assert(DNG_IFDS_END <= DNG_HEADER_BYTES);

// The preview's room: its length raised to the next multiple of 32.
constexpr uint32_t dng_preview_room(uint32_t len) { return (len + 31) & ~31u; }

// Process modes.
enum : uint32_t { DNGMUX_PICTURE = 2, DNGMUX_THUMBNAIL = 3, DNGMUX_DNG = 9 };

// Forgets the module record (a new machine in the tests).
void fmt_dngmux_forget();
