// The OSD layout of the recording screens: the numbered GUI objects the OSD operations and the
// date stamp address, placed on a 720 x 480 screen.
#pragma once

#include <cstdint>

inline constexpr int OSD_LAYOUT_W = 720, OSD_LAYOUT_H = 480;
inline constexpr int OSD_LAYOUT_FONT = 25;

// Hands the layout to the graphics module (0xb5000008): 0, or its answer.
int32_t app_osd_layout_install();
// The highest object id of the layout.
int32_t app_osd_layout_last_id();
