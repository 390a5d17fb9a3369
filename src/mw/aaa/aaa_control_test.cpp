// The per-frame 3A control: the table the image pipeline's start registers, the enables and the
// pipeline mode deciding what runs and what the result record says, the still sequence, and the
// closed loop on the board through the loop fixture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_test_util.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

namespace {

using img_test_util::A;
using img_test_util::mark;
using img_test_util::run_img;
using img_test_util::SIMG;

bool same(const ae_info_t& a, const ae_info_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const img_wb_gain_t& a, const img_wb_gain_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(aaa_control, the_pipeline_start_registers_the_table_and_the_first_mode_start_opens_the_gates)
{
    run_img([] {
        img_state_t& st = img_state();
        EXPECT_EQ(st.hooks.aaa_algo, &aaa_control);
        EXPECT_NE(st.hooks.aaa_init, nullptr);
        EXPECT_NE(st.hooks.still_step, nullptr) << "the pipeline's own slots stay";
        EXPECT_EQ(aaa_register(), -1) << "a second registration is refused";
        EXPECT_EQ(st.ae_algo | st.awb_algo | st.af_algo, 0) << "the gates open at the 3A start";
        ASSERT_EQ(img_set_sensor_mode_id(1), 0);
        ASSERT_EQ(img_apply_all_params(), 0);
        EXPECT_EQ(st.ae_algo, 1);
        EXPECT_EQ(st.awb_algo, 1);
        EXPECT_EQ(st.af_algo, 1);
        // Every type starts; the fixed lens has no AF engine, whose start is refused unseen.
        for (int type : {0, 1, 2, 3})
            EXPECT_EQ(aaa_init(type), 0) << type;
        uint32_t af[4] = {9, 9, 9, 9};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x1601, A(af), 0), 0);
        EXPECT_EQ(af[0], 0u);
        EXPECT_EQ(af[1], 4u);
        EXPECT_EQ(af[2], st.af_cap & 0xff);
        EXPECT_EQ(af[3], 0u);
    });
}

// One frame of the control step on a state record: what ran (the exchange records took the
// applied values) and what the result says, with the modules' gates closed.
TEST(aaa_control, enables_and_pipeline_mode_decide_the_frame)
{
    constexpr ae_info_t APPLIED{300, 1268, 96, 0, 1024, 100, 0}, STILL{310, 1140, 90, 0, 1024, 100, 0};
    constexpr ae_info_t MARK{7, 7, 7, 7, 7, 7, 7};
    constexpr img_wb_gain_t WB{1750, 1024, 1400}, WB_STILL{1500, 1024, 1500}, WB_MARK{7, 7, 7};
    struct Case {
        const char* what;
        img_aaa_enables_t en;
        uint8_t kind, req;
        uint16_t flags;
        aaa_still_status_t before;
        uint8_t status;   // the result's status byte
        bool ae_ran, awb_ran, delivered;
        aaa_still_status_t after;
    };
    const img_aaa_enables_t ALL{1, 1, 1, 1, 0, 0, 0, 0}, NONE{}, AE{1, 0, 0, 0, 0, 0, 0, 0}, AWB{0, 1, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"video, all on", ALL, 1, 1, 0, {1, 1, 1}, 0, true, true, false, {1, 1, 0}},
        {"video, all off", NONE, 1, 1, 0, {1, 1, 1}, 0, false, false, false, {1, 1, 1}},
        {"video, AE only", AE, 1, 1, 0, {1, 1, 1}, 0, true, false, false, {1, 1, 1}},
        {"video, AWB only", AWB, 1, 1, 0, {1, 1, 1}, 0, false, true, false, {1, 1, 1}},
        {"still from video, all off: finished at once", NONE, 1, 4, 0, {0, 0, 1}, 1, false, false, true, {1, 1, 1}},
        {"still from video, AE not finished", ALL, 1, 4, 0, {0, 1, 0}, 0, true, true, false, {0, 1, 0}},
        {"still from video, AWB not finished", ALL, 1, 4, 0, {1, 0, 0}, 0, true, true, false, {1, 0, 0}},
        {"still from video, both finished", ALL, 1, 4, 0, {1, 1, 0}, 1, true, true, true, {1, 1, 1}},
        {"still preview from video, both finished", ALL, 1, 2, 0, {1, 1, 0}, 1, true, true, true, {1, 1, 1}},
        {"still from video, delivered, AF off: again", AE, 1, 4, 0, {1, 1, 1}, 1, true, false, true, {1, 1, 1}},
        {"still requested with the flags' bit 1: nothing runs", ALL, 1, 4, 2, {1, 1, 1}, 1, false, false, false, {1, 1, 1}},
        {"in still with the flags' bit 1: runs", AE, 4, 4, 2, {1, 1, 1}, 0, true, false, false, {1, 1, 1}},
        {"a mode change other than video to still", AE, 0, 1, 0, {1, 1, 1}, 1, true, false, false, {1, 1, 1}},
    };
    run_img([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            img_state_t& st = img_state();
            img_aaa_result_t& res = img_aaa_result();
            // The gates closed: the step fills the exchange records and reads them back as the
            // modules would have left them, without a module's own decision in between.
            img_set_aaa_algos(0);
            st.enables = c.en;
            st.cur_kind = c.kind;
            st.req_kind = c.req;
            st.capture_flags = c.flags;
            st.exp_video = APPLIED;
            st.exp_still = STILL;
            st.wb_video = WB;
            st.wb_still = WB_STILL;
            aaa_control_block_t& blk = aaa_control_block();
            blk.still = c.before;
            blk.ae.video = MARK;
            blk.ae.still = STILL;
            blk.awb.video = WB_MARK;
            blk.awb.still = WB_STILL;
            res = img_aaa_result_t{};
            res.done = 9;
            aaa_control(&st, &res);
            EXPECT_EQ(res.done, c.status);
            EXPECT_EQ(same(blk.ae.video, APPLIED), c.ae_ran) << "the AE record takes the applied exposure";
            EXPECT_EQ(same(blk.awb.video, WB), c.awb_ran) << "the AWB record takes the applied gains";
            EXPECT_EQ(res.exp_apply, 0) << "the AE left the exposure as it was";
            EXPECT_EQ(same(res.exp_still[0], STILL), c.delivered || (c.ae_ran && blk.still.ae_done));
            EXPECT_EQ(same(res.wb_still, WB_STILL), c.delivered || (c.awb_ran && blk.still.awb_done));
            EXPECT_EQ(blk.still.ae_done, c.after.ae_done);
            EXPECT_EQ(blk.still.awb_done, c.after.awb_done);
            EXPECT_EQ(blk.still.af_status, c.after.af_status);
        }
        img_state().cur_kind = img_state().req_kind = 0;
    });
}

// The still run is counted while a still kind is requested and restarts in video.
TEST(aaa_control, the_still_run_is_counted_until_exposure_and_white_balance_are_finished)
{
    run_img([] {
        img_state_t& st = img_state();
        img_aaa_result_t& res = img_aaa_result();
        img_set_aaa_algos(0); // the still status as the test sets it, no module deciding
        st.enables = {1, 1, 0, 0, 0, 0, 0, 0};
        st.cur_kind = 1;
        st.req_kind = 4;
        aaa_control_block().still = {0, 1, 0};
        std::string m = mark();
        aaa_control(&st, &res);
        aaa_control(&st, &res);
        std::vector<std::string> log = core_log_after(m);
        EXPECT_TRUE(img_test_util::has_line(log, " ---- still_ae_awb_run :   1----"));
        EXPECT_TRUE(img_test_util::has_line(log, " ---- still_ae_awb_run :   2----"));
        EXPECT_EQ(aaa_control_block().still_runs, 2u);
        aaa_control_block().still.ae_done = 1;
        m = mark();
        aaa_control(&st, &res);
        EXPECT_TRUE(img_test_util::has_line(core_log_after(m), " ---- still_ae_awb_finished----"));
        EXPECT_EQ(res.done, 1);
        st.req_kind = 1;
        m = mark();
        aaa_control(&st, &res);
        EXPECT_EQ(aaa_control_block().still_runs, 0u);
        EXPECT_TRUE(core_log_after(m).empty() || !img_test_util::has_line(core_log_after(m), " ---- still_ae_awb_finished----"));
        st.cur_kind = st.req_kind = 0;
    });
}

// ---- The closed loop on the board ----

// The frame loop runs the registered control step every frame, and the probe sees every frame.
TEST(aaa_loop, the_frame_loop_runs_the_control_step_every_frame)
{
    aaa_loop::run([] {
        const std::vector<aaa_loop::frame> f = aaa_loop::run_frames(20);
        ASSERT_EQ(f.size(), 20u);
        for (size_t i = 1; i < f.size(); ++i)
            EXPECT_EQ(f[i].number, f[i - 1].number + 1) << "no frame skipped";
        const std::vector<double> g = aaa_loop::grey_after(f.front().dsp_frame);
        ASSERT_GE(g.size(), 15u);
        for (double v : g)
            EXPECT_GT(v, 0.0);
        EXPECT_EQ(aaa_control_block().ae.video.sht, f.back().exp.sht) << "the AE record took the applied exposure";
    });
}

// With the AE switched off through the enables the daylight working point holds: 1/120 s at
// unity gain, the grey card steady from frame to frame, the AE record never filled.
TEST(aaa_loop, with_the_ae_off_the_fixed_working_point_holds)
{
    aaa_loop::options opt;
    opt.enables = {0, 1, 0, 0, 0, 0, 0, 0};
    aaa_loop::run([] {
        const std::vector<aaa_loop::frame> f = aaa_loop::run_frames(15);
        ASSERT_EQ(f.size(), 15u);
        for (const aaa_loop::frame& x : f)
            EXPECT_EQ(x.exp_changed, 0);
        uint16_t sht = 0, agc = 0;
        ov2710_get_shutter_index(&sht);
        ov2710_get_agc_index(&agc);
        EXPECT_EQ(sht, 1268);
        EXPECT_EQ(agc, 96);
        const std::vector<double> g = aaa_loop::grey_after(f.front().dsp_frame);
        ASSERT_GE(g.size(), 10u);
        for (double v : g)
            EXPECT_NEAR(v, g.front(), 0.02 * g.front());
        EXPECT_EQ(aaa_control_block().ae.video.sht, 0) << "the AE record stays empty";
    }, opt);
}

} // namespace

namespace {

// The luma statistic's frame of entering T x 2^(+-4/128) (the AE's near dead band) in f, or -1.
int settled_at(const std::vector<aaa_loop::frame>& f)
{
    for (size_t i = 0; i < f.size(); ++i)
        if (f[i].target && f[i].luma * 1024 <= f[i].target * 1046 && f[i].luma * 1046 >= f[i].target * 1024)
            return int(i);
    return -1;
}

// The control step's AE steers the sensor: from its start point to the target in daylight, to the
// same grey card level after the light falls to a quarter, and to the program's end, flagged as
// clamped, in the dark.
TEST(aaa_loop, the_ae_brings_the_grey_card_back_to_its_level_and_stops_at_the_floor_in_the_dark)
{
    aaa_loop::run([] {
        const std::vector<aaa_loop::frame> day = aaa_loop::run_frames(300);
        ASSERT_GE(settled_at(day), 0) << "the statistic reached the target in daylight";
        const uint64_t day_end = day.back().dsp_frame;
        const std::vector<double> g_day = aaa_loop::grey_after(day_end - 10);
        ASSERT_FALSE(g_day.empty());
        const double level = g_day.back();
        EXPECT_LT(level, 16383 * 0.5) << "the grey card is not burnt out";
        aaa_loop::set_lux(25000);
        const std::vector<aaa_loop::frame> dim = aaa_loop::run_frames(240);
        EXPECT_GE(settled_at(dim), 0) << "the statistic came back to the target";
        EXPECT_EQ(dim.back().clamped, 0);
        const std::vector<double> g_dim = aaa_loop::grey_after(dim.back().dsp_frame - 10);
        ASSERT_FALSE(g_dim.empty());
        EXPECT_NEAR(g_dim.back() / level, 1.0, 0.08) << "the same grey card level at a quarter of the light";
        aaa_loop::set_lux(20);
        const std::vector<aaa_loop::frame> dark = aaa_loop::run_frames(120);
        const aaa_loop::frame& last = dark.back();
        EXPECT_EQ(last.clamped, 1) << "the exposure sits at the program's end, the picture still dark";
        EXPECT_LT(last.luma, last.target / 2);
        for (size_t i = dark.size() - 20; i < dark.size(); ++i)
            EXPECT_EQ(dark[i].exp.ev, last.exp.ev) << "held at the end";
        EXPECT_LT(last.exp.ev, dim.back().exp.ev) << "more exposure than before";
    });
}

} // namespace
