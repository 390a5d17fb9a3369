#include "src/mw/image/img_focus_curve.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/lens/lens.h"

namespace {

constexpr int READ_AUX1 = 1, READ_AUX2 = 2;

// One hill climb: its step, its limits, and where it leaves the focus below the peak.
struct climb_t {
    int32_t step;
    int max_steps;
    int rises, falls;
    int32_t back; // behind the peak after the climb
    TMO settle;   // after each step
};

struct point_t {
    int32_t peak = 0, aux2 = 0, aux1 = 0, zoom = 0;
};
struct member_t;
using curve_writer_t = void (*)(const member_t& m, std::span<const point_t> pts, lens_cal_request_t& rq);

// Where each point's coarse climb starts.
enum class start_at : uint8_t { here, far_end, near_end };

// A lens type's member: its climbs, the zoom moves between its points and the curve's arithmetic.
struct member_t {
    uint8_t lens_type;
    int points;
    climb_t coarse, fine;
    int focus_speed, zoom_speed;
    int dir;                  // the climbs' way: +1 towards near (larger positions), -1 towards far
    start_at start;
    bool fine_both_ways;      // the fine climb up to the peak, then down to it again
    int32_t focus_bound;      // the climbs stay below this position (0: the lens's travel)
    int32_t bound_per_ustep;  // or below this many of the lens's focus units
    int32_t zoom_step, last_step;
    int32_t unit;             // focus steps a curve unit
    const int16_t* offsets;   // one a point, for the members whose curve subtracts them
    int16_t base;
    uint16_t header2;
    uint16_t area_bytes;
    curve_writer_t write;
};

void write_interpolated(const member_t& m, std::span<const point_t> pts, lens_cal_request_t& rq);
void write_table_t10(const member_t& m, std::span<const point_t> pts, lens_cal_request_t& rq);
void write_points_t13(const member_t& m, std::span<const point_t> pts, lens_cal_request_t& rq);

constexpr member_t T6 = {
    .lens_type = 6, .points = FOCUS_CURVE_POINTS,
    .coarse = {.step = 960, .max_steps = 30, .rises = 4, .falls = 4, .back = 1920, .settle = 0},
    .fine = {.step = 64, .max_steps = 450, .rises = 6, .falls = 6, .back = 6720, .settle = 120},
    .focus_speed = 13440, .zoom_speed = 200, .dir = 1, .start = start_at::here, .fine_both_ways = false,
    .focus_bound = 0, .bound_per_ustep = 0,
    .zoom_step = FOCUS_CURVE_ZOOM_STEP_T6, .last_step = FOCUS_CURVE_LAST_STEP_T6, .unit = 64,
    .offsets = FOCUS_CURVE_OFFSET_T6, .base = FOCUS_CURVE_BASE_T6, .header2 = 254,
    .area_bytes = FOCUS_CURVE_AREA_BYTES, .write = write_interpolated};
constexpr member_t T9 = {
    .lens_type = 9, .points = FOCUS_CURVE_POINTS,
    .coarse = {.step = 10, .max_steps = 90, .rises = 4, .falls = 4, .back = 20, .settle = 0},
    .fine = {.step = 1, .max_steps = FOCUS_CURVE_BOUND_T9 - FOCUS_CURVE_WINDOW_T9, .rises = 6, .falls = 6, .back = 20,
             .settle = 120},
    .focus_speed = 600, .zoom_speed = 600, .dir = 1, .start = start_at::far_end, .fine_both_ways = false,
    .focus_bound = FOCUS_CURVE_BOUND_T9, .bound_per_ustep = 0,
    .zoom_step = FOCUS_CURVE_ZOOM_STEP_T9, .last_step = FOCUS_CURVE_LAST_STEP_T9, .unit = 1,
    .offsets = FOCUS_CURVE_OFFSET_T9, .base = FOCUS_CURVE_BASE_T9, .header2 = 252,
    .area_bytes = FOCUS_CURVE_AREA_BYTES, .write = write_interpolated};
constexpr member_t T8 = [] {
    member_t m = T9;
    m.lens_type = 8;
    m.header2 = 504;
    return m;
}();
// Type 10: type 9's coarse climb over a longer travel (at most 160 steps of 10), a fine climb of
// single steps each way, at most 60 of them a way (the coarse peak lies within 10 of the true one
// and the back-off 20 below it: 30 to the peak and 6 past it leave room for the play).
constexpr member_t T10 = [] {
    member_t m = T9;
    m.lens_type = 10;
    m.coarse.max_steps = 160;
    m.fine.max_steps = 60;
    m.fine_both_ways = true;
    m.focus_bound = 0;
    m.bound_per_ustep = FOCUS_CURVE_BOUND_UNITS_T10;
    m.zoom_step = FOCUS_CURVE_ZOOM_STEP_T10;
    m.last_step = FOCUS_CURVE_LAST_STEP_T10;
    m.offsets = nullptr;
    m.base = 0;
    m.header2 = 512;
    m.area_bytes = FOCUS_CURVE_AREA_BYTES_T10;
    m.write = write_table_t10;
    return m;
}();
// Type 13: from the near end towards far. The coarse peak lies within 4 of the true one and the
// back-off leaves the fine climb 16 above it: at most 20 steps to the peak and 6 past it, within
// the 32 the fine climb has.
constexpr member_t T13 = {
    .lens_type = 13, .points = FOCUS_CURVE_POINTS_T13,
    .coarse = {.step = 8, .max_steps = 130, .rises = 4, .falls = 4, .back = 16, .settle = 0},
    .fine = {.step = 1, .max_steps = 32, .rises = 6, .falls = 6, .back = 16, .settle = 120},
    .focus_speed = 600, .zoom_speed = 600, .dir = -1, .start = start_at::near_end, .fine_both_ways = false,
    .focus_bound = 0, .bound_per_ustep = 0,
    .zoom_step = FOCUS_CURVE_ZOOM_STEP_T13, .last_step = FOCUS_CURVE_ZOOM_STEP_T13, .unit = 1,
    .offsets = nullptr, .base = 0, .header2 = FOCUS_CURVE_POINTS_T13,
    .area_bytes = FOCUS_CURVE_AREA_BYTES_T13, .write = write_points_t13};

int32_t reading(int kind)
{
    std::array<int32_t, 1> v{lens_cal_zoom_pos()};
    return lens_get_reading(kind, v) == 0 ? v[0] : 0;
}

int32_t focus_end()
{
    lens_info_t info{};
    lens_get_info(&info);
    return int32_t(info.focus_upend);
}

// The focus moved by `steps` the given way (+1 near, -1 far), never past either end; the move
// waited for.
void focus_move(const member_t& m, int dir, int32_t steps)
{
    const int32_t old = lens_cal_focus_pos();
    steps = std::min(steps, dir > 0 ? focus_end() - old : old);
    if (steps <= 0)
        return;
    if (dir > 0)
        lens_focus_near(steps, m.focus_speed);
    else
        lens_focus_far(steps, m.focus_speed);
    lens_cal_wait_focus_moved(uint32_t(old));
}

// The position the climbs stay short of, in the climbs' way (0: none).
int32_t climb_bound(const member_t& m)
{
    if (m.focus_bound || !m.bound_per_ustep)
        return m.focus_bound;
    lens_info_t info{};
    lens_get_info(&info);
    return m.bound_per_ustep * int32_t(info.focus_ustep);
}

// Climbs the way `dir` by the step until the focus value has risen and then fallen the climb's
// counts; leaves the focus `back` steps behind the peak (back = 0: where the climb ended). The
// peak position, or -1 (the step limit, or the member's bound, reached first).
int32_t climb(const member_t& m, const climb_t& c, int dir, int32_t back)
{
    const int32_t bound = climb_bound(m);
    lens_cal_hill_t h;
    for (int n = 0; n < c.max_steps; ++n) {
        const int32_t p = lens_cal_focus_pos();
        if (bound && dir > 0 && p >= bound)
            return -1;
        h.add(lens_cal_avg_fv(), p);
        if (h.rises >= c.rises && h.falls >= c.falls) {
            if (back)
                focus_move(m, -dir, std::abs(p - h.peak) + back);
            return h.peak;
        }
        const int32_t old = p;
        if (dir > 0)
            lens_focus_near(c.step, m.focus_speed);
        else
            lens_focus_far(c.step, m.focus_speed);
        if (lens_cal_wait_focus_moved(uint32_t(old)) != 0)
            return -1; // an end of the travel reached without a peak
        if (c.settle)
            dly_tsk(c.settle);
    }
    return -1;
}

// The fine climb: one way, or up past the peak and back down past it, the peak then half way
// between the two found.
int32_t fine_climb(const member_t& m)
{
    if (!m.fine_both_ways)
        return climb(m, m.fine, m.dir, m.fine.back);
    const int32_t up = climb(m, m.fine, m.dir, 0);
    if (up < 0)
        return -1;
    const int32_t down = climb(m, m.fine, -m.dir, 0);
    if (down < 0)
        return -1;
    focus_move(m, -m.dir, std::abs(lens_cal_focus_pos() - std::min(up, down)) + m.fine.back);
    return (up + down) / 2;
}

int measure_point(const member_t& m, point_t* pt)
{
    if (m.start == start_at::far_end)
        focus_move(m, -1, lens_cal_focus_pos());
    else if (m.start == start_at::near_end)
        focus_move(m, 1, focus_end() - lens_cal_focus_pos());
    if (climb(m, m.coarse, m.dir, m.coarse.back) < 0) {
        printk("Lens calibration fail(coarse)(zp: %d)", int(lens_cal_zoom_pos()));
        return -1;
    }
    dly_tsk(120);
    const int32_t peak = fine_climb(m);
    if (peak < 0) {
        printk("Lens calibration fail(fine)(zp: %d)", int(lens_cal_zoom_pos()));
        return -1;
    }
    *pt = {peak, reading(READ_AUX2), reading(READ_AUX1), lens_cal_zoom_pos()};
    return 0;
}

// Types 6, 8 and 9: each point's value less the module's reading 2, its offset and the base, and
// 126 values interpolated between the twelve points.
void write_interpolated(const member_t& m, std::span<const point_t> pts, lens_cal_request_t& rq)
{
    std::array<int32_t, FOCUS_CURVE_POINTS> v{};
    int32_t aux1_sum = 0;
    for (int p = 0; p < FOCUS_CURVE_POINTS; ++p) {
        const point_t& pt = pts[size_t(p)];
        v[size_t(p)] = pt.peak / m.unit - pt.aux2 - m.offsets[p] - m.base;
        aux1_sum += pt.aux1;
    }
    put_le16(rq.area, FOCUS_CURVE_VALUES);
    put_le16(rq.area + 2, m.header2);
    for (int i = 0; i + 1 < FOCUS_CURVE_VALUES; ++i) {
        const int k = i / 12;
        const int32_t value = v[size_t(k)] + (v[size_t(k) + 1] - v[size_t(k)]) * (i - 12 * k) / 12;
        put_le16(rq.area + 4 + 2 * i, uint16_t(int16_t(value)));
    }
    put_le16(rq.area + 4 + 2 * (FOCUS_CURVE_VALUES - 1), uint16_t(int16_t(v.back())));
    put_le16(rq.area + 2 * 256, uint16_t(int16_t(aux1_sum / 6 / 2)));
    rq.result_len = uint16_t(2 | 1 << 8); // bytes 6 and 7 of the request: 2 and 1
}

// The measured curve's focus position `zoom` steps above the first point: linear between the
// points around it, the end points' own beyond them.
int32_t curve_at(std::span<const point_t> pts, int32_t zoom)
{
    zoom += pts.front().zoom;
    if (zoom <= pts.front().zoom)
        return pts.front().peak;
    for (size_t k = 0; k + 1 < pts.size(); ++k) {
        const point_t &a = pts[k], &b = pts[k + 1];
        if (zoom <= b.zoom) {
            const int32_t span = std::max(b.zoom - a.zoom, 1);
            return a.peak + (b.peak - a.peak) * (zoom - a.zoom) / span;
        }
    }
    return pts.back().peak;
}

void write_table_t10(const member_t& m, std::span<const point_t> pts, lens_cal_request_t& rq)
{
    put_le16(rq.area, FOCUS_CURVE_ENTRIES_T10);
    put_le16(rq.area + 2, m.header2);
    uint8_t* at = rq.area + 4;
    for (int i = 0; i < FOCUS_CURVE_TABLE_T10; ++i, at += 2)
        put_le16(at, uint16_t(int16_t(curve_at(pts, FOCUS_CURVE_SPACING_T10 * i))));
    for (const point_t& pt : pts) {
        put_le16(at, uint16_t(int16_t(pt.peak)));
        at += 2;
    }
    rq.result_len = FOCUS_CURVE_AREA_BYTES_T10;
}

void write_points_t13(const member_t& m, std::span<const point_t> pts, lens_cal_request_t& rq)
{
    put_le16(rq.area, FOCUS_CURVE_MAGIC_T13);
    put_le16(rq.area + 2, m.header2);
    for (size_t k = 0; k < pts.size(); ++k)
        put_le16(rq.area + 4 + 2 * k, uint16_t(int16_t(pts[k].peak)));
    rq.result_len = FOCUS_CURVE_AREA_BYTES_T13;
}

int focus_curve(const member_t& m, const lens_cal_request_t* req)
{
    if (req->size < m.area_bytes) {
        printk("Lens calibration fail(area)(%d)", int(req->size));
        return -1;
    }
    lens_init();
    dly_tsk(100);
    lens_cal_wait_motors_idle();
    const img_aaa_enables_t saved = img_state().enables;
    const img_aaa_enables_t off{};
    img_set_aaa_enables(&off);
    img_set_aaa_stat_enable(1);

    std::array<point_t, FOCUS_CURVE_MAX_POINTS> pts{};
    int rval = 0;
    for (int p = 0; p < m.points && rval == 0; ++p) {
        rval = measure_point(m, &pts[size_t(p)]);
        if (rval == 0 && p + 1 < m.points) {
            const int32_t old = lens_cal_zoom_pos();
            lens_zoom_in(p + 2 == m.points ? m.last_step : m.zoom_step, m.zoom_speed);
            lens_cal_wait_zoom_moved(uint32_t(old));
            dly_tsk(120);
        }
    }
    if (rval == 0) {
        lens_cal_request_t& rq = const_cast<lens_cal_request_t&>(*req);
        std::memset(rq.area, 0, rq.size);
        m.write(m, std::span<const point_t>(pts.data(), size_t(m.points)), rq);
    }
    // Failed or not, the camera's 3A as it was.
    img_set_aaa_enables(&saved);
    lens_cal_finish(rval);
    return rval;
}

} // namespace

int lens_cal_focus_t6(const lens_cal_request_t* req) { return focus_curve(T6, req); }
int lens_cal_focus_t8(const lens_cal_request_t* req) { return focus_curve(T8, req); }
int lens_cal_focus_t9(const lens_cal_request_t* req) { return focus_curve(T9, req); }
int lens_cal_focus_t10(const lens_cal_request_t* req) { return focus_curve(T10, req); }
int lens_cal_focus_t13(const lens_cal_request_t* req) { return focus_curve(T13, req); }
