// The second AF engine's state, shared by its frame step, its continuous search and its lens-type
// set-up (one static instance, reset by the start).
#pragma once

#include <array>
#include <cstdint>

#include "src/mw/aaa/af_second.h"

namespace af_b {

inline constexpr uint32_t AF_B_NO_MIN = 99999999;
inline constexpr uint8_t AF_B_KIND_CENTRE = 3, AF_B_KIND_WINDOW = 1;
inline constexpr uint16_t AF_B_REFERENCE = 30;
inline constexpr uint32_t AF_B_SAF_END_THRESHOLD = 500; // the speed factor of rates other than 60 and 15

// The sixteen statistics a history entry keeps.
enum hist_stat : unsigned {
    H_CA2, H_WA2, H_CB2, H_WB2, H_CLUMA, H_WLUMA, H_CDY, H_WDY,
    H_CMA, H_CMB, H_WMA, H_WMB, H_CDA, H_CDB, H_WDA, H_WDB, H_STATS
};
static_assert(H_STATS == 16);

// The change and ratio indicators of the history (percent).
struct r_t {
    uint32_t mad_pct, hist_change, w_luma, c_luma, w_band1, w_band2, c_band1, c_band2, b2_dev, fv_per_unit, combined;
    uint32_t scene1, scene2;
};

enum class range_kind : uint8_t { m4, m15, m5, full };
enum class thresholds_kind : uint8_t { a, b, c };

struct engine_t {
    uint32_t config_word = 0;
    // Mode record.
    uint8_t mode = AF_B_MODE_NONE, req_mode = AF_B_MODE_NONE, mode_change = 0, restart = 0;
    uint8_t prev_state = AF_B_STATE_IDLE, state = AF_B_STATE_IDLE, next_state = AF_B_STATE_IDLE, ret_state = 0;
    uint8_t stat_reset = 1, prev_mask = 0, mask = 0;
    // Lens record.
    int32_t pos = 0, target = 0, zoom = 0;
    int8_t dir = 1;
    uint16_t speed = 0, default_speed = 1, second_speed = 1;
    uint32_t near_move = 0, near_move2 = 0;
    uint16_t step_unit = 1;
    int32_t upper = 0, lower = 0, full_hi = 0, full_lo = 0, clamp_lo = 0, clamp_hi = 0;
    std::array<int32_t, 4> e{};
    // Frame record.
    uint16_t watched_prev = 0, watched = 0, gain_prev = 0, gain = 0, band_prev = 0, band = 0, brightness = 1;
    uint16_t rate_seen = AF_B_RATE_UNSEEN, rate_in_use = AF_B_REFERENCE, speed_factor = AF_B_REFERENCE;
    uint8_t stat_shift = 8;
    uint16_t exposure = 0;
    std::array<uint16_t, 3> shutter_limits{}; // 60, 30, 15 frames a second: the sensor's, read at start
    uint32_t stat_area = 0, stat_v = 0;
    uint8_t stat_s = 0;
    // Search record.
    uint8_t done = 0, upper_hits = 0, lower_hits = 0;
    uint16_t settle_left = 0, frame_counter = 0;
    int32_t acc_move = 0;
    uint32_t peak_fv = 0, min_fv = AF_B_NO_MIN;
    int32_t peak_pos = 0, min_pos = 0, max_band1_pos = 0, min_band1_pos = 0;
    int peak_idx = -1;
    uint32_t watch_count = 0, rise_pct = 0;
    // Threshold record.
    uint32_t threshold = 0, step = 1, drop_pct = 0, scene_limit = 0;
    // Search bookkeeping.
    uint8_t reversals = 0;
    uint16_t frames_per_step = 0;
    uint8_t settle_per_move = 1;
    uint32_t jump_threshold = 16, min_range = 12, range_estimate = 0;
    int32_t turn_old = 0, turn_new = 0;
    uint32_t ref_fv = 0;
    uint8_t move_issued = 0, result_valid = 0;
    uint32_t step_count = 0;
    int32_t last_change = 0;
    uint32_t fv_change_pct = 0;
    // Focus values.
    uint8_t kind = AF_B_KIND_CENTRE;
    uint32_t fv_prev = 0;
    af_b_values_t values{};
    uint16_t tile_w = 1, tile_h = 1;
    std::array<uint16_t, AF_B_TILES> prev_y{}, prev_a{}, prev_b{};
    std::array<uint32_t, AF_B_HIST_BINS> hist_new{}, hist_old{};
    // History.
    uint16_t ring_len = 48;
    int ring_idx = -1;
    uint32_t entries = 0;
    std::array<uint8_t, AF_B_RING> valid{};
    std::array<int32_t, AF_B_RING> hpos{};
    std::array<std::array<uint32_t, AF_B_RING>, H_STATS> h{};
    r_t ratios{};
    // The four sums' slopes between the last two entries, per position (centre and window a2, b2).
    std::array<int32_t, 4> slopes{};
    // Lens-type set-up.
    uint8_t lens_type = 0, mode_status = 0, mode_index = 0;
    uint8_t pipe_mode = 0; // the image pipeline's sensor mode, read at start
    uint16_t mode_rate = 0; // the sensor mode's frame rate, read at start
    std::array<uint8_t, 3> tuning{}; // the lens type's tuning values for the lens driver and the pipeline
    int curves = 0; // focus-table curves at the wide end, read at start (0: not read)
    std::array<uint8_t, 4> shifts{3, 3, 3, 3};
    uint16_t brightness_divisor = 8;
    range_kind range = range_kind::full;
    thresholds_kind thresholds = thresholds_kind::c;
    uint8_t speed_level = 255;
    uint32_t level_value = 0;
    uint32_t frames = 0;
    // Zoom tracking.
    uint16_t tracking_limit = 10000, look_ahead = 100;
    int32_t zoom_lo = 0, zoom_hi = 0, zoom_prev = 0, predicted = 0, zoom_step = 0, look_at = 0;
    int curve_lo = 0, curve_hi = 1;
    uint32_t ratio_q = 0; // the focus's place between the two curves, 1/1024
    // Single search.
    uint32_t saf_start_ms = 0, saf_frames = 0, saf_timeout_frames = 0, saf_mean_b2 = 0;
    uint8_t saf_window = 0;
};
extern engine_t g;

void history_reset();
void record_step();
void scene_ratios();
// The lens type's routines (af_second_lens.cpp).
void apply_range(uint8_t kind);
void run_thresholds();
void continuous(af_context_t& ctx);
void single(af_context_t& ctx); // af_second_saf.cpp
// The AF log (af_second_log.cpp): the debug code's change, the frame's row or the file.
void debug_code(const af_context_t& ctx);
void log_frame(const af_context_t& ctx);
void log_reset();
void tracking(af_context_t& ctx); // af_second_track.cpp
// The phase and step lines of a search (tag: C-FSP, C-IFS, C-WT, S-FSP, S-IFS), when switched on.
void log_phase(const char* tag);
void log_steps(const char* tag);

} // namespace af_b
