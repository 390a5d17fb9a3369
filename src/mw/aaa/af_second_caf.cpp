// The second AF engine's frame step (rates, modes, statistics) and its continuous search: a full
// sweep over the search range that turns three times about the peak, an in-focus search around it
// that narrows the same way, then a watch of the focused picture that searches again when the
// focus value falls or the scene changes.
#include <algorithm>
#include <cstdlib>

#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_second.h"
#include "src/mw/aaa/af_second_state.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"

namespace af_b {

namespace {

uint16_t motor_word(uint32_t w) { return uint16_t(w >> 16); }

// The frame rate in use and the settle frames after a move, chosen again each frame from the
// sensor's exposure against the rate's shutter limit.
void follow_rate(uint16_t rate)
{
    if (rate != g.rate_seen) {
        g.rate_seen = rate;
        g.rate_in_use = rate == 60 || rate == 30 || rate == 15 ? rate : AF_B_REFERENCE;
        g.near_move = g.default_speed / g.rate_in_use;
        g.near_move2 = g.second_speed / g.rate_in_use;
    }
    g.speed_factor = g.rate_in_use;
    switch (rate) {
    case 60: g.settle_per_move = g.exposure >= g.shutter_limits[0] ? 0 : 1; break;
    case 30: g.settle_per_move = g.exposure < g.shutter_limits[1] ? 1 : 0; break;
    case 15: g.settle_per_move = g.exposure < g.shutter_limits[2] ? 1 : 0; break;
    case 120:
    case 240: g.settle_per_move = 0, g.speed_factor = AF_B_REFERENCE; break;
    default: g.settle_per_move = 1, g.speed_factor = AF_B_REFERENCE; break;
    }
}

// The AF statistics set-up sent to the pipeline: its block as it stands, with the four focus-value
// shifts (horizontal and vertical of both filters) at the engine's shift less the tile size's.
static_assert(sizeof(img_state_t::stat_debug) == AF_B_STAT_SETUP_BYTES);
void send_stat_setup()
{
    std::array<uint8_t, AF_B_STAT_SETUP_BYTES> rec{};
    std::copy_n(img_state().stat_debug, rec.size(), rec.begin());
    const uint16_t shift = uint16_t(g.stat_shift > g.stat_s ? g.stat_shift - g.stat_s : 0);
    for (const size_t at : AF_B_STAT_SHIFT_FIELDS) {
        rec[at] = uint8_t(shift);
        rec[at + 1] = uint8_t(shift >> 8);
    }
    img_set_aaa_stat_debug(rec.data());
}

// The statistics shift for the tile size: s = floor(log2(isqrt(v))), v the area over the tile
// size, rounded.
void follow_tile_size()
{
    const uint32_t tile = uint32_t(g.tile_w) * g.tile_h + 1;
    const uint32_t v = ((g.stat_area + 1) * 10 / tile + 5) / 10;
    if (v == g.stat_v)
        return;
    g.stat_v = v;
    uint32_t r = 0;
    while ((r + 1) * (r + 1) <= v)
        ++r;
    uint8_t s = 0;
    while (r > 1)
        r >>= 1, ++s;
    g.stat_s = s;
    send_stat_setup();
}

uint8_t requested_mode(const af_context_t& ctx)
{
    const uint16_t zoom_motor = motor_word(ctx.zoom_status[2]);
    if (ctx.kind == 1 && (ctx.sub_kind == 2 || ctx.sub_kind == 4))
        return 2;
    if ((ctx.kind == 1 && ctx.sub_kind == 1) || (ctx.kind == 5 && ctx.sub_kind == 5))
        return zoom_motor == 0 ? 1 : zoom_motor == 1 ? 4 : zoom_motor == 2 ? 3 : g.req_mode;
    return g.req_mode;
}

bool mode_enabled(uint8_t mode)
{
    const uint8_t bit = mode == 1 ? 0x1 : mode == 2 ? 0x2 : mode == 3 || mode == 4 ? 0x4 : 0;
    return (g.mask & bit) != 0;
}

void change_mode(uint8_t req)
{
    const bool tracking = g.mode == 3 || g.mode == 4;
    const bool req_tracking = req == 3 || req == 4;
    if (req == g.mode) {
        if (g.mask != g.prev_mask)
            g.mode_change = g.restart = 1;
    } else {
        g.mode_change = 1;
        if (g.mode == 1 || g.mode == 2 || g.mode == AF_B_MODE_NONE || (tracking && req_tracking))
            g.restart = 1;
    }
    g.req_mode = req;
    if (g.mode_change && g.restart) {
        g.mode_change = g.restart = 0;
        g.mode = req;
        g.next_state = mode_enabled(req) ? 0 : AF_B_STATE_IDLE;
    }
}

void set_level(uint8_t level)
{
    if (level == g.speed_level)
        return;
    g.speed_level = level;
    g.level_value = level >= 1 && level <= 10 ? 1 + 20u * (level - 1u) : 0;
}

// ---- The continuous search ----

void issue(int32_t target, uint16_t speed, uint16_t settle, uint8_t ret)
{
    g.target = target;
    g.speed = speed;
    g.move_issued = 1;
    g.settle_left = settle;
    g.ret_state = ret;
    history_reset();
    g.next_state = 12;
}

void turn()
{
    g.dir = int8_t(-g.dir);
    ++g.reversals;
    g.turn_old = g.turn_new;
}

// True when the watched value jumped or the gain band changed: the search's counts start again.
bool disturbed()
{
    if (uint32_t(std::abs(int(g.watched) - int(g.watched_prev))) <= g.jump_threshold && g.band == g.band_prev)
        return false;
    g.frame_counter = 0;
    g.frames_per_step = 0;
    g.reversals = 0;
    history_reset();
    return true;
}

// Counts the frames between two steps; true on the frame that steps.
bool stepping_frame()
{
    if (g.frame_counter != g.frames_per_step) {
        ++g.frame_counter;
        record_step();
        return false;
    }
    g.frame_counter = 0;
    ++g.step_count;
    record_step();
    scene_ratios();
    run_thresholds();
    return true;
}

uint32_t drop()
{
    const uint32_t d = g.peak_fv > g.values.fv ? g.peak_fv - g.values.fv : 0;
    g.drop_pct = uint32_t(uint64_t(d) * 100 / (uint64_t(g.threshold) + 1));
    return d;
}

// One step on the way the search goes; at a limit the search turns there. True when it turned.
bool step_on(uint8_t ret)
{
    g.acc_move += g.dir * int32_t(g.step);
    const int32_t target = g.pos + g.dir * int32_t(g.step);
    g.target = target;
    g.speed = af_b_move_speed(g.step);
    const bool up = target >= g.upper, down = target <= g.lower;
    if (!up && !down)
        return false;
    const int32_t limit = up ? g.upper : g.lower;
    ++(up ? g.upper_hits : g.lower_hits);
    turn();
    g.turn_new = limit;
    issue(limit, af_b_move_speed(uint32_t(std::abs(limit - g.pos))), g.settle_per_move, ret);
    return true;
}

bool both_limits_hit() { return g.upper_hits > 1 && g.lower_hits > 1; }

void to_all_window_tiles()
{
    g.kind = AF_B_KIND_WINDOW;
    g.upper_hits = g.lower_hits = g.reversals = g.done = 0;
}

void to_best(uint16_t settle)
{
    const int32_t t = af_b_snap(g.peak_pos, g.step_unit);
    issue(t, af_b_move_speed(uint32_t(std::abs(t - g.pos))), settle, 5);
}

// Past the peak (the drop below it beyond the threshold): turn back a quarter of the way short of
// it; the third turn ends the climb there (`at_third`). True when the climb turned.
bool passed_peak(uint8_t self, void (*at_third)())
{
    if (drop() <= g.threshold)
        return false;
    turn();
    g.turn_new = g.pos;
    if (g.reversals < 3) {
        issue((3 * g.peak_pos + g.pos) >> 2, g.default_speed, g.settle_per_move, self);
    } else {
        g.done = g.result_valid = 1;
        at_third();
    }
    return true;
}

// Both ends met more than once without a peak: the centre tiles give way to all the window's
// (`to_window`), and with those the search ends at the best position it saw.
void at_both_limits(void (*to_window)(), uint16_t best_settle)
{
    if (!both_limits_hit())
        return;
    if (g.kind == AF_B_KIND_CENTRE) {
        to_all_window_tiles();
        to_window();
    } else {
        to_best(best_settle);
    }
}

void sweep()
{
    if (disturbed() || !stepping_frame())
        return;
    log_phase("C-FSP");
    const bool turned = passed_peak(2, [] {
        g.step_count = 0;
        issue(g.peak_pos, g.default_speed, g.settle_per_move, 3);
    });
    if (turned)
        return;
    step_on(2);
    at_both_limits([] {
        g.frame_counter = g.frames_per_step = 0;
        g.turn_old = g.turn_new = g.pos;
    }, g.settle_per_move);
}

void infocus()
{
    if (uint32_t(std::abs(g.acc_move)) > g.range_estimate) {
        g.next_state = 1;
        return;
    }
    if (disturbed() || !stepping_frame())
        return;
    log_phase("C-IFS");
    const bool turned = passed_peak(4, [] {
        g.range_estimate = uint32_t(std::abs(g.turn_new - g.turn_old));
        issue(af_b_snap(g.peak_pos, g.step_unit), g.default_speed, uint16_t(g.settle_per_move + 1), 5);
    });
    if (turned)
        return; // the turn's history reset has cleared the step count
    step_on(4);
    at_both_limits([] { issue(g.target, g.speed, g.settle_per_move, 1); }, 2);
}

void watch()
{
    if (g.frame_counter < g.frames_per_step) {
        ++g.frame_counter;
    } else {
        g.frame_counter = 0;
        if (uint32_t(std::abs(int(g.watched) - int(g.watched_prev))) > g.jump_threshold) {
            g.next_state = 3;
        } else {
            ++g.watch_count;
            record_step();
            scene_ratios();
            run_thresholds();
            const uint32_t off = uint32_t(std::abs(int64_t(g.ref_fv) - int64_t(g.values.fv)));
            if (g.ratios.combined > g.scene_limit || off > g.threshold)
                g.next_state = 3;
            else
                log_phase("C-WT");
        }
    }
    if (g.pos > g.upper || g.pos < g.lower)
        g.next_state = 3;
}

void wait_after_move()
{
    if (g.move_issued)
        record_step();
    if (g.settle_left) {
        --g.settle_left;
        return;
    }
    g.fv_change_pct = uint32_t(uint64_t(std::abs(int64_t(g.values.fv) - int64_t(g.fv_prev))) * 100 /
                               (uint64_t(std::min(g.values.fv, g.fv_prev)) + 1));
    g.next_state = g.ret_state;
    if (g.move_issued) {
        history_reset();
        g.move_issued = 0;
    }
}

void clear_search()
{
    g.upper_hits = g.lower_hits = g.done = 0;
    g.frame_counter = 0;
    g.reversals = 0;
    g.step_count = 0;
    g.frames_per_step = 0;
    g.ring_len = 48;
    g.step = g.step_unit;
}

} // namespace

void continuous(af_context_t& ctx)
{
    g.prev_state = g.state;
    g.state = g.next_state;
    if (motor_word(ctx.focus_status[5]) != 0 || motor_word(ctx.zoom_status[2]) != 0)
        return;
    g.watched_prev = g.watched;
    g.watched = ctx.value16;
    const int32_t a = int32_t(ctx.focus_status[1]), b = int32_t(ctx.focus_status[2]);
    // E1 is the larger end of the search, E2 the smaller, whichever way the driver lists them.
    g.e = {std::max(a, b), std::min(a, b), int32_t(ctx.focus_status[3]), int32_t(ctx.focus_status[4])};
    apply_range(ctx.ctrl[2]);
    g.fv_prev = g.values.fv;
    g.values = af_b_focus_values(ctx.stat, ctx.ctrl[3], g.kind);
    switch (g.state) {
    case 0:
        g.kind = AF_B_KIND_CENTRE;
        g.dir = 1;
        g.next_state = 3;
        break;
    case 1:
        clear_search();
        g.last_change = 0;
        g.turn_old = g.turn_new = g.pos;
        history_reset();
        g.next_state = 2;
        break;
    case 2: sweep(); break;
    case 3: {
        const bool valid = g.result_valid;
        clear_search();
        g.acc_move = 0;
        const uint32_t span = uint32_t(std::abs(g.turn_new - g.turn_old));
        g.range_estimate = valid ? std::max(span * 2 / 3, g.min_range) : 2 * g.min_range;
        g.result_valid = 0;
        history_reset();
        g.next_state = 4;
        break;
    }
    case 4: infocus(); break;
    case 5:
        g.frame_counter = 0;
        g.watch_count = 0;
        g.frames_per_step = 4;
        g.ring_len = 64;
        g.step = g.step_unit;
        history_reset();
        g.ref_fv = g.values.fv;
        g.next_state = 6;
        break;
    case 6: watch(); break;
    case 12: wait_after_move(); break;
    case AF_B_STATE_IDLE: g.target = af_b_snap(g.pos, g.step_unit); break;
    default: break;
    }
}

} // namespace af_b

using namespace af_b;

int af_b_frame(af_context_t& ctx)
{
    ++g.frames;
    if (g.stat_reset) {
        g.stat_reset = 0;
        const img_af_tile_t& t = img_state().af_tile_other;
        g.stat_area = uint32_t(t.cols) * t.rows;
        g.stat_s = 0;
        send_stat_setup();
    }
    g.prev_mask = g.mask;
    g.mask = ctx.ctrl[0];
    const img_af_tile_t& tiles = img_state().af_tile_other;
    g.tile_w = std::max<uint16_t>(tiles.tile_width, 1);
    g.tile_h = std::max<uint16_t>(tiles.tile_height, 1);
    g.gain_prev = g.gain;
    g.gain = ctx.fine_gain;
    g.band_prev = g.band;
    g.band = g.gain / AF_B_GAIN_BAND;
    g.brightness = std::max<uint16_t>(1, uint16_t(g.band / std::max<uint16_t>(g.brightness_divisor, 1)));
    g.exposure = img_state().exp_video.sht;
    follow_rate(ctx.video_cfg);
    g.pos = g.target = ctx.focus_pos;
    g.zoom = ctx.zoom_pos;
    follow_tile_size();
    change_mode(requested_mode(ctx));
    set_level(ctx.ctrl[4]);
    debug_code(ctx);
    if (g.mode == 1)
        continuous(ctx);
    else if (g.mode == 2)
        single(ctx);
    else if (g.mode == 3 || g.mode == 4)
        tracking(ctx);
    ctx.focus_target = g.target;
    ctx.focus_speed = g.speed ? g.speed : g.default_speed;
    log_frame(ctx);
    return 0;
}
