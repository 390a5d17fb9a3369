// Picture header reader: the values a printer asks about a picture (size, bit depth, thumbnail,
// dates), read from the headers of a JPEG (Exif or JFIF), TIFF or BMP file without loading it.
// Results are 0 or a storage code of pd_port.h.
#pragma once

#include <cstdint>

#include "src/usb/pd_file.h"

inline constexpr uint32_t PD_PICT_JFIF = 0x100;
inline constexpr uint32_t PD_PICT_EXIF = 0x200;
inline constexpr uint32_t PD_PICT_JPEG = 0x10000;
inline constexpr uint32_t PD_PICT_TIFF = 0x20000;
inline constexpr uint32_t PD_PICT_BMP = 0x40000;

struct pd_pict_class_t {
    uint32_t bits;
    uint32_t base;  // file position of the TIFF header all TIFF offsets count from
};

enum pd_jpeg_value_t : int {
    PD_JPEG_WIDTH,
    PD_JPEG_HEIGHT,
    PD_JPEG_DEPTH,
    PD_JPEG_THUMB_WIDTH,
    PD_JPEG_THUMB_BYTES,
    PD_JPEG_THUMB_POS,
};

// Thumbnail kinds: 1 JPEG-compressed, 2 uncompressed, 0 none.
struct pd_pict_info_t {
    uint32_t width, height, depth;
    uint32_t thumb_length, thumb_width, thumb_height;
    uint16_t thumb_kind;
    char16_t* capture_date;   // "YYYYMMDDT000000" or empty; from the service memory
    char16_t* modified_date;
};

uint32_t pd_pict_classify(pd_file_t* f, pd_pict_class_t* c);
// A tag of the table (0xA002, 0xA003, 0x0132, 0x9003, 0x0103, 0x0202, 0x0201, 0x9000): as bytes,
// at most limit bytes into buf; else the value of a field of at most four bytes into *value.
uint32_t pd_pict_tag_read(pd_file_t* f, uint16_t tag, uint32_t base, bool as_bytes, uint32_t limit, uint8_t* buf,
                          uint32_t* value);
uint32_t pd_pict_jpeg_value(pd_file_t* f, pd_jpeg_value_t which, uint32_t start, uint32_t* value);
uint32_t pd_pict_thumb_kind(pd_file_t* f, uint32_t base, uint16_t* kind);

uint32_t pd_pict_object_info(const char* path, pd_pict_info_t* info);
void pd_pict_info_release(pd_pict_info_t* info);
uint32_t pd_pict_thumb_length(const char* path, uint32_t* length);
uint32_t pd_pict_thumb_data(const char* path, uint32_t start, uint32_t* length, uint8_t* buf);
