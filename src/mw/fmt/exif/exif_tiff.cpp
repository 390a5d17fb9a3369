/*
 * Writes and reads 12-byte TIFF entries through one global table of byte-order functions, and
 * formats the clock as a picture's date text. A writer's caller sets the put side of the table
 * beforehand; tiff_get_header sets the get side, so it has to run before tiff_get_entry. The value
 * field depends on the type, because short values and raw bytes do not sit in it like a 32-bit
 * number.
 */
#include "src/mw/fmt/exif/exif_tiff.h"

#include <cstdio>
#include <cstring>

#include "src/peripheral/rtc/rtc.h"

tiff_rw_ops_t tiff_rw_ops{memput_be16, memput_be32, memstream_get_be16, memstream_get_be32};

int fmt_tiff_put_entry(uint8_t** cur, const uint8_t* start, const uint8_t* end, uint16_t tag, uint16_t type,
                       uint32_t count, uint32_t value)
{
    tiff_rw_ops.put16(cur, start, end, tag);
    tiff_rw_ops.put16(cur, start, end, type);
    tiff_rw_ops.put32(cur, start, end, count);
    switch (type) {
    case TIFF_BYTE:
    case TIFF_UNDEFINED:
        // The bytes as they stand in the file, whatever the file's order.
        for (int shift = 24; shift >= 0; shift -= 8)
            memput_byte(cur, start, end, (value >> shift) & 0xffu);
        break;
    // The number belongs in the first two bytes: a big-endian 6 is 00 06 00 00, where put32 would
    // give 00 00 00 06.
    case TIFF_SHORT:
        tiff_rw_ops.put16(cur, start, end, value);
        tiff_rw_ops.put16(cur, start, end, 0);
        break;
    default:
        tiff_rw_ops.put32(cur, start, end, value);
        break;
    }
    return 0;
}

int fmt_tiff_put_entry_shorts(uint8_t** cur, const uint8_t* start, const uint8_t* end, uint16_t tag, uint16_t type,
                              uint32_t count, uint16_t a, uint16_t b)
{
    tiff_rw_ops.put16(cur, start, end, tag);
    tiff_rw_ops.put16(cur, start, end, type);
    tiff_rw_ops.put32(cur, start, end, count);
    tiff_rw_ops.put16(cur, start, end, a);
    tiff_rw_ops.put16(cur, start, end, b);
    return 0;
}

int tiff_get_header(memstream_t* src)
{
    // Both marks repeat one byte, so they read the same in either order.
    const bool mm = memstream_get_be16(src) == TIFF_ORDER_MM;
    tiff_rw_ops.get16 = mm ? memstream_get_be16 : memstream_get_le16;
    tiff_rw_ops.get32 = mm ? memstream_get_be32 : memstream_get_le32;
    // Read in the order just chosen, so a swapped 42 fails. The readers stay switched even then.
    if (tiff_rw_ops.get16(src) != TIFF_MAGIC)
        return -1;
    return mm ? 0 : 1;
}

int tiff_get_entry(memstream_t* src, uint16_t* tag, uint16_t* type, uint32_t* count, uint32_t* value)
{
    *tag = uint16_t(tiff_rw_ops.get16(src));
    *type = uint16_t(tiff_rw_ops.get16(src));
    *count = tiff_rw_ops.get32(src);
    switch (*type) {
    case TIFF_BYTE: {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | (memstream_get_byte(src) & 0xffu);
        *value = v;
        break;
    }
    case TIFF_SHORT: {
        const uint32_t v = tiff_rw_ops.get16(src) & 0xffffu;
        const uint32_t w = tiff_rw_ops.get16(src) & 0xffffu;
        *value = *count == 1 ? v : (v << 16) + w;
        break;
    }
    // UNDEFINED lands here too, so in a little-endian file the bytes "0221" read as 0x31323230.
    default:
        *value = tiff_rw_ops.get32(src);
        break;
    }
    return 0;
}

int fmt_exif_date_text(char* dst)
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    // A clock field out of its range never runs past the 20 bytes.
    char text[80];
    std::snprintf(text, sizeof text, "%.4d:%.2d:%.2d %.2d:%.2d:%.2d", int(tm.year), int(tm.mon + 1), int(tm.mday),
                  int(tm.hour), int(tm.min), int(tm.sec));
    // The precisions are minimum widths, so at least these 19 characters exist; a longer text is
    // cut.
    std::memcpy(dst, text, EXIF_DATE_TEXT_SIZE - 1);
    dst[EXIF_DATE_TEXT_SIZE - 1] = '\0';
    return 0;
}
