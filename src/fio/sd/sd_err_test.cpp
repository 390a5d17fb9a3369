/*
 * Checks the error texts, including a code that has none, and the choice of code when several
 * status bits are set.
 */
#include "src/fio/sd/sd_err.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sd_err_test {

TEST(sd_err, texts_and_status_ladder)
{
    EXPECT_STREQ(sdmmc_err_text(-202), "The transferred block length is not allowed for this card");
    EXPECT_EQ(sdmmc_err_text(-230), nullptr);
    EXPECT_STREQ(sdmmc_err_text(-13), "No card.");
    EXPECT_STREQ(sdmmc_err_text(-214), "Resvered (17th bit)");
    const char* t200 = sdmmc_err_text(-200);
    ASSERT_NE(t200, nullptr);
    // "The command" fills indexes 0 to 10, so 11 is the apostrophe byte; the cast avoids a
    // negative value where char is signed.
    EXPECT_EQ(uint8_t(t200[11]), 0x92);
    struct Case { uint32_t status; int32_t code; };
    for (const Case& c : {Case{(1u << 22) | (1u << 19), -209}, Case{1u << 31, -200}, Case{1u << 13, -218},
                          Case{0x1fff, 0}, Case{0x900, 0}})
        EXPECT_EQ(sdmmc_status_to_err(c.status), c.code) << std::hex << c.status;
}

} // namespace sd_err_test
