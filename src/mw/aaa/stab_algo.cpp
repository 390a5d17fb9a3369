// The stabilisation algorithms (see stab_algo.h): the shared state, the filters and trend, EIS.
#include "src/mw/aaa/stab_algo.h"

#include <algorithm>
#include <cstdlib>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/stab_state.h"


// Each row's taps, mirrored, add up to its normaliser.
constexpr bool rows_sum_up()
{
    // taps[7] is the centre and counts once; taps 0 to 6 each stand for two positions. The
    // static_assert below runs this at compile time, so a mistyped tap stops the build.
    for (const stab_filter_row_t& r : STAB_FILTERS) {
        int64_t s = r.taps[7];
        for (unsigned i = 0; i < 7; ++i)
            s += 2 * int64_t(r.taps[i]);
        if (s != r.sum)
            return false;
    }
    return true;
}

namespace stab_detail {

// The one instance of the algorithm's state. Starting again resets the rings, axes and offsets in
// it, but not the mover.
state_t g_state;
bool g_fail_alloc = false;
// The rings live in one aligned block of their own, taken by the first start.
std::array<ring_t, DIS_RINGS> g_ring_block;

// back 0 is the newest entry. Adding STAB_RING before subtracting keeps the unsigned index from
// going below zero: newest 2 and back 5 give STAB_RING - 3.
int32_t ring_at(std::span<const int32_t, STAB_RING> ring, unsigned newest, unsigned back)
{
    return ring[(newest + STAB_RING - back % STAB_RING) % STAB_RING];
}

void follow(const stab_frame_in_t& in)
{
    state_t& s = g_state;
    // A frame rate of 0 is taken as 30, which also keeps the division below valid.
    const uint16_t fps = in.fps ? in.fps : 30;
    if (fps != s.fps) {
        s.fps = fps;
        // Milliseconds in 1/256 units: 30 fps gives 8533, about 33.3 ms.
        s.frame_time = uint32_t(256000 / fps);
        s.filter_row = fps >= 45 ? s.setup.filter_60 : s.setup.filter_30;
    }
    // Taken on each call, since the focal length can change while the frame rate stays the same.
    s.focal_256 = in.focal_256;
}

int32_t to_pixels_256(int64_t units, unsigned axis)
{
    const stab_setup_t& su = g_state.setup;
    // An unset sense or focal length falls back to 256, the neutral factor. With gain 256, focal
    // 512 and sense 256, 100 units become 200, or 200/256 of a pixel.
    const int64_t sense = su.sense[axis] > 0 ? su.sense[axis] : 256;
    const int64_t focal = g_state.focal_256 ? g_state.focal_256 : 256;
    const int64_t v = units * su.pixel_gain[axis] * focal / (sense * 256);
    // Limiting to half the int32 range lets two such results be added without overflow.
    return int32_t(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2));
}

// A limit of zero or less means no limit.
int32_t clamp_limit(int32_t v, int32_t limit) { return limit > 0 ? std::clamp(v, -limit, limit) : v; }

bool start(const stab_setup_t& setup, unsigned rings, const char* fail_text)
{
    state_t& s = g_state;
    // Rings already held are reused when there are enough of them. Otherwise they are dropped
    // first, so a failed start leaves none behind.
    if (s.rings.size() < rings) {
        s.rings = {};
        s.ring_count = 0;
        if (g_fail_alloc || rings > g_ring_block.size()) {
            printk("%s", fail_text);
            return false;
        }
        s.rings = std::span<ring_t>(g_ring_block).first(rings);
        s.ring_count = rings;
    }
    for (unsigned i = 0; i < s.ring_count; ++i)
        s.rings[i].v.fill(0);
    // The setup has to be in place before follow(), which picks the filter row from it. Setting
    // fps to 0 makes that call see a new rate and work out the row and frame time again.
    s.setup = setup;
    s.fps = 0;
    s.newest = 0;
    s.axes = {};
    s.still_frames = 0;
    s.offset = {};
    s.last_pos = {};
    s.cell_ratio = setup.cell_ratio ? setup.cell_ratio : 1;
    // Whole 8x8 blocks only: a 100x50 window gives 12 * 6 = 72.
    s.blocks = uint32_t(setup.win_w / 8) * uint32_t(setup.win_h / 8);
    stab_frame_in_t in;
    in.fps = setup.fps;
    in.focal_256 = setup.focal_256;
    follow(in);
    return true;
}

void move_window()
{
    // Without a mover the offset is only computed and returned. The mover gets a copy, so it
    // cannot alter the state through its argument.
    if (g_state.mover) {
        const int32_t off[2] = {g_state.offset[0], g_state.offset[1]};
        g_state.mover(off);
    }
}

} // namespace stab_detail

using namespace stab_detail;

static_assert(rows_sum_up());

void stab_set_mover(stab_mover_fn mover) { g_state.mover = mover; }
void stab_fail_alloc_for_test(bool fail)
{
    g_fail_alloc = fail;
    // Dropping the rings forces the next start into the allocation path, which it would skip while
    // it still held enough. The started flags must fall too, or eis_frame() would index rings that
    // are gone.
    if (fail) {
        g_state.rings = {};
        g_state.ring_count = 0;
        g_state.started_eis = g_state.started_dis = false;
    }
}

int32_t stab_path_filter(unsigned newest, std::span<const int32_t, STAB_RING> ring, unsigned row)
{
    // A row past the table uses the last one.
    const stab_filter_row_t& r = STAB_FILTERS[std::min<unsigned>(row, STAB_FILTER_ROWS - 1)];
    int64_t sum = 0;
    for (unsigned k = 0; k < STAB_TAPS; ++k) {
        // Folds the second half of the window back onto the eight stored taps, so k 8 uses the
        // same tap as k 6. Dividing by the row's sum makes a constant ring come out unchanged.
        const int32_t tap = r.taps[k < 8 ? k : STAB_TAPS - 1 - k];
        sum += int64_t(tap) * ring_at(ring, newest, k);
    }
    return int32_t(sum / r.sum);
}

int32_t stab_gyro_angle(std::span<const uint32_t> samples, int32_t mean, unsigned shift)
{
    int64_t sum = 0;
    // The samples carry 8 more fraction bits than the mean. With mean 100 the zero is 25600; two
    // samples of 91136 at shift 9 add 128 each, and 256 / 256 gives an angle of 1.
    const int64_t zero = int64_t(mean) * 256;
    for (const uint32_t v : samples)
        sum += (int64_t(v) - zero) >> std::min(shift, 31u);
    return int32_t(std::clamp<int64_t>(sum / 256, INT32_MIN, INT32_MAX));
}

unsigned stab_trend_shift(int trend)
{
    // A stronger trend means a smaller shift and so more of the motion counted; each step doubles
    // it, making trend 3 eight times trend 0.
    switch (std::abs(trend)) {
    case 3: return 6;
    case 2: return 7;
    case 1: return 8;
    default: return 9;
    }
}

int stab_trend(const stab_axis_view_t& h, int32_t trend_limit, bool lens_moving)
{
    const int32_t newest = ring_at(h.motion, h.newest, 0);
    // A position past the limit overrides the other tests, and the sign then comes from the newest
    // move, with zero counting as positive.
    if (trend_limit > 0 && std::abs(h.accumulated) > trend_limit)
        return newest < 0 ? -3 : 3;
    int64_t sum = 0, diffs = 0, carried_pos = 0, carried_neg = 0;
    unsigned pos = 0, neg = 0;
    bool have_prev = false;
    int32_t prev = 0;
    for (unsigned back = 0; back < STAB_RING; ++back) {
        // Still frames are skipped entirely, so diffs compares neighbouring moves even when stills
        // lie between them.
        if (ring_at(h.still, h.newest, back))
            continue;
        const int32_t v = ring_at(h.motion, h.newest, back);
        sum += v;
        pos += v > 0;
        neg += v < 0;
        (v > 0 ? carried_pos : carried_neg) += std::abs(int64_t(v));
        if (have_prev)
            diffs += std::abs(int64_t(v) - prev);
        prev = v;
        have_prev = true;
    }
    // A shake moves the picture one way for a frame or two and back as far: its runs and its
    // counts of moves are those of a pan, but the recent moves carry it no further one way than
    // the other. A pan is a run (or many moves) one way that carries the picture at least twice
    // as far that way as back.
    const bool leans_pos = carried_pos > 2 * carried_neg, leans_neg = carried_neg > 2 * carried_pos;
    if (h.moves_pos >= 2 && leans_pos)
        return 2;
    if (h.moves_neg >= 2 && leans_neg)
        return -2;
    // While the lens moves, only the limit and the run tests above may report a trend; the weaker
    // evidence below is ignored.
    if (lens_moving)
        return 0;
    const int64_t mag = std::llabs(sum);
    // Looks for a large, steady sum: ten moves of 10 give 100 with no differences and pass. The
    // floor of 1 avoids dividing by zero in just that case.
    if (mag / std::max<int64_t>(diffs, 1) >= 7 && mag >= 97)
        return sum < 0 ? -2 : 2;
    if (pos > 10 && leans_pos)
        return 1;
    if (neg > 10 && leans_neg)
        return -1;
    return 0;
}

int eis_algo_init(const stab_setup_t& setup)
{
    g_state.started_eis = start(setup, EIS_RINGS, "----- eis_algo_init: memory allocate fail! -----\n");
    return g_state.started_eis ? 0 : -1;
}

stab_offset_t eis_frame(const stab_frame_in_t& in)
{
    state_t& s = g_state;
    if (!s.started_eis)
        return {0, 0};
    // Must come first, because the conversion and the path filter below depend on this frame's
    // focal length and filter row.
    follow(in);
    s.newest = (s.newest + 1) % STAB_RING;
    bool still = true;
    for (unsigned a = 0; a < 2; ++a) {
        axis_t& ax = s.axes[a];
        const std::span<const uint32_t> samples = a ? in.gyro_y : in.gyro_x;
        // Measured at the neutral shift, so that the dead zone means the same whatever the trend
        // is.
        const int32_t disp = stab_gyro_angle(samples, in.mean[a], stab_trend_shift(0));
        int32_t px = 0;
        const bool dead = std::abs(disp) <= s.setup.dead_zone[a];
        if (dead) {
            ax.moves_pos = ax.moves_neg = 0;
        } else {
            const int32_t m = to_pixels_256(disp, a);
            // Rounds 1/256 pixels to whole ones, halves upwards: 128 becomes 1, -128 becomes 0 and
            // -129 becomes -1.
            px = (m >= 0 ? m + 128 : m - 127) / 256;
            ax.note_move(px);
        }
        s.ring(RING_MOTION, a)[s.newest] = px;
        s.ring(RING_STILL, a)[s.newest] = px == 0;
        still = still && px == 0;
        // The rings must already hold this frame, as stab_trend() reads the newest entry.
        ax.trend = stab_trend(s.view(a), s.setup.trend_limit[a], in.lens_moving);
        // The same samples are integrated again with the shift of the trend just found, so a
        // detected pan adds more to the position than the measurement above.
        if (!dead)
            ax.accumulated += to_pixels_256(stab_gyro_angle(samples, in.mean[a], stab_trend_shift(ax.trend)), a);
    }
    const uint8_t ratio = in.cell_ratio ? in.cell_ratio : 1;
    // The position is rescaled to the new ratio, so 200 at ratio 1 becomes 400 at ratio 2, and
    // then held within the limit.
    if (ratio != s.cell_ratio) {
        for (unsigned a = 0; a < 2; ++a)
            s.axes[a].accumulated = clamp_limit(int32_t(int64_t(s.axes[a].accumulated) * ratio / s.cell_ratio),
                                                s.setup.limit[a]);
        s.cell_ratio = ratio;
    }
    s.still_frames = still ? s.still_frames + 1 : 0;
    for (unsigned a = 0; a < 2; ++a) {
        axis_t& ax = s.axes[a];
        const std::span<int32_t, STAB_RING> acc = s.ring(RING_ACC, a);
        if (ax.trend != 0) {
            // A pan: the position drifts back to the middle so the window does not stick at its edge.
            const int32_t step = std::abs(s.ring(RING_MOTION, a)[s.newest]) * 256 / 4;
            // The step is a quarter of this frame's move, one pixel for a move of four, and stops
            // at zero instead of crossing it.
            ax.accumulated = ax.accumulated > 0 ? std::max(ax.accumulated - step, 0) : std::min(ax.accumulated + step, 0);
        }
        // Stored after the drift and before filtering, since the path filter includes the newest
        // entry.
        acc[s.newest] = ax.accumulated;
        const int32_t path = stab_path_filter(s.newest, acc, s.filter_row);
        s.ring(RING_PATH, a)[s.newest] = path;
        // A scene still for 10 frames keeps its offset; otherwise the offset is the position's
        // deviation from its smoothed path.
        if (ax.trend != 0 || s.still_frames < 10)
            s.offset[a] = clamp_limit(ax.accumulated - path, s.setup.limit[a]);
    }
    // Called once per frame after both axes are done, also when the offset was merely kept.
    move_window();
    return {s.offset[0], s.offset[1]};
}
