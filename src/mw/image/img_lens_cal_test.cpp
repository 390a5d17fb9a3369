// The lens calibrations' motor waits on the machine's motor lens: each ends once its motor has
// got where it was sent, and a move that never happens ends the wait at its limit. And the mean
// focus value the calibrations climb on.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/board/motor_lens.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/lens/testutil/lens_motor.h"

namespace {

UD now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

TEST(img_lens_cal, motor_waits)
{
    enum wait_kind { FOCUS_MOVED, ZOOM_MOVED, BOTH_IDLE };
    struct Case {
        const char* name;
        wait_kind wait;
        int focus_to, zoom_to; // -1: no move
        int result;
        UD min_ms, max_ms; // the wait's simulated time
    };
    // 2000 steps a second: 300 focus steps take 150 ms and a little more for the stepper's start,
    // 100 zoom steps 50 ms; the waits end within a poll or two of the arrival.
    const Case cases[] = {
        {"focus moved", FOCUS_MOVED, 300, -1, 0, 150, 164},
        {"zoom moved", ZOOM_MOVED, -1, 100, 0, 50, 54},
        {"both idle: the longer move, at least the settling time", BOTH_IDLE, 300, 100, 0, 150, 164},
        {"both idle: a zoom longer than the focus", BOTH_IDLE, 100, 400, 0, 200, 214},
        {"both idle without moves: the settling time", BOTH_IDLE, -1, -1, 0, 100, 102},
        {"a focus that does not move", FOCUS_MOVED, -1, -1, -1, LENS_CAL_MOVE_LIMIT_MS, LENS_CAL_MOVE_LIMIT_MS + 4},
        {"a zoom sent where it stands", ZOOM_MOVED, -1, 0, -1, LENS_CAL_MOVE_LIMIT_MS, LENS_CAL_MOVE_LIMIT_MS + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::harness_options o;
        o.board = true;
        o.motor_lens = true;
        sim::run_in_task(
            [&] {
                lens_motor_install();
                const sim::motor_lens& lens = sim::harness_motor_lens();
                if (c.focus_to >= 0)
                    lens_focus_to(c.focus_to, 1);
                if (c.zoom_to >= 0)
                    lens_zoom_to(c.zoom_to, 1);
                const UD from = now_ms();
                const int r = c.wait == FOCUS_MOVED  ? lens_cal_wait_focus_moved(0)
                              : c.wait == ZOOM_MOVED ? lens_cal_wait_zoom_moved(0)
                                                     : lens_cal_wait_motors_idle();
                const UD took = now_ms() - from;
                EXPECT_EQ(r, c.result);
                EXPECT_GE(took, c.min_ms);
                EXPECT_LE(took, c.max_ms);
                if (c.result == 0 && c.focus_to >= 0 && c.wait != ZOOM_MOVED) {
                    EXPECT_EQ(lens.focus_position(), c.focus_to);
                }
                if (c.result == 0 && c.zoom_to >= 0 && c.wait != FOCUS_MOVED) {
                    EXPECT_EQ(lens.zoom_position(), c.zoom_to);
                }
                lens_install_driver(nullptr);
            },
            o);
    }
}

} // namespace

namespace {

// The mean focus value over the AF grid: the tiles' sum over columns x rows, 0 for an empty grid
// or no statistics.
TEST(img_lens_cal, mean_focus_value)
{
    struct Case {
        const char* name;
        int status;
        uint16_t cols, rows;
        std::vector<uint16_t> fv1;
        int mean;
    };
    static const Case cases[] = {
        {"a 2 x 2 grid", 0, 2, 2, {100, 200, 300, 401}, 250},
        {"tiles past the grid's count do not count", 0, 1, 2, {10, 20, 999}, 15},
        {"fewer tiles than the grid: the mean is still over the grid", 0, 2, 2, {40, 40, 40}, 30},
        {"no columns", 0, 0, 2, {100, 200}, 0},
        {"no rows", 0, 3, 0, {100, 200, 300}, 0},
        {"no statistics", -1, 2, 2, {100, 200, 300, 400}, 0},
        {"the largest values do not wrap", 0, 8, 5, std::vector<uint16_t>(40, 0xffff), 0xffff},
    };
    static const Case* now = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = &c;
        lens_cal_set_af_source([](img_af_stat_t* out) {
            *out = img_af_stat_t{};
            out->cols = now->cols;
            out->rows = now->rows;
            out->count = uint16_t(std::min<size_t>(unsigned(now->cols) * now->rows, now->fv1.size()));
            std::copy(now->fv1.begin(), now->fv1.begin() + out->count, out->fv1);
            return now->status;
        });
        EXPECT_EQ(lens_cal_avg_fv(), c.mean);
    }
    lens_cal_set_af_source(nullptr);
}

} // namespace
