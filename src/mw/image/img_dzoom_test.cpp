// The digital zoom on the board: the engine's stages stepping on the frames the "Digital Zoom"
// task is woken for, the delays of its table, the events and 3A around a zoom, the refusals of
// the zoom command, and the picture the DSP model develops from the windows the zoom programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene_stage.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/mw/image/img_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/sensor/ov2710_state.h"
#include "src/peripheral/vin/vin.h"
#include "tests/support/core_log_lines.h"

namespace {

using img_test_util::A;
using img_test_util::has_line;
using img_test_util::mark;
using img_test_util::SIMG;

// The pipeline on the board with the sensor streaming the chart, the frame loop running with the
// given 3A enables, and more frames past the kind change than a zoom waits for.
void run_zoom(const img_aaa_enables_t& enables, const std::function<void()>& body)
{
    img_test_util::run_img_on_the_board([&] {
        sim::harness_dsp().stage().show(sim::scene_chart());
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
        ASSERT_TRUE(sim::harness_board().sensor().streaming());
        img_set_aaa_algos(1);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x857, A(&enables), 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x900, 0, 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x850, IMG_KIND_VIDEO, 0), 0);
        dly_tsk(300);
        ASSERT_GT(img_state().frame_count, 5u);
        body();
    });
}

img_dzoom_status_t status()
{
    uint8_t s[IMG_DZOOM_STATUS_SIZE] = {};
    EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a5, A(s), 0), 0);
    return {s[0], s[1], int16_t(uint16_t(s[2] | s[3] << 8))};
}

// Waits (in simulated time) until the zoom has ended and 3A is back; false after 5 s.
bool wait_zoom_end()
{
    dly_tsk(50); // the image manager takes the request
    for (int i = 0; i < 500; ++i) {
        if (!status().running)
            return true;
        dly_tsk(10);
    }
    return false;
}

int zoom(uint8_t direction, uint16_t speed, uint32_t distance)
{
    const img_dzoom_request_t q{direction, 0, speed, distance};
    return mw_img_sensor_cmd(SIMG | 0x8a3, A(&q), 0);
}

std::vector<int> gaps(const img_dzoom_trace_t& t, unsigned stage)
{
    std::vector<int> g;
    for (unsigned i = 1; i < t.steps[stage]; ++i)
        g.push_back(t.step_frames[stage][i] - t.step_frames[stage][i - 1]);
    return g;
}

std::vector<uint32_t> events()
{
    const img_dzoom_trace_t& t = img_dzoom_trace();
    return {t.events.begin(), t.events.begin() + t.event_count};
}

constexpr img_aaa_enables_t AE_AWB_ON{1, 1, 0, 0, 0, 0, 0, 0};

// A zoom in by 3 from index 0: the stages follow each other a frame apart, each stepping at the
// speed's delay; 3A is off from the start and back three frames after the sensor's last step,
// as it was before; the video input's window and the sensor's zoom step are the entry's.
TEST(img_dzoom, stages_step_on_successive_frames_and_3a_comes_back_as_it_was)
{
    struct Case {
        const char* name;
        img_aaa_enables_t before;
    };
    const Case cases[] = {
        {"AE and AWB on", AE_AWB_ON},
        {"3A off before the zoom stays off", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_zoom(c.before, [&] {
            const std::string m = mark();
            ASSERT_EQ(zoom(IMG_DZOOM_IN, 3, 3), 0); // speed 3: index 2, two frames between steps
            dly_tsk(100);
            EXPECT_EQ(status().running, 1);
            EXPECT_EQ(img_state().enables.ae, 0) << "3A off while zooming";
            EXPECT_EQ(img_state().enables.awb, 0);
            ASSERT_TRUE(wait_zoom_end());
            const img_dzoom_trace_t& t = img_dzoom_trace();
            for (unsigned s = 0; s < 4; ++s) {
                SCOPED_TRACE("stage " + std::to_string(s));
                ASSERT_EQ(t.steps[s], 3);
                EXPECT_EQ(t.step_frames[s][0], 1 + s) << "one stage joins a frame";
                EXPECT_EQ(gaps(t, s), (std::vector<int>{3, 3}));
            }
            EXPECT_EQ(events(), (std::vector<uint32_t>{IMG_DZOOM_EVT_STEP, IMG_DZOOM_EVT_STEP, IMG_DZOOM_EVT_STEP,
                                                       IMG_DZOOM_EVT_STEP}));
            const auto lines = core_log_after(m);
            const auto at = [&](const char* s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
            EXPECT_LT(at("3A Disable"), at("3A Recovery"));
            EXPECT_LT(at("3A Recovery"), std::ptrdiff_t(lines.size()));
            EXPECT_EQ(img_state().enables.ae, c.before.ae);
            EXPECT_EQ(img_state().enables.awb, c.before.awb);
            EXPECT_EQ(img_state().enables.af, c.before.af);
            const img_dzoom_status_t st = status();
            EXPECT_EQ(st.zoom_used, 1);
            EXPECT_EQ(st.index, 3);
            const img_dzoom_entry_t e = img_dzoom_entry(3);
            uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            vin_get_window(&x0, &y0, &x1, &y1);
            EXPECT_EQ(x0, e.x);
            EXPECT_EQ(y0, e.y);
            EXPECT_EQ(x1 - x0 + 1, e.width);
            EXPECT_EQ(y1 - y0 + 1, e.height);
            EXPECT_EQ(ov2710_st().zoom_step, 3);
            // The zoom-end flag is up: a stop now returns at once.
            EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a4, 0, 0), 0);
        });
    }
}

// Steps that change the sensor's readout (Z0: between 23 and 24) wait the longer delays: at
// speed index 2, none after the change and four after the step that follows it.
TEST(img_dzoom, readout_changes_take_the_delays_of_their_row)
{
    run_zoom(AE_AWB_ON, [] {
        ASSERT_EQ(zoom(IMG_DZOOM_IN, 3, 22), 0);
        ASSERT_TRUE(wait_zoom_end());
        ASSERT_EQ(status().index, 22);
        const uint8_t column = sim::harness_board().sensor().reg(0x3805);
        ASSERT_EQ(zoom(IMG_DZOOM_IN, 3, 4), 0);
        ASSERT_TRUE(wait_zoom_end());
        const img_dzoom_trace_t& t = img_dzoom_trace();
        // 22->23 (2), 23->24 changes (0), 24->25 after a change (4), 25->26.
        EXPECT_EQ(gaps(t, 0), (std::vector<int>{3, 1, 5}));
        EXPECT_EQ(gaps(t, 3), (std::vector<int>{3, 1, 5}));
        EXPECT_NE(sim::harness_board().sensor().reg(0x3805), column) << "the sensor reads out the smaller window";
        // Back to 0 at the fastest speed; the last step tells the application.
        ASSERT_EQ(zoom(IMG_DZOOM_OUT, 1, 40), 0);
        ASSERT_TRUE(wait_zoom_end());
        EXPECT_EQ(status().index, 0);
        EXPECT_EQ(events().back(), IMG_DZOOM_EVT_AT_ZERO);
        EXPECT_EQ(sim::harness_board().sensor().reg(0x3805), 0x80) << "the full readout again";
    });
}

// A stop ends the zoom at the index the DSP stage had reached; the stop command waits for it.
TEST(img_dzoom, a_stop_ends_at_the_dsp_stage_index)
{
    run_zoom(AE_AWB_ON, [] {
        ASSERT_EQ(zoom(IMG_DZOOM_IN, 1, 30), 0);
        dly_tsk(200);
        ASSERT_EQ(status().running, 1);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x8a4, 0, 0), 0);
        const img_dzoom_status_t st = status();
        EXPECT_EQ(st.running, 0) << "the stop returned after the zoom's end";
        EXPECT_GT(st.index, 0);
        EXPECT_LT(st.index, 30);
        // Every stage ends where the DSP stage stood: the sensor stage one index a step, and
        // the video input's window that of the index.
        EXPECT_EQ(img_dzoom_trace().steps[3], st.index);
        uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        vin_get_window(&x0, &y0, &x1, &y1);
        EXPECT_EQ(x1 - x0 + 1, img_dzoom_entry(st.index).width);
    });
}

// Speeds 1 to 5 pick index 0 to 4, anything else index 2; a zoom going nowhere (distance 0, or
// past the ends) only sets the speed.
TEST(img_dzoom, speed_of_a_request)
{
    run_zoom(AE_AWB_ON, [] {
        struct Case {
            uint16_t speed;
            uint8_t index;
        };
        const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 2}, {6, 2}, {0xffff, 2}};
        for (const Case& c : cases) {
            ASSERT_EQ(zoom(IMG_DZOOM_OUT, c.speed, 5), 0); // at index 0: nowhere to go
            dly_tsk(50);
            EXPECT_EQ(img_dzoom_speed(), c.index) << "speed " << c.speed;
            EXPECT_EQ(status().running, 0);
        }
        EXPECT_EQ(zoom(7, 3, 5), 0); // no direction: the index stays
        dly_tsk(50);
        EXPECT_EQ(status().running, 0);
        EXPECT_EQ(status().index, 0);
    });
}

// The zoom command refuses where a zoom would tear a transition, with its message, and posts
// nothing.
TEST(img_dzoom, refusals_of_the_zoom_command)
{
    run_zoom(AE_AWB_ON, [] {
        struct Case {
            const char* line;
            std::function<void()> set, undo;
        };
        const Case cases[] = {
            {"Not allow dzoom in slowshutter changing", [] { ASSERT_EQ(img_set_slowshutter(0, 15), 0); },
             [] {
                 auto settle = [] {
                     for (int i = 0; i < 6; ++i)
                         img_slowshutter_step();
                 };
                 settle();
                 img_set_slowshutter(0, 30);
                 settle();
             }},
            {"Not allow dzoom in capturing", [] { img_state().req_kind = IMG_KIND_STILL; },
             [] { img_state().req_kind = IMG_KIND_VIDEO; }},
            {"Not allow dzoom in capturing", [] { img_state().cur_kind = IMG_KIND_STILL_PREVIEW; },
             [] { img_state().cur_kind = IMG_KIND_VIDEO; }},
            {"Not allow dzoom right after mode switch", [] { img_state().frame_count = 5; }, [] {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            c.set();
            const std::string m = mark();
            EXPECT_EQ(zoom(IMG_DZOOM_IN, 3, 3), -1);
            EXPECT_TRUE(has_line(core_log_after(m), c.line));
            c.undo();
            dly_tsk(100);
            EXPECT_EQ(status().running, 0);
            EXPECT_EQ(status().zoom_used, 0) << "nothing reached the engine";
        }
        // While a zoom runs, the slow shutter leaves the rate alone.
        ASSERT_EQ(zoom(IMG_DZOOM_IN, 5, 4), 0);
        dly_tsk(100);
        ASSERT_EQ(status().running, 1);
        const std::string m = mark();
        EXPECT_EQ(img_set_slowshutter(0, 15), 1);
        EXPECT_TRUE(has_line(core_log_after(m), "Not allow slowshutter in dzoom changing"));
        EXPECT_TRUE(wait_zoom_end());
    });
}

// ---- The picture ----

// The mean absolute difference of zoomed Y against the unzoomed picture scaled by s about the
// centre, over the middle of the picture (bilinear samples of the unzoomed one).
double scaled_difference(const sim::dsp_picture& base, const sim::dsp_picture& zoomed, double s)
{
    const int w = base.w, h = base.h;
    auto at = [&](double x, double y) {
        const int ix = std::clamp(int(x), 0, w - 2), iy = std::clamp(int(y), 0, h - 2);
        const double fx = x - ix, fy = y - iy;
        auto p = [&](int xx, int yy) { return double(base.y[size_t(yy) * w + xx]); };
        return (p(ix, iy) * (1 - fx) + p(ix + 1, iy) * fx) * (1 - fy) + (p(ix, iy + 1) * (1 - fx) + p(ix + 1, iy + 1) * fx) * fy;
    };
    double sum = 0;
    int n = 0;
    for (int y = h / 8; y < h * 7 / 8; y += 3)
        for (int x = w / 8; x < w * 7 / 8; x += 3) {
            const double bx = w / 2.0 + (x + 0.5 - w / 2.0) / s - 0.5, by = h / 2.0 + (y + 0.5 - h / 2.0) / s - 0.5;
            sum += std::abs(at(bx, by) - zoomed.y[size_t(y) * w + x]);
            ++n;
        }
    return sum / n;
}

// The picture really zooms: the developed chart at index k is the unzoomed chart cropped about
// the centre and scaled by the entry's ratio (the best-fitting scale within 2 % of it), and
// nothing like the unzoomed one.
TEST(img_dzoom, the_developed_picture_is_the_window_scaled_up)
{
    run_zoom({0, 0, 0, 0, 0, 0, 0, 0}, [] {
        // A probe of the chart has the model develop every frame.
        std::string error;
        ASSERT_TRUE(sim::harness_dsp().stage().probe_open("/dev/null", error)) << error;
        dly_tsk(100);
        const sim::dsp_picture base = sim::harness_dsp().picture();
        ASSERT_GT(base.w, 0);
        EXPECT_TRUE(sim::harness_dsp().view().full());
        for (uint32_t target : {20u, 40u}) {
            SCOPED_TRACE("index " + std::to_string(target));
            ASSERT_EQ(zoom(IMG_DZOOM_IN, 1, target - uint32_t(status().index)), 0);
            ASSERT_TRUE(wait_zoom_end());
            ASSERT_EQ(status().index, int16_t(target));
            dly_tsk(100);
            const sim::dsp_picture zoomed = sim::harness_dsp().picture();
            ASSERT_EQ(zoomed.w, base.w);
            const double ratio = 80.0 / (80.0 - target); // the table's zoom
            double best = 0, best_diff = 1e9;
            for (double s = 1.0; s <= 2.5; s += 0.01) {
                const double d = scaled_difference(base, zoomed, s);
                if (d < best_diff)
                    best_diff = d, best = s;
            }
            EXPECT_NEAR(best, ratio, 0.02 * ratio);
            EXPECT_LT(best_diff, 6.0);
            EXPECT_GT(scaled_difference(base, zoomed, 1.0), 3 * best_diff) << "the picture changed";
        }
        ASSERT_EQ(zoom(IMG_DZOOM_OUT, 1, 40), 0);
        ASSERT_TRUE(wait_zoom_end());
        dly_tsk(100);
        EXPECT_TRUE(sim::harness_dsp().view().full());
        EXPECT_LT(scaled_difference(base, sim::harness_dsp().picture(), 1.0), 1.0);
    });
}

// ---- Lens calibrations on the fixed lens ----

// Every calibration type is refused as not supported on the board's lens: the result byte says so
// and nothing else of the area changes; a request without an area is refused untouched.
TEST(img_lens_cal, the_fixed_lens_supports_no_calibration)
{
    img_test_util::run_img([] {
        for (uint8_t type : {1, 2, 3, 9}) {
            std::array<uint8_t, 16> area;
            area.fill(0xaa);
            lens_cal_request_t req{uint16_t(area.size()), area.data(), 0};
            EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a9, type, A(&req)), -1) << int(type);
            EXPECT_EQ(area[0], LENS_CAL_NOT_SUPPORTED);
            EXPECT_TRUE(std::all_of(area.begin() + 1, area.end(), [](uint8_t b) { return b == 0xaa; }));
        }
        std::array<uint8_t, 4> area{};
        lens_cal_request_t empty{0, area.data(), 0};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a9, 1, A(&empty)), -1);
        EXPECT_EQ(area[0], 0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8a9, 1, 0), -1);
        // The mean focus value: none without statistics, else the tiles' sum over the grid.
        img_state().stat_block = nullptr;
        EXPECT_EQ(lens_cal_avg_fv(), 0);
        std::array<uint8_t, IMG_STAT_BLOCK> block{};
        for (unsigned t = 0; t < 4; ++t)
            block[IMG_STAT_AF_OFFSET + 8 * t] = uint8_t(10 * (t + 1));
        img_state().af_tile_other.cols = 2;
        img_state().af_tile_other.rows = 2;
        img_state().stat_block = block.data();
        EXPECT_EQ(lens_cal_avg_fv(), (10 + 20 + 30 + 40) / 4);
        img_state().af_tile_other.cols = 0;
        EXPECT_EQ(lens_cal_avg_fv(), 0) << "an empty grid";
        img_state().stat_block = nullptr;
    });
}

} // namespace
