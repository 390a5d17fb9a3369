// The EXIF editor: changes a JPEG file in place for the movie editor, a new orientation in IFD0
// or a maker-data string over the EXIF MakerNote value, at the places the EXIF demuxer's parse
// found. The file's size never changes, and a file the parse refuses is not touched.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/iso/iso_edit.h"

extern const mw_format_impl_t fmt_exifedit;

// Operation codes of process beside the movie editor's shared ones (FMT_EDIT_MAKER_DATA).
enum : uint32_t { FMT_EDIT_ORIENTATION = 0x18 };

// The maker-data buffer: a string is cut to this many bytes.
inline constexpr uint32_t EXIFEDIT_MAKER_DATA = 256;

int edtmgr_exif_add_maker_data(edtmgr_ctx_t* edit, const char* data);
int edtmgr_exif_set_orientation(edtmgr_ctx_t* edit, uint32_t value);
