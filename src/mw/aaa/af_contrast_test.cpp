// The contrast auto focus on the machine's motor lens: the chart blurs with the focus group's
// distance from the in-focus position of the subject, the AF statistics with it, and the engine
// finds that position from wherever the lens stands; in video it watches the picture and focuses
// again when the subject moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "sim/board/motor_lens.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/mw/aaa/af_contrast.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/lens/testutil/lens_motor.h"
#include "tests/support/core_log_lines.h"

namespace {

// Bark-like texture everywhere (blocks of a hundredth of the width, greys 12 to 91 around a grey card's 18 %), so that
// every AF tile holds detail for the lens to blur.
class texture_scene final : public sim::scene {
public:
    void render(sim::sim_time, int w, int h, std::span<uint8_t> rgb) override
    {
        const int block = std::max(w / 100, 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t k = uint32_t(x / block) * 73856093u ^ uint32_t(y / block) * 19349663u;
                k = (k ^ (k >> 13)) * 0x5bd1e995u;
                const uint8_t v = uint8_t(12 + (k >> 24) % 80);
                uint8_t* p = rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
                p[0] = p[1] = p[2] = v;
            }
    }
    sim::scene_light light(sim::sim_time) const override { return sim::scene_light_for_gains(1.0, 1750, 1400); }
    bool still() const override { return true; }
};

aaa_loop::options motor_lens_options()
{
    aaa_loop::options o;
    o.motor_lens = true;
    o.scene = [] { return std::make_unique<texture_scene>(); };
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
    };
    const Case cases[] = {
        {"far subject, lens at home", 20.0, 0},
        {"near subject, lens at the near end", 0.4, LENS_MOTOR_FOCUS_STEPS},
        {"mid subject, lens past it", 1.5, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aaa_loop::options o = motor_lens_options();
        o.before_start = [&] {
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
                EXPECT_TRUE(contains(core_log_tail(400), "Peak found in SAF-FS("));
            },
            o);
    }
}

// In video the engine watches the focused picture: a subject that comes nearer softens it, and
// the engine searches again and ends on the new position.
TEST(af_contrast, continuous_mode_focuses_again_after_the_subject_moves)
{
    aaa_loop::options o = motor_lens_options();
    o.before_start = [] { sim::harness_motor_lens().set_subject_distance(10); };
    aaa_loop::run(
        [] {
            sim::motor_lens& lens = sim::harness_motor_lens();
            ASSERT_LE(frames_to_focus(), SEARCH_FRAMES);
            aaa_loop::run_frames(10);
            ASSERT_NEAR(lens.focus_position(), lens.in_focus(0), FINE_STEP);
            // A few steps' move: the picture softens (not to nothing), and that is enough.
            lens.set_subject_distance(5);
            const int moved = lens.in_focus(0);
            ASSERT_GT(std::abs(moved - lens.focus_position()), 2 * FINE_STEP) << "the move blurs the picture";
            aaa_loop::run_frames(10); // the watch sees the drop and starts again
            EXPECT_LE(frames_to_focus(), SEARCH_FRAMES);
            aaa_loop::run_frames(6);
            EXPECT_NEAR(lens.focus_position(), moved, FINE_STEP);
        },
        o);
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
}

} // namespace
