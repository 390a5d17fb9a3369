#include "sim/machine/boot_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/soc/dram.h"
#include "sim/soc/regs.h"

namespace sim {
namespace boot_tags_test {

uint32_t word_at(uint32_t phys)
{
    auto* p = static_cast<const uint8_t*>(dram_virt(phys));
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

struct tag {
    uint32_t size, value, at;
};

// Walks the list the way the firmware's boot parameters do: size words from each tag's start.
std::vector<tag> walk(uint32_t phys)
{
    std::vector<tag> tags;
    for (int guard = 0; guard < 16; ++guard) {
        tag t{word_at(phys), word_at(phys + 4), phys};
        tags.push_back(t);
        if (t.value == ATAG_NONE || t.size == 0)
            break;
        phys += 4 * t.size;
    }
    return tags;
}

TEST(BootTags, ListAsTheBootLoaderBuildsIt)
{
    dram_clear();
    const std::string line = "iav=disable prksys_assert=on";
    ASSERT_EQ(boot_tags_write(BOOT_TAGS_PHYS, line), BOOT_TAGS_PHYS);
    auto tags = walk(BOOT_TAGS_PHYS);
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags[0].value, ATAG_CORE);
    EXPECT_EQ(tags[0].size, 5u);
    EXPECT_EQ(word_at(tags[0].at + 8), 1u);
    EXPECT_EQ(word_at(tags[0].at + 12), 4096u);
    EXPECT_EQ(tags[1].value, ATAG_MEM);
    EXPECT_EQ(word_at(tags[1].at + 8), DRAM_SIZE);
    EXPECT_EQ(word_at(tags[1].at + 12), DRAM_PHYS_BASE);
    EXPECT_EQ(tags[2].value, ATAG_CMDLINE);
    EXPECT_EQ(tags[2].size, line.size() + 3) << "text length plus 3";
    EXPECT_STREQ(static_cast<const char*>(dram_virt(tags[2].at + 8)), line.c_str());
    EXPECT_EQ(tags[3].value, ATAG_NONE);
    EXPECT_EQ(tags[3].size, 0u);

    // A walker that counts the text's own words finds the end too (zeros).
    uint32_t tight = tags[2].at + 4 * (2 + (uint32_t(line.size()) + 4) / 4);
    EXPECT_EQ(word_at(tight), 0u);
    EXPECT_EQ(word_at(tight + 4), ATAG_NONE);
}

TEST(BootTags, EmptyCommandLineHasNoTag)
{
    dram_clear();
    ASSERT_EQ(boot_tags_write(BOOT_TAGS_PHYS, ""), BOOT_TAGS_PHYS);
    auto tags = walk(BOOT_TAGS_PHYS);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[2].value, ATAG_NONE);
}

TEST(BootTags, LongLinesPassUntouchedUntilTheSpaceRunsOut)
{
    dram_clear();
    // The firmware drops a 1024-character line itself; the launcher hands it over as it is.
    std::string line(1024, 'x');
    ASSERT_EQ(boot_tags_write(BOOT_TAGS_PHYS, line), BOOT_TAGS_PHYS);
    EXPECT_EQ(walk(BOOT_TAGS_PHYS)[2].size, 1027u);
    EXPECT_EQ(boot_tags_write(BOOT_TAGS_PHYS, std::string(BOOT_TAGS_SPACE / 4, 'y')), 0u);
    EXPECT_EQ(boot_tags_write(0xc7fffff0, "a"), 0u) << "a list that leaves DRAM";
}

} // namespace boot_tags_test
} // namespace sim
