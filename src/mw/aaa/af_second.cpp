/*
 * Turns one frame's tile statistics into focus values, then into a ring history with its peak,
 * slopes and scene-change percentages, all kept in the shared state g. af_b_focus_values returns
 * its result, while record_step and scene_ratios read g.values, so the caller has to store it
 * there first. scene_ratios also uses the newest ring entry and therefore belongs after
 * record_step. Both compare with g.fv_prev, which neither of them updates.
 */
#include "src/mw/aaa/af_second.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/af_second_state.h"
#include "src/mw/image/img_state.h"

namespace af_b {

engine_t g;

namespace {

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The top byte is widened before its shift, since shifting a set bit 7 into an int's sign bit
// would be unsafe to rely on.
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// Rows 0 to 4 of 8 weights each.
constexpr std::array<std::array<uint8_t, AF_B_TILES>, 3> CAF_WINDOWS = {{
    {1, 1, 1, 2, 2, 1, 1, 1, //
     1, 2, 2, 4, 4, 2, 2, 1, //
     1, 2, 3, 4, 4, 3, 2, 1, //
     1, 2, 3, 4, 4, 3, 2, 1, //
     1, 1, 1, 2, 2, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, //
     0, 0, 0, 4, 4, 0, 0, 0, //
     0, 0, 3, 4, 4, 3, 0, 0, //
     0, 0, 0, 4, 4, 0, 0, 0, //
     0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, //
     0, 0, 0, 1, 1, 0, 0, 0, //
     0, 0, 1, 1, 1, 1, 0, 0, //
     0, 0, 0, 1, 1, 0, 0, 0, //
     0, 0, 0, 0, 0, 0, 0, 0},
}};

constexpr unsigned HIST_FROM_AF = IMG_STAT_HIST_OFFSET - IMG_STAT_AF_OFFSET;

uint32_t sat32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0xffffffffu)); }

void add_tile(af_b_area_t& a, uint32_t luma, uint16_t raw_y, uint16_t raw_a, uint16_t raw_b, uint32_t na, uint32_t nb, uint32_t dy,
              uint32_t da, uint32_t db)
{
    ++a.count;
    a.luma += luma;
    a.y_raw += raw_y;
    a.band2_raw += raw_b;
    a.a += na;
    a.b += nb;
    a.a2 += uint64_t(na) * na;
    a.b2 += uint64_t(nb) * nb;
    a.dy += dy;
    a.da += da;
    a.db += db;
    a.max_a = std::max(a.max_a, raw_a);
    a.max_b = std::max(a.max_b, raw_b);
}

// The shifts act on the finished sums, not tile by tile, so small squares still count. An empty
// area divides by 1 and yields zero means.
void finish_area(af_b_area_t& a, uint8_t shift_a2, uint8_t shift_b2)
{
    const uint32_t n = std::max<uint32_t>(a.count, 1);
    a.mean_luma = uint32_t(a.luma / n);
    a.mean_a = uint32_t(a.a / n);
    a.mean_b = uint32_t(a.b / n);
    a.a2 >>= shift_a2;
    a.b2 >>= shift_b2;
}

} // namespace

// ---- The history ----

void history_reset()
{
    // Clearing the flags is enough: old values and positions stay in the ring, but readers test
    // valid first.
    for (unsigned i = 0; i < g.ring_len; ++i)
        g.valid[i] = 0;
    // record_step advances before it writes, so -1 puts the first entry at index 0.
    g.ring_idx = -1;
    g.entries = 0;
    g.step_count = 0;
    g.last_change = 0;
    g.peak_fv = 0;
    g.min_fv = AF_B_NO_MIN;
    g.max_band1_pos = g.min_band1_pos = g.peak_pos = g.min_pos = g.pos;
}

namespace {

// The position credited to ring entry i: the one recorded as many entries earlier as there are
// settle frames (the statistics lag the lens), when that entry is valid.
int32_t credited(int i)
{
    // Adding two ring lengths keeps the dividend from going negative: entry 1 with 3 settle frames
    // in a ring of 128 gives 254 % 128 = 126. Soon after a reset that entry is not valid, and the
    // entry's own position is used.
    const int back = (i - int(g.settle_per_move) + int(g.ring_len) * 2) % int(g.ring_len);
    return g.valid[size_t(back)] ? g.hpos[size_t(back)] : g.hpos[size_t(i)];
}

struct extreme_t {
    uint32_t max = 0, min = AF_B_NO_MIN;
    int imax = -1, imin = -1;
};
// On equal values the lowest index wins, which need not be the oldest entry. With no valid entry
// both indices stay -1, which credited must not be given.
extreme_t ring_extremes(unsigned stat)
{
    extreme_t e;
    for (unsigned i = 0; i < g.ring_len; ++i) {
        if (!g.valid[i])
            continue;
        const uint32_t v = g.h[stat][i];
        if (e.imax < 0 || v > e.max)
            e.max = v, e.imax = int(i);
        if (e.imin < 0 || v < e.min)
            e.min = v, e.imin = int(i);
    }
    return e;
}

// The 1 in the divisor covers a zero base: 100 against 150 gives 5000 / 101 = 49, and 0 against 5
// gives 500. k spreads the change over several step units.
uint32_t pct_of_smaller(uint32_t a, uint32_t b, uint32_t k = 1)
{
    const uint64_t d = a > b ? a - b : b - a;
    return sat32(d * 100 / (uint64_t(std::min(a, b)) * k + 1));
}

} // namespace

void record_step()
{
    // Step length in units, at least 1 so that it can divide: step 24 with unit 8 gives 3.
    const uint32_t k = std::max<uint32_t>(g.step / std::max<uint16_t>(g.step_unit, 1), 1);
    g.ring_idx = (g.ring_idx + 1) % int(g.ring_len);
    ++g.entries;
    const size_t i = size_t(g.ring_idx);
    const af_b_values_t& v = g.values;
    // The entry before, for the slopes of the sums: the last one recorded, when it is still valid.
    const size_t before = (i + g.ring_len - 1) % g.ring_len;
    // Rules out the first entry after a reset and a ring of one, where the entry before would be
    // this one.
    const bool has_before = g.entries > 1 && before != i && g.valid[before];
    // Has to be set before the extremes are searched, so that at least one valid entry is found.
    g.valid[i] = 1;
    g.hpos[i] = g.pos;
    // A value's place in this list becomes its first index in g.h, so the order must agree with
    // the H_ constants used to read it back.
    const uint32_t stats[H_STATS] = {
        sat32(v.centre.a2), sat32(v.window.a2), sat32(v.centre.b2), sat32(v.window.b2),
        v.centre.mean_luma, v.window.mean_luma, sat32(v.centre.dy / k), sat32(v.window.dy / k),
        v.centre.mean_a, v.centre.mean_b, v.window.mean_a, v.window.mean_b,
        sat32(v.centre.da / k), sat32(v.centre.db / k), sat32(v.window.da / k), sat32(v.window.db / k),
    };
    for (unsigned s = 0; s < H_STATS; ++s)
        g.h[s][i] = stats[s];
    // Slopes of the four sums per position moved (a move of none counts as one).
    constexpr hist_stat SLOPED[4] = {H_CA2, H_WA2, H_CB2, H_WB2};
    // The distance is unsigned in effect, so a slope's sign tells whether the sum rose or fell,
    // not which way the lens went. From 100 to 108 with a sum going from 4000 to 4800, the slope
    // is 100.
    const int64_t moved = has_before ? std::max<int64_t>(1, std::llabs(int64_t(g.pos) - g.hpos[before])) : 1;
    for (unsigned k = 0; k < 4; ++k)
        g.slopes[k] = has_before ? int32_t((int64_t(g.h[SLOPED[k]][i]) - int64_t(g.h[SLOPED[k]][before])) / moved) : 0;
    const bool centre = g.kind == AF_B_KIND_CENTRE;
    const extreme_t fv = ring_extremes(centre ? H_CB2 : H_WB2);
    const extreme_t band1 = ring_extremes(centre ? H_CA2 : H_WA2);
    g.peak_fv = fv.max;
    g.peak_pos = credited(fv.imax);
    // This is the entry where the value was recorded, without the settle shift applied to
    // peak_pos.
    g.peak_idx = fv.imax;
    g.min_fv = fv.min;
    g.min_pos = credited(fv.imin);
    g.max_band1_pos = credited(band1.imax);
    g.min_band1_pos = credited(band1.imin);
    g.last_change = int32_t(g.values.fv) - int32_t(g.fv_prev);
    g.rise_pct = pct_of_smaller(g.values.fv, g.min_fv);
}

void scene_ratios()
{
    uint64_t sum = 0;
    unsigned n = 0;
    for (unsigned i = 0; i < g.ring_len; ++i)
        if (g.valid[i])
            sum += g.h[H_WB2][i], ++n;
    const uint64_t mean = n ? sum / n : 0;
    uint64_t dev = 0;
    for (unsigned i = 0; i < g.ring_len; ++i)
        if (g.valid[i])
            dev += uint64_t(std::llabs(int64_t(g.h[H_WB2][i]) - int64_t(mean)));
    r_t& r = g.ratios;
    // Mean absolute deviation as a percentage of the mean: 100, 200 and 300 deviate by 200 in
    // total, 200 / 3 = 66, and 6600 / 200 = 33.
    r.mad_pct = n && mean ? sat32(dev / n * 100 / mean) : 0;
    uint64_t hist = 0;
    // Each bin weighs the same whatever its size, so one bin going from 0 to 50 adds 5000, or 78
    // after averaging.
    for (unsigned b = 0; b < AF_B_HIST_BINS; ++b)
        hist += pct_of_smaller(g.hist_new[b], g.hist_old[b]);
    r.hist_change = uint32_t(hist / AF_B_HIST_BINS);
    const af_b_values_t& v = g.values;
    auto ratio = [](uint64_t change, uint64_t base) { return sat32(change * 100 / (base + 1)); };
    const uint32_t k = std::max<uint32_t>(g.step / std::max<uint16_t>(g.step_unit, 1), 1);
    // The changes against the raw sums they were taken from.
    r.w_luma = ratio(v.window.dy / k, v.window.y_raw);
    r.c_luma = ratio(v.centre.dy / k, v.centre.y_raw);
    // The band sums were divided by the normaliser tile by tile but the changes were not, so the
    // base is scaled back to raw units.
    r.w_band1 = ratio(v.window.da / k, v.window.a * AF_B_NORMALISER);
    r.w_band2 = ratio(v.window.db / k, v.window.b * AF_B_NORMALISER);
    r.c_band1 = ratio(v.centre.da / k, v.centre.a * AF_B_NORMALISER);
    r.c_band2 = ratio(v.centre.db / k, v.centre.b * AF_B_NORMALISER);
    // After a reset the mean is 0, which also keeps the ring index of -1 from being used.
    r.b2_dev = mean ? sat32(uint64_t(std::llabs(int64_t(g.h[H_WB2][size_t(g.ring_idx)]) - int64_t(mean))) * 100 / mean)
                    : 0;
    r.fv_per_unit = pct_of_smaller(v.fv, g.fv_prev, k);
    // Built from the window area even when the centre kind is selected.
    r.combined = (r.w_luma + r.b2_dev + r.w_band1) / 2;
    const bool centre = g.kind == AF_B_KIND_CENTRE;
    r.scene1 = centre ? r.c_luma : r.w_luma;
    r.scene2 = centre ? r.c_band1 : r.w_band1;
}

} // namespace af_b

using namespace af_b;

const std::array<uint8_t, AF_B_TILES>& af_b_caf_window(unsigned window) { return CAF_WINDOWS[std::min(window, 2u)]; }

// Call it once per frame: it replaces the stored tiles and histogram, so a second call on the same
// data would report no changes.
af_b_values_t af_b_focus_values(const uint8_t* stat, unsigned window, uint8_t kind)
{
    af_b_values_t v{};
    v.centre.max_a = v.window.max_a = 0;
    // Returning here leaves the stored tiles alone, so the next frame with statistics is compared
    // with the last one that had them.
    if (!stat)
        return v;
    const auto& w = af_b_caf_window(window);
    const uint32_t area = uint32_t(g.tile_w) * g.tile_h + 1;
    for (unsigned i = 0; i < AF_B_TILES; ++i) {
        const uint8_t* t = stat + 8 * i;
        const uint16_t y = rd16(t + 6), a = rd16(t), b = rd16(t + 4);
        const uint32_t luma = uint32_t((uint64_t(y) << g.stat_shift) / area);
        const uint32_t na = a / AF_B_NORMALISER, nb = b / AF_B_NORMALISER;
        const uint32_t dy = uint32_t(std::abs(int(y) - int(g.prev_y[i])));
        const uint32_t da = uint32_t(std::abs(int(a) - int(g.prev_a[i])));
        const uint32_t db = uint32_t(std::abs(int(b) - int(g.prev_b[i])));
        // Stored for unweighted tiles too, so that a change of window does not compare against
        // stale values.
        g.prev_y[i] = y, g.prev_a[i] = a, g.prev_b[i] = b;
        // Weights select tiles and do not scale them. A centre tile is also added to the window
        // area; window 2 has no weight above 2, so its centre area stays empty.
        if (w[i] > 2)
            add_tile(v.centre, luma, y, a, b, na, nb, dy, da, db);
        if (w[i] != 0)
            add_tile(v.window, luma, y, a, b, na, nb, dy, da, db);
    }
    g.hist_old = g.hist_new;
    for (unsigned b = 0; b < AF_B_HIST_BINS; ++b)
        g.hist_new[b] = rd32(stat + HIST_FROM_AF + 4 * b);
    finish_area(v.centre, g.shifts[0], g.shifts[1]);
    finish_area(v.window, g.shifts[2], g.shifts[3]);
    const af_b_area_t& src = kind == AF_B_KIND_CENTRE ? v.centre : v.window;
    v.fv = sat32(src.b2);
    v.band1 = sat32(src.a2);
    return v;
}

int32_t af_b_snap(int32_t p, uint16_t unit)
{
    if (unit <= 1)
        return p;
    // The second remainder brings negative positions into 0 to unit - 1. With unit 8, 11 goes to
    // 8, 12 and 13 go to 16, and -3 goes to 0.
    const int32_t r = ((p % unit) + unit) % unit;
    if (r == 0)
        return p;
    return r < unit / 2 ? p - r : p + (unit - r);
}

uint16_t af_b_move_speed(uint32_t d)
{
    // Short moves get a speed proportional to their distance, capped to fit 16 bits.
    if (d < g.near_move)
        return uint16_t(std::min<uint32_t>(d * g.speed_factor, 0xffff));
    return g.default_speed;
}

void af_b_reset()
{
    // Goes further than history_reset: settings, previous tiles and histograms are replaced as
    // well.
    g = engine_t{};
    log_reset();
}

af_b_view_t af_b_view()
{
    return af_b_view_t{.mode = g.mode, .state = g.state, .next_state = g.next_state, .kind = g.kind,
                       .reversals = g.reversals, .upper_hits = g.upper_hits, .lower_hits = g.lower_hits,
                       .settle_per_move = g.settle_per_move, .rate_in_use = g.rate_in_use,
                       .speed_factor = g.speed_factor, .position = g.pos, .target = g.target,
                       .peak_pos = g.peak_pos, .upper = g.upper, .lower = g.lower, .fv = g.values.fv,
                       .peak_fv = g.peak_fv, .threshold = g.threshold, .step = g.step,
                       .range_estimate = g.range_estimate, .frames = g.frames};
}
