// Contrast auto focus, the first engine. A single search runs a full scan with coarse steps until
// the focus value has dropped twice below its maximum by more than the threshold, then an
// in-focus search with fine steps around the best position, and ends on the best position found.
// Every position is tried only once the motor has stopped and the statistics of a frame taken
// there have arrived. In video the continuous search (af_contrast_caf.cpp) takes over after it.
#include "src/mw/aaa/af_contrast.h"

#include <algorithm>
#include <cstdlib>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_contrast_state.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/lens/lens.h"

namespace af_a {

engine_t g;

void clear_search()
{
    g.hist = {};
    g.hist_n = 0;
    g.fv_max = 0;
    g.drops = 0;
    g.hit_near = g.hit_far = 0;
}

void record(uint32_t fv, int32_t pos)
{
    history_t& h = g.hist[g.hist_n % AF_HISTORY];
    h = {g.luma_now, fv, pos, 1};
    ++g.hist_n;
}

const history_t* back(unsigned k) { return g.hist_n > k ? &g.hist[(g.hist_n - 1 - k) % AF_HISTORY] : nullptr; }

void go(int32_t target) { g.target = std::clamp(target, std::min(g.near_limit, g.far_limit), std::max(g.near_limit, g.far_limit)); }

uint32_t change_pct(uint32_t a, uint32_t b)
{
    const uint32_t d = a > b ? a - b : b - a;
    return uint32_t(uint64_t(d) * 100 / (uint64_t(std::min(a, b)) + 1));
}

} // namespace af_a

namespace {

using namespace af_a;

enum af_phase : uint8_t {
    PH_START = 0,
    PH_FULL_SCAN = 2,
    PH_INFOCUS_SETUP = 3,
    PH_INFOCUS = 4,
    PH_SETTLE = 5,
    PH_DONE = 6,
    PH_SPAN_EXCEEDED = 7,
    PH_HOLD = 18,
};

// The built-in tuning record's values this engine reads.
constexpr unsigned PEAK_COUNT = 2;          // drops that confirm a peak in the full scan
constexpr uint32_t THRESHOLD_FACTOR = 100;  // x maximum / 1024
constexpr uint32_t THRESHOLD_MIN = 5;
constexpr uint32_t PREVIOUS_PASS_SHARE = 85; // % of this pass's maximum the last pass must reach
constexpr uint32_t INFOCUS_DROP = 9;         // % of the maximum
// Frames a position is held before its statistics count: the one the motor stopped in and the
// one whose statistics come back.
constexpr uint8_t SETTLE_FRAMES = 2;
// The continuous watch: a frame-rate reference of 30, the lens's luma limits of the scene check
// (percent change from one frame to the next), wide and past its wide range, and the focus
// value's; the adaptive change threshold's and required changes' bounds; the stability range.
constexpr uint32_t REF = AF_CAF_REFERENCE;
constexpr uint32_t LUMA_LIMIT_WIDE = AF_CAF_LUMA_LIMIT_WIDE, LUMA_LIMIT_TELE = AF_CAF_LUMA_LIMIT_TELE;
constexpr uint32_t FV_JUMP_WIDE = 7, FV_JUMP_TELE = 5;
constexpr uint8_t THRESHOLD_LOW = 5, THRESHOLD_HIGH = 9, REQUIRED_LOW = 3, REQUIRED_HIGH = 5;
constexpr uint32_t STABLE_RANGE = 5;
constexpr uint32_t STEP_PERCENT = 90; // the tuning record's first step percentage
// Lens steps the lens is sent inside a search limit it was found beyond.
constexpr int32_t BACK_INSIDE = 4;
// The in-focus search: the frames it settles after turning at a limit.
constexpr uint8_t INFOCUS_LIMIT_SETTLE = 4;
// Lens 65 without a peak in a dark picture goes to its 2-metre focus. Dark is below the luma
// floor of the result test (this machine's AF statistics put a grey card in daylight near 750).
constexpr uint8_t DARK_GOTO_LENS = 65;

// The two lens modules' parameters. The focus range is the module's travel in its own units: a
// step of the search is worked out in those units and then taken onto the travel the lens
// reports, so the same parameters serve whatever the lens counts in.
constexpr af_lens_params_t LENS_PARAMS[] = {
    {.lens_id = 64, .focus_range = 5000000, .scale_factor = 1780, .scale_offset = 32768, .far_at_upper_end = false,
     .steps = {200, 600, 180, 300, 300, 600}, .counts = {2, 2, 4, 4, 3}, .widen_far = 30, .widen_near = 45},
    {.lens_id = 65, .focus_range = 4500000, .scale_factor = 1943, .scale_offset = 0, .far_at_upper_end = true,
     .steps = {20000, 300, 180, 180, 780, 0}, .counts = {2, 4, 3, 3, 5}, .widen_far = 20, .widen_near = 20},
};
// Until a start has seen one of the two lenses, the first one's.
af_lens_params_t g_params = LENS_PARAMS[0];
// The ends of the lens's focus travel, as the start read them.
int32_t g_far_end = 0, g_near_end = 0;

// Tile weights of the four windows over the 8 x 5 grid, row by row.
constexpr std::array<uint8_t, AF_TILES> make_window(unsigned w)
{
    std::array<uint8_t, AF_TILES> t{};
    for (unsigned r = 0; r < 5; ++r)
        for (unsigned c = 0; c < 8; ++c) {
            bool on = false;
            if (w == 0 || w == 3)
                on = r >= 1 && r <= 3 && c >= 2 && c <= 5;
            else if (w == 1)
                on = (r >= 1 && r <= 3 && c >= 1 && c <= 6) || ((r == 0 || r == 4) && (c == 3 || c == 4));
            else
                on = true;
            t[r * 8 + c] = on ? 1 : 0;
        }
    return t;
}
// The end of a single search in the AF output block: found (a peak, a focus value above 256 and a
// picture not too dark) or not; a search that ran past its span clears the areas it reports.
// The luma floor is this machine's: its AF statistics put a grey card in daylight near 750 on the
// scaled mean luma, a quarter of that is a dark picture.
constexpr uint32_t RESULT_MIN_FV = 256, RESULT_MIN_LUMA = 190;
constexpr size_t AREA_RECORD_BYTES = 9; // a byte and four 16-bit values
void report_end(af_context_t& ctx)
{
    ctx.done = 0;
    if (g.phase == PH_DONE)
        ctx.out[0] = g.peak_found && g.fv_max > RESULT_MIN_FV && g.luma > RESULT_MIN_LUMA ? 1 : 0;
    else if (g.phase == PH_SPAN_EXCEEDED) {
        const size_t areas = ctx.ctrl[9] == 0 ? 5 : ctx.ctrl[9] == 1 ? 1 : 0;
        std::fill_n(ctx.out + 2, areas * AREA_RECORD_BYTES, uint8_t(0));
    }
}

// The return to the best position found, then on with the phase asked for (an in-focus search
// from its set-up, so that it measures its own span); the scan is printed on arrival.
void return_to_best(int32_t pos)
{
    if (std::abs(g.best - pos) > g.fine) {
        if (!g.returning)
            printk((g.best > pos) == (g.near_limit > g.far_limit) ? "return(near)" : "return(far)");
        g.returning = 1;
        go(g.best);
        return;
    }
    const unsigned n = std::min<unsigned>(g.hist_n, AF_HISTORY);
    for (unsigned k = n; k-- > 0;) {
        const history_t* h = back(k);
        printk("\t%3d %4d %5d %5d %5d %5d %5d %5d %5d %d %d", int(n - 1 - k), int(h->pos), int(h->fv), int(h->stat),
               int(g.fv_max), int(g.best), int(g.near_limit), int(g.far_limit), int(g.fine), g.dir, int(h->valid));
    }
    printk("\tz_pos_max = %d, afv_max = %d", int(g.best), int(g.fv_max));
    g.state = AF_SINGLE;
    g.phase = g.return_phase == PH_INFOCUS ? uint8_t(PH_INFOCUS_SETUP) : g.return_phase;
    g.target = pos;
}

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

constexpr std::array<std::array<uint8_t, AF_TILES>, 4> WINDOWS = {make_window(0), make_window(1), make_window(2),
                                                                  make_window(3)};

void focus_point_line(int32_t pos)
{
    printk("!!!!!!!! FOCUS point: %d, current point: %d, fv_max = %d", int(g.target), int(pos), int(g.fv_max));
}

void finish_single(uint8_t phase, bool peak = true)
{
    g.phase = phase;
    g.state = g.continuous ? AF_CONTINUOUS : AF_SINGLE;
    g.pending = af_caf_result::none;
    g.peak_found = peak && phase == PH_DONE && g.fv_max > 0 ? 1 : 0;
    // The continuous search watches the picture the single search focused.
    g.caf.phase = AF_CAF_WATCH_SETUP;
    g.caf.result = g.peak_found ? af_caf_result::peak_found : af_caf_result::no_peak;
    g.caf.best_pos = g.best;
    g.caf.best_fv = g.fv_max;
}

// The full scan: coarse steps, both ends reversing the direction, a peak after PEAK_COUNT drops.
void full_scan(uint32_t fv, int32_t pos)
{
    record(fv, pos);
    if (fv > g.fv_max) {
        g.fv_max = fv;
        g.best = pos;
        const history_t* two_back = back(2);
        g.best2 = two_back ? two_back->pos : pos;
    }
    const uint32_t threshold = std::max(THRESHOLD_MIN, g.fv_max * THRESHOLD_FACTOR / 1024);
    if (g.fv_max - fv > threshold && ++g.drops >= PEAK_COUNT) {
        const bool use_mean = g.prev_max != 0 && g.prev_max * 100 >= g.fv_max * PREVIOUS_PASS_SHARE;
        const int32_t m1 = g.best, m2 = use_mean ? g.prev_best : g.best;
        go(use_mean ? (m1 + m2) / 2 : m1);
        printk("Peak found in SAF-FS(%d)!!  M1: %d, M2: %d, r: %d)", int(g.frames), int(m1), int(m2),
               int(use_mean ? 1 : 0));
        focus_point_line(pos);
        g.prev_max = g.fv_max;
        g.prev_best = g.best;
        g.pending = af_caf_result::peak_found;
        g.phase = PH_INFOCUS_SETUP;
        return;
    }
    const int32_t next = pos + g.dir * g.coarse;
    const bool towards_near = (g.dir > 0) == (g.near_limit > g.far_limit);
    const int side = towards_near ? 0 : 1;
    if (!af_out_of_range(next, side)) {
        go(next);
        return;
    }
    const int32_t limit = towards_near ? g.near_limit : g.far_limit;
    if (pos != limit) {
        go(limit); // the end itself is tried too
        return;
    }
    if (towards_near) {
        printk("Detect NEAR Boundary (SAF: FS)");
        g.hit_near = 1;
    } else {
        printk("Detect FAR Boundary (SAF: FS)");
        g.hit_far = 1;
    }
    if (g.hit_near && g.hit_far) {
        if (g.lens_id == DARK_GOTO_LENS && g.dark && g.luma < RESULT_MIN_LUMA) {
            int32_t at[1] = {g.zoom};
            if (lens_get_reading(LENS_READ_FOCUS_2M, at) == 0) {
                printk("NO peak found and DARK in SAF-FS(%d)!!", int(g.frames));
                go(at[0]);
                printk("!!!!!!!! GOTO 2m: %d, current point: %d, fv_max = %d", int(g.target), int(pos), int(g.fv_max));
                finish_single(PH_DONE, false);
                return;
            }
        }
        if (g.pass == 0) {
            // A second pass over all tiles.
            g.pass = 1;
            g.window = 2;
            clear_search();
            g.dir = -g.dir;
            go(pos + g.dir * g.coarse);
            return;
        }
        printk("NO peak found in SAF-FS(%d)!!", int(g.frames));
        go(g.best);
        focus_point_line(pos);
        finish_single(PH_DONE, false);
        return;
    }
    g.dir = -g.dir;
    // Back past the positions already scanned: on to the far side of where the scan started.
    const history_t* first = g.hist_n ? &g.hist[(g.hist_n > AF_HISTORY ? g.hist_n - AF_HISTORY : 0) % AF_HISTORY] : nullptr;
    go((first ? first->pos : pos) + g.dir * g.coarse);
}

// The in-focus search: fine steps from one coarse step before the best position across it.
void infocus(uint32_t fv, int32_t pos)
{
    record(fv, pos);
    if (fv > g.fv_max) {
        g.fv_max = fv;
        g.best = pos;
    }
    g.fv_min = std::min(g.fv_min, fv);
    if (g.offset > g.span) {
        go(g.best);
        focus_point_line(pos);
        finish_single(PH_SPAN_EXCEEDED);
        return;
    }
    if (g.best != pos && g.fv_max - fv > g.fv_max * INFOCUS_DROP / 100) {
        g.dir = -g.dir;
        go(g.best);
        focus_point_line(pos);
        finish_single(PH_DONE);
        return;
    }
    const int32_t step = g.step_table[g.step_index];
    const int32_t next = pos + g.dir * step;
    const bool towards_near = (g.dir > 0) == (g.near_limit > g.far_limit);
    if (af_out_of_range(next, towards_near ? 0 : 1)) {
        // Turn at the limit: the way to it counts towards the span, then a settle.
        const int32_t limit = towards_near ? g.near_limit : g.far_limit;
        printk(towards_near ? "Detect NEAR Boundary (infocus(SAF))" : "Detect FAR Boundary (infocus(SAF))");
        g.offset += std::abs(limit - pos);
        g.dir = -g.dir;
        g.speed = g.speed_table[0];
        go(limit);
        g.settle_left = INFOCUS_LIMIT_SETTLE;
        g.settle_next = PH_INFOCUS;
        g.phase = PH_SETTLE;
        return;
    }
    g.offset += step;
    g.speed = g.speed_table[g.step_index];
    g.table_index = af_position_to_index(next, g.zoom);
    go(next);
}

// The settle: its frames counted down; with a result pending, back to the best position seen
// (the search goes on from its peak, not from the limit it turned at); then the phase it was set
// for, with the maximum, the minimum and the history cleared (the best position stays).
void settle(int32_t pos)
{
    if (g.settle_left) {
        --g.settle_left;
        return;
    }
    if (g.pending != af_caf_result::none && std::abs(g.best - pos) > g.fine) {
        g.speed = g.speed_table[0];
        go(g.best);
        return;
    }
    g.hist = {};
    g.hist_n = 0;
    g.fv_max = 0;
    g.fv_min = 99999999;
    g.target = pos;
    g.phase = g.settle_next;
}

// A lens found beyond a search limit (the limits follow the lens's end positions, which a zoom
// moves) goes back inside it first, and the search goes on from there inwards.
bool back_inside(int32_t pos)
{
    const int side = af_out_of_range(pos, 0) ? 0 : af_out_of_range(pos, 1) ? 1 : -1;
    if (side < 0)
        return false;
    printk(side == 0 ? "Out of NEAR Boundary (SAF)" : "Out of FAR Boundary (SAF)");
    const int32_t limit = side == 0 ? g.near_limit : g.far_limit, other = side == 0 ? g.far_limit : g.near_limit;
    g.dir = other > limit ? 1 : -1;
    go(limit + g.dir * BACK_INSIDE);
    return true;
}

void single(uint32_t fv, int32_t pos)
{
    if (back_inside(pos))
        return;
    switch (g.phase) {
    case PH_START:
        af_start_single(0);
        g.dir = pos < (g.near_limit + g.far_limit) / 2 ? (g.near_limit > g.far_limit ? 1 : -1)
                                                      : (g.near_limit > g.far_limit ? -1 : 1);
        full_scan(fv, pos);
        break;
    case PH_FULL_SCAN:
        full_scan(fv, pos);
        break;
    case PH_INFOCUS_SETUP:
        // The span: between the full scan's last two peak positions, the maximum and the one two
        // entries before it; at least the two coarse steps around the peak the search starts over
        // (a maximum on the scan's first entry has no entry before it).
        g.span = std::max(std::abs(g.best - g.best2), 2 * g.coarse);
        clear_search();
        g.fv_min = 99999999;
        g.offset = 0;
        g.step_index = AF_INFOCUS_STEP_INDEX;
        g.speed = g.speed_table[0];
        g.dir = g.near_limit > g.far_limit ? 1 : -1;
        go(g.target - g.dir * g.coarse);
        g.phase = PH_INFOCUS;
        break;
    case PH_INFOCUS:
        infocus(fv, pos);
        break;
    case PH_SETTLE:
        settle(pos);
        break;
    default:
        break;
    }
}

} // namespace

void af_engine_reset()
{
    g = engine_t{};
    g_params = LENS_PARAMS[0];
    g_far_end = g_near_end = 0;
}

const af_lens_params_t& af_lens_params() { return g_params; }

int32_t af_step(uint32_t divisor)
{
    const uint64_t range = std::max<uint32_t>(g_params.focus_range, 1);
    const uint64_t units = range * STEP_PERCENT / (uint64_t(std::max<uint32_t>(divisor, 1)) * REF * 100);
    return int32_t(std::clamp<uint64_t>(units * uint64_t(std::max(g.travel, 1)) / range, 1, 0x7fffffff));
}

int32_t af_next_position(uint32_t divisor)
{
    const int32_t lo = std::min(g.near_limit, g.far_limit), hi = std::max(g.near_limit, g.far_limit);
    const int32_t next = int32_t(std::clamp<int64_t>(int64_t(g.pos) + int64_t(g.dir) * af_step(divisor), lo, hi));
    g.table_index = af_position_to_index(next, g.zoom);
    return next;
}

void af_set_search_limits(const uint32_t ends[4], uint8_t range_kind)
{
    // Lens 64 searches from E1 to E2, or to its macro end E4 for range kind 3; lens 65 from E1
    // to E2. A lens that reports no end positions keeps its travel's ends.
    const int32_t a = int32_t(ends[0]);
    const int32_t b = int32_t(g_params.lens_id == 64 && range_kind == 3 ? ends[3] : ends[1]);
    if (a == b) {
        g.far_limit = g_far_end, g.near_limit = g_near_end;
        return;
    }
    const bool far_high = g_far_end > g_near_end;
    const int32_t far = far_high ? std::max(a, b) + g_params.widen_far : std::min(a, b) - g_params.widen_far;
    const int32_t near = far_high ? std::min(a, b) - g_params.widen_near : std::max(a, b) + g_params.widen_near;
    const int32_t lo = std::min(g_far_end, g_near_end), hi = std::max(g_far_end, g_near_end);
    g.far_limit = std::clamp(far, lo, hi);
    g.near_limit = std::clamp(near, lo, hi);
}

void af_caf_watch_setup(af_caf_watch_t& w, uint32_t fv, uint32_t luma)
{
    w = af_caf_watch_t{};
    w.smoothed_fv = w.ref_fv = w.prev_fv = fv;
    w.smoothed_luma = w.prev_luma = luma;
    w.threshold = THRESHOLD_LOW;
    w.required = REQUIRED_LOW;
    w.period = 2 * REF;
    w.step_divisor = REF / 4;
}

af_caf_event af_caf_watch_frame(af_caf_watch_t& w, uint32_t fv, uint32_t luma, bool peak_found, bool tele)
{
    constexpr uint32_t N = 5 * REF;
    w.smoothed_fv = uint32_t((uint64_t(N - 1) * w.smoothed_fv + fv) / N);
    w.smoothed_luma = uint32_t((uint64_t(N - 1) * w.smoothed_luma + luma) / N);
    const uint32_t fv_change = change_pct(fv, w.smoothed_fv);
    const uint32_t luma_jump = change_pct(luma, w.prev_luma), fv_jump = change_pct(fv, w.prev_fv);
    w.prev_fv = fv;
    w.prev_luma = luma;
    if (luma_jump > (tele ? LUMA_LIMIT_TELE : LUMA_LIMIT_WIDE) || fv_jump > (tele ? FV_JUMP_TELE : FV_JUMP_WIDE))
        return af_caf_event::scene_change;
    ++w.frames;
    if (w.frames == w.period) {
        w.step_divisor = REF / 2;
        w.period = std::min(2 * w.period, 64 * REF);
    }
    if (w.frames % REF == 0) {
        if (w.changes_in_second && peak_found) {
            w.threshold = uint8_t(std::min<int>(w.threshold + 2, THRESHOLD_HIGH));
            w.required = uint8_t(std::min<int>(w.required + 1, REQUIRED_HIGH));
        } else if (!w.changes_in_second) {
            w.threshold = uint8_t(std::max<int>(w.threshold - 2, THRESHOLD_LOW));
            w.required = uint8_t(std::max<int>(w.required - 1, REQUIRED_LOW));
        }
        w.changes_in_second = 0;
    }
    if (fv_change < w.threshold) {
        w.consecutive = 0;
        return af_caf_event::none;
    }
    ++w.changes_in_second;
    if (w.consecutive >= w.required) {
        w.step_divisor = REF / 4;
        w.period = 2 * REF;
        w.consecutive = 0;
        return af_caf_event::refocus;
    }
    ++w.consecutive;
    return af_caf_event::none;
}

void af_caf_stability_start(af_caf_stability_t& s, uint32_t frames)
{
    s = af_caf_stability_t{};
    s.frames_left = s.window = std::clamp<uint32_t>(frames, 1, AF_CAF_RING);
}

bool af_caf_stability_frame(af_caf_stability_t& s, uint16_t measure, uint32_t fv)
{
    s.measure[s.count % AF_CAF_RING] = measure;
    s.fv[s.count % AF_CAF_RING] = fv;
    ++s.count;
    if (s.frames_left && --s.frames_left)
        return false;
    const unsigned n = unsigned(std::min<uint32_t>(s.count, s.window));
    uint16_t lo = 0xffff, hi = 0;
    uint64_t sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned k = (s.count - 1 - i) % AF_CAF_RING;
        lo = std::min(lo, s.measure[k]);
        hi = std::max(hi, s.measure[k]);
        sum += s.fv[k];
    }
    if (hi - lo >= int(STABLE_RANGE))
        return false;
    s.mean_fv = uint32_t(sum / n);
    return true;
}

const std::array<uint8_t, AF_TILES>& af_window(unsigned window) { return WINDOWS[window & 3]; }

int af_out_of_range(int32_t position, int side)
{
    const bool far_larger = g.far_limit > g.near_limit;
    if (side == 0)
        return far_larger ? position < g.near_limit : position > g.near_limit;
    if (side == 1)
        return far_larger ? position > g.far_limit : position < g.far_limit;
    return 0;
}

void af_start_single(uint8_t window_kind)
{
    g.window = window_kind == 0 ? 1 : window_kind == 1 ? 3 : 2;
    clear_search();
    g.best = g.best2 = 0;
    g.pending = af_caf_result::none;
    g.phase = PH_FULL_SCAN;
}

void af_start_return(uint8_t phase)
{
    g.state = AF_RETURN;
    g.return_phase = phase == 0 ? uint8_t(PH_INFOCUS) : phase == 1 ? uint8_t(PH_SPAN_EXCEEDED) : phase;
    g.hit_near = g.hit_far = 0;
    g.returning = 0;
}

void af_start_hold(uint8_t phase) { af_start_return(phase); }

void af_set_phase(uint8_t phase)
{
    if (phase == 0 || phase == 1 || phase == 3 || phase == 18)
        g.phase = phase;
}

unsigned af_stat_shift(const af_stat_layout_t& layout)
{
    return uint32_t(layout.tile_w) * layout.cols + 2u * layout.col_start == 1920 ? AF_STAT_SHIFT_1920 : AF_STAT_SHIFT;
}

void af_set_value_kind(uint8_t cubic, uint8_t skip)
{
    g.cubic = cubic;
    g.skip = skip;
}

uint32_t af_focus_value(const uint8_t* stat, unsigned window, const af_stat_layout_t& layout, uint32_t stat_mode)
{
    if (!stat || !layout.tile_w || !layout.tile_h)
        return 0;
    const auto& weights = af_window(window);
    uint64_t squares = 0, sum = 0;
    uint32_t luma = 0, n = 0;
    for (unsigned i = 0; i < AF_TILES; ++i) {
        if (!weights[i])
            continue;
        const uint8_t* t = stat + 8 * i;
        const uint64_t v = rd16(t + 4);
        squares += v * v;
        sum += v;
        luma += rd16(t + 6);
        ++n;
    }
    if (n == 0)
        return g.cubic ? g.cubic_value : 0; // no weighted tile: the cubic value and luma stay as they were
    const uint64_t k = 1440000u / layout.tile_h / layout.tile_w;
    g.luma_now = luma / n;
    g.luma = uint32_t((9 * uint64_t(g.luma) + uint64_t(g.luma_now) * k / 100) / 10);
    // m is at most K x 65535 / 100; its cube over 32768 is held to 32 bits.
    const uint64_t m = k * sum / (uint64_t(n) * 100);
    const uint64_t cube = m > 0x1fffff ? ~uint64_t(0) : m * m * m / 32768;
    g.cubic_value = uint32_t(std::min<uint64_t>(cube, 0xffffffffu));
    const uint64_t k_square = stat_mode == AF_STAT_MODE_PER_COLUMN ? k * 5 / std::max<uint16_t>(layout.cols, 1) : k;
    const uint32_t square = uint32_t(std::min<uint64_t>(k_square * (squares >> af_stat_shift(layout)) / 100, 0xffffffffu));
    if (g.skip == 2) {
        g.cubic_value = 0;
        return 0;
    }
    return g.cubic ? g.cubic_value : square;
}

uint32_t af_focus_value(const uint8_t* stat, unsigned window, uint16_t tile_w, uint16_t tile_h)
{
    return af_focus_value(stat, window, af_stat_layout_t{tile_w, tile_h, 8, 0});
}

int af_engine_start(af_context_t& ctx)
{
    const uint8_t continuous = g.continuous, cubic = g.cubic, skip = g.skip;
    g = engine_t{};
    g.continuous = continuous;
    af_set_value_kind(cubic, skip);
    lens_info_t l{};
    lens_get_info(&l);
    g.lens_id = l.lens_id;
    for (const af_lens_params_t& p : LENS_PARAMS)
        if (p.lens_id == l.lens_id)
            g_params = p;
    const int32_t inf = int32_t(l.focus_inf), upend = int32_t(l.focus_upend);
    // Lens 64 has its far end at the infinity position, 65 the other way.
    g_far_end = g.far_limit = g_params.far_at_upper_end ? upend : inf;
    g_near_end = g.near_limit = g_params.far_at_upper_end ? inf : upend;
    g.travel = std::abs(upend - inf);
    // The full scan's step stays this machine's: a 24th of the travel, which the continuous
    // search's windows were measured with (the parameters' divisor-1 step is 24 lens steps on an
    // 800-step travel, a third finer, and the continuous search then ends a few steps short).
    g.coarse = std::max<int32_t>(g.travel / 24, 2);
    g.fine = af_step(AF_FINE_DIVISOR);
    // The in-focus search's tables: the entry it starts at steps by the fine step, the entries
    // below it by shares of that, every move at the lens's first speed.
    for (unsigned i = 0; i < g.step_table.size(); ++i) {
        g.step_table[i] = std::max<int32_t>(1, g.fine * int32_t(i + 1) / int32_t(AF_INFOCUS_STEP_INDEX + 1));
        g.speed_table[i] = 1;
    }
    g.speed = g.speed_table[0];
    g.state = AF_SINGLE;
    g.phase = PH_START;
    g.window = 1;
    ctx.word = uint32_t(l.lens_id);
    return 0;
}

int af_engine_frame(af_context_t& ctx)
{
    const uint16_t focus_motor = uint16_t(ctx.focus_status[5] >> 16), zoom_motor = uint16_t(ctx.zoom_status[2] >> 16);
    if (focus_motor == 3 || zoom_motor == 3)
        return 0;
    if (ctx.kind == 1 && ctx.sub_kind == 4) {
        ctx.done = 0;
        return 0;
    }
    // Video (kind 1): sub-kind 1 watches the picture after a search (continuous), 2 searches once.
    // A change from one to the other switches a running search: a single search from where the
    // lens stands, or the continuous search's in-focus search around it.
    if (ctx.kind == 1 && (ctx.sub_kind == 1 || ctx.sub_kind == 2)) {
        g.continuous = ctx.sub_kind == 1 ? 1 : 0;
        if (ctx.sub_kind != g.last_sub_kind && g.last_sub_kind != 0) {
            if (ctx.sub_kind == 2 && g.state == AF_CONTINUOUS) {
                g.state = AF_SINGLE;
                g.phase = PH_START;
                g.frames = 0;
            } else if (ctx.sub_kind == 1 && g.state == AF_SINGLE) {
                g.state = AF_CONTINUOUS;
                g.caf.phase = AF_CAF_INFOCUS_SETUP;
                g.watch.step_divisor = REF / 2;
            }
        }
        g.last_sub_kind = ctx.sub_kind;
    }
    const img_af_tile_t& tiles = img_state().af_tile_other;
    g.dark = ctx.dark;
    const uint32_t fv = af_focus_value(ctx.stat, g.window, {tiles.tile_width, tiles.tile_height, tiles.cols, tiles.col_start},
                                       ctx.stat_mode);
    if (zoom_motor != 0)
        return 0;
    const int32_t pos = g.pos = ctx.focus_pos;
    g.zoom = ctx.zoom_pos;
    af_set_search_limits(&ctx.focus_status[1], ctx.ctrl[8]);
    ctx.done = 1;
    if (focus_motor != 0)
        return 0;
    // The single search tries a position once its statistics have come; the continuous search
    // moves every frame and credits each value to the position it was taken at.
    if (g.settle && g.state != AF_CONTINUOUS) {
        --g.settle;
        return 0;
    }
    const int32_t before = g.target = pos;
    switch (g.state) {
    case AF_SINGLE:
        ++g.frames;
        if (g.phase == PH_DONE || g.phase == PH_SPAN_EXCEEDED || g.phase == PH_HOLD)
            report_end(ctx);
        else {
            single(fv, pos);
            if (g.phase == PH_DONE || g.phase == PH_SPAN_EXCEEDED)
                report_end(ctx); // also when the continuous search takes over from here
        }
        break;
    case AF_RETURN:
        return_to_best(pos);
        break;
    case AF_CONTINUOUS:
        ctx.done = 0;
        continuous(ctx, fv, pos, ctx.zoom_pos > 200 * g.fine);
        break;
    default:
        break;
    }
    if (g.target != before) {
        ctx.focus_target = g.target;
        ctx.focus_speed = std::max<uint16_t>(g.speed, 1);
        g.settle = g.state == AF_CONTINUOUS ? 0 : SETTLE_FRAMES;
    }
    return 0;
}

af_engine_view_t af_engine_view()
{
    return {g.state,       g.phase,     g.best,     g.fv_max,         g.frames,          g.pass,
            g.near_limit, g.far_limit, g.caf.phase, g.watch, g.caf.result, g.caf.best_pos, g.caf.pass, g.luma,
            g.table_index};
}

