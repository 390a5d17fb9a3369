// The second AF engine: its focus values over the windows' centre and window tiles, its shared
// rules, and its continuous search on the machine's motor lens, which blurs the picture by the
// focus group's distance from the subject's in-focus position.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/motor_lens.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/world/world_actions.h"
#include "src/comsvc/shell/tavsh_test_term.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/mw/aaa/af_second.h"
#include "src/mw/aaa/af_second_state.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_cmd.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/lens/testutil/lens_motor.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

namespace {

bool logged(const std::string& part)
{
    for (const std::string& l : core_log_tail(400))
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// Centre tiles weigh above 2, window tiles not 0: window 0 has 10 and 40, window 1 8 and 8,
// window 2 none and 8. With every band-2 value 64 (16 after the normaliser of 4) and the start's
// shifts of 3: 10 x 256 >> 3 = 320 over the centre, 40 x 256 >> 3 = 1280 over the window.
TEST(af_second, focus_values_by_window_and_kind)
{
    struct Case {
        unsigned window;
        uint8_t kind;
        uint32_t centre, window_tiles, fv;
    };
    const Case cases[] = {
        {0, 3, 10, 40, 320}, {0, 1, 10, 40, 1280}, {1, 3, 8, 8, 256}, {2, 3, 0, 8, 0}, {2, 1, 0, 8, 256},
    };
    uint8_t stat[8 * AF_B_TILES + 320 + 4 * AF_B_HIST_BINS] = {};
    for (unsigned i = 0; i < AF_B_TILES; ++i) {
        stat[8 * i + 4] = 64;     // band 2
        stat[8 * i] = 32;         // band 1
        stat[8 * i + 6] = 100;    // luma
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << " kind " << int(c.kind));
        af_b_reset();
        const af_b_values_t v = af_b_focus_values(stat, c.window, c.kind);
        EXPECT_EQ(v.centre.count, c.centre);
        EXPECT_EQ(v.window.count, c.window_tiles);
        EXPECT_EQ(v.fv, c.fv);
        EXPECT_EQ(v.window.mean_b, 16u);
        EXPECT_EQ(v.window.max_b, 64u);
        EXPECT_EQ(v.window.dy, 100u * c.window_tiles) << "the first frame's change from nothing";
        // The same frame again: no change from tile to tile.
        EXPECT_EQ(af_b_focus_values(stat, c.window, c.kind).window.dy, 0u);
    }
    EXPECT_EQ(af_b_focus_values(nullptr, 0, 3).fv, 0u) << "no statistics";
}

// The continuous search's threshold routine (type 9's, "a"), state by state, on a statistics
// shift of 8: the drop threshold in per mille of the peak (or of the watch's reference), the step
// over the focus range by the zoom bracket and the focus value's change, the frames per step.
TEST(af_second, continuous_thresholds)
{
    struct Case {
        const char* name;
        uint8_t state;
        uint32_t peak;
        uint16_t rate;
        int32_t zoom;
        uint32_t fv_per_unit, w_luma, w_band1, scene2;
        uint32_t threshold, step, frames_per_step;
    };
    const Case cases[] = {
        {"full search: 41 per mille, K 1344 half way", 2, 10000, 30, 0, 0, 0, 0, 0, 410, 11, 0},
        {"full search: a small peak takes the floor of 12", 2, 100, 30, 0, 0, 0, 0, 0, 12, 11, 0},
        {"full search at 60: K 768", 2, 10000, 60, 0, 0, 0, 0, 0, 410, 7, 0},
        {"full search, zoom 600: K 1216", 2, 10000, 30, 600, 0, 0, 0, 0, 410, 10, 0},
        {"full search past zoom 1000: K 64", 2, 10000, 30, 1001, 0, 0, 0, 0, 410, 1, 0},
        {"full search: a focus value changing fast takes the floor", 2, 10000, 30, 0, 40, 0, 0, 0, 410, 1, 0},
        {"full search: the luma moving doubles the floor", 2, 10000, 30, 1001, 0, 10, 20, 0, 410, 2, 0},
        {"in-focus search: 38 per mille, one position", 4, 10000, 30, 0, 0, 0, 0, 25, 380, 1, 1},
        {"in-focus search: the floor of 10", 4, 100, 30, 0, 0, 0, 0, 0, 10, 1, 0},
        {"in-focus search, luma moving: three positions", 4, 10000, 30, 0, 0, 10, 20, 0, 380, 3, 0},
        {"in-focus search at 60, luma moving: two, up to two frames a step", 4, 10000, 60, 0, 0, 10, 20, 25, 380, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        af_b_reset();
        af_b::engine_t& g = af_b::g;
        g.mode = 1;
        g.thresholds = af_b::thresholds_kind::a;
        g.state = c.state;
        g.stat_shift = 8;
        g.peak_fv = c.peak;
        g.rate_in_use = c.rate;
        g.zoom = c.zoom;
        g.full_lo = 0, g.full_hi = 800, g.pos = 400;
        g.ratios.fv_per_unit = c.fv_per_unit;
        g.ratios.w_luma = c.w_luma;
        g.ratios.w_band1 = c.w_band1;
        g.ratios.scene2 = c.scene2;
        af_b::run_thresholds();
        EXPECT_EQ(g.threshold, c.threshold);
        EXPECT_EQ(g.step, c.step);
        EXPECT_EQ(g.frames_per_step, c.frames_per_step);
    }
    // Watching: (37 + 8 + brightness 1) per mille of the reference, a scene-change limit of 13,
    // half the speed level's value of frames at 30 (level 3: 41).
    af_b_reset();
    af_b::g.mode = 1;
    af_b::g.thresholds = af_b::thresholds_kind::a;
    af_b::g.state = 6;
    af_b::g.stat_shift = 8;
    af_b::g.ref_fv = 10000;
    af_b::g.brightness = 1;
    af_b::g.level_value = 41;
    af_b::run_thresholds();
    EXPECT_EQ(af_b::g.threshold, 460u);
    EXPECT_EQ(af_b::g.scene_limit, 13u);
    EXPECT_EQ(af_b::g.frames_per_step, 20u);

    // The single search: per mille of the peak (at least 30) and the step, coarse and fine, by
    // routine; the end's fixed 500.
    struct Single {
        af_b::thresholds_kind routine;
        uint8_t state;
        uint32_t peak, threshold, step;
    };
    const Single singles[] = {
        {af_b::thresholds_kind::a, 1, 10000, 650, 12}, {af_b::thresholds_kind::b, 3, 10000, 600, 4},
        {af_b::thresholds_kind::c, 1, 10000, 450, 8},  {af_b::thresholds_kind::c, 3, 10000, 400, 4},
        {af_b::thresholds_kind::a, 1, 100, 30, 12},    {af_b::thresholds_kind::a, 4, 10000, 500, 1},
    };
    for (const Single& c : singles) {
        SCOPED_TRACE(testing::Message() << "single search, state " << int(c.state) << ", peak " << c.peak);
        af_b_reset();
        af_b::g.mode = 2;
        af_b::g.thresholds = c.routine;
        af_b::g.state = c.state;
        af_b::g.peak_fv = c.peak;
        af_b::run_thresholds();
        EXPECT_EQ(af_b::g.threshold, c.threshold);
        EXPECT_EQ(af_b::g.step, c.step);
    }
}

// The history credits the peak to the position recorded as many entries earlier as there are
// settle frames (the statistics lag the lens).
TEST(af_second, history_credits_the_peak_behind_the_settle_frames)
{
    for (uint8_t settle : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << int(settle) << " settle frames");
        af_b_reset();
        af_b::engine_t& g = af_b::g;
        g.settle_per_move = settle;
        g.kind = 3;
        af_b::history_reset();
        const uint32_t fv[] = {1, 5, 9, 12, 2};
        for (int i = 0; i < 5; ++i) {
            g.pos = 10 * (i + 1);
            g.values.centre.b2 = fv[i];
            af_b::record_step();
        }
        EXPECT_EQ(g.peak_fv, 12u);
        EXPECT_EQ(g.peak_pos, 40 - 10 * settle);
        EXPECT_EQ(g.min_fv, 1u);
        EXPECT_EQ(g.min_pos, 10) << "the first entry has none before it: its own";
        EXPECT_EQ(g.entries, 5u);
    }
}

// The slopes of the four sums between the new entry and the one before, per position moved: a
// move of none counts as one, a history just reset has no slope.
TEST(af_second, history_slopes_per_position)
{
    af_b_reset();
    af_b::engine_t& g = af_b::g;
    af_b::history_reset();
    struct Step {
        int32_t pos;
        uint32_t ca2, wa2, cb2, wb2;
        std::array<int32_t, 4> slopes;
    };
    const Step steps[] = {
        {100, 50, 60, 1000, 2000, {0, 0, 0, 0}},          // the first entry: nothing before it
        {110, 70, 40, 1500, 2000, {2, -2, 50, 0}},         // 10 positions on
        {110, 90, 40, 1400, 2300, {20, 0, -100, 300}},     // no move: per one position
        {80, 30, 100, 1400, 2000, {-2, 2, 0, -10}},        // 30 back
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << "at " << st.pos);
        g.pos = st.pos;
        g.values.centre.a2 = st.ca2, g.values.window.a2 = st.wa2;
        g.values.centre.b2 = st.cb2, g.values.window.b2 = st.wb2;
        af_b::record_step();
        EXPECT_EQ(g.slopes, st.slopes);
    }
    af_b::history_reset();
    g.values.centre.b2 = 9999;
    af_b::record_step();
    EXPECT_EQ(g.slopes, (std::array<int32_t, 4>{})) << "after a reset";
}

// The AF statistics set-up goes to the pipeline at the first frame with the engine's shift in its
// four focus-value shift fields, and again, less the tile size's shift, when the tile size changes;
// the block's other bytes are the pipeline's.
TEST(af_second, statistics_setup_follows_the_tile_size)
{
    auto shifts = [] {
        std::array<uint16_t, 4> v{};
        for (unsigned k = 0; k < 4; ++k) {
            const size_t at = AF_B_STAT_SHIFT_FIELDS[k];
            v[k] = uint16_t(img_state().stat_debug[at] | img_state().stat_debug[at + 1] << 8);
        }
        return v;
    };
    struct Case {
        const char* name;
        uint16_t cols, rows, tile_w, tile_h;
        uint16_t expected; // each shift field after the frame
    };
    // 8 x 5 tiles: the area 40 over a tile of w x h + 1, rounded, then log2 of its square root.
    const Case cases[] = {
        {"large tiles: no tile-size shift", 8, 5, 90, 96, 8},
        {"one-pixel tiles: 40 / 2 = 20, root 4: 2", 8, 5, 1, 1, 6},
        {"a 1 x 2 tile: 40 / 3 = 13, root 3: 1", 8, 5, 1, 2, 7},
    };
    af_b_reset();
    img_state().stat_debug[10] = 0x5a; // one of the pipeline's own bytes
    af_context_t ctx{};
    ctx.kind = 1;
    ctx.sub_kind = 1;
    ctx.video_cfg = 30;
    af_b::g.stat_shift = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        img_af_tile_t& t = img_state().af_tile_other;
        t.cols = c.cols, t.rows = c.rows, t.tile_width = c.tile_w, t.tile_height = c.tile_h;
        img_state().stat_debug[AF_B_STAT_SHIFT_FIELDS[0]] = 0xee;
        af_b_frame(ctx);
        EXPECT_EQ(shifts(), (std::array<uint16_t, 4>{c.expected, c.expected, c.expected, c.expected}));
        EXPECT_EQ(img_state().stat_debug[10], 0x5a);
    }
    // An unchanged tile size sends nothing more.
    img_state().stat_debug[AF_B_STAT_SHIFT_FIELDS[0]] = 0xee;
    af_b_frame(ctx);
    EXPECT_EQ(img_state().stat_debug[AF_B_STAT_SHIFT_FIELDS[0]], 0xee);
}

// The start reads the sensor's shutter limits of 60, 30 and 15 frames a second (its AGC
// configuration's flicker-free shutter indices), which decide the settle frames after a move.
TEST(af_second, start_takes_the_sensors_shutter_limits)
{
    af_b_reset();
    EXPECT_EQ(af_b::g.shutter_limits, (std::array<uint16_t, 3>{})) << "nothing known before the start";
    af_context_t ctx{};
    af_b_start(ctx);
    EXPECT_EQ(af_b::g.shutter_limits, (std::array<uint16_t, 3>{1268, 1140, 1012}));
}

// The start reads the lens type's set-up, the sensor's mode (its status byte decides the
// statistics shift: 6 in mode 18, else 8) and the lens driver's focus table (the curves at the
// wide end, which zoom tracking walks).
TEST(af_second, start_takes_the_lens_type_the_sensor_mode_and_the_focus_table)
{
    static uint8_t type = 0;
    static lens_driver_t typed{};
    typed.get_info = [](lens_info_t* l) { *l = lens_info_t{}, l->lens_id = type, l->focus_upend = 800, l->zoom_tele = 400; };
    typed.focus_table_entry = lens_motor_focus_table_entry;
    struct Case {
        const char* name;
        uint8_t lens_type;
        int sensor_mode;
        uint8_t stat_shift;
        std::array<uint8_t, 3> tuning;
        int curves;
    };
    const Case cases[] = {
        {"type 9 in mode 18", 9, 18, 6, {64, 4, 30}, LENS_MOTOR_CURVES},
        {"type 10 in mode 0", 10, 0, 8, {64, 4, 30}, LENS_MOTOR_CURVES},
        {"another type", 20, 0, 8, {64, 1, 0}, LENS_MOTOR_CURVES},
    };
    ov2710_state_reset();
    const uint8_t pipe_mode = img_state().sensor_mode;
    img_state().sensor_mode = 7;
    lens_install_driver(&typed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type = c.lens_type;
        ov2710_select_zoom_table(c.sensor_mode);
        af_context_t ctx{};
        af_b_start(ctx);
        EXPECT_EQ(af_b::g.mode_status, c.sensor_mode);
        ov2710_vin_cfg_t vin{};
        ov2710_get_vin_config(&vin);
        EXPECT_EQ(af_b::g.mode_index, vin.defaults[1]) << "the mode index is byte 1 of the configuration";
        EXPECT_EQ(af_b::g.mode_index, 27);
        EXPECT_EQ(af_b::g.pipe_mode, 7) << "the pipeline's sensor mode";
        EXPECT_EQ(af_b::g.stat_shift, c.stat_shift);
        EXPECT_EQ(af_b::g.tuning, c.tuning);
        EXPECT_EQ(af_b::g.curves, c.curves);
    }
    lens_install_driver(nullptr); // the fixed lens: no curves
    af_context_t ctx{};
    af_b_start(ctx);
    EXPECT_EQ(af_b::g.curves, 0);
    img_state().sensor_mode = pipe_mode;
    ov2710_state_reset();
    af_b_reset();
}

TEST(af_second, snapping_to_the_step_unit)
{
    struct Case {
        int32_t p;
        uint16_t unit;
        int32_t snapped;
    };
    const Case cases[] = {{5, 4, 4}, {6, 4, 8}, {7, 4, 8}, {8, 4, 8}, {-1, 4, 0}, {-3, 4, -4}, {13, 1, 13}, {13, 0, 13}};
    for (const Case& c : cases)
        EXPECT_EQ(af_b_snap(c.p, c.unit), c.snapped) << c.p << " on " << c.unit;
}

// ---- The single search on a stand-in lens ----

// A focus lens that goes where it is sent between two frames, and AF statistics that follow it a
// frame late (the engine's one settle frame): band-2 values peaking at the in-focus position.
struct saf_lens {
    int32_t pos, focus;
    bool flat = false;
    int32_t seen = -1; // the position the statistics show
    uint8_t stat[8 * AF_B_TILES + 320 + 4 * AF_B_HIST_BINS] = {};

    void fill()
    {
        const int32_t d = std::abs((seen < 0 ? pos : seen) - focus);
        const auto v = uint16_t(flat ? 400 : 300 + 60000 / (20 + d * d / 4));
        for (unsigned i = 0; i < AF_B_TILES; ++i) {
            stat[8 * i + 4] = uint8_t(v);
            stat[8 * i + 5] = uint8_t(v >> 8);
            stat[8 * i + 6] = 100;
        }
        seen = pos;
    }
};

struct saf_run {
    int frames = 0;
    uint8_t result = 0xff, areas = 0xff;
    int32_t end = 0;
};

// Runs single-search frames (pipeline kind 1, sub-kind 2) until the search ends or the bound.
saf_run run_single(saf_lens& lens, uint8_t window, uint8_t range_kind, uint16_t limit_ms, int bound = 400,
                   uint16_t debug = 0)
{
    af_b_reset();
    af_context_t ctx{};
    ctx.kind = 1;
    ctx.sub_kind = 2;
    ctx.video_cfg = 30;
    ctx.ctrl[0] = 2; // single search enabled
    ctx.ctrl[8] = range_kind;
    ctx.ctrl[9] = window;
    ctx.ctrl[12] = uint8_t(limit_ms);
    ctx.ctrl[13] = uint8_t(limit_ms >> 8);
    ctx.ctrl[6] = uint8_t(debug);
    ctx.ctrl[7] = uint8_t(debug >> 8);
    const uint32_t ends[] = {0, 800, 400, 700};
    std::copy(std::begin(ends), std::end(ends), ctx.focus_status + 1);
    ctx.stat = lens.stat;
    af_b::g.clamp_hi = 800;
    af_b::g.thresholds = af_b::thresholds_kind::a;
    af_b::g.range = af_b::range_kind::m4;
    ov2710_agc_config_t agc{};
    ov2710_get_agc_config(&agc);
    af_b::g.shutter_limits = {agc.idx_120hz, agc.idx_60hz, agc.idx_30hz}; // as the start reads them
    img_state().exp_video.sht = 0; // below the shutter limit: one settle frame
    saf_run r;
    for (; r.frames < bound; ++r.frames) {
        lens.fill();
        ctx.focus_pos = lens.pos;
        af_b_frame(ctx);
        lens.pos = std::clamp(ctx.focus_target, 0, 800);
        if (af_b_view().state == AF_B_STATE_IDLE && r.frames > 0)
            break;
    }
    r.result = ctx.out[0];
    r.areas = ctx.out[1];
    r.end = lens.pos;
    return r;
}

// The single search ends within a step of focus from wherever the lens stands and says whether the
// picture is sharp there (result 1: the window's mean band-2 value above 500); a time limit above
// 1.8 s that runs out ends it at the best position seen, with result 0.
TEST(af_second, single_search)
{
    struct Case {
        const char* name;
        int32_t start, focus;
        bool flat;
        uint8_t window, range_kind;
        uint16_t limit_ms;
        uint8_t result, areas;
        const char* end; // the end's log line
        int max_frames;
    };
    const Case cases[] = {
        {"from the far end", 0, 300, false, 1, 0, 0, 1, 1, "(s)", 44},
        {"from the near end", 800, 520, false, 0, 0, 0, 1, 18, "(s)", 42},
        {"from just past focus", 410, 395, false, 3, 0, 0, 1, 9, "(s)", 20},
        {"a featureless picture: no peak, the bracket crossed, not sharp", 400, 400, true, 2, 0, 0, 0, 3, "(s)", 310},
        {"equal limits: straight to the end, sharp where it stands", 300, 300, false, 1, 2, 0, 1, 1, "(s)", 3},
        {"equal limits, blurred where it stands", 400, 300, false, 1, 2, 0, 0, 1, "(s)", 3},
        {"a time limit of 2 s runs out", 0, 700, false, 1, 0, 2000, 0, 1, "(t)", 64},
        {"a time limit of 1.8 s never does", 0, 700, false, 1, 0, 1800, 1, 1, "(s)", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        saf_lens lens{c.start, c.focus, c.flat};
        const saf_run r = run_single(lens, c.window, c.range_kind, c.limit_ms);
        EXPECT_LE(r.frames, c.max_frames);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.areas, c.areas);
        EXPECT_TRUE(logged(c.end));
        if (c.result == 1 && c.range_kind == 0) {
            EXPECT_NEAR(r.end, c.focus, 4) << "within a fine step of focus";
        }
    }
}

// The phase and step lines: debug code 0xBABE with the second word 0xDADE prints the phase lines,
// with another the step lines; any other code neither.
TEST(af_second, phase_and_step_lines)
{
    struct Case {
        uint16_t debug, second;
        bool phase, steps;
    };
    const Case cases[] = {{0xBABE, 0xDADE, true, false}, {0xBABE, 0, false, true}, {0x1234, 0xDADE, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.debug << " " << c.second);
        const std::string marker = "-- lines " + std::to_string(c.debug) + " " + std::to_string(c.second);
        printk("%s", marker.c_str());
        saf_lens lens{0, 300};
        run_single(lens, 1, 0, c.second, 400, c.debug);
        auto seen = [&](const char* part) {
            for (const std::string& l : core_log_after(marker))
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        };
        EXPECT_EQ(seen("fpos: "), c.phase);
        EXPECT_EQ(seen("(S-FSP)") && seen("(S-IFS)"), c.phase || c.steps);
        EXPECT_EQ(seen("a: "), c.phase) << "the fine climb's window value";
        EXPECT_EQ(seen("f-step: "), c.steps);
    }
}

// Zoom tracking on the test driver's focus curves (curve k at zoom z: 100 + 120 k + z / 4, the
// last one ending at zoom 300): the zoom moves 10 steps a frame, the focus is sent where its curve
// will be a frame on; below the tracking limit with continuous search on it rides the curve below,
// above it (or without continuous search) it keeps its place between the two curves; when the zoom
// stops, tracking ends on the curve and the continuous search takes over.
TEST(af_second, zoom_tracking_follows_the_focus_curves)
{
    struct Case {
        const char* name;
        uint8_t mask;
        uint16_t limit;
        int32_t focus;
        int32_t (*expect)(int32_t predicted);
    };
    const Case cases[] = {
        {"below the limit: the curve below", 0x5, 10000, 250, [](int32_t z) { return 220 + z / 4; }},
        {"no continuous search: half way between", 0x4, 10000, 280, [](int32_t z) { return 220 + z / 4 + 60; }},
        {"above all curves, the last ending: the one below it", 0x5, 10000, 700,
         [](int32_t z) { return z < 300 ? 580 + z / 4 : 460 + z / 4; }},
        {"past a limit of 200: bracketed again, its place on the curve kept", 0x5, 200, 250,
         [](int32_t z) { return 220 + z / 4; }},
    };
    static lens_driver_t table_only{};
    table_only.focus_table_entry = lens_motor_focus_table_entry;
    lens_install_driver(&table_only); // the test driver's focus table, no motors
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        af_b_reset();
        af_b::g.clamp_hi = 800;
        af_b::g.zoom_hi = 400;
        af_b::g.tracking_limit = c.limit;
        af_context_t ctx{};
        ctx.kind = ctx.sub_kind = 1;
        ctx.video_cfg = 30;
        ctx.ctrl[0] = c.mask;
        uint8_t stat[8 * AF_B_TILES + 320 + 4 * AF_B_HIST_BINS] = {};
        ctx.stat = stat;
        int32_t pos = c.focus, zoom = 0;
        for (int f = 0; f < 40; ++f) {
            const bool moving = f < 38;
            ctx.zoom_pos = zoom;
            ctx.zoom_status[2] = 300u | uint32_t(moving ? 2 : 0) << 16;
            ctx.focus_pos = pos;
            af_b_frame(ctx);
            pos = ctx.focus_target;
            if (moving && f > 0 && f < 37) {
                EXPECT_EQ(af_b_view().mode, 3) << "frame " << f;
                EXPECT_EQ(pos, c.expect(zoom + 10)) << "zoom " << zoom;
            }
            if (moving)
                zoom += 10;
        }
        EXPECT_EQ(af_b_view().mode, 1) << "the continuous search after the zoom stopped";
    }
    lens_install_driver(nullptr);
}

// The AF log: prepared by its debug code, a row a frame of a single search, the file written when
// the search mode is left (log_0, then log_1), every row a 105-byte line; without a card the rows
// are dropped with a message.
TEST(af_second, af_log_writes_a_row_a_frame)
{
    const std::string image = fstest::make_fat_image("aflog", "-F 12", 4096);
    ASSERT_FALSE(image.empty());
    fstest::insert(image);
    sim::run_in_task([] {
        fstest::boot_storage();
        saf_lens lens{0, 300};
        af_b_reset();
        af_context_t ctx{};
        ctx.video_cfg = 30;
        ctx.ctrl[0] = 2;
        ctx.ctrl[6] = uint8_t(AF_B_DEBUG_LOG);
        ctx.ctrl[7] = uint8_t(AF_B_DEBUG_LOG >> 8);
        const uint32_t ends[] = {0, 800, 400, 700};
        std::copy(std::begin(ends), std::end(ends), ctx.focus_status + 1);
        ctx.stat = lens.stat;
        auto frames = [&](uint8_t sub_kind, int n) {
            ctx.kind = 1;
            ctx.sub_kind = sub_kind;
            for (int i = 0; i < n; ++i) {
                lens.fill();
                ctx.focus_pos = lens.pos;
                af_b_frame(ctx);
                lens.pos = std::clamp(ctx.focus_target, 0, 800);
            }
        };
        auto file = [](const char* name) {
            std::vector<char> got(64 * 1024);
            ff_file_t* f = ff_fopen(name, "r");
            if (!f)
                return std::string("missing");
            const int n = ff_fread(got.data(), 1, uint32_t(got.size()), f);
            ff_fclose(f);
            return std::string(got.data(), size_t(std::max(n, 0)));
        };
        frames(2, 25); // a single search: 25 rows
        EXPECT_TRUE(logged("dump AF data ready"));
        EXPECT_TRUE(logged("start dump saf data"));
        EXPECT_EQ(file("d:\\log_0.txt"), "missing") << "written when the search mode is left";
        frames(1, 3);
        EXPECT_TRUE(logged("save af log file"));
        const std::string first = file("d:\\log_0.txt");
        ASSERT_EQ(first.size(), 25u * AF_B_LOG_LINE);
        for (size_t r = 0; r < 25; ++r)
            EXPECT_EQ(first[r * AF_B_LOG_LINE + AF_B_LOG_LINE - 1], '\n') << "row " << r;
        int state = -1, fv = -1;
        ASSERT_EQ(std::sscanf(first.c_str() + 24 * AF_B_LOG_LINE, "%d %d", &state, &fv), 2);
        EXPECT_GT(fv, 0) << "the last row's focus value";
        frames(2, 7); // the next search, the next file
        frames(1, 1);
        EXPECT_EQ(file("d:\\log_1.txt").size(), 7u * AF_B_LOG_LINE);
        // Another debug code releases the log: no more rows, no more files.
        ctx.ctrl[6] = ctx.ctrl[7] = 0;
        frames(2, 5);
        frames(1, 1);
        EXPECT_EQ(file("d:\\log_2.txt"), "missing");
        af_b_reset();
    });
    fstest::eject();
    std::remove(image.c_str());
}

// The texture's blocks a fortieth of the width: on a small picture finer blocks would change the
// tiles' luma by more than a percent a focus step near the peak, which the search takes for a
// changing scene.
constexpr int BLOCKS = 40;

constexpr int FOCUS_TOLERANCE = 4; // focus steps: the blur a few steps off is below a pixel's fifth
constexpr int SEARCH_FRAMES = 400;

// Frames until the search watches the focused picture (state 6), or the bound.
int frames_to_watch()
{
    for (int n = 0; n < SEARCH_FRAMES; n += 5) {
        aaa_loop::run_frames(5);
        if (af_b_view().state == 6)
            return n + 5;
    }
    return SEARCH_FRAMES + 1;
}

// Continuous AF on the second engine's lenses: from where the lens stands it ends watching within
// a few steps of focus, and when the subject moves it searches again and ends on the new focus.
TEST(af_second, continuous_search_focuses_and_follows_the_subject)
{
    struct Case {
        const char* name;
        uint8_t lens_type;
        int start;
        double metres, moved;
    };
    const Case cases[] = {
        {"type 9 (thresholds a, margin 15), lens at home", 9, 0, 3.0, 0.6},
        {"another type (the whole range), lens past focus", 20, 700, 1.5, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aaa_loop::options o;
        o.motor_lens = true;
        o.width = 480; // the statistics do not need a large picture
        o.height = 270;
        o.scene = [] { return aaa_loop::texture_scene(BLOCKS); };
        o.lens_type = c.lens_type;
        o.before_start = [&] {
            sim::harness_motor_lens().set_subject_distance(c.metres);
            img_state().af_rec[0] = 1; // continuous search enabled
            lens_focus_to(c.start, 4);
            dly_tsk(600);
        };
        aaa_loop::run(
            [&] {
                sim::motor_lens& lens = sim::harness_motor_lens();
                EXPECT_EQ(aaa_control_block().af.word, c.lens_type == 9 ? 0x33300001u : 0x01000001u);
                ASSERT_LE(frames_to_watch(), SEARCH_FRAMES);
                aaa_loop::run_frames(3);
                EXPECT_NEAR(lens.focus_position(), lens.in_focus(lens.zoom_position()), FOCUS_TOLERANCE);
                lens.set_subject_distance(c.moved);
                const int moved = lens.in_focus(lens.zoom_position());
                ASSERT_GT(std::abs(moved - lens.focus_position()), 4 * FOCUS_TOLERANCE) << "the move blurs the picture";
                aaa_loop::run_frames(5);
                EXPECT_NE(af_b_view().state, 6) << "searching again";
                ASSERT_LE(frames_to_watch(), SEARCH_FRAMES);
                aaa_loop::run_frames(3);
                EXPECT_NEAR(lens.focus_position(), moved, FOCUS_TOLERANCE);
            },
            o);
    }
}

// Zoom tracking on the motor lens: the subject stands where the driver's focus table puts it half
// way between its curves 1 and 2 (focus 280 + zoom / 4), the zoom drives at 150 steps a second
// (5 a frame). Without tracking the picture goes soft as the zoom moves; with tracking alone
// switched on (no continuous search) the focus keeps its place between the curves a frame ahead
// of the zoom in both directions: within two focus steps of the subject whenever the lens is
// looked at between frames (the zoom has moved on by then), and the picture's sharpness never
// below 90 % of a picture one step off. (One step is 0.2 pixels of
// blur, which already costs this machine's finest focus statistic more than half its peak, and a
// focus that moves by quarter steps with the zoom is a step off for part of a frame.)
TEST(af_second, zoom_tracking_keeps_the_picture_sharp_on_the_motor_lens)
{
    constexpr int32_t ZOOM_RATE = 150, TELE = 300;
    auto in_focus = [](int32_t zoom) { return 280 + zoom / 4; };
    aaa_loop::options o;
    o.motor_lens = true;
    o.width = 480;
    o.height = 270;
    o.scene = [] { return aaa_loop::texture_scene(BLOCKS); };
    o.lens_type = 20; // tracking on any zoom position
    o.before_start = [&] {
        sim::harness_motor_lens().set_focus_curve(in_focus);
        lens_motor_set_zoom_rate(ZOOM_RATE);
        img_state().af_rec[0] = 0; // no AF mode
        lens_focus_to(in_focus(0), 4);
        dly_tsk(600);
    };
    auto mean_sharpness = [](int n) {
        uint64_t sum = 0;
        for (const aaa_loop::frame& f : aaa_loop::run_frames(n))
            sum += f.sharpness;
        return double(sum) / n;
    };
    // The frames of a zoom to `to`: the sharpness the statistics gave, the focus's distance from
    // the subject's in-focus position after each, and the engine's modes on the way (a bit each).
    struct zoom_t {
        std::vector<uint64_t> sharpness;
        int32_t worst_off = 0;
        unsigned modes = 0;
    };
    auto zoom_frames = [](int32_t to) {
        sim::motor_lens& lens = sim::harness_motor_lens();
        zoom_t z;
        EXPECT_EQ(lens_zoom_to(to, 1), 0);
        for (int f = 0; f < 120 && lens.zoom_position() != to; ++f) {
            const uint64_t s = aaa_loop::run_frames(1).at(0).sharpness;
            z.modes |= 1u << af_b_view().mode;
            if (f <= 1 || lens.zoom_position() == to)
                continue; // the statistics of the frames before the move began; the zoom ended
            z.sharpness.push_back(s);
            z.worst_off = std::max(z.worst_off, std::abs(lens.focus_position() - lens.in_focus(lens.zoom_position())));
        }
        EXPECT_EQ(lens.zoom_position(), to);
        aaa_loop::run_frames(3); // tracking ends
        return z;
    };
    aaa_loop::run(
        [&] {
            sim::motor_lens& lens = sim::harness_motor_lens();
            aaa_loop::run_frames(30); // the exposure settles
            const double sharp = mean_sharpness(6);
            lens_focus_to(in_focus(0) + 1, 4);
            aaa_loop::run_frames(4);
            const double one_off = mean_sharpness(6);
            ASSERT_LT(one_off, sharp);
            ASSERT_GT(one_off, 0);
            lens_focus_to(in_focus(0), 4);
            aaa_loop::run_frames(4);
            // Without tracking: 75 focus steps off at the tele end.
            const zoom_t untracked = zoom_frames(TELE);
            ASSERT_FALSE(untracked.sharpness.empty());
            EXPECT_LT(double(untracked.sharpness.back()), 0.5 * one_off) << "the measure sees the blur";
            EXPECT_GT(untracked.worst_off, 60);

            for (int32_t to : {0, TELE}) {
                SCOPED_TRACE(to == 0 ? "towards wide" : "towards tele");
                lens_focus_to(in_focus(lens.zoom_position()), 4);
                img_state().af_rec[0] = 0x4; // zoom tracking only
                aaa_loop::run_frames(4);
                const zoom_t z = zoom_frames(to);
                ASSERT_GT(z.sharpness.size(), 40u) << "a zoom of 300 steps at 5 a frame";
                EXPECT_TRUE(z.modes & (1u << (to == 0 ? 4 : 3))) << "tracking, modes " << z.modes;
                EXPECT_LE(z.worst_off, 2) << "focus steps from the subject";
                const auto worst = *std::min_element(z.sharpness.begin(), z.sharpness.end());
                EXPECT_GE(double(worst), 0.9 * one_off) << "in focus " << sharp << ", a step off " << one_off;
                img_state().af_rec[0] = 0;
            }
        },
        o);
}

// What a user does with the motor lens fitted: the subject set by the world's word, the AF log
// prepared (debug code 0xBEE0) and continuous search chosen in the AF block, a recording running
// (pipeline kind 5), AF switched off. `t img -af on` typed at the console, through the shell's
// command table: the lens, which stood still, focuses the chart and ends within a step of the
// lens model's in-focus position for the subject's distance; when the recording stops the card
// holds d:\log_0.txt, one 105-byte row a frame of the search, the same file mtools reads.
TEST(af_second, t_img_af_on_focuses_the_chart_and_the_card_holds_the_search)
{
    constexpr int32_t START = 640;
    const std::string image = fstest::make_fat_image("afon", "-F 12", 4096);
    ASSERT_FALSE(image.empty());
    fstest::insert(image);
    std::string log0;
    aaa_loop::options o;
    o.motor_lens = true;
    o.lens_type = 20; // the second engine's lens
    o.width = 480;
    o.height = 270;
    o.enables.af = 0;
    o.before_start = [&] {
        fstest::start_storage();
        sim::world_action a;
        std::string error;
        ASSERT_TRUE(sim::world_parse("subject distance 1.2", a, error)) << error;
        ASSERT_TRUE(sim::world_run(a, nullptr, error)) << error;
        img_state().af_rec[0] = 1; // continuous search
        img_state().af_rec[6] = uint8_t(AF_B_DEBUG_LOG);
        img_state().af_rec[7] = uint8_t(AF_B_DEBUG_LOG >> 8);
        lens_focus_to(START, 4);
        dly_tsk(600);
    };
    aaa_loop::run(
        [&] {
            sim::motor_lens& lens = sim::harness_motor_lens();
            ASSERT_DOUBLE_EQ(lens.subject_distance(), 1.2);
            const int32_t focus = lens.in_focus(lens.zoom_position());
            ASSERT_GT(std::abs(focus - START), 100) << "the picture starts blurred";
            ASSERT_EQ(mw_img_sensor_cmd(0xb6000000u | 0x850, IMG_KIND_VIDEO_STILL, 0), 0);
            tavsh_term::open();
            aaa_loop::run_frames(10);
            EXPECT_EQ(lens.focus_position(), START) << "AF is off";

            EXPECT_EQ(tavsh_term::command("t img -af on"), "");
            ASSERT_LE(frames_to_watch(), SEARCH_FRAMES) << "the search ends watching the focused chart";
            aaa_loop::run_frames(3);
            EXPECT_NEAR(lens.focus_position(), focus, 1);
            EXPECT_TRUE(logged("start dump caf data"));

            ASSERT_EQ(mw_img_sensor_cmd(0xb6000000u | 0x850, IMG_KIND_VIDEO, 0), 0); // the recording stops
            aaa_loop::run_frames(3);
            EXPECT_TRUE(logged("save af log file"));
            auto recording_af = [](const aaa_loop::frame& f) {
                return f.af && f.kind == IMG_KIND_VIDEO_STILL && f.sub_kind == IMG_KIND_VIDEO_STILL;
            };
            const auto searched =
                size_t(std::count_if(aaa_loop::frames().begin(), aaa_loop::frames().end(), recording_af));
            std::vector<char> got(AF_B_LOG_BYTES);
            ff_file_t* f = ff_fopen("d:\\log_0.txt", "r");
            ASSERT_NE(f, nullptr);
            const int n = ff_fread(got.data(), 1, uint32_t(got.size()), f);
            ff_fclose(f);
            log0.assign(got.data(), size_t(std::max(n, 0)));
            ASSERT_GT(searched, 20u);
            EXPECT_EQ(log0.size(), searched * AF_B_LOG_LINE) << "a row a frame of the search";
            // Each row: the engine's kind field last, the lens position it read in its ninth field.
            int first_pos = -1, last_pos = -1;
            for (size_t r = 0; r * AF_B_LOG_LINE < log0.size(); ++r) {
                std::istringstream row(log0.substr(r * AF_B_LOG_LINE, AF_B_LOG_LINE));
                std::array<int, AF_B_LOG_VALUES> v{};
                for (int& x : v)
                    row >> x;
                ASSERT_FALSE(row.fail()) << "row " << r;
                EXPECT_EQ(log0[(r + 1) * AF_B_LOG_LINE - 1], '\n');
                EXPECT_EQ(v[15], IMG_KIND_VIDEO_STILL);
                if (r == 0)
                    first_pos = v[8];
                last_pos = v[8];
            }
            EXPECT_EQ(first_pos, START) << "the search's first frame";
            EXPECT_NEAR(last_pos, focus, 1) << "its last";
        },
        o);
    EXPECT_EQ(fstest::mtools("mtype", image, "::LOG_0.TXT"), log0) << "the card as a PC reads it";
    fstest::eject();
    std::remove(image.c_str());
}

} // namespace
