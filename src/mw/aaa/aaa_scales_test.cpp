// The exposure scales: the power-of-two tables, ratio to steps at each resolution, interpolation
// and the ISO scale.
#include "src/mw/aaa/aaa_scales.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The resolution and the ISO thresholds are globals of the scales code. They are restored before
// and after each test, so a test may change them without affecting the next, whatever the order.
struct scales_fixture : ::testing::Test {
    void SetUp() override
    {
        ae_set_program_steps_per_ev(128);
        std::copy(AE_ISO_THRESHOLDS_DEFAULT.begin(), AE_ISO_THRESHOLDS_DEFAULT.end(), ae_iso_thresholds().begin());
    }
    void TearDown() override { SetUp(); }
};

// Checks both ends and the one-EV entries, where the power is exact, and k = 1, where rounding
// decides the value.
TEST_F(scales_fixture, tables_hold_powers_of_two_to_the_nearest_integer)
{
    EXPECT_EQ(ae_up_16()[0], 1024u);
    EXPECT_EQ(ae_up_16()[16], 2048u);
    EXPECT_EQ(ae_up_16()[96], 65536u); // 6 EV
    EXPECT_EQ(ae_down_16()[16], 512u);
    EXPECT_EQ(ae_down_16()[96], 16u);
    EXPECT_EQ(ae_up_32()[96], 8192u); // 3 EV
    EXPECT_EQ(ae_down_64()[192], 128u);
    EXPECT_EQ(ae_up_128()[768], 65536u);
    EXPECT_EQ(ae_up_128()[1], 1030u);   // 1024 * 2^(1/128) = 1029.56
    EXPECT_EQ(ae_down_128()[1], 1018u); // 1018.47
    for (unsigned k = 0; k <= AE_K64; k++)
        EXPECT_EQ(ae_up_64()[k], uint16_t(std::lround(1024.0 * std::exp2(k / 64.0)))) << k;
}

TEST_F(scales_fixture, ratio_to_steps_counts_whole_steps_and_saturates)
{
    // Each row names its own function, since the step count depends on the resolution: a doubling
    // is 16 steps in one table and 128 in another. Ratios of 200 at 16 steps and 32 at 32 steps
    // lie beyond their tables and must clip at 96; 1024 against 1025 is less than one step and
    // must give 0.
    struct row_t {
        int16_t (*fn)(uint32_t, uint32_t);
        uint32_t a, b;
        int16_t want;
    } rows[] = {
        {ae_ratio_to_steps_16, 2048, 1024, -16},  {ae_ratio_to_steps_16, 1024, 2048, 16},
        {ae_ratio_to_steps_16, 1000, 1000, 0},    {ae_ratio_to_steps_16, 64 * 1000, 1000, -96},
        {ae_ratio_to_steps_16, 1000, 1000 * 200, 96}, {ae_ratio_to_steps_32, 2048, 1024, -32},
        {ae_ratio_to_steps_32, 1024, 8 * 1024 * 4, 96}, {ae_ratio_to_steps_64, 4096, 1024, -128},
        {ae_ratio_to_steps_128, 1024, 2048, 128}, {ae_ratio_to_steps_128, 1030, 1024, -1},
        {ae_ratio_to_steps_128, 1029, 1024, 0},   {ae_ratio_to_steps_16, 1024, 1025, 0},
        // A 16-bit luma against a large ratio must not wrap in the product.
        {ae_ratio_to_steps_128, 65535, 60000, -16}, {ae_ratio_to_steps_128, 10, 65535u * 64, 768},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.fn(r.a, r.b), r.want) << r.a << "/" << r.b;
}

TEST_F(scales_fixture, current_resolution_picks_the_table_or_gives_nothing)
{
    // One EV is n steps at n steps per EV, so the same doubling must come back as -n, and entry n
    // must be exactly twice or half of 1024.
    for (uint8_t n : {16, 32, 64, 128}) {
        ae_set_program_steps_per_ev(n);
        EXPECT_EQ(ae_ratio_to_steps(2048, 1024), -int(n)) << int(n);
        EXPECT_EQ(ae_step_gain(0, n), 2048u) << int(n);
        EXPECT_EQ(ae_step_gain(1, n), 512u) << int(n);
        EXPECT_EQ(ae_step_gain(2, 1), 0u);
    }
    ae_set_program_steps_per_ev(16);
    EXPECT_EQ(ae_step_gain(0, AE_K16 + 1), 0u) << "past the table";
    // The setter accepts a resolution that has no table; the lookups are what must answer 0.
    ae_set_program_steps_per_ev(48);
    EXPECT_EQ(ae_ratio_to_steps(2048, 1024), 0);
    EXPECT_EQ(ae_step_gain(0, 1), 0u);
}

TEST_F(scales_fixture, interpolation_truncates_and_never_divides_by_zero)
{
    EXPECT_EQ(ae_interp(5, 0, 10, 0, 100), 50);
    EXPECT_EQ(ae_interp(1, 0, 3, 0, 10), 3);   // 10/3 truncates
    EXPECT_EQ(ae_interp(1, 0, 3, 0, -10), -3); // towards zero
    // Equal ends take the mean, itself truncated: 31 / 2 = 15.
    EXPECT_EQ(ae_interp(7, 4, 4, 10, 21), 15);
    EXPECT_EQ(ae_interp(0, 0, 10, 30, 40), 30);
    EXPECT_EQ(ae_interp(10, 0, 10, 30, 40), 40);
}

TEST_F(scales_fixture, iso_runs_between_the_thresholds)
{
    // Covers the thresholds themselves, the clips at both ends and points between: 111 is halfway
    // from 120 to 102, so 100 - 9 * 50 / 18 = 75.
    struct row_t {
        uint16_t agc;
        uint16_t iso;
    } rows[] = {{200, 50}, {120, 50}, {102, 100}, {111, 75}, {86, 200}, {70, 400}, {52, 800},
                {36, 1600}, {30, 3200}, {33, 2400}, {14, 6400}, {0, 6400}};
    for (const auto& r : rows) {
        ae_info_t rec{};
        rec.agc = r.agc;
        ae_set_iso(&rec);
        EXPECT_EQ(rec.iso, r.iso) << r.agc;
    }
    // With unity gain the gain-folded scale agrees and goes on past T7.
    EXPECT_EQ(ae_agc_to_iso(102, 1024, 16), 100);
    EXPECT_EQ(ae_agc_to_iso(14, 1024, 16), 6400);
    // Halfway between T7 = 14 and T8 = 0, so halfway from 6400 to 12800.
    EXPECT_EQ(ae_agc_to_iso(7, 1024, 16), 9600);
    // Gain lowers the folded index: x2 is one EV of AGC steps.
    EXPECT_EQ(ae_agc_to_iso(118, 2048, 16), 100);
    // The folded indices are 100, 95 and 84, which read as ISO 113, 144 and 225. The test asks
    // only for rising order, so it does not depend on how the half-EV gain is rounded.
    const uint16_t x1 = ae_agc_to_iso(100, 1024, 16), x15 = ae_agc_to_iso(100, 1536, 16),
                   x2 = ae_agc_to_iso(100, 2048, 16);
    EXPECT_LT(x1, x15);
    EXPECT_LT(x15, x2);
}

} // namespace
