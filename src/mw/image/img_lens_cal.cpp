/*
 * Picks the calibration for the fitted lens and gives the calibration routines their shared
 * helpers. lens_cal_dispatch looks the lens up in LENS_CAL_TABLE and runs the matching routine or
 * reports "not supported". The wait helpers all go through poll_until, which reads motor snapshots
 * until a condition holds or the move limit passes, and they sleep, so they need task context.
 */
#include "src/mw/image/img_lens_cal.h"

#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_focus_curve.h"
#include "src/mw/image/img_mshutter_cal.h"
#include "src/mw/image/img_zoom_cal.h"
#include "src/peripheral/lens/lens.h"

namespace {

constexpr TMO POLL_MS = 2, SETTLE_MS = 100;

struct motor_now_t {
    uint32_t point;
    bool busy;
};
motor_now_t zoom_now()
{
    lens_zoom_status_t z{};
    lens_get_zoom_status(&z);
    return {z.curr_point, z.motor_status != 0};
}
motor_now_t focus_now()
{
    lens_focus_status_t f{};
    lens_get_focus_status(&f);
    return {f.curr_point, f.motor_status != 0};
}

// Polls until `done` holds, at most the move limit.
template <typename F>
int poll_until(F done)
{
    // The condition is tested before the first sleep and once more after the last. With 2 ms steps
    // and a 5000 ms limit that is at most 2500 sleeps.
    for (int waited = 0; !done(); waited += POLL_MS) {
        if (waited >= LENS_CAL_MOVE_LIMIT_MS) {
            printk("Lens calibration: the motors did not get there in %d ms", LENS_CAL_MOVE_LIMIT_MS);
            return -1;
        }
        dly_tsk(POLL_MS);
    }
    return 0;
}

int (*g_af_source)(img_af_stat_t*) = img_get_af_stat;

enum class lens_cal_kind { none, mshutter };

// The calibrations each lens type has: the zoom lens modules' own entry takes every calibration
// type; the others have a focus curve (type 1), the mechanical shutter's (type 3), or nothing.
struct lens_cal_row_t {
    uint8_t lens_type;
    int (*focus)(const lens_cal_request_t* req);
    lens_cal_kind type3;
    int (*entry)(uint8_t type, const lens_cal_request_t* req);
};
constexpr lens_cal_row_t LENS_CAL_TABLE[] = {
    {6, lens_cal_focus_t6, lens_cal_kind::none, nullptr},
    {8, lens_cal_focus_t8, lens_cal_kind::none, nullptr},
    {9, lens_cal_focus_t9, lens_cal_kind::mshutter, nullptr},
    {10, lens_cal_focus_t10, lens_cal_kind::mshutter, nullptr},
    {11, nullptr, lens_cal_kind::none, lens_cal_t11},
    {12, nullptr, lens_cal_kind::none, lens_cal_t12},
    {13, lens_cal_focus_t13, lens_cal_kind::mshutter, nullptr},
};

} // namespace

int lens_cal_avg_fv()
{
    img_af_stat_t st{};
    if (g_af_source(&st) != 0 || st.cols == 0 || st.rows == 0)
        return 0;
    uint32_t sum = 0;
    for (unsigned i = 0; i < st.count; ++i)
        sum += st.fv1[i];
    // Divides by the whole grid even when fewer tiles were counted: three tiles of 40 in a 2 x 2
    // grid give 120 / 4 = 30.
    return int(sum / (unsigned(st.cols) * st.rows));
}

void lens_cal_set_af_source(int (*source)(img_af_stat_t*)) { g_af_source = source ? source : img_get_af_stat; }

void lens_cal_finish(int rval)
{
    lens_zoom_stop();
    lens_focus_stop();
    // Waits only if the lens accepted the parking move; the result of that wait is dropped.
    if (rval != 0 && lens_park() == 0)
        lens_cal_wait_motors_idle();
}

int32_t lens_cal_focus_pos() { return int32_t(focus_now().point); }
int32_t lens_cal_zoom_pos() { return int32_t(zoom_now().point); }

int lens_cal_wait_motors_idle()
{
    // Without this pause, a motor that has not yet reported busy would look idle and end the wait
    // at once.
    dly_tsk(SETTLE_MS);
    return poll_until([] { return !zoom_now().busy && !focus_now().busy; });
}

// Read `old` before commanding the move. Position alone would end the wait in mid-move, and idle
// alone could end it before the start; a move to the same point runs into the limit.
int lens_cal_wait_zoom_moved(uint32_t old)
{
    return poll_until([old] {
        const motor_now_t z = zoom_now();
        return z.point != old && !z.busy;
    });
}

int lens_cal_wait_focus_moved(uint32_t old)
{
    return poll_until([old] {
        const motor_now_t f = focus_now();
        return f.point != old && !f.busy;
    });
}

int lens_cal_dispatch(uint8_t type, const lens_cal_request_t* req)
{
    if (!req || !req->area || req->size == 0)
        return -1;
    lens_info_t info{};
    lens_get_info(&info);
    // Every type not in the table, the fixed lens (128) among them, has nothing to calibrate.
    for (const lens_cal_row_t& row : LENS_CAL_TABLE) {
        if (row.lens_type != info.lens_id)
            continue;
        if (row.entry)
            return row.entry(type, req);
        if (type == 1 && row.focus)
            return row.focus(req);
        if (type == 3 && row.type3 == lens_cal_kind::mshutter)
            return mshutter_cal_run(req);
    }
    // Also reached from a matching row that lacks the requested type, such as type 2 on a lens
    // without its own entry.
    req->area[0] = LENS_CAL_NOT_SUPPORTED;
    return -1;
}
