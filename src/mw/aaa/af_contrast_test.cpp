// The contrast auto focus on the machine's motor lens: the chart blurs with the focus group's
// distance from the in-focus position of the subject, the AF statistics with it, and the engine
// finds that position from wherever the lens stands; in video it watches the picture and focuses
// again when the subject moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/board/motor_lens.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_control.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/mw/aaa/af_contrast.h"
#include "src/mw/aaa/af_contrast_state.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/lens/testutil/lens_motor.h"
#include "tests/support/core_log_lines.h"

namespace {

aaa_loop::options motor_lens_options()
{
    aaa_loop::options o;
    o.motor_lens = true;
    o.scene = [] { return aaa_loop::texture_scene(100); }; // blocks of a hundredth of the width
    return o;
}

constexpr int FINE_STEP = LENS_MOTOR_FOCUS_STEPS / 200;
// A single search's frames at most: the full scan over the travel and back, the in-focus search.
constexpr int SEARCH_FRAMES = 300;

// Frames until the engine has ended its search (or the bound).
int frames_to_focus()
{
    for (int n = 0; n < SEARCH_FRAMES; n += 10) {
        aaa_loop::run_frames(10);
        const af_engine_view_t v = af_engine_view();
        if (v.phase == 6 || v.phase == 7)
            return n + 10;
    }
    return SEARCH_FRAMES + 1;
}

bool contains(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(af_contrast, single_search_ends_within_a_step_of_focus)
{
    struct Case {
        const char* name;
        double metres; // subject distance
        int start;     // focus position before the search
        std::array<uint32_t, 4> ends; // the end positions the lens reports
        const char* line;             // a line the search prints
    };
    constexpr std::array<uint32_t, 4> TRAVEL = {0, LENS_MOTOR_FOCUS_STEPS, LENS_MOTOR_FOCUS_STEPS / 2, LENS_MOTOR_FOCUS_STEPS};
    const Case cases[] = {
        {"far subject, lens at home", 20.0, 0, TRAVEL, nullptr},
        {"near subject, lens at the near end", 0.4, LENS_MOTOR_FOCUS_STEPS, TRAVEL, nullptr},
        {"mid subject, lens past it", 1.5, 600, TRAVEL, nullptr},
        // Limits 70 to 545: the lens goes inside them first.
        {"lens beyond the near limit the lens reports", 1.5, 700, {100, 500, 300, 700}, "Out of NEAR Boundary (SAF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aaa_loop::options o = motor_lens_options();
        o.before_start = [&] {
            lens_motor_set_focus_ends(c.ends[0], c.ends[1], c.ends[2], c.ends[3]);
            sim::harness_motor_lens().set_subject_distance(c.metres);
            lens_focus_to(c.start, 4);
            dly_tsk(600);
        };
        aaa_loop::run(
            [&] {
                const sim::motor_lens& lens = sim::harness_motor_lens();
                const int focus = lens.in_focus(lens.zoom_position());
                const int frames = frames_to_focus();
                aaa_loop::run_frames(6); // the lens reaches the position chosen
                EXPECT_LE(frames, SEARCH_FRAMES);
                EXPECT_NEAR(lens.focus_position(), focus, FINE_STEP) << "in focus at " << focus;
                EXPECT_EQ(lens.blur_px() <= FINE_STEP * sim::MOTOR_LENS_BLUR_PER_STEP, true);
                const std::vector<std::string> log = core_log_tail(400);
                EXPECT_TRUE(contains(log, "Peak found in SAF-FS("));
                if (c.line) {
                    EXPECT_TRUE(contains(log, c.line)) << c.line;
                }
                EXPECT_EQ(aaa_control_block().af.out[0], 1) << "the AF result: found";
            },
            o);
    }
}

// Back to the best position after the lens was moved away: the return says its direction, prints
// the scan on arrival and goes on with an in-focus search that ends in focus.
TEST(af_contrast, return_to_the_best_position_then_the_in_focus_search)
{
    aaa_loop::options o = motor_lens_options();
    o.width = 640, o.height = 360;
    o.before_start = [] { sim::harness_motor_lens().set_subject_distance(2); };
    aaa_loop::run(
        [] {
            sim::motor_lens& lens = sim::harness_motor_lens();
            ASSERT_LE(frames_to_focus(), SEARCH_FRAMES);
            aaa_loop::run_frames(6);
            const int focus = lens.in_focus(0);
            ASSERT_NEAR(lens.focus_position(), focus, FINE_STEP);
            lens_focus_to(focus - 120, 4); // towards the far end
            dly_tsk(200);
            af_start_return(0);
            EXPECT_LE(frames_to_focus(), SEARCH_FRAMES);
            aaa_loop::run_frames(6);
            EXPECT_NEAR(lens.focus_position(), focus, FINE_STEP);
            const std::vector<std::string> log = core_log_tail(400);
            EXPECT_TRUE(contains(log, "return(near)")) << "back towards the near end";
            EXPECT_FALSE(contains(log, "return(far)"));
            EXPECT_TRUE(contains(log, "z_pos_max = "));
        },
        o);
}

// Frames, one at a time, until the continuous search is back watching the picture (or the bound);
// the phases it went through on the way, each once in the order first seen.
std::vector<int> caf_phases_until_watching(int bound)
{
    std::vector<int> seen;
    for (int f = 0; f < bound; ++f) {
        aaa_loop::run_frames(1);
        const int p = af_engine_view().caf_phase;
        if (std::find(seen.begin(), seen.end(), p) == seen.end())
            seen.push_back(p);
        if (p == AF_CAF_WATCH && seen.size() > 1)
            break;
    }
    return seen;
}
bool saw(const std::vector<int>& phases, int p) { return std::find(phases.begin(), phases.end(), p) != phases.end(); }

// In video the engine watches the focused picture: a subject that comes nearer softens it at once,
// a new scene to the watch: it waits for the picture to steady, searches the whole travel without
// stopping, then in fine steps around the peak, and watches again in focus.
TEST(af_contrast, continuous_mode_focuses_again_after_the_subject_moves)
{
    aaa_loop::options o = motor_lens_options();
    o.width = 640, o.height = 360;
    o.before_start = [] { sim::harness_motor_lens().set_subject_distance(10); };
    aaa_loop::run(
        [] {
            sim::motor_lens& lens = sim::harness_motor_lens();
            ASSERT_LE(frames_to_focus(), SEARCH_FRAMES);
            aaa_loop::run_frames(10);
            ASSERT_NEAR(lens.focus_position(), lens.in_focus(0), FINE_STEP);
            EXPECT_EQ(af_engine_view().state, 1) << "the continuous search watches after the first search";
            EXPECT_EQ(af_engine_view().caf_phase, AF_CAF_WATCH);
            // A few steps' move: the picture softens (not to nothing), and that is enough.
            lens.set_subject_distance(5);
            const int moved = lens.in_focus(0);
            ASSERT_GT(std::abs(moved - lens.focus_position()), 2 * FINE_STEP) << "the move blurs the picture";
            const std::vector<int> phases = caf_phases_until_watching(SEARCH_FRAMES);
            std::string order;
            for (int p : phases)
                order += std::to_string(p) + " ";
            SCOPED_TRACE("phases: " + order);
            for (int p : {AF_CAF_STABILITY, AF_CAF_FULL, AF_CAF_SETTLE, AF_CAF_INFOCUS, AF_CAF_WATCH})
                EXPECT_TRUE(saw(phases, p)) << "phase " << p;
            EXPECT_EQ(af_engine_view().caf_phase, AF_CAF_WATCH);
            EXPECT_EQ(int(af_engine_view().caf_result), int(af_caf_result::peak_found));
            aaa_loop::run_frames(4);
            EXPECT_NEAR(af_engine_view().caf_best, moved, FINE_STEP) << "the best position found";
            EXPECT_NEAR(lens.focus_position(), moved, FINE_STEP) << "the lens within a step of it";
        },
        o);
}

// A picture without detail has no peak: after a new scene (the light halves) the full search
// crosses the travel, turns at both ends, does it again over all tiles and gives up (no peak);
// the in-focus search follows and the watch goes on.
TEST(af_contrast, continuous_full_search_without_a_peak_gives_up_after_two_passes)
{
    aaa_loop::options o = motor_lens_options();
    o.scene = [] { return aaa_loop::texture_scene(1); }; // one grey
    o.width = 320, o.height = 180;                          // no detail to see: the smallest picture
    aaa_loop::run(
        [] {
            ASSERT_LE(frames_to_focus(), SEARCH_FRAMES);
            aaa_loop::run_frames(4);
            EXPECT_EQ(aaa_control_block().af.out[0], 0) << "the AF result: no peak";
            ASSERT_EQ(af_engine_view().caf_phase, AF_CAF_WATCH);
            aaa_loop::set_lux(30000);
            bool second_pass = false;
            af_caf_result after_full = af_caf_result::none;
            int phase = AF_CAF_WATCH, frames = 0;
            for (; frames < 2 * SEARCH_FRAMES; ++frames) {
                aaa_loop::run_frames(1);
                const af_engine_view_t v = af_engine_view();
                second_pass = second_pass || (v.caf_phase == AF_CAF_FULL && v.caf_pass == 1);
                if (v.caf_phase == AF_CAF_INFOCUS && phase != AF_CAF_INFOCUS && after_full == af_caf_result::none)
                    after_full = phase == AF_CAF_INFOCUS_SETUP || phase == AF_CAF_SETTLE ? af_caf_result::no_peak
                                                                                        : after_full;
                if (v.caf_phase == AF_CAF_SETTLE && phase == AF_CAF_FULL)
                    after_full = v.caf_result == af_caf_result::no_peak ? af_caf_result::no_peak : after_full;
                phase = v.caf_phase;
                if (phase == AF_CAF_INFOCUS)
                    break;
            }
            EXPECT_TRUE(second_pass) << "a second pass over all tiles";
            EXPECT_EQ(int(after_full), int(af_caf_result::no_peak));
            EXPECT_EQ(phase, AF_CAF_INFOCUS) << "the in-focus search follows, frame " << frames;
        },
        o);
}

// A lens that only tells what it is: a module of the given identifier over an 800-step travel,
// with the test driver's focus table.
uint8_t g_lens_id = 64;
const lens_driver_t* info_only()
{
    static lens_driver_t d{};
    d.get_info = [](lens_info_t* l) {
        *l = lens_info_t{};
        l->lens_id = g_lens_id;
        l->focus_inf = 0;
        l->focus_upend = LENS_MOTOR_FOCUS_STEPS;
    };
    d.focus_table_entry = lens_motor_focus_table_entry;
    d.get_reading = [](int kind, std::span<int32_t> v) {
        if (kind != LENS_READ_FOCUS_2M)
            return -1;
        v[0] = lens_motor_focus_at(v[0], 2.0);
        return 0;
    };
    return &d;
}

// The start takes the parameters of lens 64 or 65 (another lens keeps those in use); the search
// steps are the module's focus range divided down and taken onto the lens's own travel, the next
// position one such step on within the limits, with the focus-table entry it lies in.
TEST(af_contrast, lens_parameters_and_the_next_position)
{
    lens_install_driver(info_only());
    af_engine_reset();
    struct Case {
        const char* name;
        uint8_t lens;
        uint8_t params;      // the parameter set in use after the start
        bool far_at_upper;   // where the far limit lies
        uint32_t divisor;
        int32_t pos;
        int dir;
        int32_t next;
        int index;           // the test driver's curves at zoom 0: 100, 220, 340, 460, 580
    };
    const Case cases[] = {
        {"64: the full scan's step towards near", 64, 64, false, AF_COARSE_DIVISOR, 400, 1, 424, 3},
        {"64: the in-focus step towards far", 64, 64, false, AF_FINE_DIVISOR, 400, -1, 396, 3},
        {"64: held at the near end", 64, 64, false, AF_COARSE_DIVISOR, 790, 1, 800, 4},
        {"64: held at the far end", 64, 64, false, AF_COARSE_DIVISOR, 10, -1, 0, 0},
        {"65: far at the upper end, the same travel", 65, 65, true, AF_COARSE_DIVISOR, 200, 1, 224, 2},
        {"another lens keeps 65's", 90, 65, true, AF_FINE_DIVISOR, 200, -1, 196, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_lens_id = c.lens;
        af_context_t ctx{};
        ASSERT_EQ(af_engine_start(ctx), 0);
        EXPECT_EQ(af_lens_params().lens_id, c.params);
        EXPECT_EQ(af_engine_view().far_limit, c.far_at_upper ? LENS_MOTOR_FOCUS_STEPS : 0);
        EXPECT_EQ(af_engine_view().near_limit, c.far_at_upper ? 0 : LENS_MOTOR_FOCUS_STEPS);
        af_a::g.pos = c.pos;
        af_a::g.dir = c.dir;
        EXPECT_EQ(af_next_position(c.divisor), c.next);
        EXPECT_EQ(af_engine_view().table_index, c.index);
    }
    // 5,000,000 units over 800 steps: 150,000 units (24 steps) a full-scan step, 30,000 (4) in focus.
    g_lens_id = 64;
    af_context_t ctx{};
    af_engine_start(ctx);
    EXPECT_EQ(af_step(AF_COARSE_DIVISOR), 24);
    EXPECT_EQ(af_step(AF_FINE_DIVISOR), 4);
    EXPECT_EQ(af_step(1000000), 1) << "never less than a step";

    // The search limits: the end positions the lens reports (E1 to E4), widened by the module's
    // margins on the far and the near side, never past the lens's own ends.
    struct Limits {
        const char* name;
        uint8_t lens;
        std::array<uint32_t, 4> ends;
        uint8_t range_kind;
        int32_t far, near;
    };
    const Limits limits[] = {
        {"64: E1 to E2, 30 and 45 steps wider", 64, {100, 500, 300, 700}, 0, 70, 545},
        {"64: range kind 3 out to the macro end E4", 64, {100, 500, 300, 700}, 3, 70, 745},
        {"64: never past the travel", 64, {10, 790, 400, 800}, 0, 0, 800},
        {"64: no end positions: the travel", 64, {0, 0, 0, 0}, 0, 0, 800},
        {"65: E1 to E2, 20 wider each, far above", 65, {100, 500, 300, 700}, 3, 520, 80},
    };
    for (const Limits& l : limits) {
        SCOPED_TRACE(l.name);
        g_lens_id = l.lens;
        af_engine_start(ctx);
        af_set_search_limits(l.ends.data(), l.range_kind);
        EXPECT_EQ(af_engine_view().far_limit, l.far);
        EXPECT_EQ(af_engine_view().near_limit, l.near);
        const int towards_near = l.near > l.far ? 1 : -1;
        EXPECT_EQ(af_out_of_range(l.near + towards_near, 0), 1);
        EXPECT_EQ(af_out_of_range(l.near, 0), 0);
        EXPECT_EQ(af_out_of_range(l.far - towards_near, 1), 1);
        EXPECT_EQ(af_out_of_range(l.far, 1), 0);
    }
    lens_install_driver(nullptr);
    af_engine_reset();
}

// The engine's pieces on their own: the window weights and the focus value's arithmetic.
TEST(af_contrast, windows_and_the_focus_value)
{
    int on[4] = {};
    for (unsigned w = 0; w < 4; ++w)
        for (uint8_t t : af_window(w))
            on[w] += t;
    EXPECT_EQ(on[0], 12);
    EXPECT_EQ(on[1], 22);
    EXPECT_EQ(on[2], 40);
    EXPECT_EQ(on[3], 12);
    // The square value: K = 1,440,000 / tile height / width, times the sum of the squared second
    // focus values >> 9, / 100. Every tile at 64: 40 x 4096 >> 9 = 320, K = 166: 531.
    uint8_t stat[8 * AF_TILES] = {};
    auto put = [&](unsigned tile, uint16_t v) {
        stat[8 * tile + 4] = uint8_t(v);
        stat[8 * tile + 5] = uint8_t(v >> 8);
    };
    for (unsigned i = 0; i < AF_TILES; ++i)
        put(i, 64);
    EXPECT_EQ(af_focus_value(stat, 2, 90, 96), 531u);
    EXPECT_EQ(af_focus_value(stat, 1, 90, 96), 166u * (22u * 4096 >> 9) / 100);
    // Detail only in a corner tile, outside the middle windows.
    for (unsigned i = 0; i < AF_TILES; ++i)
        put(i, i == 0 ? 200 : 0);
    EXPECT_EQ(af_focus_value(stat, 0, 90, 96), 0u);
    EXPECT_GT(af_focus_value(stat, 2, 90, 96), 0u);
    // No statistics block, or no tile size: nothing to measure.
    EXPECT_EQ(af_focus_value(nullptr, 1, 90, 96), 0u);
    EXPECT_EQ(af_focus_value(stat, 2, 0, 96), 0u);

    // The layout, the statistics mode and the value's kind, every tile at 64 over all tiles
    // (squares 163,840; the mean 64).
    for (unsigned i = 0; i < AF_TILES; ++i)
        put(i, 64);
    struct Case {
        const char* name;
        af_stat_layout_t layout;
        uint32_t stat_mode;
        uint8_t cubic, skip;
        uint32_t fv;
    };
    const Case cases[] = {
        {"720 wide: shift 9", {90, 96, 8, 0}, 0, 0, 0, 531},
        {"1920 wide: shift 11, K 62", {240, 96, 8, 0}, 0, 0, 0, 62 * (163840 >> 11) / 100},
        {"1920 with the first offset twice: shift 11, K 75", {200, 96, 8, 160}, 0, 0, 0, 75 * (163840 >> 11) / 100},
        {"1919: shift 9", {200, 96, 8, 159}, 0, 0, 0, 75 * (163840 >> 9) / 100},
        {"statistics mode 2: K x 5 / columns", {90, 96, 8, 0}, 2, 0, 0, 166 * 5 / 8 * 320 / 100},
        {"statistics mode 1: K", {90, 96, 8, 0}, 1, 0, 0, 531},
        {"cubic: (K x 64 / 100) cubed / 32768", {90, 96, 8, 0}, 0, 1, 0, 106 * 106 * 106 / 32768},
        {"skip 2: none", {90, 96, 8, 0}, 0, 0, 2, 0},
        {"skip 2 with cubic: none", {90, 96, 8, 0}, 0, 1, 2, 0},
        {"skip 1: the square value", {90, 96, 8, 0}, 0, 0, 1, 531},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        af_set_value_kind(c.cubic, c.skip);
        EXPECT_EQ(af_focus_value(stat, 2, c.layout, c.stat_mode), c.fv);
    }
    af_set_value_kind(0, 0);
}

// A single search run frame by frame on a lens that goes where it is sent at once: the focus value
// a function of the position, the luma of every tile given.
struct synthetic_search {
    af_context_t ctx{};
    std::array<uint8_t, 8 * AF_TILES> stat{};
    std::vector<int32_t> infocus_positions; // where the in-focus search stood, frame by frame
    int settle_frames = 0;                  // frames spent in the settle (phase 5)
    std::vector<int32_t> settle_moves;      // where the settle sent the lens

    synthetic_search(uint8_t lens, bool dark, uint16_t luma, int32_t start = 0)
    {
        ctx.focus_target = start;
        g_lens_id = lens;
        lens_install_driver(info_only());
        af_engine_reset();
        img_state().af_tile_other = img_af_tile_t{0, 0, 90, 96, 8, 5, 720, 480, 0, 0, 0};
        ctx.dark = dark ? 1 : 0;
        for (unsigned i = 0; i < AF_TILES; ++i)
            stat[8 * i + 6] = uint8_t(luma), stat[8 * i + 7] = uint8_t(luma >> 8);
        ctx.stat = stat.data();
        af_engine_start(ctx);
    }
    ~synthetic_search()
    {
        lens_install_driver(nullptr);
        af_engine_reset();
    }
    // Frames until the search has ended (phase 6 or 7) or the bound; the value at a position.
    template <class F> int run(F fv_at, int bound = 2000)
    {
        for (int f = 0; f < bound; ++f) {
            ctx.focus_pos = ctx.focus_target;
            const uint16_t v = fv_at(ctx.focus_pos);
            for (unsigned i = 0; i < AF_TILES; ++i)
                stat[8 * i + 4] = uint8_t(v), stat[8 * i + 5] = uint8_t(v >> 8);
            const int32_t before = ctx.focus_target;
            af_engine_frame(ctx);
            const af_engine_view_t view = af_engine_view();
            if (view.phase == 5 && ctx.focus_target != before)
                settle_moves.push_back(ctx.focus_target);
            if (view.phase == 4 && (infocus_positions.empty() || infocus_positions.back() != ctx.focus_pos))
                infocus_positions.push_back(ctx.focus_pos);
            settle_frames += view.phase == 5 ? 1 : 0;
            if (view.phase == 6 || view.phase == 7)
                return f + 1;
        }
        return bound + 1;
    }
};

// Without a peak lens 65 in a dark picture goes to its 2-metre focus at once; otherwise the search
// takes a second pass over all tiles and ends on the best position it saw.
TEST(af_contrast, no_peak_dark_lens_65_goes_to_2_metres)
{
    struct Case {
        const char* name;
        uint8_t lens;
        bool dark_rule;
        uint16_t luma;
        bool goto_2m;
    };
    const Case cases[] = {
        {"65, dark rule on, dark picture", 65, true, 0, true},
        {"65, dark rule off", 65, false, 0, false},
        {"65, dark rule on, bright picture", 65, true, 2000, false},
        {"64, dark rule on, dark picture", 64, true, 0, false},
    };
    const int32_t two_metres = lens_motor_focus_at(0, 2.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        printk("-- no peak: %s", c.name);
        synthetic_search s(c.lens, c.dark_rule, c.luma);
        EXPECT_LE(s.run([](int32_t) { return uint16_t(300); }), 2000);
        const std::vector<std::string> log = core_log_after(std::string("-- no peak: ") + c.name);
        EXPECT_EQ(contains(log, "NO peak found and DARK in SAF-FS("), c.goto_2m);
        EXPECT_EQ(contains(log, "!!!!!!!! GOTO 2m: " + std::to_string(two_metres) + ", current point: "), c.goto_2m);
        EXPECT_EQ(contains(log, "NO peak found in SAF-FS("), !c.goto_2m);
        if (c.goto_2m) {
            EXPECT_EQ(s.ctx.focus_target, two_metres);
            EXPECT_EQ(af_engine_view().passes, 0) << "no second pass";
        } else {
            EXPECT_EQ(af_engine_view().passes, 1) << "a second pass over all tiles";
        }
        EXPECT_EQ(s.ctx.out[0], 0) << "the AF result: no peak";
    }
}

// The in-focus search steps by its step table's entry (the fine step); a peak near the near end
// turns it at the limit, where it settles four frames. The full scan's peak is still pending
// then: when the best position the in-focus search saw is more than a fine step from the limit,
// the settle takes the lens back to it before the search goes on, and the search ends on the peak.
TEST(af_contrast, in_focus_search_steps_by_its_table_and_settles_at_a_limit)
{
    struct Case {
        const char* name;
        int32_t peak, start;
        bool at_limit;
        int settle_frames;             // frames in the settle
        std::vector<int32_t> moves;    // where the settle sent the lens: the limit, then the best
    };
    constexpr int32_t END = LENS_MOTOR_FOCUS_STEPS;
    // The in-focus search from the near end stands at 767, 771, ... 799 (fine steps of 4).
    const Case cases[] = {
        {"peak in the middle", 430, 0, false, 0, {}},
        // The frame that turns, two while the move to the limit lands, four counted down.
        {"peak on the last position before the near end", 799, END, true, 1 + 2 + 4, {END}},
        // ... then the move back to the best position (791) and its two frames.
        {"peak two fine steps from the near end", 792, END, true, 1 + 2 + 4 + 1 + 2, {END, 791}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        printk("-- in focus: %s", c.name);
        synthetic_search s(64, false, 1000, c.start);
        const int frames = s.run([&](int32_t pos) { return uint16_t(std::max(0, 4000 - 25 * std::abs(pos - c.peak))); });
        EXPECT_LE(frames, 2000);
        EXPECT_EQ(af_engine_view().phase, 6);
        EXPECT_NEAR(s.ctx.focus_target, c.peak, af_step(AF_FINE_DIVISOR));
        ASSERT_GE(s.infocus_positions.size(), 3u);
        // The first entry is where the full scan ended, the second where the in-focus search starts;
        // the settle's moves are not the search's steps.
        for (size_t i = 2; i < s.infocus_positions.size(); ++i) {
            const int32_t d = std::abs(s.infocus_positions[i] - s.infocus_positions[i - 1]);
            const bool settled = std::find(c.moves.begin(), c.moves.end(), s.infocus_positions[i]) != c.moves.end();
            if (d != 0 && !settled) {
                EXPECT_EQ(d, af_step(AF_FINE_DIVISOR)) << "in-focus move " << i;
            }
        }
        const std::vector<std::string> log = core_log_after(std::string("-- in focus: ") + c.name);
        EXPECT_EQ(contains(log, "Detect NEAR Boundary (infocus(SAF))"), c.at_limit);
        EXPECT_EQ(s.settle_frames, c.settle_frames);
        EXPECT_EQ(s.settle_moves, c.moves);
    }
}

// The continuous watch on its own, frame by frame from a focused value of 1000 and luma 100.
TEST(af_contrast, continuous_watch_changes_scenes_and_adapts)
{
    constexpr uint32_t R = AF_CAF_REFERENCE;
    struct Case {
        const char* name;
        uint32_t fv, luma; // every frame's values after the set-up
        bool tele;
        af_caf_event first; // the first event other than none, within two seconds
        uint32_t frame;     // the frame it comes on (1-based)
    };
    const Case cases[] = {
        {"still picture", 1000, 100, false, af_caf_event::none, 0},
        {"focus value 6 % down: refocus on the fourth changed frame", 940, 100, false, af_caf_event::refocus, 4},
        {"focus value 4 % down: below the threshold", 960, 100, false, af_caf_event::none, 0},
        {"focus value 8 % down at once: a new scene", 920, 100, false, af_caf_event::scene_change, 1},
        {"6 % past the wide range: a new scene", 940, 100, true, af_caf_event::scene_change, 1},
        {"luma 14 % up: a new scene", 1000, 114, false, af_caf_event::scene_change, 1},
        {"luma 14 % up past the wide range: not yet", 1000, 114, true, af_caf_event::none, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        af_caf_watch_t w;
        af_caf_watch_setup(w, 1000, 100);
        af_caf_event got = af_caf_event::none;
        uint32_t at = 0;
        for (uint32_t f = 1; f <= 2 * R && got == af_caf_event::none; ++f)
            if ((got = af_caf_watch_frame(w, c.fv, c.luma, true, c.tele)) != af_caf_event::none)
                at = f;
        EXPECT_EQ(int(got), int(c.first));
        EXPECT_EQ(at, c.frame);
    }

    // A second without a change at or above the threshold brings it and the required changes
    // back down; changes in a second after a found peak raise them, up to 9 % and 5.
    af_caf_watch_t w;
    af_caf_watch_setup(w, 1000, 100);
    w.threshold = 9, w.required = 5;
    for (uint32_t f = 0; f < R; ++f)
        af_caf_watch_frame(w, 1000, 100, true, false);
    EXPECT_EQ(w.threshold, 7);
    EXPECT_EQ(w.required, 4);
    for (uint32_t f = 0; f < 2 * R; ++f)
        af_caf_watch_frame(w, 1000, 100, true, false);
    EXPECT_EQ(w.threshold, 5);
    EXPECT_EQ(w.required, 3);
    // One changed frame in each second (the smoothed value set off by 10 % for it): after a found
    // peak the threshold and the required changes rise each second, up to 9 % and 5; after a
    // search without a peak they stay.
    for (bool peak : {true, false}) {
        SCOPED_TRACE(peak ? "after a peak" : "after no peak");
        af_caf_watch_setup(w, 1000, 100);
        for (uint32_t f = 1; f <= 3 * R; ++f) {
            if (f % R == R / 2)
                w.smoothed_fv = 1100;
            EXPECT_EQ(int(af_caf_watch_frame(w, 1000, 100, peak, false)), int(af_caf_event::none)) << f;
            w.smoothed_fv = 1000;
            if (f == R) {
                EXPECT_EQ(w.threshold, peak ? 7 : 5);
                EXPECT_EQ(w.required, peak ? 4 : 3);
            }
        }
        EXPECT_EQ(w.threshold, peak ? 9 : 5);
        EXPECT_EQ(w.required, peak ? 5 : 3);
    }

    // The watch period doubles at each end, up to 64 x the reference.
    af_caf_watch_setup(w, 1000, 100);
    EXPECT_EQ(w.period, 2 * R);
    for (uint32_t f = 0; f < 130 * R; ++f)
        af_caf_watch_frame(w, 1000, 100, true, false);
    EXPECT_EQ(w.period, 64 * R);
    EXPECT_EQ(w.step_divisor, R / 2);
}

TEST(af_contrast, stability_wait_ends_on_a_steady_measure)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> measure;
        int ends_at; // frame (1-based) the wait ends on, 0 for never
        uint32_t mean;
    };
    const Case cases[] = {
        {"steady from the start", {1, 2, 1, 2, 3, 1, 2, 2}, 7, 1000},
        {"still moving, then steady", {40, 2, 30, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1}, 10, 1000},
        {"never steady", {0, 9, 0, 9, 0, 9, 0, 9, 0, 9, 0, 9}, 0, 0},
        {"range of 4 is steady, 5 is not", {0, 4, 0, 4, 0, 4, 0}, 7, 1000},
        {"range of 5", {0, 5, 0, 5, 0, 5, 0, 5, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        af_caf_stability_t s;
        af_caf_stability_start(s, AF_CAF_REFERENCE / 4);
        int ended = 0;
        for (size_t i = 0; i < c.measure.size() && !ended; ++i)
            if (af_caf_stability_frame(s, c.measure[i], 1000))
                ended = int(i + 1);
        EXPECT_EQ(ended, c.ends_at);
        EXPECT_EQ(s.mean_fv, c.mean);
    }
    // The window never reaches past the rings.
    af_caf_stability_t s;
    af_caf_stability_start(s, 1000);
    EXPECT_EQ(s.window, AF_CAF_RING);
}

} // namespace
