#include "src/mw/image/img_focus_curve.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/lens/lens.h"

namespace {

constexpr int FOCUS_SPEED = 13440, ZOOM_SPEED = 200;
constexpr int READ_AUX1 = 1, READ_AUX2 = 2;

// One hill climb: its step, its limits, and where it leaves the focus below the peak.
struct climb_t {
    int32_t step;
    int max_steps;
    int rises, falls;
    int32_t back; // below the peak after the climb
    TMO settle;   // after each step
};
constexpr climb_t COARSE_T6 = {.step = 960, .max_steps = 30, .rises = 4, .falls = 4, .back = 1920, .settle = 0};
constexpr climb_t FINE_T6 = {.step = 64, .max_steps = 450, .rises = 6, .falls = 6, .back = 6720, .settle = 120};

struct point_t {
    int32_t peak = 0, aux2 = 0, aux1 = 0;
};


int32_t reading(int kind)
{
    std::array<int32_t, 1> v{lens_cal_zoom_pos()};
    return lens_get_reading(kind, v) == 0 ? v[0] : 0;
}

// Towards lower positions by `steps`, never below the far end.
void focus_back(int32_t steps)
{
    const int32_t old = lens_cal_focus_pos();
    steps = std::min(steps, old);
    if (steps <= 0)
        return;
    lens_focus_far(steps, FOCUS_SPEED);
    lens_cal_wait_focus_moved(uint32_t(old));
}

// Climbs by the step until the focus value has risen and then fallen the climb's counts; leaves the
// focus `back` steps below the peak. The peak position, or -1.
int32_t climb(const climb_t& c)
{
    lens_cal_hill_t h;
    for (int n = 0; n < c.max_steps; ++n) {
        const int32_t p = lens_cal_focus_pos();
        h.add(lens_cal_avg_fv(), p);
        if (h.rises >= c.rises && h.falls >= c.falls) {
            focus_back(std::abs(p - h.peak) + c.back);
            return h.peak;
        }
        const int32_t old = p;
        lens_focus_near(c.step, FOCUS_SPEED);
        lens_cal_wait_focus_moved(uint32_t(old));
        if (c.settle)
            dly_tsk(c.settle);
    }
    return -1;
}

} // namespace

int lens_cal_focus_t6(const lens_cal_request_t* req)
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

    std::array<point_t, FOCUS_CURVE_POINTS_T6> pts{};
    int rval = 0;
    for (int p = 0; p < FOCUS_CURVE_POINTS_T6 && rval == 0; ++p) {
        if (climb(COARSE_T6) < 0) {
            printk("Lens calibration fail(coarse)(zp: %d)", int(lens_cal_zoom_pos()));
            rval = -1;
            break;
        }
        dly_tsk(120);
        const int32_t peak = climb(FINE_T6);
        if (peak < 0) {
            printk("Lens calibration fail(fine)(zp: %d)", int(lens_cal_zoom_pos()));
            rval = -1;
            break;
        }
        pts[size_t(p)] = {peak, reading(READ_AUX2), reading(READ_AUX1)};
        if (p + 1 < FOCUS_CURVE_POINTS_T6) {
            const int32_t old = lens_cal_zoom_pos();
            lens_zoom_in(p + 2 == FOCUS_CURVE_POINTS_T6 ? FOCUS_CURVE_LAST_STEP_T6 : FOCUS_CURVE_ZOOM_STEP_T6, ZOOM_SPEED);
            lens_cal_wait_zoom_moved(uint32_t(old));
            dly_tsk(120);
        }
    }
    if (rval == 0) {
        std::array<int32_t, FOCUS_CURVE_POINTS_T6> v{};
        int32_t aux1_sum = 0;
        for (int p = 0; p < FOCUS_CURVE_POINTS_T6; ++p) {
            const point_t& pt = pts[size_t(p)];
            v[size_t(p)] = pt.peak / 64 - pt.aux2 - FOCUS_CURVE_OFFSET_T6[p] - FOCUS_CURVE_BASE_T6;
            aux1_sum += pt.aux1;
        }
        lens_cal_request_t& rq = const_cast<lens_cal_request_t&>(*req);
        std::memset(rq.area, 0, rq.size);
        put_le16(rq.area, FOCUS_CURVE_VALUES);
        put_le16(rq.area + 2, 254);
        for (int i = 0; i + 1 < FOCUS_CURVE_VALUES; ++i) {
            const int k = i / 12;
            const int32_t value = v[size_t(k)] + (v[size_t(k) + 1] - v[size_t(k)]) * (i - 12 * k) / 12;
            put_le16(rq.area + 4 + 2 * i, uint16_t(int16_t(value)));
        }
        put_le16(rq.area + 4 + 2 * (FOCUS_CURVE_VALUES - 1), uint16_t(int16_t(v.back())));
        put_le16(rq.area + 2 * 256, uint16_t(int16_t(aux1_sum / 6 / 2)));
        rq.result_len = uint16_t(2 | 1 << 8); // bytes 6 and 7 of the request: 2 and 1
    }
    // Failed or not, the camera's 3A as it was.
    img_set_aaa_enables(&saved);
    lens_zoom_stop();
    lens_focus_stop();
    return rval;
}
