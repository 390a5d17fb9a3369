// Contrast auto focus, the first engine (lens identifiers 64 to 127): a hill climb on the focus
// value the DSP's AF statistics give, run once a frame by the 3A step. It never drives the motor
// itself: it writes the focus target into the AF context and the 3A step moves the lens.
#pragma once

#include <array>
#include <cstdint>

struct af_context_t;

inline constexpr unsigned AF_TILES = 40;   // 8 x 5
inline constexpr unsigned AF_HISTORY = 128;

// The lens parameters the start sets for the first engine's two lens modules (64 and 65): the
// focus range in the module's own units, its focus scale (a factor per unit of the lens's focus
// factor and an offset), whether its far end lies at the upper end of the travel, the step sizes
// and counts of its searches, and how far the search limits reach past the end positions the lens
// reports (lens steps, far side and near side). Other lenses keep the set in use.
struct af_lens_params_t {
    uint8_t lens_id;
    uint32_t focus_range;
    uint32_t scale_factor, scale_offset;
    bool far_at_upper_end;
    std::array<uint16_t, 6> steps;
    std::array<uint8_t, 5> counts;
    int32_t widen_far, widen_near;
};
const af_lens_params_t& af_lens_params();
// The divisors of the single search's two step sizes: the full scan's and the in-focus search's.
inline constexpr uint32_t AF_COARSE_DIVISOR = 1, AF_FINE_DIVISOR = 5;
// The search step for a divisor, in lens steps (at least 1).
int32_t af_step(uint32_t divisor);
// The in-focus search's entry of the step and speed tables (the fine step).
inline constexpr unsigned AF_INFOCUS_STEP_INDEX = 26;
// The next position a step for the divisor away in the search's direction, within the limits;
// the focus-table entry it lies in is kept as the engine's table index.
int32_t af_next_position(uint32_t divisor);
// The search limits from the end positions the lens reports (E1 to E4 of the focus status), for
// the single search's range kind (3: out to the macro end).
void af_set_search_limits(const uint32_t ends[4], uint8_t range_kind);

int af_engine_start(af_context_t& ctx);
int af_engine_frame(af_context_t& ctx);
// The statistics layout the focus value is measured on: the tile size, the columns and where the
// first column starts. A layout spanning a 1920-wide picture (columns x width + 2 x the start)
// sums larger squares and takes a larger shift (AF_STAT_SHIFT_1920 for AF_STAT_SHIFT).
struct af_stat_layout_t {
    uint16_t tile_w, tile_h, cols, col_start;
};
inline constexpr unsigned AF_STAT_SHIFT = 9, AF_STAT_SHIFT_1920 = 11;
unsigned af_stat_shift(const af_stat_layout_t& layout);
// The statistics-mode word whose square value is normalised per column (K x 5 / columns).
inline constexpr uint32_t AF_STAT_MODE_PER_COLUMN = 2;
// The frame's focus value over the tiles of a weight window (0 to 3); stat: the AF tiles of the
// statistics block (8 bytes a tile). The mean luma of the window is kept smoothed. The value is
// the square value (sum of the squared second focus values) or, with the engine's cubic flag, the
// cube of the mean second focus value; the engine's skip flag (2) makes both 0.
uint32_t af_focus_value(const uint8_t* stat, unsigned window, const af_stat_layout_t& layout, uint32_t stat_mode = 0);
uint32_t af_focus_value(const uint8_t* stat, unsigned window, uint16_t tile_w, uint16_t tile_h);
// The engine's choice of focus value: the cube of the mean (cubic 1) and the skip flag (2: none).
void af_set_value_kind(uint8_t cubic, uint8_t skip);
// 1 when position lies beyond the near limit (side 0) or the far limit (side 1).
int af_out_of_range(int32_t position, int side);
void af_start_single(uint8_t window_kind);
void af_set_phase(uint8_t phase);
// Back to the best position found, then on with phase (0: the in-focus search, 1: the end past
// the span, else the phase itself).
void af_start_return(uint8_t phase);
void af_start_hold(uint8_t phase);

// The continuous search's watch of a focused picture, once a frame: the focus value and luma
// smoothed over five seconds, a persistent change of the focus value against the smoothed one
// refocuses (an in-focus search), a sudden change of luma or focus value from one frame to the
// next is a new scene (a stability wait, then a full search). The change threshold and the
// changes required adapt each second; the watch period doubles up to 64 seconds.
inline constexpr uint32_t AF_CAF_REFERENCE = 30; // frame-rate reference
// The lens's luma limits of the scene check (percent change from one frame to the next), at the
// wide zoom and past its wide range.
inline constexpr uint32_t AF_CAF_LUMA_LIMIT_WIDE = 12, AF_CAF_LUMA_LIMIT_TELE = 15;
struct af_caf_watch_t {
    uint32_t smoothed_fv, smoothed_luma, ref_fv, prev_fv, prev_luma;
    uint8_t consecutive, required, threshold; // threshold in percent
    uint32_t frames, period, changes_in_second;
    uint32_t step_divisor;
};
enum class af_caf_event : uint8_t { none, scene_change, refocus };
void af_caf_watch_setup(af_caf_watch_t& w, uint32_t fv, uint32_t luma);
// tele: the zoom stands past its wide range (other limits for the scene check).
af_caf_event af_caf_watch_frame(af_caf_watch_t& w, uint32_t fv, uint32_t luma, bool peak_found, bool tele);

// The stability wait after a scene change: frames of a measure (luma change) and focus value in
// two 64-entry rings; once the frames have run out and the measure's range over them is below 5,
// the window's mean focus value is kept and the wait ends.
inline constexpr unsigned AF_CAF_RING = 64;
struct af_caf_stability_t {
    uint32_t frames_left, window, count;
    std::array<uint16_t, AF_CAF_RING> measure;
    std::array<uint32_t, AF_CAF_RING> fv;
    uint32_t mean_fv;
};
void af_caf_stability_start(af_caf_stability_t& s, uint32_t frames);
// True when the wait has ended.
bool af_caf_stability_frame(af_caf_stability_t& s, uint16_t measure, uint32_t fv);

// The continuous search's phases: a still picture awaited, the full search over the travel and the
// in-focus search around the peak (each after its set-up), a settle on the way, the watch of the
// focused picture (after its set-up) and the stability wait after a new scene.
enum af_caf_phase : uint8_t {
    AF_CAF_WAIT_STILL = 0,
    AF_CAF_FULL_SETUP = 1,
    AF_CAF_FULL = 2,
    AF_CAF_INFOCUS_SETUP = 3,
    AF_CAF_INFOCUS = 4,
    AF_CAF_SETTLE = 8,
    AF_CAF_WATCH_SETUP = 10,
    AF_CAF_WATCH = 11,
    AF_CAF_STABILITY = 12,
};
enum class af_caf_result : uint8_t { none, peak_found, no_peak };
// Holds the search for `frames` frames, then goes on in next_phase (255: the phase it was in).
void af_enter_settle(uint8_t frames, uint8_t next_phase);
// The focus table's entry (a curve of the lens driver) that the target position lies in, at the
// current zoom position.
int af_position_to_index(int32_t target, int32_t zoom);

// What the engine did, for the tests and the AF log: its state, phase, best position and
// maximum, the frames of the current search and the window's tile weights.
struct af_engine_view_t {
    uint8_t state, phase;
    int32_t best;
    uint32_t fv_max;
    uint32_t frames;
    uint8_t passes;
    int32_t near_limit, far_limit;
    uint8_t caf_phase; // the continuous search's phase (af_caf_phase)
    af_caf_watch_t watch;
    af_caf_result caf_result;
    int32_t caf_best;   // the continuous search's overall best position
    uint8_t caf_pass;   // 0: first pass, 1: the second on all tiles
    uint32_t luma;      // the window's mean luma, scaled by the tile size and smoothed
    int table_index;    // the focus-table entry of the last step's position
};
af_engine_view_t af_engine_view();
const std::array<uint8_t, AF_TILES>& af_window(unsigned window);
void af_engine_reset();
