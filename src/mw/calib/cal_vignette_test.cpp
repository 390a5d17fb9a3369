// The vignette procedure's checks and its request, and the stored tables handed to the running
// image pipeline at start-up and by zoom position.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "sim/soc/regs.h"
#include "src/fio/le_bytes.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_test_util.h"
#include "tests/support/core_log_lines.h"

namespace cal_vignette_test {

// Checks the vignette procedure's refusals, the request it builds, the stored tables as they reach
// the pipeline, and the fixed-focus monitor. Except for the request, which is a plain computation,
// the tests run inside img_test_util::run_img(). They judge by return codes, result records,
// pipeline state and the recent log, where this helper looks for an exact whole line.
bool logged(const std::string& text)
{
    for (const std::string& l : core_log_tail(80))
        if (l == text)
            return true;
    return false;
}

TEST(cal_vignette, steps_are_checked_before_anything_moves)
{
    img_test_util::run_img([] {
        cal_forget();
        struct Case {
            const char* name;
            std::array<uint16_t, CAL_PARAMS> params;
            uint8_t reason;
            uint8_t count;
            uint32_t v0, v1;
            const char* line;
        };
        // The parameters are target, threshold, shift, save flags, ratio and step count, then the
        // zoom positions. A reason of 0xff is a marker for the case that must get past the step
        // checks, not a reason to be reported.
        const Case cases[] = {
            {"six steps", {100, 3000, 0, 0, 512, 6, 0, 10, 20, 30, 40}, CAL_ERR_PARAMS, 2, 6, 5,
             "NG: NUM_CAL_STEPS(6) exceed limit(5)!!!"},
            {"a step going back", {100, 3000, 0, 0, 512, 3, 0, 20, 10}, 12, 0, 0, 0,
             "NG: VIGNETTE CAL STEP MUST BE INCREASING"},
            // Equal neighbours are allowed; the run goes on to the pipeline's measurement.
            {"five steps with equal neighbours", {100, 3000, 0, 0, 512, 5, 0, 0, 10, 20, 30}, 0xff, 0, 0, 0,
             "[VIG_CAL PARAM] ozoom_step[4]: 30"},
        };
        for (const Case& c : cases) {
            cal_result_t r{};
            // All cases return -1, even the one with valid steps, so the result record and the log
            // have to tell a refused list from a later failure.
            EXPECT_EQ(cal_proc_vignette(c.params.data(), &r), -1) << c.name;
            EXPECT_TRUE(logged(c.line)) << c.name;
            if (c.reason == 0xff) {
                EXPECT_NE(r.reason, CAL_ERR_PARAMS) << c.name;
                EXPECT_NE(r.reason, 12) << c.name;
                // The procedure writes these two bytes only after the light check, so they show
                // that the run got beyond the parameters.
                EXPECT_EQ(cal_site_data(CAL_SITE_VIGNETTE)[0], 1) << c.name << ": the area is enabled";
                EXPECT_EQ(cal_site_data(CAL_SITE_VIGNETTE)[1], 5) << c.name << ": with its steps";
                continue;
            }
            EXPECT_EQ(r.reason, c.reason) << c.name;
            EXPECT_EQ(r.count, c.count) << c.name;
            EXPECT_EQ(r.value[0], c.v0) << c.name;
            EXPECT_EQ(r.value[1], c.v1) << c.name;
        }
    });
}

TEST(cal_vignette, the_request_bounds_the_threshold_by_the_lookup)
{
    struct Case {
        uint16_t shift, threshold;
        uint16_t limit;
        // The last case has a non-zero shift whose low byte is 0, so it must behave like no shift:
        // limit 4608 and mode 0.
        uint8_t mode;
    } const cases[] = {{3, 3000, 2560, 1}, {1, 2000, 2000, 1}, {0, 3000, 3000, 0}, {0, 5000, 4608, 0}, {0x100, 5000, 4608, 0}};
    for (const Case& c : cases) {
        const uint16_t params[CAL_PARAMS] = {100, c.threshold, c.shift, 7, 300, 1};
        // Four bytes are enough and the exposure may be null, because the builder stores the
        // pointers without following them.
        uint8_t table[4] = {};
        const cal_vig_request_t rq = cal_vig_request(params, nullptr, table);
        EXPECT_EQ(rq.ratio_limit, c.limit) << c.shift << " " << c.threshold;
        EXPECT_EQ(rq.table_mode, c.mode) << c.shift << " " << c.threshold;
        EXPECT_EQ(rq.dump_flags, 7);
        EXPECT_EQ(rq.strength, 300);
        EXPECT_EQ(rq.out, table);
    }
}

// A stored area of two tables (zoom 0 and 50), each grid 6 x 4 cells with its own gains.
constexpr size_t TABLE = 12314, PLANE = 3072;
// Plane p is filled with gain + p, so a value read back names both its table and its plane. Only
// cols * rows bytes of each plane are written, 24 for a 6 x 4 grid.
void write_table(std::span<uint8_t> area, unsigned i, uint32_t zoom, uint8_t cols, uint8_t rows, uint8_t gain)
{
    uint8_t* t = area.data() + 2 + i * TABLE;
    t[0] = 1;
    t[1] = 0, t[2] = cols, t[3] = rows, t[4] = 0;
    put_le32(t + 5, zoom);
    // The window the grid was measured in: no binning, 320 x 240 from the origin.
    uint8_t* w = t + 9;
    std::memset(w, 0, 17);
    put_le16(w + 5, 320), put_le16(w + 7, 240), put_le16(w + 13, 320), put_le16(w + 15, 240);
    for (unsigned p = 0; p < 4; ++p)
        std::memset(t + 26 + p * PLANE, gain + p, size_t(cols) * rows);
}

TEST(cal_vignette, stored_tables_reach_the_pipeline_by_zoom_position)
{
    img_test_util::run_img([] {
        // The applied state points into this buffer, so it has to live until the last apply below.
        std::vector<uint8_t> area(71168, 0);
        area[0] = 1, area[1] = 2;
        write_table(area, 0, 0, 6, 4, 100);
        write_table(area, 1, 50, 6, 4, 140);
        cal_vignette_apply_area(area);
        dly_tsk(50);
        const img_vig_cal_t& c = img_state().vig_cal;
        EXPECT_EQ(c.cols[0], 6);
        EXPECT_EQ(c.rows[0], 4);
        const uint8_t* red = static_cast<const uint8_t*>(dram_virt(c.plane[0][0]));
        ASSERT_NE(red, nullptr);
        EXPECT_EQ(red[0], 100);
        // Cell 23 is the last of the 6 x 4 grid.
        EXPECT_EQ(red[23], 100);

        struct Case {
            uint32_t zoom;
            unsigned table;
        } const zooms[] = {{0, 0}, {49, 0}, {50, 1}, {400, 1}};
        for (const Case& z : zooms)
            EXPECT_EQ(cal_vignette_table_for_zoom(z.zoom), z.table) << z.zoom;
        EXPECT_EQ(cal_apply_vignette_table(1), 0);
        dly_tsk(50);
        // Plane 3 of table 1 holds 140 + 3 = 143; table 0 would have given 103.
        EXPECT_EQ(static_cast<const uint8_t*>(dram_virt(c.plane[0][3]))[5], 143);

        // Tables the area does not hold, or a grid past its plane, send nothing.
        EXPECT_EQ(cal_apply_vignette_table(2), -1);
        // Offsets 4 and 5 are the first table's columns and rows. Changing them here takes effect
        // without applying the area again, and 100 x 100 = 10000 cells exceed the plane's 3072.
        area[2 + 1 + 1] = 100, area[2 + 1 + 2] = 100;
        EXPECT_EQ(cal_apply_vignette_table(0), -1);
        dly_tsk(50);
        // The plane still holds table 1's gain, so neither refused call replaced it.
        EXPECT_EQ(static_cast<const uint8_t*>(dram_virt(c.plane[0][3]))[5], 143);
    });
}

// The fixed-focus monitor, in a task of its own as the application runs it: a reading a second,
// shown on the screen, for as long as it is left running.
void ff_task(intptr_t)
{
    const uint16_t params[CAL_PARAMS] = {};
    cal_result_t r{};
    cal_proc_ff(params, &r);
}

TEST(cal_focus, the_monitor_shows_a_reading_every_second_until_stopped)
{
    img_test_util::run_img([] {
        // TA_ACT starts the task as soon as it is created, so the first reading falls at about 0
        // s.
        const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = ff_task, .itskpri = 20, .stksz = 4096,
                          .stk = nullptr};
        const ER_ID tsk = acre_tsk(&ctsk);
        ASSERT_GT(tsk, 0);
        // Stopping halfway between two readings keeps the count at 4 despite small timing shifts.
        dly_tsk(3500);
        // The task must be terminated before it is deleted, since only a dormant task can be
        // deleted.
        ASSERT_EQ(ter_tsk(tsk), E_OK);
        del_tsk(tsk);
        unsigned readings = 0;
        for (const std::string& l : core_log_tail(200))
            readings += l.rfind("Fixed lens value: ", 0) == 0;
        EXPECT_EQ(readings, 4u) << "at 0, 1, 2 and 3 s";
        img_aaa_enables_t e{};
        // The monitor was ended from outside, so these are the enables as it left them while
        // running.
        VMP_simg_cmd_885(reinterpret_cast<mw_arg_t>(&e));
        EXPECT_EQ(e.ae, 0);
        EXPECT_EQ(e.awb, 0);
    });
}

} // namespace cal_vignette_test
