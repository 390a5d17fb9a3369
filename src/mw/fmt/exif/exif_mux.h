// The EXIF muxer: JPEG files with an EXIF header (thumbnail in APP1, optionally a screennail in
// APP2 segments and IPTC data in APP13) from the pictures the DSP's still encoder leaves in an
// encoder bitstream object. Its module state and instances, the header it builds in memory, and
// the IFD writers over its tag tables.
#pragma once

#include <cstdint>

#include "src/mw/fmt/exif/exif_tags.h"
#include "src/mw/fmt/fmt_media.h"

struct mw_format_impl_t;
struct bits_info_t;
extern const mw_format_impl_t fmt_exifmux;

// The muxer's own set codes besides the tag configuration.
enum : uint32_t {
    EXIF_SET_THREE_JPEG = 0xb3008005u,
    EXIF_SET_DUMP_YUV = 0xb3008006u,
    EXIF_SET_DUMP_RAW = 0xb3008007u,
};
// The process modes.
enum : uint32_t { EXIF_MODE_FULL = 2, EXIF_MODE_THUMB_AS_MADE = 3, EXIF_MODE_THUMB_AND_FULL = 9 };

inline constexpr uint16_t EXIF_THM_RESERVE = 24576;
inline constexpr uint32_t EXIF_SCREENNAIL_THM_W = 160, EXIF_SCREENNAIL_THM_H = 120;
// The DSP's bitstream is 34 bytes longer than the thumbnail it gives in the file (SOI kept).
inline constexpr uint32_t EXIF_RECODE_SHRINK = 34;
// Bytes of an APP2 segment's piece of the screennail.
inline constexpr uint32_t EXIF_APP2_PIECE = 65533;

struct exifmux_state_t {
    uint8_t inited;
    uint8_t max_instances;
    uint8_t dump_yuv, dump_raw;
    uint8_t three_jpeg, three_jpeg_stage;
    uint16_t thm_reserve;
    int16_t mutex;
    uint16_t n_ifd0, n_ifd1, n_exif, n_gps;
    uint16_t ifd_bytes, ext_bytes, ifd1_bytes, ifd1_ext_bytes;
    uint32_t hdr_size;
    uint16_t data_size;
    uint8_t iso_snap, flash_mask;
    struct exifmux_inst_t* pool;
    uint32_t iptc_size;
    uint8_t iptc_count, iptc_pad;
    uint32_t dump_counter;
};

// A bounded cursor over one buffer: the memput family's cursor and bounds.
struct exifmux_cursor_t {
    uint8_t* pos;
    uint8_t* start;
    uint8_t* end;
};

struct exifmux_inst_t {
    uint8_t index, in_use, buffers_allocated;
    uint8_t* header;
    uint8_t* data;
    uint32_t header_len, data_len; // the sizes the blocks were taken with
    exifmux_cursor_t ifd;
    exifmux_cursor_t dat;
    exif_info_t exif_info;
};

exifmux_state_t& exifmux_state();
// Start-up of a new system in this process: state and tables as the firmware starts.
void fmt_exifmux_forget();

// The APP1 segment's length field: everything before the full picture (header area, value area
// and thumbnail, less the marker and the 2 bytes before its length) must fit its 16 bits, and so
// every offset into the value area.
inline constexpr uint32_t EXIF_APP1_MAX = 0xFFFF;
// Sizes, header and IFDs (the header of one picture). The sizes go to the module state; the
// result is the header area and the value area together, so callers can hold the segment (with
// its thumbnail) against EXIF_APP1_MAX before anything is written.
uint32_t fmt_exifmux_calc_needed_size(const fmt_image_t* rec, bool with_thumbnail);
int fmt_exifmux_alloc_mem(exifmux_inst_t* inst);
int fmt_exifmux_build_header(fmt_image_t* rec, uint32_t thm_len, uint32_t full_size, exifmux_inst_t* inst);
int fmt_exifmux_write_stream(fmt_image_t* rec, uint32_t size, uint32_t address);
// A thumbnail too large for the place of place bytes, coded again at coarser steps until it fits:
// the whole JPEG (SOI to EOI) at *out, inside *block, a block of pool 1 the caller gives back
// whenever it is set. Returns the length, or 0 when no step makes it fit or it cannot be read.
uint32_t fmt_exifmux_thumbnail_to_fit(const fmt_image_t* rec, const bits_info_t& thm, uint32_t place, void** block,
                                      const uint8_t** out);

// The IFD writers over the tag tables.
int fmt_exifmux_put_ifd0(const fmt_image_t* rec, exifmux_inst_t* inst);
int fmt_exifmux_put_exif_ifd(const fmt_image_t* rec, uint32_t full_size, exifmux_inst_t* inst);
int fmt_exifmux_put_gps_ifd(exifmux_inst_t* inst);
int fmt_exifmux_put_ifd1(fmt_image_t* rec, uint32_t thm_len, exifmux_inst_t* inst);
int fmt_exifmux_put_ascii_tag(const exifmux_tag_t* row, exifmux_inst_t* inst);
int fmt_exifmux_put_undefined_tag(const exifmux_tag_t* row, exifmux_inst_t* inst);
int fmt_exifmux_put_short_tag(const exifmux_tag_t* row, exifmux_inst_t* inst);
// The IPTC datasets of the enabled rows into the header buffer.
int fmt_exifmux_put_iptc(exifmux_inst_t* inst);
// The ISO value as written: snapped to the nearer of 50 x 2^k and twice that when iso_snap.
uint16_t exifmux_snap_iso(uint16_t iso, bool snap);
