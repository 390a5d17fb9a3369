// The bad-pixel site's request checks, allowed counts, flags and map slots.
#include <gtest/gtest.h>

#include <array>

#include "src/mw/calib/cal.h"

namespace {

// Pins the bad-pixel site's pure helpers on plain numbers: the check that turns a raw parameter
// array into a request, the allowed count, the status flags and the map slots. Rows pair accepted
// values with refused neighbours, such as level 30 with 31. The last test passes a refused array
// to the whole procedure, so the check's verdict must come out as its result.
TEST(cal_badpixel, requests_are_checked_as_the_station_sends_them)
{
    struct Case {
        const char* name;
        std::array<uint16_t, CAL_PARAMS> params;
        int rval;
        uint16_t gray;
        uint8_t strength;
    } const cases[] = {
        {"bright", {0, 300, 300, 1, 1, 5, 1}, 0, 160, 1},
        {"dark with a strong strength", {1, 300, 300, 1, 0, 5, 7}, 0, 160, 1},
        {"gray with its limit", {2, 300, 300, 1, 0, 5, 0, 60}, 0, 60, 0},
        {"gray limit held up", {2, 300, 300, 1, 0, 5, 0, 3}, 0, 24, 0},
        {"fixed exposure, gray limit held down", {9, 300, 300, 1, 0, 5, 0, 100, 999}, 0, 160, 0},
        {"fine bright at 50", {8, 50, 1000, 1, 0, 5}, 0, 160, 0},
        {"fine bright at 51", {8, 51, 300, 1, 0, 5}, -1, 0, 0},
        {"mode 3", {3, 300, 300, 1, 0, 5}, -1, 0, 0},
        {"threshold 1001", {0, 1001, 300, 1, 0, 5}, -1, 0, 0},
        {"limit 101 %", {0, 300, 300, 101, 0, 5}, -1, 0, 0},
        {"clear 2", {0, 300, 300, 1, 2, 5}, -1, 0, 0},
        {"level 0", {0, 300, 300, 1, 0, 0}, -1, 0, 0},
        {"level 31", {0, 300, 300, 1, 0, 31}, -1, 0, 0},
        {"level 30", {0, 300, 300, 1, 0, 30}, 0, 160, 0},
    };
    for (const Case& c : cases) {
        cal_bpc_request_t r{};
        EXPECT_EQ(cal_bpc_check(c.params.data(), &r), c.rval) << c.name;
        // Fields are compared only for accepted rows. The gray limit must come back held to 24 to
        // 160: 3 gives 24, 100 gives 160 and 60 stays.
        if (c.rval == 0) {
            EXPECT_EQ(r.gray_limit, c.gray) << c.name;
            EXPECT_EQ(r.strength, c.strength) << c.name;
        }
    }
}

TEST(cal_badpixel, counts_flags_and_slots)
{
    EXPECT_EQ(cal_bpc_allowed(1, 1920, 1080), 20736u);
    EXPECT_EQ(cal_bpc_allowed(100, 1920, 1080), 1920u * 1080);
    EXPECT_EQ(cal_bpc_allowed(0, 1920, 1080), 0u);

    struct Case {
        uint8_t flags, mode, clear, want;
    } const flags[] = {
        {0, 0, 1, 4}, {4, 1, 0, 6}, {6, 2, 0, 1}, {1, 0, 0, 1}, {1, 1, 1, 2}, {12, 9, 0, 1}, {0, 8, 0, 4},
    };
    // Clear drops the old flags first: 1 with mode 1 gives 2. Otherwise results add up, 4 with
    // mode 1 giving 6, until the set is complete and collapses to 1, as 6 does with mode 2.
    for (const Case& f : flags)
        EXPECT_EQ(cal_bpc_flags(f.flags, f.mode, f.clear), f.want) << int(f.flags) << " mode " << int(f.mode);

    // The three maps follow the header; the last is held inside the area.
    const cal_bpc_slot_t s[3] = {cal_bpc_slot(0), cal_bpc_slot(1), cal_bpc_slot(2)};
    // Each slot starts where the previous one ends: 78 + 71680 = 71758, and 71758 + 40960 =
    // 112718.
    EXPECT_EQ(s[0].offset, 78u);
    EXPECT_EQ(s[1].offset, 71758u);
    EXPECT_EQ(s[2].offset, 112718u);
    EXPECT_EQ(s[0].size, 71680u);
    EXPECT_EQ(s[1].size, 40960u);
    EXPECT_EQ(s[2].offset + s[2].size, cal_site_area(CAL_SITE_BADPIXEL).size);
    EXPECT_EQ(cal_bpc_slot(3).size, 0u);
}

TEST(cal_badpixel, a_bad_request_is_refused_before_anything_runs)
{
    const uint16_t params[CAL_PARAMS] = {8, 51, 300, 1, 0, 5};
    cal_result_t r{};
    EXPECT_EQ(cal_proc_badpixel(params, &r), -1);
    EXPECT_EQ(r.reason, CAL_ERR_PARAMS);
}

} // namespace
