// What the stabilisers set up for a sensor mode and a zoom step: the mode's own window and frame
// rate, the margins the zoom steps leave, whether the stabiliser crops its margin out of the zoom
// window, the stabilisation window and margins of the current step, the geometry handed to the
// algorithms, and how a frame's gyro samples become rates. Pure figures; the control in
// img_stab.h applies them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/mw/image/img_dzscan.h"
#include "src/mw/image/img_stab.h"

// The window the sensor mode gives by sensor id and mode group; false for a pair the table does
// not hold (the window then stays as it was).
bool img_stab_mode_window(uint8_t sensor_id, uint8_t group, img_stab_window_t* out);
// The frame rate taken when the mode reports none; 0 for a pair that gets no default.
uint16_t img_stab_default_fps(uint8_t sensor_id, uint8_t group);
// A frame's length in 1/256 ms (0 for a rate of 0).
uint16_t img_stab_frame_period(uint16_t fps);

// The smallest start of the zoom steps after the first (x, y), each brought to the first step's
// binning; 0xffff an axis when there is no such step.
std::array<uint16_t, 2> img_stab_min_margins(std::span<const dzoom_step_t> steps);
// The stabiliser crops its margin out of the zoom window: a sensor other than 6, a mode group
// other than 3 and 7, and a mode window that starts and ends where the first zoom step's capture
// does vertically.
uint8_t img_stab_crop_flag(uint8_t sensor_id, uint8_t group, const img_stab_window_t& mode_window,
                           const dzoom_step_t& first);

// The windows of a zoom step: the step's capture (zoom), the window that moves (stab) and the
// margin it may move by (1/256 pixel an axis).
struct img_stab_step_windows_t {
    img_stab_window_t zoom, stab;
    int32_t margin[2];
};
// Step `index` of `steps` (an index past the steps takes the last; no steps: all zero).
img_stab_step_windows_t img_stab_step_windows(std::span<const dzoom_step_t> steps, int index, uint8_t crop,
                                              uint8_t sensor_id, const std::array<uint16_t, 2>& min_margin);

// The geometry the algorithms take: a constant, the cell sizes (1/100 um) x 184320 and the cell
// sizes x 256 (low 16 bits).
struct img_stab_geometry_t {
    uint64_t base, gx, gy;
    uint16_t wx, wy;
};
inline constexpr uint64_t IMG_STAB_GEOMETRY_BASE = 2010624;
// Cell sizes of 0 are taken as 100 (a sensor that does not report them).
img_stab_geometry_t img_stab_geometry_base(uint16_t cell_w, uint16_t cell_h);
// The copy for a zoom step of binning shift `shift`: f = 1 << shift; products x f x sense / 100,
// the 16-bit fields x f / 100.
img_stab_geometry_t img_stab_geometry_for(const img_stab_geometry_t& base, uint8_t shift, int32_t sense_x,
                                          int32_t sense_y);

// The MCTF strength parameters sent when a stabiliser starts (a, b from the caller).
inline constexpr unsigned IMG_STAB_MCTF_BYTES = 18;
std::array<uint8_t, IMG_STAB_MCTF_BYTES> img_stab_mctf_params(uint8_t a, uint8_t b);

// The bad-pixel map's line pitch for a picture width: a bit a pixel, lines on 32 bytes.
uint32_t img_stab_bpc_pitch(uint16_t width);

// One EIS frame's rates from the X and Y rings (IMG_STAB_HALF_RING x 2 samples each): samples
// before window_start come from the old half backwards, the rest from the new half after the
// skipped ones. Each sample goes to per_x / per_y (<< 16); the rates are the samples' mean (<< 8)
// less the zero-rate means. A sample index outside a ring reads as 0.
struct img_eis_rates_t {
    int32_t x, y;
};
struct img_eis_pick_t {
    uint8_t samples_per_frame, window_start, skip1_k;
    uint16_t new_base, old_base;
};
img_eis_rates_t img_eis_frame_rates(std::span<const uint16_t> ring_x, std::span<const uint16_t> ring_y,
                                    const img_eis_pick_t& pick, int32_t mean_x, int32_t mean_y,
                                    std::span<uint32_t> per_x, std::span<uint32_t> per_y);
