// The second contrast-AF engine (lens AF numbers 5 to 63): run once a frame by the 3A step, it
// measures focus values over weighted tile windows, keeps a ring of the recent steps, and runs a
// continuous search (a full sweep, an in-focus search around the peak, then a watch of the
// focused picture). Like the first engine it only writes a focus target and speed into the AF
// context; the 3A step moves the lens.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct af_context_t;

inline constexpr unsigned AF_B_TILES = 40; // 8 x 5
inline constexpr unsigned AF_B_RING = 128;
inline constexpr unsigned AF_B_HIST_BINS = 64;
inline constexpr uint8_t AF_B_MODE_NONE = 6;
// The most focus-table curves the engine walks.
inline constexpr int AF_B_MAX_CURVES = 16;
inline constexpr uint8_t AF_B_STATE_IDLE = 15;
// The frame rate remembered at start: no real rate, so that the first frame counts as a change.
inline constexpr uint16_t AF_B_RATE_UNSEEN = 16382;
// Divides the raw band values before they are squared. The engine's own scale: the DSP model's
// cored band values reach a few thousand on a sharp tile, so that their squares stay well inside
// 32 bits after the type's shifts.
inline constexpr uint32_t AF_B_NORMALISER = 4;
// The pipeline's AF statistics set-up block, and the byte offsets of its four focus-value shift
// fields (both filters' horizontal and vertical shifts) that the engine sets.
inline constexpr size_t AF_B_STAT_SETUP_BYTES = 80;
inline constexpr size_t AF_B_STAT_SHIFT_FIELDS[4] = {60, 62, 68, 70};
// The brightness band of the sensor's fine gain.
inline constexpr uint16_t AF_B_GAIN_BAND = 166;

// Starts the engine for the lens the image pipeline reports; the configuration word goes into
// the context's first word. 0.
int af_b_start(af_context_t& ctx);
// The per-frame step. 0.
int af_b_frame(af_context_t& ctx);
void af_b_reset();

// One frame's statistics over the centre tiles (weight above 2) or all window tiles (weight not
// 0): sums of luma, band values and their squares (after the normaliser and the type's shifts),
// the tiles' frame-to-frame changes, and the means.
struct af_b_area_t {
    uint32_t count;
    uint64_t luma, y_raw, band2_raw, a, b, a2, b2, dy, da, db;
    uint16_t max_a, max_b;
    uint32_t mean_luma, mean_a, mean_b;
};
struct af_b_values_t {
    af_b_area_t centre, window;
    uint32_t fv, band1;
};
// stat: the AF tiles (8 bytes each: band 1, -, band 2, luma) followed, 320 bytes on, by the
// 64-bin luma histogram; window 0 to 2 of the continuous-search windows; kind 3 centre, 1 window.
af_b_values_t af_b_focus_values(const uint8_t* stat, unsigned window, uint8_t kind);
const std::array<uint8_t, AF_B_TILES>& af_b_caf_window(unsigned window);

// The single search's windows (0 to 4; weights numbering the areas, window 4 has none), the
// time limit at or below which it never times out, and the factor of its success test: the
// window's mean band-2 value times it must pass the end's threshold (500). The factor is this
// engine's own: 1, the raw band value of a sharp tile being in the thousands.
inline constexpr unsigned AF_B_SAF_WINDOWS = 5;
inline constexpr uint16_t AF_B_SAF_TIMEOUT_FLOOR_MS = 1800;
inline constexpr uint32_t AF_B_SAF_STAT_FACTOR = 1;
const std::array<uint8_t, AF_B_TILES>& af_b_saf_window(unsigned window);
// The peak's sub-step refinement from its neighbours' focus values in the history.
int32_t af_peak_offset();

// The AF log: debug code 0xBEE0 (the AF block's bytes 6 and 7) prepares it, 0xBABE keeps it (the
// phase and step lines' code), any other releases it. 3600 rows of 16 values; each row a
// 105-byte line of the file.
inline constexpr uint16_t AF_B_DEBUG_LOG = 0xBEE0, AF_B_DEBUG_LINES = 0xBABE;
// With 0xBABE, the second word (bytes 12 and 13) 0xDADE prints the phase lines, else the step lines.
inline constexpr uint16_t AF_B_DEBUG_PHASE = 0xDADE;
inline constexpr uint32_t AF_B_LOG_ROWS = 3600, AF_B_LOG_VALUES = 16, AF_B_LOG_BYTES = 230400, AF_B_LOG_LINE = 105;

// The shared rules: positions on the step unit, and the speed of a move of d positions.
int32_t af_b_snap(int32_t p, uint16_t unit);
uint16_t af_b_move_speed(uint32_t d);

// What the engine is doing, for the tests and the log.
struct af_b_view_t {
    uint8_t mode, state, next_state, kind;
    uint8_t reversals, upper_hits, lower_hits;
    uint8_t settle_per_move;
    uint16_t rate_in_use, speed_factor;
    int32_t position, target, peak_pos, upper, lower;
    uint32_t fv, peak_fv, threshold, step, range_estimate;
    uint32_t frames; // frames stepped since the start
};
af_b_view_t af_b_view();
