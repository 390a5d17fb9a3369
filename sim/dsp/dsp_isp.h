// The DSP's picture development: the scene's reflectance under its light, times the exposure
// (shutter and gain) and the white-balance gains, clipped at the sensor's full scale, then the
// display gamma and BT.601 YUV 4:2:0. Each channel's path is one 256-entry table a frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/dsp/dsp_picture.h"
#include "sim/world/scene.h"

namespace sim {

struct isp_gains {
    double exposure = 1.0;              // shutter x analog gain x digital gain, 1.0 = a mid exposure
    double r = 1750.0 / 1024, g = 1.0, b = 1400.0 / 1024; // white balance, daylight preset
};

struct isp_tables {
    uint16_t linear[3][256]; // after white balance, 14-bit full scale (16383), clipped
    uint8_t display[3][256]; // after gamma, 8-bit
    // The display value's share of Y, U and V in three 21-bit fields (U and V biased to stay
    // positive): one add per channel gives a pixel's Y, and four pixels' sums their U and V.
    uint64_t yuv[3][256];
};

void isp_make_tables(const scene_light& light, const isp_gains& g, isp_tables& t);
void isp_develop(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out);
// Rows [y0, y1) only (both even): bands of one picture may be developed on several threads.
void isp_develop_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1);

// What a picture was last developed from, kept beside it: a row pair whose input and tables are
// the same as then already holds its result (the sky and the hills of a road, a still scene), so
// only the changed rows are developed again.
struct isp_memo {
    std::vector<uint8_t> rgb;     // the input rows as last developed into the picture
    uint8_t display[3][256] = {}; // the tables they were developed with
    // Per row pair: 1 when rgb holds its input as last developed. A pair that changed is
    // developed without keeping its input, and kept again only every few pictures (a road row
    // changes every picture, and copying it each time would cost what the memo saves).
    std::vector<uint8_t> kept;
    uint32_t round = 0;
    int w = 0, h = 0;
    bool valid = false;
};
// Once a picture, before its bands: forgets the memo unless tables and size are what it holds.
void isp_memo_begin(isp_memo& m, const isp_tables& t, const dsp_picture& out);
// As isp_develop_rows, leaving alone the row pairs the memo shows unchanged (and noting the rest).
void isp_develop_changed_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                              isp_memo& m);

} // namespace sim
