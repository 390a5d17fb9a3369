#include "sim/board/sd_card.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <string>

#include "sim/board/sd_image.h"

namespace sim {
namespace sd_card_test {

TEST(sd_image_size, parses_card_sizes)
{
    struct c {
        const char* text;
        bool ok;
        uint64_t bytes;
    };
    for (const c& t : {c{"512M", true, 512ull << 20}, c{"8G", true, 8ull << 30}, c{"2048", true, 2048},
                       c{"1k", true, 1024}, c{"100", false, 0}, c{"0", false, 0}, c{"8X", false, 0},
                       c{"-1G", false, 0}, c{"", false, 0}, c{"G", false, 0}, c{"99999999999T", false, 0}}) {
        uint64_t b = 0;
        EXPECT_EQ(sd_parse_size(t.text, b), t.ok) << t.text;
        if (t.ok) {
            EXPECT_EQ(b, t.bytes) << t.text;
        }
    }
}

// The image's open run: reads see it before it is on the file, a sector that does not follow it
// (a rewrite inside it too) sends it out first, so the newest bytes win; flush, erase and closing
// the image put it on the file.
TEST(sd_image_run, reads_see_the_open_run_and_every_way_out_keeps_order)
{
    const std::string path = ::testing::TempDir() + "sd_image_run_" + std::to_string(::getpid()) + ".img";
    ::unlink(path.c_str());
    const auto sector_of = [](uint8_t v) {
        std::array<uint8_t, SD_SECTOR> s{};
        s.fill(v);
        return s;
    };
    const auto on_file = [&](uint64_t sector) {
        std::ifstream f(path, std::ios::binary);
        f.seekg(std::streamoff(sector * SD_SECTOR));
        char c = 0;
        f.read(&c, 1);
        return uint8_t(c);
    };
    {
        sd_image img;
        std::string err;
        ASSERT_TRUE(img.open(path, 4096, err)) << err;
        std::array<uint8_t, SD_SECTOR> got{};
        // A run longer than the image holds at once, then a rewrite of a sector inside the open run.
        const uint32_t n = sd_image::RUN_SECTORS + 10;
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_TRUE(img.write(100 + i, sector_of(uint8_t(1 + i % 200))));
        for (uint32_t i = 0; i < n; i += 37) {
            ASSERT_TRUE(img.read(100 + i, got));
            EXPECT_EQ(got[0], uint8_t(1 + i % 200)) << i;
        }
        ASSERT_TRUE(img.write(100 + n - 2, sector_of(0xaa)));
        ASSERT_TRUE(img.read(100 + n - 2, got));
        EXPECT_EQ(got[0], 0xaa);
        ASSERT_TRUE(img.flush());
        EXPECT_EQ(on_file(100), 1);
        EXPECT_EQ(on_file(100 + n - 1), uint8_t(1 + (n - 1) % 200));
        EXPECT_EQ(on_file(100 + n - 2), 0xaa);
        // An erase after writes into its range leaves zeros, not the run's bytes.
        ASSERT_TRUE(img.write(2000, sector_of(0x55)));
        ASSERT_TRUE(img.write(2001, sector_of(0x56)));
        ASSERT_TRUE(img.erase(2001, 1));
        ASSERT_TRUE(img.read(2001, got));
        EXPECT_EQ(got[0], 0);
        EXPECT_EQ(on_file(2000), 0x55);
        EXPECT_EQ(on_file(2001), 0);
        // Out of range: refused, the open run untouched.
        ASSERT_TRUE(img.write(3000, sector_of(0x77)));
        EXPECT_FALSE(img.write(4096, sector_of(0x78)));
        EXPECT_FALSE(img.read(4096, got));
    } // closing the image writes the open run
    EXPECT_EQ(on_file(3000), 0x77);
    ::unlink(path.c_str());
}

// A transfer streaming out reads ahead of itself: what it reads is what the card holds whatever
// changed the sectors ahead after they were read (a write, an erase, the file itself between
// transfers), and a stream that runs into the image's end reads its last sectors.
TEST(sd_image_ahead, a_streaming_read_sees_every_change_to_the_sectors_ahead)
{
    const std::string path = ::testing::TempDir() + "sd_image_ahead_" + std::to_string(::getpid()) + ".img";
    ::unlink(path.c_str());
    constexpr uint64_t SECTORS = 1024;
    const auto sector_of = [](uint8_t v) {
        std::array<uint8_t, SD_SECTOR> s{};
        s.fill(v);
        return s;
    };
    sd_image img;
    std::string err;
    ASSERT_TRUE(img.open(path, SECTORS, err)) << err;
    for (uint64_t i = 0; i < SECTORS; ++i)
        ASSERT_TRUE(img.write(i, sector_of(uint8_t(1 + i % 250))));
    ASSERT_TRUE(img.flush());
    std::array<uint8_t, SD_SECTOR> got{};
    const auto read = [&](uint64_t s) {
        EXPECT_TRUE(img.read(s, got)) << s;
        return got[0] == got[SD_SECTOR - 1] ? got[0] : 0xee;
    };
    struct change {
        const char* what;
        uint64_t sector;
        std::function<void()> make;
        uint8_t want;
    };
    const change CHANGES[] = {
        {"a write ahead", 40, [&] { ASSERT_TRUE(img.write(40, sector_of(0xa0))); }, 0xa0},
        {"a write ahead, stored", 140, [&] { ASSERT_TRUE(img.write(140, sector_of(0xa1))); ASSERT_TRUE(img.flush()); }, 0xa1},
        {"an erase ahead", 240, [&] { ASSERT_TRUE(img.erase(240, 1)); }, 0},
        {"the file between transfers", 340, [&] {
             ASSERT_TRUE(img.flush());
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(std::streamoff(340 * SD_SECTOR));
             const std::array<uint8_t, SD_SECTOR> b = sector_of(0xa2);
             f.write(reinterpret_cast<const char*>(b.data()), SD_SECTOR);
         }, 0xa2},
    };
    for (const change& c : CHANGES) {
        // Two sectors in a row start the stream; the changed sector lies ahead of them.
        EXPECT_EQ(read(c.sector - 20), uint8_t(1 + (c.sector - 20) % 250)) << c.what;
        EXPECT_EQ(read(c.sector - 19), uint8_t(1 + (c.sector - 19) % 250)) << c.what;
        c.make();
        for (uint64_t s = c.sector - 18; s <= c.sector + 1; ++s)
            EXPECT_EQ(read(s), s == c.sector ? c.want : uint8_t(1 + s % 250)) << c.what << ", sector " << s;
    }
    // A stream over several reads ahead, on to the image's last sectors.
    for (uint64_t s = 400; s < SECTORS; ++s)
        EXPECT_EQ(read(s), uint8_t(1 + s % 250)) << s;
    EXPECT_FALSE(img.read(SECTORS, got));
    ::unlink(path.c_str());
}

} // namespace sd_card_test
} // namespace sim
