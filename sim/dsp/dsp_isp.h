// The DSP's picture development, in the order the light goes through it:
// - the sensor: the scene's reflectance under its light times the exposure (shutter and analog
//   gain) on top of the sensor's black pedestal, clipped at its full scale (14-bit, 16383);
// - the video input adds its offsets (signed; the firmware's black levels), not below 0;
// - lens-shading gains of "vignette compensation" (0x2003, while enabled): a grid of gain cells
//   a Bayer plane (red, green even, green odd, blue; green takes the mean of its two), 64 or 128
//   pixels apart across (tile_size bit 1) and down (bit 0), packed rows of num_tiles_horizontal,
//   each pixel's gain bilinear between its four cells and held beyond the last, 128 = 1.0 times
//   2 to the lookup_shift;
// - white balance with the digital gain folded in, clipped at 16383: the linear R, G, B the AAA
//   statistics sum;
// - the colour-correction matrix of "RGB to RGB setup" (0x2006: nine s16, 1024 = 1.0, row by row:
//   R' = m0 R + m1 G + m2 B, ...), clipped to 0..16383; none until the command comes;
// - the tone curve of "gamma curve lookup table setup" (0x2008: 256 entries a channel, entry i at
//   the linear value 64 i, straight lines between entries and the last entry held to full scale,
//   10-bit output, entries above 1023 taken as 1023), kept as 8 bits ((v + 2) >> 2); until the
//   command comes, the display gamma 1/2.2;
// - "RGB to YUV setup" (0x2007: nine coefficients, 1024 = 1.0 on the 8-bit values, 13-bit two's
//   complement, then the Y offset as 12-bit and the U and V offsets as 10-bit two's complement,
//   the offsets in 8-bit codes): Y = (k0 R + k1 G + k2 B) / 1024 + y_offset per pixel, U and V
//   alike on the mean of each 2 x 2 block, rounded, clipped to 0..255; until the command comes,
//   BT.601 limited range;
// - YUV 4:2:0.
// While no matrix and no YUV command is in force, each channel's path is one 256-entry table a
// frame and the Y/U/V shares are packed into one table (the fast path); otherwise each pixel goes
// through the matrix.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/dsp/dsp_picture.h"
#include "sim/world/scene.h"

namespace sim {

inline constexpr int ISP_FULL_SCALE = 16383;

struct isp_gains {
    double exposure = 1.0;              // shutter x analog gain x digital gain, 1.0 = a mid exposure
    double r = 1750.0 / 1024, g = 1.0, b = 1400.0 / 1024; // white balance, daylight preset
    double pedestal = 0;                // the sensor's black level, 14-bit units
    double offset[3] = {0, 0, 0};       // the video input's offsets for R, G and B, 14-bit units
};

// The colour commands in force (none: today's development).
struct isp_colour {
    bool ccm = false;
    int16_t matrix[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
    bool tone = false;
    uint16_t curve[3][256] = {};
    bool yuv = false;
    int16_t k[9] = {};
    int16_t y_offset = 0, u_offset = 0, v_offset = 0;
    bool operator==(const isp_colour&) const = default;
};

// A lens-shading gain for each pixel of a picture and channel (128 = 1.0), from 0x2003, with the
// lens's own falloff riding on it: a plain lens lights the sensor by cos^4 of the angle off its
// axis, lens_corner being what reaches the picture's corners against its centre (1.0: a lens
// without falloff, the default). The falloff multiplies the linear signal before the clip, as
// less light on a pixel does once the pedestal is off.
struct isp_vignette {
    bool on = false;
    double lens_corner = 1.0;
    uint8_t cell_w = 64, cell_h = 64, cols = 0, rows = 0, shift = 0;
    std::vector<uint8_t> cells[3]; // R, G (mean of the two greens), B; cols x rows each
    uint64_t generation = 0;       // raised by every command
    // The per-pixel gains for the size last asked (built on demand).
    int w = 0, h = 0;
    uint64_t built = 0;
    double built_corner = 1.0;
    std::vector<uint16_t> gain[3];
    // The gains for a w x h picture; false when there are none (off, or all cells unity, and a
    // lens without falloff).
    bool prepare(int width, int height);
    // The lens's falloff at pixel (x, y) of a w x h picture (1.0 on the axis).
    double lens_falloff(int x, int y, int width, int height) const;
};

// A gain for each row of a picture w pixels wide (ISP_ROW_UNITY = 1.0): how much of the light a
// rolling shutter's row took while the light rippled (sim/dsp/dsp_flicker.h). Empty: none.
inline constexpr uint32_t ISP_ROW_SHIFT = 15, ISP_ROW_UNITY = 1u << ISP_ROW_SHIFT;
struct isp_row_gains {
    std::vector<uint32_t> gain;
    int w = 0;
};

struct isp_tables {
    uint16_t linear[3][256]; // after white balance, 14-bit full scale (16383), clipped
    // After white balance before the clip (with the vignette's gain still to come), 14-bit units.
    uint32_t unclipped[3][256];
    const uint16_t* vgain[3] = {}; // per-pixel lens-shading gains (null: none)
    // Per-row gains (null: none) for pictures row_w pixels wide; like the lens's falloff they
    // scale the linear signal before the clip.
    const uint32_t* row_gain = nullptr;
    size_t row_w = 1;
    uint8_t display[3][256]; // the developed 8-bit value (without a matrix)
    // The display value's share of Y, U and V in three 21-bit fields (U and V biased to stay
    // positive): one add per channel gives a pixel's Y, and four pixels' sums their U and V.
    uint64_t yuv[3][256];
    // The per-pixel path (a matrix or a YUV command in force).
    bool general = false, ccm = false;
    int32_t matrix[9] = {};
    uint8_t curve[3][ISP_FULL_SCALE + 1]; // linear (after the matrix) to the developed 8-bit value
    // What curve was last built from (the tone command's entries, or the display gamma): a frame
    // whose colour commands have not changed keeps it rather than building its 49152 entries anew.
    bool curve_built = false, curve_tone = false;
    uint16_t curve_from[3][256] = {};
    int32_t ky[3][256], ku[3][256], kv[3][256]; // YUV coefficient x developed value (1024 = 1.0)
    // ku and kv of a developed value lifted to stay positive, U in the low and V in the high 32
    // bits: twelve of them (a 2 x 2 block's three channels) add up without a carry between.
    uint64_t kuv[3][256];
    // Without lens shading, matrix row r's term of channel c for each scene value (linear x
    // coefficient): three adds give a row's sum, exactly as the products do (it fits 32 bits).
    int32_t row_term[3][3][256];
    int y_offset = 16, u_offset = 128, v_offset = 128;
    uint64_t key = 0; // what the development depends on, hashed: equal keys develop alike
    // What the per-channel tables (linear, unclipped, display, yuv, hist_bin) were last built
    // from: a frame under the same light, gains and tone curve keeps them rather than taking 768
    // powers anew (a still scene at 30 frames a second is the idle camera's steady state).
    bool channels_built = false;
    double channels_from[16] = {};
    uint16_t channels_curve[3][256] = {};
    // The histogram bin of each channel's display value (fast path), in the row counts' layout.
    uint16_t hist_bin[3][256];
    // What the rest (matrix, YUV coefficient tables, key) was last built from, once the channels
    // were kept: a still scene's frame keeps it too rather than hashing and filling them anew.
    // Never kept under per-row gains, whose key follows their values.
    bool rest_built = false;
    isp_colour rest_colour{};
    const isp_vignette* rest_vig = nullptr;
    uint64_t rest_vig_generation = 0;
    double rest_vig_corner = 1.0;
    int rest_vig_w = 0;
};

// The four 64-bin histograms of a developed row pair (luma, R, G, B in turn), counted while the
// pair is developed: the statistics then add up the pairs instead of developing every pixel
// again.
inline constexpr int ISP_HIST_BINS = 256;

// vig: the lens-shading gains for the picture (null or prepared for its size); rows: the rows'
// gains (null or empty: none; else one a row of the picture, w its width).
void isp_make_tables(const scene_light& light, const isp_gains& g, isp_tables& t, const isp_colour& c = {},
                     const isp_vignette* vig = nullptr, const isp_row_gains* rows = nullptr);
// The linear value (as the statistics sum it) of channel c of scene value v at pixel i.
inline uint32_t isp_linear(const isp_tables& t, int c, uint8_t v, size_t i)
{
    if (t.row_gain) {
        uint64_t x = (uint64_t(t.unclipped[c][v]) * t.row_gain[i / t.row_w] + (ISP_ROW_UNITY >> 1)) >> ISP_ROW_SHIFT;
        if (t.vgain[c])
            x = (x * t.vgain[c][i] + 64) >> 7;
        return x > ISP_FULL_SCALE ? ISP_FULL_SCALE : uint32_t(x);
    }
    if (!t.vgain[c])
        return t.linear[c][v];
    const uint64_t x = (uint64_t(t.unclipped[c][v]) * t.vgain[c][i] + 64) >> 7;
    return x > ISP_FULL_SCALE ? ISP_FULL_SCALE : uint32_t(x);
}
// The developed 8-bit R, G, B of one scene pixel (i: its index in the picture).
inline void isp_developed_rgb(const isp_tables& t, const uint8_t* px, size_t i, int out[3])
{
    if (!t.ccm && !t.vgain[0] && !t.row_gain) {
        out[0] = t.display[0][px[0]], out[1] = t.display[1][px[1]], out[2] = t.display[2][px[2]];
        return;
    }
    const int64_t lin[3] = {isp_linear(t, 0, px[0], i), isp_linear(t, 1, px[1], i), isp_linear(t, 2, px[2], i)};
    for (int r = 0; r < 3; ++r) {
        int64_t m = lin[r];
        if (t.ccm)
            m = (t.matrix[3 * r] * lin[0] + t.matrix[3 * r + 1] * lin[1] + t.matrix[3 * r + 2] * lin[2] + 512) >> 10;
        out[r] = t.curve[r][m < 0 ? 0 : m > ISP_FULL_SCALE ? ISP_FULL_SCALE : m];
    }
}
void isp_develop(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out);

// The AE/AWB tile columns of the statistics (sim/dsp/dsp_stats.h) and their clip levels. Where a
// pixel's linear value follows from its colour alone (no lens shading, no row gains), the
// development finds each run of one colour anyway: it adds the run's linear R, G, B and its
// clipped pixels into the columns it crosses, a row at a time, and the statistics add up the
// rows instead of going over every pixel again.
struct isp_tile_cols {
    int start = 0, width = 0, cols = 0;
    uint32_t pix_min = 0, pix_max = 0;
    bool operator==(const isp_tile_cols&) const = default;
};
// One row's sums in one column: the linear values as the statistics sum them, the developed
// luma, and the pixels whose largest value is at or above pix_max (hi), whose smallest is at or
// below pix_min (lo). A column is at most 65535 pixels wide, so a row's sums fit 32 bits.
struct isp_tile_sum {
    uint32_t r = 0, g = 0, b = 0, y = 0, hi = 0, lo = 0;
};
// Whether a development with these tables sums the tile columns as it goes (the statistics'
// unshaded case).
bool isp_sums_tiles(const isp_tables& t);

// Rows [y0, y1) only (both even): bands of one picture may be developed on several threads.
// hist: null, or ISP_HIST_BINS counts for each row pair of the picture; the pairs developed get
// theirs. tiles: null, or cols->cols sums for each row of the picture, filled for the rows
// developed (only where isp_sums_tiles holds).
void isp_develop_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                      uint32_t* hist = nullptr, isp_tile_sum* tiles = nullptr, const isp_tile_cols* cols = nullptr);

// What a picture was last developed from, kept beside it: a row pair whose input and tables are
// the same as then already holds its result (the sky and the hills of a road, a still scene), so
// only the changed rows are developed again.
struct isp_memo {
    std::vector<uint8_t> rgb;     // the input rows as last developed into the picture
    uint64_t key = 0;             // the tables they were developed with (isp_tables::key)
    // Per row pair: 1 when rgb holds its input as last developed. A pair that changed is
    // developed without keeping its input, and kept again only every few pictures (a road row
    // changes every picture, and copying it each time would cost what the memo saves).
    std::vector<uint8_t> kept;
    // While counting: each row pair's histograms as last developed (ISP_HIST_BINS a pair).
    std::vector<uint32_t> hist;
    bool counting = false;
    // While summing (isp_sums_tiles, and columns asked for): each row's tile sums as last
    // developed, tile_cols.cols a row.
    isp_tile_cols tile_cols;
    std::vector<isp_tile_sum> tiles;
    bool summing = false;
    uint32_t round = 0;
    int w = 0, h = 0;
    bool valid = false;
};
// Once a picture, before its bands: forgets the memo unless tables, size, counting and summing
// are what it holds. count: the developed rows' histograms are wanted (isp_memo::hist); cols: the
// tile columns whose sums are wanted (isp_memo::tiles), or null.
void isp_memo_begin(isp_memo& m, const isp_tables& t, const dsp_picture& out, bool count = false,
                    const isp_tile_cols* cols = nullptr);
// As isp_develop_rows, leaving alone the row pairs the memo shows unchanged (and noting the rest).
void isp_develop_changed_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                              isp_memo& m);

} // namespace sim
