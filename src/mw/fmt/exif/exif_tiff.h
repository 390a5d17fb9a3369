// TIFF numbers and IFD entries shared by the picture formats: one table of byte-order writers and
// readers, which a muxer points at its file's order at open and a reader at the order the TIFF
// header names, the 12-byte entry writers and reader that go through it, and the date text of a
// picture.
//
// The table is global: a picture is written between its own open and close with no open of the
// other picture muxer in between (the EXIF muxer writes big-endian, the DNG muxer little-endian).
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/image/img_api.h"

// TIFF field types.
enum : uint16_t {
    TIFF_BYTE = 1, TIFF_ASCII = 2, TIFF_SHORT = 3, TIFF_LONG = 4, TIFF_RATIONAL = 5,
    TIFF_UNDEFINED = 7, TIFF_SLONG = 9, TIFF_SRATIONAL = 10,
};
inline constexpr uint32_t TIFF_ENTRY_SIZE = 12;
inline constexpr uint16_t TIFF_ORDER_MM = 0x4D4D;
inline constexpr uint16_t TIFF_MAGIC = 42;

// The exposure information block of a still picture: the image pipeline's record as it stands.
using exif_info_t = exif_exposure_info_t;

using tiff_put_fn = int32_t (*)(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
using tiff_get_fn = uint32_t (*)(memstream_t* src);

struct tiff_rw_ops_t {
    tiff_put_fn put16; // buffer writers: set by each muxer's open
    tiff_put_fn put32;
    tiff_get_fn get16; // stream readers: set by tiff_get_header
    tiff_get_fn get32;
};
// Starts big-endian both ways.
extern tiff_rw_ops_t tiff_rw_ops;

// The size in bytes of one value of a TIFF type (BYTE, ASCII, UNDEFINED 1; SHORT 2; LONG, SLONG 4;
// RATIONAL, SRATIONAL 8); 0 for a type the formats do not write.
constexpr uint32_t tiff_type_size(uint32_t type)
{
    switch (type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT: return 2;
    case TIFF_LONG: case TIFF_SLONG: return 4;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: return 8;
    default: return 0;
    }
}

// One entry into the bounded buffer [start, end) at *cur: tag, type, count, then the value field
// (BYTE and UNDEFINED: value's four bytes, most significant first; SHORT: value and 0 as u16;
// other types: value as u32). 0.
int fmt_tiff_put_entry(uint8_t** cur, const uint8_t* start, const uint8_t* end, uint16_t tag, uint16_t type,
                       uint32_t count, uint32_t value);
// An entry whose value field is two u16. 0.
int fmt_tiff_put_entry_shorts(uint8_t** cur, const uint8_t* start, const uint8_t* end, uint16_t tag, uint16_t type,
                              uint32_t count, uint16_t a, uint16_t b);

// Reads the byte order mark ("MM" big-endian, anything else little-endian), points the table's
// readers at that order and checks the magic number: 0 for "MM", 1 otherwise, -1 when the magic
// is not 42.
int tiff_get_header(memstream_t* src);
// One entry through the table's readers. The value field: BYTE its four bytes, the first most
// significant; SHORT the first u16 for a count of 1, else (first << 16) + second; others one u32. 0.
int tiff_get_entry(memstream_t* src, uint16_t* tag, uint16_t* type, uint32_t* count, uint32_t* value);

// "YYYY:MM:DD hh:mm:ss" of the calendar clock and a NUL: 20 bytes into dst. 0.
inline constexpr uint32_t EXIF_DATE_TEXT_SIZE = 20;
int fmt_exif_date_text(char* dst);
