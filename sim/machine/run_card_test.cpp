// The run folder's card is formatted as the camera's card check wants it: 32 KiB clusters above
// 1 GiB, 16 KiB from 16 MiB up, FAT16 only while its cluster count allows.
#include <gtest/gtest.h>

#include "sim/machine/run_card.h"

namespace {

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

} // namespace
