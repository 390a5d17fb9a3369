// The board's calibration site table as the start-up hands it over: identities, versions and
// sizes of the ten sites in use, the others left off.
#include <gtest/gtest.h>

#include "src/app/app_calib.h"

TEST(app_calib, the_site_table_carries_the_lens_and_sensor_identities)
{
    constexpr uint8_t LENS = 0x41, SENSOR = 27;
    const auto t = app_cal_site_table(LENS, SENSOR);
    struct Case {
        unsigned site;
        uint8_t device_id, version, enable;
        uint32_t size;
    } cases[] = {
        {CAL_SITE_ALL, 0, 0, 0, 0},
        {CAL_SITE_AF, LENS, 1, 1, 2048},
        {CAL_SITE_GYRO, 0, 1, 1, 256},
        {CAL_SITE_MSHUTTER, 0, 1, 1, 256},
        {CAL_SITE_IRIS, 0, 1, 1, 256},
        {CAL_SITE_LSC, SENSOR, 1, 1, 512},
        {CAL_SITE_VIGNETTE, SENSOR, 1, 1, 71680},
        {CAL_SITE_BADPIXEL, SENSOR, 2, 1, 133120},
        {CAL_SITE_WB, 0, 1, 1, 256},
        {CAL_SITE_ISO, 0, 1, 1, 256},
        {CAL_SITE_BLC, 0, 2, 1, 256},
        {CAL_SITE_FF, 0, 0, 0, 0},
        {CAL_SITE_TILT, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        EXPECT_EQ(t[c.site].device_id, c.device_id);
        EXPECT_EQ(t[c.site].version, c.version);
        EXPECT_EQ(t[c.site].enable, c.enable);
        EXPECT_EQ(t[c.site].status, 0);
        EXPECT_EQ(t[c.site].size, c.size);
    }
}
