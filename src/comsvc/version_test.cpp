/*
 * Fills the version table once and checks its rows by name and by index, including names and
 * indexes that must give nothing. The expected dates and times are fixed values, while the
 * firmware's text is compared with the stamp the build passes in.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "src/comsvc/version.h"

namespace {

TEST(version, table_rows_and_lookups)
{
    version_init();
    ASSERT_NE(version_get_stamp("duvuvi"), nullptr);
    EXPECT_GT(std::strlen(version_get_stamp("duvuvi")), 0u);
    EXPECT_STREQ(version_get_stamp("duvuvi"), DASHCAM_BUILD_STAMP);
    EXPECT_EQ(version_get_date("duvuvi"), 20140522u);
    EXPECT_EQ(version_get_time("duvuvi"), 0x537d6645u);

    // The kernel's row, from the kernel's own version function.
    ASSERT_NE(version_get_stamp("prkv4"), nullptr);
    EXPECT_GT(std::strlen(version_get_stamp("prkv4")), 0u);
    EXPECT_EQ(version_get_date("prkv4"), 20091116u);
    EXPECT_EQ(version_get_time("prkv4"), 0x4b0106b0u);

    // Rows without a version function are found but still hold null and zeros, so they read the
    // same as a name not in the table; "DUVUVI" fails because the comparison is case-sensitive.
    for (const char* name : {"prfile", "prfile2", "prusb", "lwip", "nosuch", "DUVUVI", ""}) {
        EXPECT_EQ(version_get_stamp(name), nullptr) << name;
        EXPECT_EQ(version_get_date(name), 0u) << name;
        EXPECT_EQ(version_get_time(name), 0u) << name;
    }
    EXPECT_EQ(version_get_stamp(nullptr), nullptr);
    EXPECT_EQ(version_get_date(nullptr), 0u);

    EXPECT_EQ(version_count(), 11);
    EXPECT_STREQ(version_name(0), "duvuvi");
    EXPECT_STREQ(version_name(3), "prfile2");
    EXPECT_STREQ(version_name(10), "ucode");
    EXPECT_EQ(version_name(11), nullptr);
    EXPECT_EQ(version_name(-1), nullptr);
}

} // namespace
