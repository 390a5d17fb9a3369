// The first AF engine's continuous search: a full search over the travel that climbs the focus
// value without stopping (each value credited to the position two frames back, where the lens stood
// when the statistics were taken), an in-focus search in fine steps around the peak, then a watch
// of the focused picture. A persistent softening starts the in-focus search again, a new scene
// (a sudden change of the light) waits for the picture to steady and searches the whole travel.
#include <algorithm>
#include <cstdlib>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_contrast.h"
#include "src/mw/aaa/af_contrast_state.h"
#include "src/peripheral/lens/lens.h"

namespace af_a {
// Named, not anonymous: the engine's two files may be compiled as one.
namespace caf_impl {

constexpr uint32_t REF = AF_CAF_REFERENCE;
constexpr uint32_t NO_MIN = 99999999;
constexpr uint32_t THRESHOLD_MIN = 5;
constexpr unsigned CREDIT_OFFSET = 2;       // entries between a frame and the position it shows
constexpr uint8_t INFOCUS_PEAKS = 2;        // drops that end the in-focus search
constexpr uint8_t FULL_PEAKS = 2;           // and the full search
constexpr uint8_t FIRST_SEARCH_PEAKS = 4;   // the full search first after the start
constexpr uint32_t FIRST_SEARCH_FACTOR = 100;
constexpr unsigned MOVE_PERCENT = 90;       // of the lens step x step / reference
constexpr uint8_t FULL_SETTLE = 2, INFOCUS_SETTLE = 4;
constexpr int32_t BOUNDARY_INSET = 4;       // lens steps inside a limit the search starts again
// The lens's second step value, the full search's step while the picture is blurred (in units of
// a lens step / reference), and the stretch of travel the full search's history window covers
// (in 24ths of the focus range).
constexpr uint32_t SECOND_STEP = 8 * REF;
constexpr int32_t FULL_SPAN_COARSE = 6;
// The focus-table index from which the stability wait turns the search towards the near end.
constexpr int NEAR_INDEX_LENS64 = 6, NEAR_INDEX_LENS65 = 9;
constexpr uint32_t FV_JUMP_WIDE = 7, FV_JUMP_TELE = 5;
constexpr int FOCUS_CURVES_MAX = 64; // a bound on the driver's table

uint32_t isqrt(uint32_t v)
{
    uint32_t r = 0;
    while (uint64_t(r + 1) * (r + 1) <= v)
        ++r;
    return r;
}

// The full search's step rule: long steps while the picture is blurred, shorter ones as the focus
// value grows; the threshold factor falls with it.
struct step_rule_t {
    uint32_t step, factor;
};
step_rule_t step_rule(uint32_t m)
{
    const uint32_t b = SECOND_STEP;
    if (m <= 1296)
        return {b, 80};
    const uint32_t root = isqrt(m);
    const uint32_t step = m < 11664 ? b * 36 / root : b / 3;
    const uint32_t factor = m < 20736 ? 2880 / root : 20;
    return {step, factor};
}

int32_t lens_step() { return std::max<int32_t>(g.fine, 1); }

// Positions a frame moves at a step: at least one lens step.
int32_t move_for(uint32_t step)
{
    const int64_t m = int64_t(lens_step()) * step * MOVE_PERCENT / (100 * REF);
    return int32_t(std::max<int64_t>(lens_step(), m));
}

// History entries over a stretch of travel at a step, at most the ring.
unsigned window_for(int32_t span, uint32_t step)
{
    const int64_t per_frame = std::max<int64_t>(1, int64_t(step) * lens_step() / REF);
    return unsigned(std::min<int64_t>(AF_HISTORY, std::max<int32_t>(span, 0) / per_frame + 2));
}

struct window_t {
    uint32_t max = 0, min = NO_MIN;
    int32_t max_pos = 0;
};
// The extremes of the last n entries; the maximum is credited to the position recorded
// CREDIT_OFFSET entries before it, when that entry is there.
window_t window_stats(unsigned n)
{
    window_t w;
    n = std::min(n, std::min<unsigned>(g.hist_n, AF_HISTORY));
    for (unsigned k = 0; k < n; ++k) {
        const history_t* h = back(k);
        if (!h || !h->valid)
            continue;
        w.min = std::min(w.min, h->fv);
        if (h->fv > w.max || (k == 0 && w.max == 0)) {
            w.max = h->fv;
            const history_t* earlier = back(k + CREDIT_OFFSET);
            w.max_pos = earlier && earlier->valid ? earlier->pos : h->pos;
        }
    }
    return w;
}

void update_best(const window_t& w)
{
    caf_t& c = g.caf;
    c.win_max = w.max;
    c.win_min = w.min;
    if (w.max > c.best_fv) {
        c.best_fv = w.max;
        c.best_pos = w.max_pos;
    }
}

void start_stability(uint32_t frames, uint8_t next)
{
    caf_t& c = g.caf;
    c.prev_phase = c.phase;
    c.stability_next = next;
    af_caf_stability_start(g.stability, frames);
    c.phase = AF_CAF_STABILITY;
    // Past the middle of the focus table the subject is more likely to have come nearer.
    if (g.lens_id == 65 && c.table_index >= NEAR_INDEX_LENS65)
        g.dir = -1;
    else if (g.lens_id != 65 && c.table_index >= NEAR_INDEX_LENS64)
        g.dir = 1;
}

// A change of the light from one frame to the next is a new scene (at a reference of 60 frames a
// second or more a jump of the focus value too): wait for it to steady, then search it whole.
bool scene_changed(uint32_t luma_jump, uint32_t fv_jump, bool tele, uint32_t fv_reference)
{
    caf_t& c = g.caf;
    if (c.skip_scene) {
        c.skip_scene = 0;
        return false;
    }
    const bool luma = luma_jump > (tele ? AF_CAF_LUMA_LIMIT_TELE : AF_CAF_LUMA_LIMIT_WIDE);
    const bool fv = REF >= fv_reference && fv_jump > (tele ? FV_JUMP_TELE : FV_JUMP_WIDE);
    if (!luma && !fv)
        return false;
    ++c.scene_changes;
    start_stability(REF / 4, AF_CAF_FULL_SETUP);
    return true;
}

void search_setup(uint32_t step)
{
    caf_t& c = g.caf;
    c.win_max = c.luma_max = 0;
    c.win_min = c.luma_min = NO_MIN;
    clear_search();
    c.mark_near = c.mark_far = 0;
    c.peaks = 0;
    c.found = 0;
    c.result = af_caf_result::none;
    c.best_fv = 0;
    c.best_pos = g.target;
    c.step = step;
    c.pass = 0;
    g.window = 1;
    g.watch.period = 2 * REF;
    g.watch.step_divisor = REF / 4;
}

bool towards_near() { return (g.dir > 0) == (g.near_limit > g.far_limit); }

// A step the search wants to take past a limit: the direction turns and that side is marked.
// Both sides marked end the pass: a second one on all tiles, or true when the second is over.
bool limit_reached(bool near)
{
    caf_t& c = g.caf;
    g.dir = -g.dir;
    (near ? c.mark_near : c.mark_far) = 1;
    if (!(c.mark_near && c.mark_far))
        return false;
    if (c.pass == 0) {
        c.pass = 1;
        g.window = 2;
        c.mark_near = c.mark_far = 0;
        clear_search();
        return false;
    }
    return true;
}

void full_search(uint32_t fv, int32_t pos)
{
    caf_t& c = g.caf;
    record(fv, pos);
    const window_t w = window_stats(window_for(FULL_SPAN_COARSE * g.coarse, c.step));
    update_best(w);
    const step_rule_t rule = step_rule(w.max);
    c.step = rule.step;
    const uint32_t factor = c.first_search ? FIRST_SEARCH_FACTOR : rule.factor;
    const uint32_t threshold = std::max<uint32_t>(THRESHOLD_MIN, uint32_t(uint64_t(w.max) * factor / 1024));
    const uint32_t drop = w.max > fv ? w.max - fv : 0;
    if (drop <= threshold) {
        const bool near = towards_near();
        const int32_t next = pos + g.dir * move_for(c.step);
        if (!af_out_of_range(next, near ? 0 : 1)) {
            go(next);
            return;
        }
        if (limit_reached(near)) {
            c.result = af_caf_result::no_peak;
            af_enter_settle(FULL_SETTLE, AF_CAF_INFOCUS_SETUP);
        } else {
            af_enter_settle(FULL_SETTLE, AF_CAF_FULL);
        }
        return;
    }
    // Past the peak: back over it, until it has been crossed the required times.
    g.dir = -g.dir;
    ++c.peaks;
    c.peak_pos[0] = c.peak_pos[1];
    c.peak_pos[1] = c.best_pos;
    if (c.first_search || c.peaks >= 2)
        c.table_index = af_position_to_index(c.best_pos, c.zoom);
    if (c.peaks < c.required) {
        af_enter_settle(FULL_SETTLE, AF_CAF_FULL);
        return;
    }
    c.found = 1;
    c.peak_distance = std::abs(c.peak_pos[1] - c.peak_pos[0]);
    af_enter_settle(FULL_SETTLE, AF_CAF_INFOCUS_SETUP);
    c.result = af_caf_result::peak_found;
    c.first_search = 0;
}

void infocus_search(uint32_t fv, int32_t pos)
{
    caf_t& c = g.caf;
    record(fv, pos);
    // The stretch the single search's in-focus search covers, or the full search's last bracket
    // of the peak when no single search has run.
    const int32_t span = g.span ? g.span : c.peak_distance;
    const window_t w = window_stats(window_for(span, c.step));
    update_best(w);
    c.step = std::max<uint32_t>(1, step_rule(fv).step / std::max<uint32_t>(1, g.watch.step_divisor));
    const uint32_t threshold =
        std::max<uint32_t>(THRESHOLD_MIN, uint32_t(uint64_t(w.max) * step_rule(w.max).factor / 1024));
    const uint32_t drop = w.max > fv ? w.max - fv : 0;
    if (drop > threshold) {
        g.dir = -g.dir;
        if (++c.peaks < c.required) {
            af_enter_settle(INFOCUS_SETTLE, AF_CAF_INFOCUS);
            return;
        }
        c.found = 1;
        c.result = af_caf_result::peak_found;
        af_enter_settle(INFOCUS_SETTLE, AF_CAF_WATCH_SETUP);
        return;
    }
    const bool near = towards_near();
    const int32_t next = pos + g.dir * move_for(c.step);
    if (!af_out_of_range(next, near ? 0 : 1)) {
        go(next);
        return;
    }
    printk(near ? "Detect NEAR Boundary (CAF: IF)" : "Detect FAR Boundary (CAF: IF)");
    if (!limit_reached(near)) {
        af_enter_settle(INFOCUS_SETTLE, AF_CAF_INFOCUS);
        return;
    }
    c.result = af_caf_result::no_peak;
    af_enter_settle(INFOCUS_SETTLE, AF_CAF_WATCH_SETUP);
}

void settle(int32_t pos)
{
    caf_t& c = g.caf;
    if (c.settle) {
        --c.settle;
        return;
    }
    if (c.result != af_caf_result::none && std::abs(c.best_pos - pos) > lens_step()) {
        const int32_t d = std::clamp(c.best_pos - pos, -lens_step(), lens_step());
        go(pos + d);
        return;
    }
    clear_search();
    c.phase = c.next_phase;
}

void watch(uint32_t fv, bool tele)
{
    caf_t& c = g.caf;
    switch (af_caf_watch_frame(g.watch, fv, g.luma_now, c.result == af_caf_result::peak_found, tele)) {
    case af_caf_event::scene_change: start_stability(REF / 4, AF_CAF_FULL_SETUP); break;
    case af_caf_event::refocus: c.phase = AF_CAF_INFOCUS_SETUP; break;
    case af_caf_event::none: break;
    }
}

void frame(const af_context_t& ctx, uint32_t fv, int32_t pos, bool tele)
{
    caf_t& c = g.caf;
    const uint32_t luma_jump = change_pct(g.luma_now, c.prev_luma), fv_jump = change_pct(fv, c.prev_fv);
    c.prev_luma = g.luma_now;
    c.prev_fv = fv;
    const uint16_t watched_before = c.watched;
    c.watched = ctx.value16;
    c.zoom = ctx.zoom_pos;
    if (c.phase != AF_CAF_WAIT_STILL) {
        const bool beyond_near = af_out_of_range(pos, 0), beyond_far = af_out_of_range(pos, 1);
        if (beyond_near || beyond_far) {
            printk(beyond_near ? "Out of NEAR Boundary (CAF)" : "Out of FAR Boundary (CAF)");
            const int32_t limit = beyond_near ? g.near_limit : g.far_limit;
            const int32_t other = beyond_near ? g.far_limit : g.near_limit;
            g.dir = other > limit ? 1 : -1;
            go(limit + g.dir * BOUNDARY_INSET * lens_step());
            c.phase = AF_CAF_FULL_SETUP;
            return;
        }
    }
    switch (c.phase) {
    case AF_CAF_WAIT_STILL:
        if (c.watched != watched_before)
            break;
        c.pass = 0;
        g.watch.period = 2 * REF;
        g.watch.step_divisor = REF / 4;
        c.first_search = 1;
        c.phase = AF_CAF_FULL_SETUP;
        break;
    case AF_CAF_FULL_SETUP:
        search_setup(step_rule(0).step);
        c.required = c.first_search ? FIRST_SEARCH_PEAKS : FULL_PEAKS;
        c.skip_scene = 1;
        c.phase = AF_CAF_FULL;
        break;
    case AF_CAF_FULL: full_search(fv, pos); break;
    case AF_CAF_INFOCUS_SETUP:
        search_setup(std::max<uint32_t>(1, step_rule(fv).step / std::max<uint32_t>(1, g.watch.step_divisor)));
        c.required = INFOCUS_PEAKS;
        c.infocus_start = pos;
        c.phase = AF_CAF_INFOCUS;
        break;
    case AF_CAF_INFOCUS:
        if (!scene_changed(luma_jump, fv_jump, tele, 60))
            infocus_search(fv, pos);
        break;
    case AF_CAF_SETTLE:
        if (!scene_changed(luma_jump, fv_jump, tele, 60))
            settle(pos);
        break;
    case AF_CAF_WATCH_SETUP: {
        // The watch period and the step divisor carry over from one watch to the next, unless
        // the search found no peak.
        const uint32_t period = g.watch.period, divisor = g.watch.step_divisor;
        af_caf_watch_setup(g.watch, fv, g.luma_now);
        if (c.result != af_caf_result::no_peak && period) {
            g.watch.period = period;
            g.watch.step_divisor = divisor;
        }
        c.first_search = 0;
        c.phase = AF_CAF_WATCH;
        break;
    }
    case AF_CAF_WATCH: watch(fv, tele); break;
    case AF_CAF_STABILITY:
        if (af_caf_stability_frame(g.stability, uint16_t(std::min<uint32_t>(luma_jump, 0xffff)), fv))
            c.phase = c.stability_next;
        break;
    default: c.phase = AF_CAF_WATCH_SETUP; break;
    }
}

} // namespace caf_impl

void continuous(const af_context_t& ctx, uint32_t fv, int32_t pos, bool tele) { caf_impl::frame(ctx, fv, pos, tele); }

} // namespace af_a

void af_enter_settle(uint8_t frames, uint8_t next_phase)
{
    af_a::caf_t& c = af_a::g.caf;
    c.prev_phase = c.phase;
    c.settle = frames;
    c.next_phase = next_phase == 255 ? c.phase : next_phase;
    c.phase = AF_CAF_SETTLE;
    c.scene_changes = 0;
    c.skip_scene = 1;
}

int af_position_to_index(int32_t target, int32_t zoom)
{
    using af_a::caf_impl::FOCUS_CURVES_MAX;
    const int first = lens_get_focus_table_entry(0, zoom), second = lens_get_focus_table_entry(1, zoom);
    if (first < 0 || first == LENS_FOCUS_CURVE_END)
        return 0;
    const bool rising = second == LENS_FOCUS_CURVE_END || second < 0 || second >= first;
    int index = 0;
    for (int i = 0; i < FOCUS_CURVES_MAX; ++i) {
        const int entry = lens_get_focus_table_entry(i, zoom);
        if (entry < 0 || entry == LENS_FOCUS_CURVE_END)
            break;
        index = i;
        if (rising ? entry >= target : entry <= target)
            break;
    }
    return index;
}
