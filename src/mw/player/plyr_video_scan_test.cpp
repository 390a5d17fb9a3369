// The scan rules: which frame a scan waits for, where a shown frame counts as it, and when a scan
// at the very end waits for nothing.
#include <gtest/gtest.h>

#include "src/mw/player/plyr_video_scan.h"

namespace plyr_video_scan_test {

// Runs the three scan functions on tables of fixed inputs, so no decoder, movie or task is needed.
// Times are multiples of one frame duration of 3003 ticks, with the first frame at 0 and the end
// at 59 * F, so an expected target reads directly as a frame number. The thresholds are probed on
// both sides: a step of 14 or 15 frames against a GOP of 15, the speed just below and at
// PV_WINDOW_SPEED, and the picture counts around each GOP code's need.
constexpr uint64_t F = 3003, FIRST = 0, END = 59 * F;

TEST(plyr_video_scan, targets_lie_a_frame_on_within_the_movie_and_past_the_first_gop_backward)
{
    struct Case {
        const char* name;
        uint64_t t;
        bool backward, flush;
        uint32_t step, gop;
        bool timing;
        uint64_t want;
    };
    // With a GOP of 15 the backward floor is 0 + 14 * F. From 5 * F the plain target is 4 * F,
    // which the floor raises to 14 * F; from 40 * F the target 39 * F already lies above it.
    const Case cases[] = {
        {"forward from the start", 0, false, true, 2, 15, false, FIRST},
        {"forward from the middle", 30 * F, false, true, 2, 15, false, 31 * F},
        {"forward at the end", END, false, true, 2, 15, false, END},
        {"backward from the end", 0, true, true, 2, 15, false, END},
        {"backward from the middle", 30 * F, true, true, 2, 15, false, 29 * F},
        {"backward at the first frame", F / 2, true, true, 2, 15, false, FIRST},
        {"backward by whole GOPs: lifted past the first GOP", 5 * F, true, true, 15, 15, false, 14 * F},
        {"backward by more than a GOP", 5 * F, true, true, 30, 15, false, 14 * F},
        {"a step short of a GOP: not lifted", 5 * F, true, true, 14, 15, false, 4 * F},
        {"whole GOPs without flush: not lifted", 5 * F, true, false, 15, 15, false, 4 * F},
        {"whole GOPs, the GOP-timing flag: the first frame", 5 * F, true, true, 15, 15, true, 4 * F},
        {"whole GOPs, the GOP-timing flag at the start", F / 2, true, true, 15, 15, true, FIRST},
        {"later than the lift: kept", 40 * F, true, true, 15, 15, false, 39 * F},
    };
    for (const Case& c : cases) {
        // The initialiser is positional and must follow the field order of pv_scan_target_in_t.
        // The GOP period equals the frame duration here, so the floor falls exactly on a frame.
        const pv_scan_target_in_t in{c.t, F, FIRST, END, c.backward, c.flush, c.step, c.gop, double(F), c.timing};
        EXPECT_EQ(pv_scan_target(in), c.want) << c.name;
    }
}

TEST(plyr_video_scan, a_shown_frame_counts_inside_the_window_from_the_windowed_speeds_on)
{
    // TOL is 1501, as the integer division drops the half tick. OPEN is the all-ones value that
    // stands for no upper bound.
    constexpr uint64_t T = 30 * F, TOL = F / 2, WIN = 8 * F, OPEN = ~uint64_t(0);
    struct Case {
        const char* name;
        uint32_t speed;
        bool backward;
        uint64_t low, high;
    };
    const Case cases[] = {
        {"forward 2x: from half a frame before on", 0x200, false, T - TOL, OPEN},
        {"forward below the windowed speeds", PV_WINDOW_SPEED - 1, false, T - TOL, OPEN},
        {"forward windowed", PV_WINDOW_SPEED, false, T - TOL, T + WIN + TOL},
        {"backward 2x: up to half a frame after", 0x200, true, 0, T + TOL},
        {"backward windowed", 0x1000, true, T - WIN - TOL, T + TOL},
    };
    for (const Case& c : cases) {
        const pv_target_range_t r = pv_target_range(T, TOL, WIN, c.speed, c.backward);
        EXPECT_EQ(r.low, c.low) << c.name;
        EXPECT_EQ(r.high, c.high) << c.name;
    }
    // The target F is smaller than WIN + TOL, so an unsigned subtraction would wrap to a huge
    // lower bound; it has to stop at 0.
    EXPECT_EQ(pv_target_range(F, TOL, WIN, 0x1000, true).low, 0u) << "never below the time's start";
}

TEST(plyr_video_scan, a_scan_at_the_end_waits_for_nothing_when_fewer_pictures_came_than_its_gop_needs)
{
    struct Case {
        uint32_t code;
        int32_t fed;
        bool want;
    };
    // Code 1 needs two pictures and code 2 needs three. Code 0 has no minimum, so even an empty
    // feed is not too short.
    for (const Case c : {Case{1, 1, true}, Case{1, 2, false}, Case{2, 2, true}, Case{2, 3, false}, Case{0, 0, false},
                         Case{1, 0, true}})
        EXPECT_EQ(pv_scan_too_short(c.code, c.fed), c.want) << "code " << c.code << ", fed " << c.fed;
}

} // namespace plyr_video_scan_test
