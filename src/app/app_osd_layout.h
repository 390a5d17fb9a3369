// The OSD layout of the recording screens: the numbered GUI objects the OSD operations and the
// date stamp address, placed on a 720 x 480 screen.
#pragma once

#include <array>
#include <cstdint>

#include "src/ui/gfx_res.h"

inline constexpr int OSD_LAYOUT_W = 720, OSD_LAYOUT_H = 480;
inline constexpr int OSD_LAYOUT_FONT = 25;

// Hands the layout to the graphics module (0xb5000008), its bitmaps read from bitmap_source
// (GFX_SRC_ROM or GFX_SRC_DIR, where the resources were loaded from): 0, or its answer.
int32_t app_osd_layout_install(int bitmap_source = GFX_SRC_ROM);
// The highest object id of the layout.
int32_t app_osd_layout_last_id();

// The palette the resources were made for.
extern const std::array<uint8_t, 768> APP_OSD_RGB;
extern const std::array<uint8_t, 256> APP_OSD_ALPHA;
// The memory of the date stamp's blending areas, set once at start-up.
inline constexpr int32_t APP_OSD_BLEND_MEMORY = 1148327;

// The screens' start-up: the palette to the display, the resource files loaded from source (the
// camera's ROM file system; GFX_SRC_DIR: the graphics module's resource folder on a drive), the
// layout, the blending memory. 0, or the first failure.
int32_t app_osd_gui_init(int source = GFX_SRC_ROM);
