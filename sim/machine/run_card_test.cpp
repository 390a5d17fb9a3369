// The run folder's card is formatted as the camera's card check wants it: 32 KiB clusters above
// 1 GiB, 16 KiB from 16 MiB up, FAT16 only while its cluster count allows.
#include <gtest/gtest.h>

#include "sim/machine/run_card.h"

#include <array>

namespace run_card_test {

TEST(RunCard, FormatFollowsTheCardSize)
{
    constexpr uint64_t MIB = uint64_t(1) << 20;
    const std::pair<uint64_t, const char*> cases[] = {
        {8192 * MIB, "-F 32 -s 64"}, {4096 * MIB, "-F 32 -s 64"}, {1025 * MIB, "-F 16 -s 64"},
        {1024 * MIB, "-F 32 -s 32"},
        {512 * MIB, "-F 16 -s 32"},  {17 * MIB, "-F 16 -s 32"},   {16 * MIB, ""},
    };
    for (const auto& [bytes, opts] : cases)
        EXPECT_EQ(sim::run_card_mkfs_options(bytes), opts) << bytes / MIB << " MiB";
}

TEST(RunCard, TheRunFolderCardUnlessOneIsNamed)
{
    sim::dashcam_options opt;
    opt.run_dir = "/tmp/cam";
    EXPECT_EQ(sim::run_card_path(opt), "/tmp/cam/sd.img");
    opt.card = "mine.img";
    EXPECT_EQ(sim::run_card_path(opt), "mine.img");
}

// The partition table a PC reads: one entry from the boundary to the card's last sector, its
// cylinder-head-sector fields in the 255-head, 63-sector geometry, the largest address once the
// card is past what they can count.
TEST(RunCard, PartitionTableOfTheCard)
{
    struct Case {
        const char* name;
        uint64_t sectors;
        uint8_t type;
        std::array<uint8_t, 3> chs_last;
    };
    const Case cases[] = {
        {"8 GB: past cylinder 1023", uint64_t(16) << 20, 0x0c, {0xfe, 0xff, 0xff}},
        {"512 MiB: cylinder 65, head 69, sector 4", uint64_t(1) << 20, 0x0e, {69, 4, 65}},
        {"8 MiB: the smallest", 16384, 0x01, {5, 4, 1}},
    };
    constexpr uint32_t FIRST = uint32_t(sim::RUN_CARD_PARTITION_OFFSET / 512);
    for (const Case& c : cases) {
        const std::array<uint8_t, 512> m = sim::run_card_mbr(c.sectors, FIRST, c.type);
        const uint8_t* e = m.data() + 446;
        const auto le32 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
        EXPECT_EQ(m[510], 0x55) << c.name;
        EXPECT_EQ(m[511], 0xaa) << c.name;
        EXPECT_EQ(e[0], 0x00) << c.name;
        EXPECT_EQ(e[4], c.type) << c.name;
        EXPECT_EQ(le32(e + 8), FIRST) << c.name;
        EXPECT_EQ(le32(e + 12), c.sectors - FIRST) << c.name;
        // 8192 is cylinder 0, head 130, sector 3.
        EXPECT_EQ(e[1], 130) << c.name;
        EXPECT_EQ(e[2], 3) << c.name;
        EXPECT_EQ(e[3], 0) << c.name;
        EXPECT_EQ(e[5], c.chs_last[0]) << c.name;
        EXPECT_EQ(e[6], c.chs_last[1]) << c.name;
        EXPECT_EQ(e[7], c.chs_last[2]) << c.name;
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(le32(e + 16 * i + 12), 0u) << c.name << ": one partition only";
    }
}

} // namespace run_card_test
