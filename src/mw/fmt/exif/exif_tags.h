// The EXIF muxer's five tag tables (IFD0, EXIF IFD, GPS IFD, IFD1 and the IPTC record) with their
// defaults, and their configuration through the muxer's set slot. Each row becomes one 12-byte
// entry (or one IPTC dataset) of every picture written while it is enabled.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/fmt/exif/exif_tiff.h"
#include "src/mw/mw_cmd.h"

enum : uint8_t { EXIF_TAG_OFF = 0, EXIF_TAG_BUILTIN = 1, EXIF_TAG_CONFIGURED = 2 };
enum : uint8_t { EXIF_FL_MANDATORY = 1, EXIF_FL_COMPUTED = 2, EXIF_FL_FIXED = 4 };

struct exifmux_tag_t {
    uint8_t state;
    uint8_t flags;
    uint8_t type;
    uint16_t tag;
    uint32_t count;
    uint32_t value; // inline value, its bytes most significant first in the file
    uint8_t* data;  // pool-1 block with the out-of-line value as it stands in the file, or null
};

enum exif_table_id : uint8_t { EXIF_T_IFD0, EXIF_T_EXIF, EXIF_T_GPS, EXIF_T_IFD1, EXIF_T_IPTC, EXIF_T_COUNT };
inline constexpr int EXIF_ROWS_IFD0 = 33, EXIF_ROWS_EXIF = 70, EXIF_ROWS_GPS = 32, EXIF_ROWS_IFD1 = 32,
                     EXIF_ROWS_IPTC = 20;

// The argument of the tag configuration commands, as the media API builds it: the tag, then its
// count, inline value and the address of the out-of-line bytes (in file order) as words.
struct exifmux_tag_cfg_t {
    uint16_t tag;
    mw_arg_t count;
    mw_arg_t value;
    mw_arg_t data;
};

// Configuration codes of the muxer's set slot (null context).
enum : uint32_t {
    EXIF_SET_IFD1_TAG = 0xb3008001u,
    EXIF_SET_IFD0_TAG = 0xb3008002u,
    EXIF_OFF_IFD1_TAG = 0xb3008003u,
    EXIF_OFF_IFD0_TAG = 0xb3008004u,
    EXIF_SET_ISO_SNAP = 0xb3008023u,
    EXIF_SET_FLASH_MASK = 0xb3008024u,
    EXIF_SET_GPS_TAG = 0xb3008028u,
    EXIF_SET_IPTC_TAG = 0xb300802cu,
};

std::span<exifmux_tag_t> exifmux_table(exif_table_id t);
exifmux_tag_t* exifmux_find_tag(exif_table_id t, uint16_t tag);
// The tables as the firmware starts (no data blocks held: the pools start afresh as well).
void exifmux_tags_defaults();

// The EXIF version row's value ("0221" by default); the tags 0x8830 to 0x8835 need "0230" or later.
inline constexpr uint32_t EXIF_VERSION_0230 = 0x30323330u;
uint32_t exifmux_exif_version();
constexpr bool exifmux_needs_0230(uint16_t tag) { return tag >= 0x8830 && tag <= 0x8835; }

// count x the type's size (see tiff_type_size), 64-bit so no count overflows it.
constexpr uint64_t exifmux_value_size(uint32_t type, uint32_t count) { return uint64_t(count) * tiff_type_size(type); }

// The configuration commands (the set slot holds the module mutex). Handles the codes above; -1
// for any other. iptc_count counts the IPTC rows enabled.
int exifmux_tags_set(uint32_t param, mw_arg_t value, uint8_t* iso_snap, uint8_t* flash_mask, uint8_t* iptc_count);
// A row's out-of-line block from the cfg. 0, or the pool's error after the messages.
int fmt_exifmux_configure_tag(exifmux_tag_t* row, const exifmux_tag_cfg_t* cfg);
