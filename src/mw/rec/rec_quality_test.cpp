// The still quality estimator's interpolation: the worked example (a scene measure of 28 expects
// 5578 bytes, a target of 5578 then asks for quality 85), both ends of the table, the points
// between, and a scene too dark or too small to measure.
#include <gtest/gtest.h>

#include "src/mw/rec/rec_quality.h"

namespace {

struct line_case {
    const char* name;
    uint32_t measure, target;
    uint8_t quality;
};

constexpr line_case LINE[] = {
    {"example_on_the_first_point", 28, 5578, 85},
    {"second_point", 116, 9002, 85},
    {"below_the_first_limit", 28, 100, 50},
    {"first_limit_exactly", 28, 444 * 5578 / 1024 + 1, 50},
    {"past_the_last_limit", 28, 100000, 100},
    {"last_limit_exactly", 28, 3372u * 5578 / 1024, 100},
    {"between_85_and_90", 28, 6400, 87},
    {"dark_scene_below_the_line", 0, 4489, 85},
    // One byte of target either side of where 99 turns into 100: the expected size is exact.
    {"just_at_100", 28, 17726, 100},
    {"just_below_100", 28, 17725, 99},
};

struct u8_case {
    const char* name;
    uint32_t x;
    uint8_t value;
};

constexpr u8_case U8[] = {
    {"zero", 0, 50},           {"first_limit", 444, 50}, {"midway_first_segment", 462, 52},
    {"a_limit", 1024, 85},     {"just_above", 1025, 85}, {"last_limit", 3372, 100},
    {"past_the_end", 5000, 100},
};

} // namespace

TEST(rec_quality, line_then_table)
{
    for (const line_case& c : LINE) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(pl_interp_line(c.measure, REC_QUALITY_STEPS, REC_QUALITY_VALUES, REC_QUALITY_LIMITS, c.target)),
                  int(c.quality));
    }
}

TEST(rec_quality, table_interpolation)
{
    for (const u8_case& c : U8) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(pl_interp_u8(REC_QUALITY_STEPS, REC_QUALITY_VALUES, REC_QUALITY_LIMITS, c.x)), int(c.value));
    }
}

TEST(rec_quality, scene_measure)
{
    const uint16_t values[4] = {100, 200, 300, 400};
    EXPECT_EQ(rec_scene_measure(values, 4, 1024, 1024), 250u);
    EXPECT_EQ(rec_scene_measure(values, 4, 2048, 1024), 125u);
    EXPECT_EQ(rec_scene_measure(values, 0, 1024, 1024), 0u) << "no values";
    EXPECT_EQ(rec_scene_measure(values, 4, 0, 1024), 0u) << "no size";
}
