#include "src/fio/prf/sector_media.h"

#include <gtest/gtest.h>

namespace sector_media_test {

TEST(sector_media, layout_of_a_1GB_card)
{
    sm_part_t p[SM_PARTS]{};
    ASSERT_EQ(sm_layout(2097152, p), 0);
    EXPECT_EQ(p[13].start, 57344u);
    EXPECT_EQ(p[10].start, 81920u);
    EXPECT_EQ(p[10].start + p[10].count, 2094592u);
    EXPECT_EQ(p[11].start, 2094592u);
    EXPECT_EQ(p[12].start, 2096640u);
    EXPECT_EQ(p[12].count, 512u);
    EXPECT_EQ(p[3].count, 0u);
    EXPECT_EQ(p[9].start, 4u + 512 + 512 + 10240 + 20480 + 4096);
}

TEST(sector_media, cards_too_small_are_refused_never_wrapped)
{
    sm_part_t p[SM_PARTS]{};
    // Partition 13 ends before partition 11 starts, but rounding 10's start up to 4 MB passes it:
    // partition 10 would have a negative size.
    const uint32_t total = 57344 + 20480 + 2560 + 100;
    EXPECT_EQ(sm_layout(total, p), -1);
    EXPECT_EQ(sm_layout(1000, p), -1);
    EXPECT_EQ(sm_layout(81920 + 2560 + 1, p), 0);
    EXPECT_EQ(p[10].count, 1u);
}

TEST(sector_media, nand_error_texts)
{
    EXPECT_STREQ(nand_err_text(-4), "Read error");
    EXPECT_STREQ(nand_err_text(-7), "Mark bad block error");
    EXPECT_EQ(nand_err_text(-8), nullptr);
}

} // namespace sector_media_test
