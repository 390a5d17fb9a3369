/*
 * Pins the fixed lens's answers by calling the lens interface without installing a driver. A
 * driver left installed in the same process would receive these calls instead and change the
 * results.
 */
#include "src/peripheral/lens/lens.h"

#include <gtest/gtest.h>

namespace lens_test {

TEST(lens, info_keeps_the_callers_focal_range_and_reports_the_shutter_delay)
{
    lens_info_t info{};
    // These presets are sentinels: 111, 222 and 333 must still be there after the query, while the
    // zeroed fields checked below must come back filled.
    info.focal_min = 111;
    info.focal_max = 222;
    info.aperture = 333;
    EXPECT_EQ(lens_set_mshutter_delay(25), 0);
    lens_get_info(&info);
    EXPECT_EQ(info.mshutter_delay, 25);
    EXPECT_EQ(info.focal_min, 111);
    EXPECT_EQ(info.focal_max, 222);
    EXPECT_EQ(info.aperture, 333);
    EXPECT_EQ(info.lens_cap, 2);
    EXPECT_EQ(info.lens_id, 0x80);
    EXPECT_EQ(info.zoom_ustep, 1);
    EXPECT_EQ(info.focus_ustep, 1);
}

TEST(lens, status_records)
{
    lens_zoom_status_t z{};
    EXPECT_EQ(lens_get_zoom_status(&z), 0);
    EXPECT_EQ(z.focal_length, 500);
    lens_iris_status_t i{};
    EXPECT_EQ(lens_get_iris_status(&i), 0);
    EXPECT_EQ(i.fno, 360);
    EXPECT_EQ(i.aperture, 373);
}

TEST(lens, motors_are_not_supported_and_hooks_hand_back_their_argument)
{
    EXPECT_EQ(lens_zoom_in(10, 3), -1);
    EXPECT_EQ(lens_focus_near(1, 1), -1);
    EXPECT_EQ(lens_init(), -1);
    EXPECT_EQ(lens_focus_pi(7), 7);
    EXPECT_EQ(lens_zoom_pi(-3), -3);
    EXPECT_EQ(lens_calib_check(), 0);
}

} // namespace lens_test
