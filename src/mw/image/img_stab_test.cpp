// The stabilisers' arithmetic against the figures a mode gives: samples a frame at 30 and 60
// frames a second, the window offset's even and exact roundings, the Bayer phase of a window
// origin, and the gyro's parameters from its limits and a calibration record.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/soc.h"
#include "src/mw/image/img_stab.h"
#include "src/peripheral/adc/adc.h"

namespace {

TEST(img_stab, sampling_figures_follow_the_frame_rate_and_the_skips)
{
    struct case_t {
        uint32_t fps, adc;
        uint8_t skip1, skip2;
        img_stab_sampling_t want;
    };
    const case_t CASES[] = {
        {30, 1, 0, 3, {27, 0, 27, 0}},
        {30, 1, 2, 3, {27, 4, 23, 4}},
        {60, 1, 0, 3, {13, 0, 13, 0}},
        {30, 5, 0, 3, {5, 0, 5, 0}},
        {0, 0, 0, 3, {27, 0, 27, 0}},      // no rate: taken as 30, an ADC rate of 0 as 1 ms
        {1, 1, 0, 0, {132, 0, 132, 0}},    // never more than a ring half
        {30, 1, 20, 3, {27, 27, 1, 26}},   // everything skipped: one sample still awaited
    };
    for (const case_t& c : CASES) {
        SCOPED_TRACE(testing::Message() << c.fps << " fps, adc " << c.adc << ", skips " << int(c.skip1) << " "
                                        << int(c.skip2));
        const img_stab_sampling_t s = img_stab_sampling(c.fps, c.adc, c.skip1, c.skip2);
        EXPECT_EQ(s.samples_per_frame, c.want.samples_per_frame);
        EXPECT_EQ(s.skip1_k, c.want.skip1_k);
        EXPECT_EQ(s.window_len, c.want.window_len);
        EXPECT_EQ(s.window_start, c.want.window_start);
    }
}

TEST(img_stab, window_offsets_round_to_whole_pixels_on_the_bayer_phase)
{
    struct even_case {
        int32_t motion, want;
    };
    for (const even_case c : {even_case{768, 2}, even_case{794, 4}, even_case{-768, -2}, even_case{742, 2},
                              even_case{0, 0}, even_case{-794, -4}})
        EXPECT_EQ(img_stab_even_offset(c.motion), c.want) << c.motion;

    struct exact_case {
        int32_t motion;
        bool keep_parity;
        int32_t previous, want;
    };
    const exact_case EXACT[] = {
        {200, false, 0, 1}, {100, false, 0, 0}, {-128, false, 0, -1}, {640, false, 0, 2}, {128, false, 0, 0},
        // Parity kept: moved against the rounding's direction, or towards zero on a whole pixel.
        {200, true, 0, 0},   // 1 (d +1) against an even offset: 0
        {640, true, 1, 3},   // 2 (d -1) against an odd offset: 3
        {768, true, 0, 2},   // 3 exactly: towards zero
        {0, true, 1, -1},    // 0 exactly against an odd offset: -1
        {-768, true, 0, -2}, // -3 exactly: towards zero
        {512, true, 0, 2},   // parity already kept
    };
    for (const exact_case& c : EXACT)
        EXPECT_EQ(img_stab_exact_offset(c.motion, c.keep_parity, c.previous), c.want)
            << c.motion << (c.keep_parity ? " keeping parity of " : " ") << c.previous;

    struct phase_case {
        int32_t x, y;
        uint8_t phase;
    };
    for (const phase_case c : {phase_case{4, 4, 2}, phase_case{3, 4, 0}, phase_case{4, 3, 1}, phase_case{3, 3, 3},
                               phase_case{-3, 4, 0}})
        EXPECT_EQ(img_bayer_phase(c.x, c.y), c.phase) << c.x << "," << c.y;
}

TEST(img_stab, gyro_parameters_take_a_calibration_only_within_the_gyros_limits)
{
    sim::run_in_task([] {
        gyro_info_t g{};
        g.present = 0xff;
        g.resolution_scale = 1;
        g.divider = 1;
        g.zero_rate_upper = 1400; // hi = 146800
        g.zero_rate_lower = 1100; // lo = 115343
        g.deviation_max = 20;     // 524
        g.sense1 = 2;
        g.sense2 = 4;
        constexpr int32_t MID = (115343 + 146800) / 2;
        auto record = [](std::initializer_list<uint32_t> data) {
            std::array<uint32_t, GYRO_CAL_WORDS> r{};
            r[0] = uint32_t(data.size());
            uint32_t i = 1, sum = 0;
            for (uint32_t v : data) {
                r[i++] = v;
                sum += v;
            }
            r[GYRO_CAL_WORDS - 1] = sum;
            return r;
        };
        struct case_t {
            const char* what;
            std::array<uint32_t, GYRO_CAL_WORDS> calib;
            int result;
            int32_t mean_x, mean_y;
        };
        std::array<uint32_t, GYRO_CAL_WORDS> bad_sum = record({130000, 131000, 100, 100});
        bad_sum[GYRO_CAL_WORDS - 1] += 1;
        std::array<uint32_t, GYRO_CAL_WORDS> too_many = record({});
        too_many[0] = 7;
        const case_t CASES[] = {
            {"cleared record", record({}), 0, MID, MID},
            {"calibrated", record({130000, 131000, 100, 100}), 0, 130000, 131000},
            {"mean at the upper limit", record({146800, 131000, 100, 100}), 0, MID, MID},
            {"deviation too large", record({130000, 131000, 524, 100}), 0, MID, MID},
            {"checksum wrong", bad_sum, -1, 7, 7},
            {"count past the record", too_many, -1, 7, 7},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.what);
            std::array<int32_t, GYRO_PARAM_WORDS> p{};
            p.fill(7);
            EXPECT_EQ(gyro_params_from(g, GYRO_PARAMS_ZERO_RATE, c.calib.data(), p), c.result);
            EXPECT_EQ(p[GYRO_MEAN_X], c.mean_x);
            EXPECT_EQ(p[GYRO_MEAN_Y], c.mean_y);
            EXPECT_EQ(p[GYRO_STD_X], c.result == 0 ? 0 : 7);
        }
        std::array<int32_t, GYRO_PARAM_WORDS> p{};
        EXPECT_EQ(gyro_params_from(g, GYRO_PARAMS_SENSITIVITY, record({}).data(), p), 0);
        EXPECT_EQ(p[GYRO_SENSE_X], 768);
        EXPECT_EQ(p[GYRO_SENSE_Y], 768);
        // The board has no gyro unless one is fitted: nothing is taken.
        EXPECT_EQ(init_gyro_params(GYRO_PARAMS_ZERO_RATE, record({}).data()), -1);
    });
}

} // namespace

namespace {

std::vector<img_stab_window_t> g_tiles, g_windows;
const img_stab_ops_t RECORD_OPS{.tiles = [](const img_stab_window_t& w, bool) { g_tiles.push_back(w); },
                                .window = [](const img_stab_window_t& w) { g_windows.push_back(w); }};
constexpr img_stab_window_t ZOOM{0, 0, 1920, 1080}, STAB{48, 26, 1824, 1028}, MODE{0, 0, 1920, 1080};

bool operator==(const img_stab_window_t& a, const img_stab_window_t& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// The board's gyro is found on its two ADC channels when both rest within its zero-rate band;
// the zero level it is then given without a calibration is the level the fitted gyro rests at.
TEST(img_stab, the_gyro_is_found_when_both_its_channels_rest_within_its_band)
{
    sim::run_in_task(
        [] {
            sim::adc_rtc_model& adc = sim::harness_soc().adc_rtc();
            struct case_t {
                const char* name;
                uint32_t x, y; // the channels' readings
                bool found;
            };
            const case_t CASES[] = {
                {"nothing on the channels", 0, 0, false},
                {"one channel only", 512, 0, false},
                {"below the band", 255, 512, false},
                {"above the band", 512, 769, false},
                {"the band's edges", 256, 768, true},
            };
            for (const case_t& c : CASES) {
                SCOPED_TRACE(c.name);
                gyro_set_fitted(nullptr);
                adc.set_input_raw(0, c.x);
                adc.set_input_raw(3, c.y);
                EXPECT_EQ(gyro_probe(), c.found);
                EXPECT_EQ(gyro_get_info().present, c.found ? 0xff : 0);
            }
            adc.set_input_raw(0, 0);
            adc.set_input_raw(3, 0);
            EXPECT_TRUE(gyro_probe()) << "a gyro found stays known";
            gyro_set_fitted(nullptr);

            sim::harness_board().fit_gyro([] { return sim::gyro_rate{}; });
            ASSERT_TRUE(gyro_probe());
            const uint32_t none[GYRO_CAL_WORDS] = {};
            ASSERT_EQ(init_gyro_params(GYRO_PARAMS_ZERO_RATE, none), 0);
            ASSERT_EQ(init_gyro_params(GYRO_PARAMS_SENSITIVITY, none), 0);
            uint32_t p[GYRO_PARAM_WORDS] = {};
            gyro_get_params(p);
            EXPECT_EQ(p[GYRO_MEAN_X], uint32_t(sim::GYRO_ZERO_COUNTS * 256));
            EXPECT_EQ(p[GYRO_MEAN_Y], uint32_t(sim::GYRO_ZERO_COUNTS * 256));
            EXPECT_EQ(p[GYRO_SENSE_X], 512u) << "the nominal sensitivity: twice the picture's move";
            sim::harness_board().fit_gyro(nullptr);
            gyro_set_fitted(nullptr);
        },
        {.board = true});
}

// Frames until the change finishes (0: it never did within 10).
int frames_to_finish()
{
    for (int f = 1; f <= 10; ++f)
        if (img_stab_run_callbacks())
            return f;
    return 0;
}

TEST(img_stab, a_window_change_takes_one_frame_a_pending_step_and_finishes_with_the_state)
{
    sim::run_in_task([] {
        struct case_t {
            const char* what;
            uint8_t type, crop, mode;
            int frames;        // frames to the start's end
            size_t windows;    // video-input windows programmed by it
        };
        const case_t CASES[] = {
            {"EIS, nothing to change", IMG_STAB_EIS, 0, 0, 1, 0},
            {"EIS cropping its margin", IMG_STAB_EIS, 1, 0, 4, 1},
            {"DIS", IMG_STAB_DIS, 0, 0, 4, 1},
            {"DIS, mode refused before", IMG_STAB_DIS, 0, 1, 1, 0},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.what);
            g_tiles.clear();
            g_windows.clear();
            img_stab_reset(1, c.type, {ZOOM, STAB, MODE, c.crop}, &RECORD_OPS);
            img_eis_set_mode(c.mode, 0);
            img_stab_arm(1);
            EXPECT_TRUE(img_stab_change_pending());
            const int32_t motion[2] = {256, 256};
            const int8_t pol[2] = {1, 1};
            EXPECT_EQ(img_eis_change_capwin(motion, false, false, pol), -1) << "off: refused";
            EXPECT_EQ(frames_to_finish(), c.frames);
            EXPECT_TRUE(img_stab_running());
            EXPECT_FALSE(img_stab_change_pending());
            EXPECT_EQ(g_windows.size(), c.windows);
            if (c.windows) {
                EXPECT_TRUE(g_windows.back() == STAB);
            }
            uint8_t rec[IMG_EIS_STATUS_BYTES] = {};
            img_eis_get_status_record(rec);
            EXPECT_EQ(rec[0], 1);
            EXPECT_EQ(rec[2], 0);
            // The stop of a non-cropping EIS only puts the zoom window back: two frames.
            img_stab_arm(0);
            EXPECT_EQ(img_eis_change_capwin(motion, false, false, pol), -1) << "a change pending: refused";
            const int stop_frames = frames_to_finish();
            EXPECT_EQ(stop_frames, c.type == IMG_STAB_EIS && !c.crop ? 2 : 4);
            EXPECT_FALSE(img_stab_running());
            EXPECT_TRUE(g_windows.back() == ZOOM);
        }
    });
}

TEST(img_stab, the_window_follows_the_motion_within_its_margin)
{
    sim::run_in_task([] {
        g_windows.clear();
        img_stab_reset(1, IMG_STAB_EIS, {ZOOM, STAB, MODE, 0}, &RECORD_OPS);
        // The margins the window set-up gives a window inset in its zoom window (1/256 pixel).
        const int32_t margin[2] = {(STAB.x - ZOOM.x) * 256, (STAB.y - ZOOM.y) * 256};
        img_stab_set_margin(margin);
        img_stab_arm(1);
        ASSERT_EQ(frames_to_finish(), 1);
        img_eis_capwin_off(); // refused while running
        EXPECT_TRUE(img_stab_running());
        struct case_t {
            int32_t mx, my;
            int8_t px, py;
            int32_t x, y; // the offsets applied
        };
        const case_t CASES[] = {
            {768, -794, 1, 1, 2, -4},
            {768, 768, -1, 1, -2, 2},
            {100 * 256, -100 * 256, 1, 1, 48, -26}, // stops at the margin
        };
        for (const case_t& c : CASES) {
            const int32_t motion[2] = {c.mx, c.my};
            const int8_t pol[2] = {c.px, c.py};
            ASSERT_EQ(img_eis_change_capwin(motion, false, false, pol), 0);
            const img_stab_window_t want{uint16_t(STAB.x + c.x), uint16_t(STAB.y + c.y), STAB.w, STAB.h};
            EXPECT_TRUE(g_windows.back() == want) << c.mx << "," << c.my;
            uint8_t rec[IMG_EIS_STATUS_BYTES] = {};
            img_eis_get_status_record(rec);
            EXPECT_EQ(int16_t(rec[8] | rec[9] << 8), c.x);
            EXPECT_EQ(int16_t(rec[10] | rec[11] << 8), c.y);
        }
    });
}

} // namespace

namespace {

TEST(img_stab, the_gyro_log_copies_each_frames_samples_until_its_fourth_ring_is_full)
{
    // Four source rings of 264 samples, read from position 260 (across their wrap).
    std::array<std::vector<uint16_t>, 4> src;
    std::array<adc_acq_ch_t, 4> from{};
    for (unsigned ch = 0; ch < 4; ++ch) {
        src[ch].resize(264);
        for (size_t i = 0; i < src[ch].size(); ++i)
            src[ch][i] = uint16_t(ch * 1000 + i);
        from[ch] = {src[ch].data(), 264, 0, 260};
    }
    std::array<std::vector<uint16_t>, 4> log;
    adc_acq_t rec{};
    for (unsigned ch = 0; ch < 4; ++ch) {
        log[ch].assign(ch == 3 ? IMG_GYRO_LOG_END : 20, 0);
        rec.ch[ch] = {log[ch].data(), uint32_t(log[ch].size()), 0, 0};
    }
    rec.ch[1].size = 0; // a ring without room is passed over

    img_eis_set_gyro_log(2, &rec);
    img_eis_log_samples(from, 8);
    EXPECT_EQ(rec.ch[0].index, 0u) << "only mode 1 logs";
    img_eis_set_gyro_log(1, nullptr);
    EXPECT_EQ(img_eis_gyro_log_mode(), 0);

    img_eis_set_gyro_log(1, &rec);
    img_eis_log_samples(from, 8);
    EXPECT_EQ(rec.ch[0].index, 8u);
    EXPECT_EQ(log[0][0], 260);
    EXPECT_EQ(log[0][3], 263);
    EXPECT_EQ(log[0][4], 0) << "the source ring wraps";
    EXPECT_EQ(log[2][7], 2003);
    EXPECT_EQ(log[1][0], 0);
    // The 20-sample log ring wraps too: 12 samples to its end, 3 from its start.
    img_eis_log_samples(from, 15);
    EXPECT_EQ(rec.ch[0].index, 3u);
    EXPECT_EQ(log[0][8], 260);
    EXPECT_EQ(log[0][19], 7);
    EXPECT_EQ(log[0][2], 10);
    EXPECT_EQ(img_eis_gyro_log_mode(), 1);
    // The fourth ring full: the log ends.
    for (int frame = 0; frame < 500 && img_eis_gyro_log_mode() == 1; ++frame)
        img_eis_log_samples(from, 27);
    EXPECT_EQ(img_eis_gyro_log_mode(), 0);
    EXPECT_EQ(rec.ch[3].index, IMG_GYRO_LOG_END);
}

} // namespace

namespace {

// Sensor 6 takes its part of a horizontal move in its own readout (in steps of twice the zoom
// entry's start_x, within its col_start either way): the sensor is told its column, the video
// input keeps the rest, and the status record shows the whole offset.
std::vector<int> g_columns;
int record_column(uint16_t column)
{
    g_columns.push_back(column);
    return -1; // the board's sensor refuses; the split is made all the same
}

TEST(img_stab, sensor_6_splits_a_horizontal_move_between_its_readout_and_the_video_input)
{
    sim::run_in_task([] {
        constexpr img_stab_window_t Z6{2, 46, 1280, 720};
        struct case_t {
            const char* name;
            bool split;
            int32_t x;      // the move, whole pixels
            int column;     // told the sensor (-1: nothing told)
            uint16_t vin_x; // the video input's window start
        };
        const case_t CASES[] = {
            {"no move", true, 0, 16, 2},
            {"two right: the sensor four, the input two back", true, 2, 20, 0},
            {"four left", true, -4, 12, 2},
            {"past the sensor's reach: the input takes the rest", true, 20, 32, 6},
            {"another sensor: all in the input", false, 2, -1, 4},
        };
        for (const case_t& c : CASES) {
            SCOPED_TRACE(c.name);
            g_windows.clear();
            g_columns.clear();
            img_stab_reset(1, IMG_STAB_DIS, {Z6, Z6, Z6, 0}, &RECORD_OPS);
            const int32_t margin[2] = {40 * 256, 40 * 256};
            img_stab_set_margin(margin);
            const img_stab_split_t split{2, 16, record_column};
            img_stab_set_split(c.split ? &split : nullptr);
            img_stab_arm(1);
            ASSERT_EQ(frames_to_finish(), 4); // DIS: the three steps
            const int32_t motion[2] = {c.x * 256, 0};
            const int8_t pol[2] = {1, 1};
            ASSERT_EQ(img_eis_change_capwin(motion, false, false, pol), 0);
            EXPECT_EQ(g_columns, c.column < 0 ? std::vector<int>{} : std::vector<int>{c.column});
            ASSERT_FALSE(g_windows.empty());
            EXPECT_EQ(g_windows.back().x, c.vin_x);
            EXPECT_EQ(g_windows.back().w, Z6.w);
            uint8_t rec[IMG_EIS_STATUS_BYTES] = {};
            img_eis_get_status_record(rec);
            EXPECT_EQ(int16_t(rec[8] | rec[9] << 8), c.x) << "the whole offset, before the split";
        }
        EXPECT_EQ(img_stab_sensor_part(7, 0, 16), 0) << "no start_x: no steps to take";
        EXPECT_EQ(img_stab_sensor_part(-30, 2, 16), -16);
    });
}

} // namespace
