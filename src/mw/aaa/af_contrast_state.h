// The first AF engine's state, shared by its frame step and single search (af_contrast.cpp) and its
// continuous search (af_contrast_caf.cpp): one static instance, reset by the start.
#pragma once

#include <array>
#include <cstdint>

#include "src/mw/aaa/af_contrast.h"

struct af_context_t;

namespace af_a {

enum af_state : uint8_t { AF_IDLE, AF_CONTINUOUS, AF_SINGLE, AF_RETURN };

struct history_t {
    uint32_t stat, fv;
    int32_t pos;
    uint8_t valid;
};

// The continuous search's own record: its phase and settle, the two passes over the travel with
// their boundary marks, the peaks counted, the overall best, the window's extremes.
struct caf_t {
    uint8_t phase = AF_CAF_WAIT_STILL, prev_phase = 0, next_phase = 0;
    uint8_t settle = 0;
    uint8_t first_search = 0, pass = 0, mark_near = 0, mark_far = 0;
    uint8_t peaks = 0, required = 0, found = 0;
    af_caf_result result = af_caf_result::none;
    uint32_t best_fv = 0;
    int32_t best_pos = 0;
    uint32_t win_max = 0, win_min = 0, luma_max = 0, luma_min = 0;
    std::array<int32_t, 2> peak_pos{};
    int32_t peak_distance = 0;
    uint32_t step = 0;
    uint8_t scene_changes = 0, skip_scene = 0;
    int32_t infocus_start = 0;
    uint16_t watched = 0;
    uint8_t stability_next = 0;
    int table_index = 0;
    int32_t zoom = 0;
    uint32_t prev_fv = 0, prev_luma = 0; // the last frame's, for the frame-to-frame changes
};

struct engine_t {
    uint8_t state, phase, window, lens_id;
    int32_t pos, zoom; // where the lens stands this frame
    int32_t travel;    // the focus travel, lens steps
    int table_index;
    std::array<history_t, AF_HISTORY> hist;
    unsigned hist_n;
    uint32_t fv_max, fv_min, prev_max;
    int32_t best, best2, prev_best;
    int dir;
    int32_t coarse, fine;
    unsigned drops;
    uint8_t pass, hit_near, hit_far;
    int32_t near_limit, far_limit;
    int32_t target;
    uint8_t settle;
    uint32_t frames;
    uint32_t luma, luma_now;
    // The focus value's kind (cubic: the cube of the mean; skip 2: none) and the last cubic value.
    uint8_t cubic, skip;
    uint32_t cubic_value;
    uint8_t dark; // the pipeline's dark-scene rule is on (this frame's context)
    // The in-focus search's step and speed tables (set at start from the lens's parameters), the
    // entry it steps by, the speed of the move asked for; the settle's frames and the phase after.
    std::array<int32_t, 32> step_table;
    std::array<uint16_t, 32> speed_table;
    uint8_t step_index;
    uint16_t speed;
    uint8_t settle_left, settle_next;
    int32_t span, offset;
    uint8_t continuous;
    uint8_t peak_found; // the last search's result
    // The single search's result while it is still being refined: the full scan's peak, until
    // the in-focus search ends. A settle with one pending goes back to the best position first.
    af_caf_result pending;
    uint8_t last_sub_kind;
    uint8_t return_phase, returning; // the return to the best position
    af_caf_watch_t watch;
    af_caf_stability_t stability;
    caf_t caf;
};
extern engine_t g;

void clear_search();
void record(uint32_t fv, int32_t pos);
const history_t* back(unsigned k);
void go(int32_t target);
uint32_t change_pct(uint32_t a, uint32_t b);
// The continuous search's frame (af_contrast_caf.cpp); tele: the zoom stands past its wide range.
void continuous(const af_context_t& ctx, uint32_t fv, int32_t pos, bool tele);

} // namespace af_a
