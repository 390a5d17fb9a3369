// The EXIF demuxer: JPEG pictures (THM, JPG, JPEG) for the player. One parse fills the image
// record with the sizes, the EXIF, GPS and orientation data and where its three pictures lie (the
// thumbnail of IFD1, the screennail of the APP2 segments, the full picture), refusing what the
// DSP's decoder cannot take; a load puts one picture into the decoder's bitstream buffer,
// re-coded to the standard Huffman tables on the way when it needs to be.
#pragma once

#include <cstdint>

#include "src/mw/fmt/exif/exif_tiff.h"
#include "src/mw/fmt/exif/jpeg_recode.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/fmt_stream.h"

extern const mw_format_impl_t fmt_exifdemux;

// The three pictures' segment tables and descriptions, kept in the record's room for them.
struct exif_jpeg_tables_t {
    jpeg_seg_info_t thm_segs;
    jpeg_pic_info_t thm_info;
    jpeg_seg_info_t full_segs;
    jpeg_pic_info_t full_info;
    jpeg_seg_info_t scr_segs;
    jpeg_pic_info_t scr_info;
};
static_assert(sizeof(exif_jpeg_tables_t) <= sizeof(fmt_image_t::segs));
exif_jpeg_tables_t& exif_jpeg_tables(fmt_image_t& rec);
exif_info_t& exif_demux_info(fmt_image_t& rec);

// A count and the file position of a GPS value (its entry's value field for up to four bytes).
struct exif_gps_ref_t {
    uint32_t count, pos;
};
// The GPS fields: the ref letters as the value field's first two bytes; rationals as the file
// holds them (in its TIFF byte order).
struct exif_gps_t {
    uint32_t version;
    uint8_t latitude_ref[2], longitude_ref[2], satellites_status[2], measure_mode[2], speed_ref[2], track_ref[2],
        img_direction_ref[2], dest_latitude_ref[2], dest_longitude_ref[2], dest_bearing_ref[2],
        dest_distance_ref[2];
    uint8_t latitude[24], longitude[24], time_stamp[24], dest_latitude[24], dest_longitude[24];
    uint8_t altitude_ref;
    uint8_t altitude[8], dop[8], speed[8], track[8], img_direction[8], dest_bearing[8], dest_distance[8];
    exif_gps_ref_t satellites, map_datum, processing_method, area_information;
    uint8_t date_stamp[11];
    uint16_t differential;
};
static_assert(sizeof(exif_gps_t) <= sizeof(fmt_image_t::gps));
exif_gps_t& exif_demux_gps(fmt_image_t& rec);

// Picture kinds of the marker scan.
enum : int { EXIF_PIC_THUMB = 0, EXIF_PIC_FULL = 1, EXIF_PIC_SCREEN = 2 };
// Process modes that load a picture.
enum : uint32_t { EXIFDEMUX_LOAD_FULL = 2, EXIFDEMUX_LOAD_THUMB = 3, EXIFDEMUX_LOAD_SCREEN = 4 };

// Widest picture the decoder takes, and the pixel limits by the camera's memory.
inline constexpr uint32_t EXIFDEMUX_MAX_WIDTH = 4608;

// The parse: 0, or negative; the record's valid says whether the file can be shown.
int fmt_exifdemux_parse(fmt_image_t* rec, const mw_stream_ops_t* ops, mw_stream_t* stream);
// The APP1 contents at the source's position, its segment ending at app1_end.
int fmt_exifdemux_get_exif_ifd(fmt_image_t* rec, const mw_stream_ops_t* ops, mw_stream_t* stream,
                               memstream_t* src, const memstream_ops_t* sops, uint32_t app1_end);
// The marker scan of one picture from the source's position: 0, -1 (the end before SOS) or -3
// (unsupported or incomplete).
int fmt_exifdemux_scan_jpeg(fmt_image_t* rec, const memstream_ops_t* sops, memstream_t* src, int kind,
                            uint32_t base);
// Forgets the module (a new machine in the tests).
void fmt_exifdemux_forget();
