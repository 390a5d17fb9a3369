// The movie kind's graphics blending: layers drawn by the graphics module (the recording date
// stamp) become the OSD-blend record of a target, issued at once or kept for the next picture.
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_still.h"

struct rec_av_inst_t;

// One layer as the application hands it: where it goes, its drawn size and the three plane
// addresses the graphics module answered (luma, interleaved chroma, alpha).
struct rec_blend_layer_t {
    uint8_t id;
    uint16_t x, y;
    uint16_t pitch;
    uint16_t width, height;
    uint32_t y_addr, uv_addr, alpha_addr;
};
static_assert(sizeof(rec_blend_layer_t) == 24);

// The command's record: a blend mode (1 main stream, 4 screen-nail, 5 thumbnail), the layer count
// (0 clears the target) and up to three layers.
struct rec_blend_header_t {
    uint8_t mode;
    uint8_t count;
    const rec_blend_layer_t* layers[REC_BLEND_AREAS];
};

// The blend target of a mode: 0, 1 or 2; -1 for a mode the movie kind does not take.
constexpr int rec_blend_target(uint8_t mode)
{
    return mode == REC_BLEND_MOVIE ? 0 : mode == REC_BLEND_STILL_MAIN ? 1 : mode == REC_BLEND_STILL_THM ? 2 : -1;
}

// Fills an OSD-blend record from up to three layers (pure).
void rec_blend_record_for(rec_osd_blend_t* r, const rec_blend_header_t& h);

// Command 0xba002059 of the movie kind.
int rec_av_graphics_blend(rec_av_inst_t& a, const rec_blend_header_t* h);
