// Moving and sizing an OSD object in every layout at once: the graphics module takes one 16-bit
// coordinate a layout, and a value off the screen's range is held at its edge.
#pragma once

#include <cstdint>

#include "src/app/app_osd.h"

uint16_t osd_coord(int64_t v);
void osd_place(uint32_t object, const osd_triple_t& x, const osd_triple_t& y);
void osd_size(uint32_t object, const osd_triple_t& w, const osd_triple_t& h);
