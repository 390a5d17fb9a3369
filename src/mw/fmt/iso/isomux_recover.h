// What the rebuild after a power cut and its caller share: the muxer type a file's ftyp brand names.
#pragma once

#include <cstdint>

#include "src/mw/mw_stream.h"

// ISOMUX_MP4 for "avc1", ISOMUX_MOV for "qt  ", ISOMUX_3GP for "3gp6", ISOMUX_MSMP4 for "MSNV";
// 0 for any other brand.
uint32_t fmt_iso_brand_type(uint32_t brand);
// The type of the file's own ftyp (opened through ops on a handle of its own); 0 when the file
// cannot be read or starts with no ftyp.
uint32_t fmt_iso_file_type(const mw_stream_ops_t* ops, const char16_t* name);
