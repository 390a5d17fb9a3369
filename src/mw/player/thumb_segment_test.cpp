// The thumbnail demux's segment choice over a recording split into three files.
#include "src/mw/player/thumb_segment.h"

#include <gtest/gtest.h>

namespace thumb_segment_test {

TEST(thumb_segment, the_segment_that_holds_the_time)
{
    // Three files of 60 s each, starts in 90 kHz ticks.
    const uint64_t starts[] = {0, 5400000, 10800000};
    struct Case {
        uint64_t time;
        int want;
    };
    const Case cases[] = {
        {0, 0},                 // the first is already past: the first
        {99, 0},
        {2700000, 0},           // inside the first file
        {5400000 - 1, 0},
        {5400000 + 99, 0},      // within the slack of the second's start: still the first
        {5400000 + 100, 1},     // the second file
        {8000000, 1},
        {10800000 + 100, 2},    // the last file
        {99999999, 2},          // past the end: the last
    };
    for (const Case& c : cases)
        EXPECT_EQ(thumb_select_segment(starts, c.time), c.want) << c.time;
    EXPECT_EQ(thumb_select_segment({}, 1234), 0);
    const uint64_t one[] = {0};
    EXPECT_EQ(thumb_select_segment(one, 5400000), 0);
}

} // namespace thumb_segment_test
