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
    int32_t back; // below the peak after the climb
    TMO settle;   // after each step
};

// A lens type's member: its climbs, the zoom moves between its points and the curve's arithmetic.
struct member_t {
    uint8_t lens_type;
    climb_t coarse, fine;
    int focus_speed, zoom_speed;
    bool far_first;      // each point starts from the far end
    int32_t focus_bound; // the climbs stay below this position (0: the lens's travel)
    int32_t zoom_step, last_step;
    int32_t unit; // focus steps a curve unit
    std::span<const int16_t, FOCUS_CURVE_POINTS> offsets;
    int16_t base;
    uint16_t header2;
};
constexpr member_t T6 = {
    .lens_type = 6,
    .coarse = {.step = 960, .max_steps = 30, .rises = 4, .falls = 4, .back = 1920, .settle = 0},
    .fine = {.step = 64, .max_steps = 450, .rises = 6, .falls = 6, .back = 6720, .settle = 120},
    .focus_speed = 13440, .zoom_speed = 200, .far_first = false, .focus_bound = 0,
    .zoom_step = FOCUS_CURVE_ZOOM_STEP_T6, .last_step = FOCUS_CURVE_LAST_STEP_T6, .unit = 64,
    .offsets = FOCUS_CURVE_OFFSET_T6, .base = FOCUS_CURVE_BASE_T6, .header2 = 254};
constexpr member_t T9 = {
    .lens_type = 9,
    .coarse = {.step = 10, .max_steps = 90, .rises = 4, .falls = 4, .back = 20, .settle = 0},
    .fine = {.step = 1, .max_steps = FOCUS_CURVE_BOUND_T9 - FOCUS_CURVE_WINDOW_T9, .rises = 6, .falls = 6, .back = 20,
             .settle = 120},
    .focus_speed = 600, .zoom_speed = 600, .far_first = true, .focus_bound = FOCUS_CURVE_BOUND_T9,
    .zoom_step = FOCUS_CURVE_ZOOM_STEP_T9, .last_step = FOCUS_CURVE_LAST_STEP_T9, .unit = 1,
    .offsets = FOCUS_CURVE_OFFSET_T9, .base = FOCUS_CURVE_BASE_T9, .header2 = 252};
constexpr member_t T8 = [] {
    member_t m = T9;
    m.lens_type = 8;
    m.header2 = 504;
    return m;
}();

struct point_t {
    int32_t peak = 0, aux2 = 0, aux1 = 0;
};

int32_t reading(int kind)
{
    std::array<int32_t, 1> v{lens_cal_zoom_pos()};
    return lens_get_reading(kind, v) == 0 ? v[0] : 0;
}

// Towards lower positions by `steps`, never below the far end.
void focus_back(const member_t& m, int32_t steps)
{
    const int32_t old = lens_cal_focus_pos();
    steps = std::min(steps, old);
    if (steps <= 0)
        return;
    lens_focus_far(steps, m.focus_speed);
    lens_cal_wait_focus_moved(uint32_t(old));
}

// Climbs by the step until the focus value has risen and then fallen the climb's counts; leaves the
// focus `back` steps below the peak. The peak position, or -1 (the step limit, or the member's
// bound, reached first).
int32_t climb(const member_t& m, const climb_t& c)
{
    lens_cal_hill_t h;
    for (int n = 0; n < c.max_steps; ++n) {
        const int32_t p = lens_cal_focus_pos();
        if (m.focus_bound && p >= m.focus_bound)
            return -1;
        h.add(lens_cal_avg_fv(), p);
        if (h.rises >= c.rises && h.falls >= c.falls) {
            focus_back(m, std::abs(p - h.peak) + c.back);
            return h.peak;
        }
        const int32_t old = p;
        lens_focus_near(c.step, m.focus_speed);
        lens_cal_wait_focus_moved(uint32_t(old));
        if (c.settle)
            dly_tsk(c.settle);
    }
    return -1;
}

int measure_point(const member_t& m, point_t* pt)
{
    if (m.far_first)
        focus_back(m, lens_cal_focus_pos());
    if (climb(m, m.coarse) < 0) {
        printk("Lens calibration fail(coarse)(zp: %d)", int(lens_cal_zoom_pos()));
        return -1;
    }
    dly_tsk(120);
    const int32_t peak = climb(m, m.fine);
    if (peak < 0) {
        printk("Lens calibration fail(fine)(zp: %d)", int(lens_cal_zoom_pos()));
        return -1;
    }
    *pt = {peak, reading(READ_AUX2), reading(READ_AUX1)};
    return 0;
}

void write_curve(const member_t& m, std::span<const point_t, FOCUS_CURVE_POINTS> pts, const lens_cal_request_t* req)
{
    std::array<int32_t, FOCUS_CURVE_POINTS> v{};
    int32_t aux1_sum = 0;
    for (int p = 0; p < FOCUS_CURVE_POINTS; ++p) {
        const point_t& pt = pts[size_t(p)];
        v[size_t(p)] = pt.peak / m.unit - pt.aux2 - m.offsets[size_t(p)] - m.base;
        aux1_sum += pt.aux1;
    }
    lens_cal_request_t& rq = const_cast<lens_cal_request_t&>(*req);
    std::memset(rq.area, 0, rq.size);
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

int focus_curve(const member_t& m, const lens_cal_request_t* req)
{
    if (req->size < FOCUS_CURVE_AREA_BYTES) {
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

    std::array<point_t, FOCUS_CURVE_POINTS> pts{};
    int rval = 0;
    for (int p = 0; p < FOCUS_CURVE_POINTS && rval == 0; ++p) {
        rval = measure_point(m, &pts[size_t(p)]);
        if (rval == 0 && p + 1 < FOCUS_CURVE_POINTS) {
            const int32_t old = lens_cal_zoom_pos();
            lens_zoom_in(p + 2 == FOCUS_CURVE_POINTS ? m.last_step : m.zoom_step, m.zoom_speed);
            lens_cal_wait_zoom_moved(uint32_t(old));
            dly_tsk(120);
        }
    }
    if (rval == 0)
        write_curve(m, pts, req);
    // Failed or not, the camera's 3A as it was.
    img_set_aaa_enables(&saved);
    lens_cal_finish(rval);
    return rval;
}

} // namespace

int lens_cal_focus_t6(const lens_cal_request_t* req) { return focus_curve(T6, req); }
int lens_cal_focus_t8(const lens_cal_request_t* req) { return focus_curve(T8, req); }
int lens_cal_focus_t9(const lens_cal_request_t* req) { return focus_curve(T9, req); }
