// The second AF engine's zoom tracking: while the zoom moves, the focus follows the lens driver's
// focus curves (one for each subject distance) a little ahead of the zoom, on the curve below the
// focus at the wide end, or between the two curves around it, kept in the same proportion.
#include <algorithm>
#include <cstdlib>

#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_second.h"
#include "src/mw/aaa/af_second_state.h"
#include "src/peripheral/lens/lens.h"

namespace af_b {

namespace {

// The curves the start found in the focus table, or as many as there may be before it ran.
int max_curves() { return g.curves > 0 ? g.curves : AF_B_MAX_CURVES; }

int32_t entry(int curve, int32_t zoom) { return lens_get_focus_table_entry(curve, zoom); }
bool ended(int curve, int32_t zoom) { return entry(curve, zoom) == LENS_FOCUS_CURVE_END; }

// Below the tracking zoom limit with continuous search enabled: the lower curve alone.
bool below_limit() { return g.zoom < g.tracking_limit && (g.mask & 0x1); }

// The curves around the focus position at the current zoom, and its place between them.
void bracket()
{
    const int32_t focus = g.pos, z = g.zoom;
    int last = -1;
    for (int k = 0; k < max_curves() && !ended(k, z); ++k)
        last = k;
    if (last < 0) {
        g.curve_lo = g.curve_hi = 0;
    } else if (focus <= entry(0, z)) {
        g.curve_lo = 0;
        g.curve_hi = std::min(1, last);
    } else {
        g.curve_lo = g.curve_hi = last; // above all curves
        for (int k = 1; k <= last; ++k)
            if (entry(k, z) > focus) {
                g.curve_lo = k - 1;
                g.curve_hi = k;
                break;
            }
    }
    if (below_limit())
        return;
    const int32_t lo = entry(g.curve_lo, z), hi = entry(g.curve_hi, z);
    const int32_t den = std::max(std::abs(hi - lo), 1);
    const int32_t num = focus > hi ? 0 : std::abs(focus - lo);
    g.ratio_q = uint32_t(int64_t(num) * 1024 / den);
}

// The lower curve's entry at a zoom position; a curve that has ended gives way to the one below.
int32_t lower_at(int32_t zoom)
{
    while (g.curve_lo > 0 && ended(g.curve_lo, zoom))
        --g.curve_lo;
    return entry(g.curve_lo, zoom);
}

int32_t between_at(int32_t zoom)
{
    const int32_t lo = lower_at(zoom), hi = entry(g.curve_hi, zoom);
    if (hi == LENS_FOCUS_CURVE_END)
        return lo;
    return lo + int32_t(int64_t(std::abs(hi - lo)) * g.ratio_q / 1024);
}

void go(int32_t target)
{
    g.target = std::clamp(target, g.clamp_lo, g.clamp_hi);
    g.speed = af_b_move_speed(uint32_t(std::abs(g.target - g.pos)));
}

void follow()
{
    if (below_limit()) {
        g.kind = AF_B_KIND_CENTRE;
        go(lower_at(g.predicted));
        g.next_state = 1;
    } else {
        g.kind = AF_B_KIND_WINDOW;
        go(between_at(g.predicted));
        g.next_state = 3;
    }
}

} // namespace

void tracking(af_context_t& ctx)
{
    g.prev_state = g.state;
    g.state = g.next_state;
    if (uint16_t(ctx.focus_status[5] >> 16) != 0)
        return;
    const uint16_t zoom_motor = uint16_t(ctx.zoom_status[2] >> 16);
    if (zoom_motor == 0 && g.state != AF_B_STATE_IDLE)
        g.state = 4;
    g.watched_prev = g.watched;
    g.watched = ctx.value16;
    const int32_t a = int32_t(ctx.focus_status[1]), b = int32_t(ctx.focus_status[2]);
    g.e = {std::max(a, b), std::min(a, b), int32_t(ctx.focus_status[3]), int32_t(ctx.focus_status[4])};
    const uint16_t zoom_speed = uint16_t(ctx.zoom_status[2]);
    g.zoom_prev = g.zoom;
    g.zoom = ctx.zoom_pos;
    if (g.state == 0) {
        g.step_count = 0;
        const int32_t step = int32_t(zoom_speed / std::max<uint16_t>(g.speed_factor, 1));
        g.zoom_step = zoom_motor == 2 ? step : -step;
        g.look_at = g.zoom + (zoom_motor == 2 ? g.look_ahead : -int32_t(g.look_ahead));
        g.predicted = g.zoom;
    }
    g.predicted = std::clamp((g.zoom != g.zoom_prev ? g.zoom : g.predicted) + g.zoom_step, g.zoom_lo, g.zoom_hi);
    apply_range(0);
    g.fv_prev = g.values.fv;
    g.values = af_b_focus_values(ctx.stat, 0, g.kind);
    switch (g.state) {
    case 0:
        bracket();
        follow();
        break;
    case 1:
        go(lower_at(g.predicted));
        if (zoom_motor == 2 && g.zoom >= g.tracking_limit)
            g.next_state = 2;
        break;
    case 2:
        bracket();
        follow();
        break;
    case 3:
        go(between_at(g.predicted));
        if (below_limit())
            g.next_state = 2;
        break;
    case 4:
        g.restart = 1;
        g.target = af_b_snap(lower_at(g.zoom), g.step_unit);
        g.speed = af_b_move_speed(uint32_t(std::abs(g.target - g.pos)));
        break;
    default: break;
    }
}

} // namespace af_b
