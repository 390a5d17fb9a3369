// The DSP's AAA statistics of a frame, written into the 3A data FIFO in the layout the image
// pipeline reads (2560 bytes a block, the FIFO's two halves used in turn):
//   0     AE/AWB tiles, 12 bytes each (at most 96): u16 G sum, R sum, luma sum, B sum, pixels at
//         or above the maximum, pixels at or below the minimum
//   1152  AF tiles, 8 bytes each (at most 40): u16 horizontal focus value, vertical focus value,
//         second horizontal focus value (two pixels apart, each difference less the coring level
//         STAT_AF_CORING and at least 0: a blurred edge's many small steps count for less than a
//         sharp one's few large ones), luma sum
//   1472  four 64-bin histograms of u32 counts: luma, R, G, B
//
// The contract the 3A loops of the image-quality code rely on:
// - R, G and B are linear values (14-bit full scale): the sensor's output with its black pedestal
//   (sensor_black_pedestal, dsp_exposure.h), plus the video input's offsets (the firmware's black
//   levels, which are there to take the pedestal off; left at 0 it stays in), times the
//   lens-shading gain of "vignette compensation" while enabled, times the white balance with
//   the digital gain, clipped at 16383 (dsp_isp.h); each tile's sum shifted right by
//   ae_awb_tile_rgb_shift; the luma sum is the developed 8-bit Y (after the colour matrix, tone
//   curve and YUV commands in force) shifted right
//   by ae_awb_tile_y_shift; clip counts are shifted by ae_awb_tile_min_max_shift; focus values
//   by af_tile_focus_value_shift and the AF luma by af_tile_y_shift. Every sum saturates at its
//   field's width (0xffff), it never wraps.
// - The picture is the one exposed with the shutter and gain in force for that frame: the sensor
//   applies a shutter write two frames and a gain write one frame after it (the sensor model's
//   own latency), so a loop sees the effect of its exposure in the statistics of the second
//   frame after its write.
// - Under each light of the scene a grey card, white-balanced with that light's preset gains,
//   gives R = G = B in the statistics once the pedestal is off (daylight 1750/1024/1400, street
//   lamps 1000/1024/2175, and the light words' D65, A, F and shade, sim/world/scene_stage.h).
// - A pixel counts at the maximum when its largest linear value is at or above
//   ae_awb_pix_max_value, at the minimum when its smallest is at or below ae_awb_pix_min_value.
// - The chart's patch means in the probe (probe_record::patches) are the same linear values, so a
//   tile inside a patch reads its patch's mean.
// - Brighter scene: larger luma and colour sums; a colour cast moves the colour sums its way;
//   a sharper picture gives larger focus values.
#pragma once

#include "sim/dsp/dsp_bands.h"

#include <array>
#include <cstdint>
#include <span>

#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/world/scene_stage.h"

namespace sim {

inline constexpr uint32_t STAT_BLOCK_SIZE = 2560;
inline constexpr uint32_t STAT_AF_OFFSET = 1152;
inline constexpr uint8_t STAT_AF_CORING = 12; // the second focus value's coring level
inline constexpr uint32_t STAT_HIST_OFFSET = 1472;
inline constexpr unsigned STAT_AE_TILES_MAX = 96;
inline constexpr unsigned STAT_AF_TILES_MAX = 40;

// The tile grids and shifts of the AAA statistics set-up command (its offsets 16-63).
struct stat_setup {
    bool ae_awb = false, af = false, hist = false;
    uint16_t ae_cols = 0, ae_rows = 0, ae_col_start = 0, ae_row_start = 0, ae_w = 0, ae_h = 0;
    uint32_t pix_min = 0, pix_max = 16383;
    uint16_t rgb_shift = 0, y_shift = 0, min_max_shift = 0;
    uint16_t af_cols = 0, af_rows = 0, af_col_start = 0, af_row_start = 0, af_w = 0, af_h = 0;
    uint16_t focus_shift = 0, af_y_shift = 0;
    bool operator==(const stat_setup&) const = default;
};

stat_setup stat_setup_from_block(const uint8_t* c);

// The statistics of a developed frame: rgb the scene's reflectance (3 bytes a pixel, the
// picture's size), tables the frame's development, pic the developed picture. Returns how many
// AE/AWB sums (R, G, B, luma) stopped at 0xffff. With bands, the tile rows and the histogram's
// row bands are spread over its threads (the same block whatever their number). row_hist: the
// picture's histograms as its development counted them (ISP_HIST_BINS for each row pair), or
// empty to count them here.
// row_tiles: each row's sums in the AE/AWB tile columns as the development summed them
// (isp_memo::tiles for stat_tile_cols(s)), or empty to sum the pixels here.
uint32_t stats_compute(const stat_setup& s, std::span<const uint8_t> rgb, const isp_tables& t,
                       const dsp_picture& pic, std::span<uint8_t, STAT_BLOCK_SIZE> out, dsp_bands* bands = nullptr,
                       std::span<const uint32_t> row_hist = {}, std::span<const isp_tile_sum> row_tiles = {});

// The tile columns the development sums for the statistics of a set-up (none without AE/AWB).
isp_tile_cols stat_tile_cols(const stat_setup& s);

// The mean linear R, G, B (as the statistics sum them) over a rectangle of a w-wide picture.
std::array<double, 3> linear_mean(std::span<const uint8_t> rgb, const isp_tables& t, int w, const chart_rect& r);

} // namespace sim
