// The second AF engine's single search: a coarse climb that turns twice about the peak, a fine
// climb inside the bracket the turns left, the peak refined from its neighbours' focus values, and
// the result for the still (AF result byte, number of areas) in the AF output block.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_second.h"
#include "src/mw/aaa/af_second_state.h"

namespace af_b {

namespace {

// Rows 0 to 4 of 8 weights; a tile takes part when its weight is not 0.
constexpr std::array<std::array<uint8_t, AF_B_TILES>, AF_B_SAF_WINDOWS> SAF_WINDOWS = {{
    {0, 0, 0, 0, 0, 0, 0, 0, //
     0, 1, 2, 3, 4, 5, 6, 0, //
     0, 7, 8, 9, 10, 11, 12, 0, //
     0, 13, 14, 15, 16, 17, 18, 0, //
     0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, //
     0, 0, 0, 1, 1, 0, 0, 0, //
     0, 0, 0, 1, 1, 0, 0, 0, //
     0, 0, 0, 1, 1, 0, 0, 0, //
     0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, //
     0, 1, 1, 2, 2, 3, 3, 0, //
     0, 1, 1, 2, 2, 3, 3, 0, //
     0, 0, 0, 0, 0, 0, 0, 0, //
     0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, //
     1, 1, 0, 2, 2, 0, 3, 3, //
     4, 4, 0, 5, 5, 0, 6, 6, //
     7, 7, 0, 8, 8, 0, 9, 9, //
     0, 0, 0, 0, 0, 0, 0, 0},
    {},
}};

// finish clears 40 * 9 = 360 bytes from out + 2, so the output block must hold at least 362.
constexpr unsigned AREA_RECORDS = 40, AREA_RECORD_BYTES = 9; // a byte and four 16-bit values

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// Milliseconds, low byte first. debug_code reads the same two bytes as its second word.
uint16_t time_limit(const af_context_t& ctx) { return uint16_t(ctx.ctrl[12] | ctx.ctrl[13] << 8); }

// The window's sums with the raw band values squared.
void saf_values(const uint8_t* stat, unsigned window)
{
    // Each tile has 8 bytes, with the value used here in bytes 4 and 5. Squaring favours strong
    // tiles: values 100 and 300 give 100000, which a shift of 6 makes 1562, while the plain mean
    // is 200. Without statistics, or with a window of no tiles, both results are 0.
    const auto& w = af_b_saf_window(window);
    uint64_t b2 = 0, b = 0;
    uint32_t n = 0;
    for (unsigned i = 0; stat && i < AF_B_TILES; ++i) {
        if (!w[i])
            continue;
        const uint64_t v = uint16_t(stat[8 * i + 4] | stat[8 * i + 5] << 8);
        b2 += v * v;
        b += v;
        ++n;
    }
    g.fv_prev = g.values.fv;
    g.values = af_b_values_t{};
    g.values.fv = uint32_t(std::min<uint64_t>(b2 >> g.shifts[1], 0xffffffffu));
    g.values.window.b2 = g.values.centre.b2 = g.values.fv;
    g.saf_mean_b2 = n ? uint32_t(b / n) : 0;
}

// The single search's timing: ticks since its start.
uint32_t elapsed() { return now_ms() - g.saf_start_ms; }

// The climbs call this last, so that state 7 overrides whatever next state they chose.
void timeout_check(const af_context_t& ctx)
{
    if (time_limit(ctx) > AF_B_SAF_TIMEOUT_FLOOR_MS && g.saf_frames > g.saf_timeout_frames)
        g.next_state = 7;
}

// Any change of the watched value makes the climb skip its step. The frame step has already set
// the target to the present position, so the lens stays and the same state runs again.
bool watched_changed()
{
    if (g.watched == g.watched_prev)
        return false;
    history_reset();
    return true;
}

// State 5 takes two frames with this count: one uses up the settle frame, the next hands over to
// ret.
void wait_then(uint8_t ret)
{
    g.settle_left = 1;
    g.ret_state = ret;
    g.next_state = 5;
}

// A climb that meets a limit turns there. True when it did.
bool at_limit()
{
    // Tests the target just set, not the lens position, so the lens is sent exactly to the limit
    // and never beyond it.
    const bool up = g.target >= g.upper, down = g.target <= g.lower;
    if (!up && !down)
        return false;
    const int32_t limit = up ? g.upper : g.lower;
    g.turn_old = g.turn_new;
    g.turn_new = limit;
    ++g.reversals;
    ++(up ? g.upper_hits : g.lower_hits);
    g.dir = int8_t(-g.dir);
    g.target = limit;
    g.speed = g.default_speed;
    return true;
}

void coarse(const af_context_t& ctx)
{
    if (!watched_changed()) {
        record_step();
        run_thresholds();
        const uint32_t drop = g.peak_fv > g.values.fv ? g.peak_fv - g.values.fv : 0;
        const int32_t step = int32_t(g.step);
        // With a peak of 2000 and 65 per mille the threshold is 130, so a larger drop means the
        // peak has been passed.
        if (drop > g.threshold) {
            g.dir = int8_t(-g.dir);
            ++g.reversals;
            g.turn_old = g.turn_new;
            g.turn_new = g.pos;
            g.speed = g.default_speed;
            if (g.reversals >= 2) {
                g.done = 1;
                g.next_state = 2;
                // The direction is already reversed, so subtracting along it stays on the side the
                // lens is on, and the fine climb then crosses the peak. For a peak at 100, step
                // 12, direction now -1 and offset 0, the target is 109.
                g.target = g.peak_pos - g.dir * af_peak_offset() - (3 * g.dir * step) / 4;
            } else {
                // The first turn goes back to half a step short of the peak: 106 for the same
                // numbers.
                g.target = g.peak_pos - (g.dir * step) / 2;
                wait_then(1);
            }
        } else {
            g.target = g.pos + g.dir * step;
            g.speed = af_b_move_speed(g.step);
            if (at_limit()) {
                // A turn at a limit counts like one at a peak, so two of them also end the coarse
                // climb.
                if (g.reversals >= 2)
                    g.next_state = 2;
                else
                    wait_then(1);
            }
        }
        if (g.upper_hits > 1 && g.lower_hits > 1) {
            g.target = g.peak_pos;
            g.speed = g.default_speed;
            g.next_state = 6;
        }
        log_phase("S-FSP");
        log_steps("S-FSP");
    }
    timeout_check(ctx);
}

void fine(const af_context_t& ctx)
{
    if (watched_changed()) {
        timeout_check(ctx);
        return;
    }
    // Needs turn_old <= turn_new, which state 2 ensures by swapping. Outside the bracket the
    // search gives up at the best position seen.
    if (g.pos < g.turn_old || g.pos > g.turn_new) {
        g.target = g.peak_pos;
        g.speed = g.default_speed;
        g.next_state = 6;
        printk("Fpt: %d(F)", int(g.peak_pos));
        timeout_check(ctx);
        return;
    }
    record_step();
    run_thresholds();
    const uint32_t drop = g.peak_fv > g.values.fv ? g.peak_fv - g.values.fv : 0;
    if (drop > g.threshold) {
        g.dir = int8_t(-g.dir);
        ++g.reversals;
        // State 2 cleared the count, so the first turn past the peak ends the fine climb.
        if (g.reversals == 1)
            g.done = 1;
        else
            wait_then(3);
    } else {
        g.target = g.pos + g.dir * int32_t(g.step);
        g.speed = af_b_move_speed(g.step);
        if (g.target >= g.upper || g.target <= g.lower)
            g.done = 1;
    }
    if (g.done) {
        g.target = g.peak_pos - g.dir * af_peak_offset();
        g.speed = g.default_speed;
        g.next_state = 4;
        printk("Fpt: %d, Fpn: %d(S)", int(g.peak_pos), int(g.target));
    }
    log_phase("S-IFS");
    log_steps("S-IFS");
    timeout_check(ctx);
}

// The end of a search: the AF result byte (1 for a sharp enough success), the number of areas,
// the area records cleared, AF done.
void finish(af_context_t& ctx, uint8_t result, char how)
{
    ctx.out[0] = result;
    uint8_t areas = 0;
    // Areas are numbered from 1 in the window's weights, so the highest weight is their number: 18
    // for window 0, 9 for window 3.
    for (uint8_t w : af_b_saf_window(g.saf_window))
        areas = std::max(areas, w);
    ctx.out[1] = areas;
    std::memset(ctx.out + 2, 0, AREA_RECORDS * AREA_RECORD_BYTES);
    // done is 1 from start until the search ends, then 0.
    ctx.done = 0;
    g.next_state = AF_B_STATE_IDLE;
    printk(" sf time: %d(%c)", int(elapsed()), how);
}

void start(af_context_t& ctx)
{
    g.saf_start_ms = now_ms();
    g.saf_frames = 0;
    ctx.done = 1;
    apply_range(ctx.ctrl[8]);
    g.upper_hits = g.lower_hits = g.done = g.reversals = 0;
    g.saf_window = std::min<uint8_t>(ctx.ctrl[9], AF_B_SAF_WINDOWS - 1);
    g.step = 6u * g.step_unit;
    g.ring_len = 64;
    g.turn_old = g.turn_new = g.pos;
    // The limit as a number of frames: 2000 ms at 30 gives 60. Frames spent waiting for the motors
    // are not counted in saf_frames.
    g.saf_timeout_frames = uint32_t(time_limit(ctx)) * g.speed_factor / 1000;
    history_reset();
    // With no range to search, the picture is judged where the lens stands.
    if (g.upper == g.lower) {
        g.next_state = 4;
        return;
    }
    g.target = af_b_snap(g.pos + g.dir * int32_t(g.step), g.step_unit);
    g.speed = g.default_speed;
    // If the first step would reach a limit, the search starts from that limit and goes the other
    // way.
    if (g.target >= g.upper) {
        g.dir = -1;
        g.target = g.upper;
    } else if (g.target <= g.lower) {
        g.dir = 1;
        g.target = g.lower;
    }
    g.next_state = 1;
}

} // namespace

// One call runs one state, and next_state takes effect on the following call. The usual path is 0
// (start), 1 (coarse), 2 (hand-over), 3 (fine), 4 (judging the result), with 5 as the wait after a
// turn; 6 and 7 end without success. While either motor word is not 0 the pending state is kept
// and its work put off, so each state sees a lens at rest.
void single(af_context_t& ctx)
{
    g.prev_state = g.state;
    g.state = g.next_state;
    if (uint16_t(ctx.focus_status[5] >> 16) != 0 || uint16_t(ctx.zoom_status[2] >> 16) != 0)
        return;
    g.watched_prev = g.watched;
    g.watched = ctx.value16;
    const int32_t a = int32_t(ctx.focus_status[1]), b = int32_t(ctx.focus_status[2]);
    g.e = {std::max(a, b), std::min(a, b), int32_t(ctx.focus_status[3]), int32_t(ctx.focus_status[4])};
    g.kind = AF_B_KIND_WINDOW;
    // saf_window is set only in start, so state 0 reads the requested window itself. Later changes
    // of the request do not affect a running search.
    saf_values(ctx.stat, g.state == 0 ? ctx.ctrl[9] : g.saf_window);
    ++g.saf_frames;
    switch (g.state) {
    case 0: start(ctx); break;
    case 1: coarse(ctx); break;
    case 2:
        printk(" sf time: %d", int(elapsed()));
        // done has to be cleared here, or fine would finish on its first step.
        g.upper_hits = g.lower_hits = g.done = 0;
        g.acc_move = 0;
        g.reversals = 0;
        history_reset();
        g.step = 2u * g.step_unit;
        g.range_estimate = uint32_t(std::abs(g.turn_new - g.turn_old)) * 3 / 2;
        if (g.turn_old > g.turn_new)
            std::swap(g.turn_old, g.turn_new);
        g.next_state = 3;
        break;
    case 3: fine(ctx); break;
    case 4:
        // Sets the fixed end threshold that the next line compares with, so it must come first.
        run_thresholds();
        finish(ctx, uint64_t(AF_B_SAF_STAT_FACTOR) * g.saf_mean_b2 > g.threshold ? 1 : 0, 's');
        break;
    case 5:
        record_step();
        if (g.settle_left) {
            --g.settle_left;
            break;
        }
        g.next_state = g.ret_state;
        history_reset();
        break;
    case 6: finish(ctx, 0, 'f'); break;
    case 7:
        g.target = g.peak_pos;
        g.speed = g.default_speed;
        finish(ctx, 0, 't');
        break;
    case AF_B_STATE_IDLE: ctx.done = 0; break;
    default: break;
    }
}

} // namespace af_b

using namespace af_b;

const std::array<uint8_t, AF_B_TILES>& af_b_saf_window(unsigned window)
{
    // A number past the end gives the last window, which has no tiles.
    return SAF_WINDOWS[std::min<unsigned>(window, AF_B_SAF_WINDOWS - 1)];
}

int32_t af_peak_offset()
{
    // A negative index means no peak is recorded, so there is nothing to refine.
    const int p = g.peak_idx;
    if (p < 0)
        return 0;
    const unsigned n = g.ring_len;
    const auto& fv = g.h[H_WB2];
    const int64_t f = fv[size_t(p)];
    // The history is a ring, so entry 0 has entry n - 1 before it.
    const size_t before = (size_t(p) + n - 1) % n, after = (size_t(p) + 1) % n;
    // A neighbour without a valid entry counts as equal to the peak, giving a difference of 0.
    const int64_t fb = g.valid[before] ? int64_t(fv[before]) : f;
    const int64_t fa = g.valid[after] ? int64_t(fv[after]) : f;
    const int64_t d1 = std::llabs(fb - f), d2 = std::llabs(fa - f);
    const int64_t step = g.step;
    // The offset leans towards the neighbour closer in value, by at most half a step; positive is
    // towards the later entry. It is worked out in tenths for rounding, and the + 1 avoids
    // dividing by 0. With step 12, peak 1000 and neighbours 900 and 960, d1 = 100 and d2 = 40 give
    // 7200 / 281 = 25, rounded to 3.
    const int64_t u = step * (d1 - d2) * 10 / (2 * (d1 + d2) + 1);
    const int32_t offset = int32_t(u >= 0 ? (u + 5) / 10 : (u - 5) / 10);
    printk("BK: %d, FW: %d, F_sp: %d(%d)", int(d1), int(d2), int(offset), int(step * (d1 - d2) / (2 * (d1 + d2) + 1)));
    return offset;
}
