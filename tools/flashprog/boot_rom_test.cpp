// The bootstrap block the build makes, as the boot ROM checks it: accepted whole, refused with
// its reason when any part of its layout is damaged or when the straps and the chip disagree.
#include "sim/soc/boot_rom.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board/nand_chip.h"

namespace {

using block_t = std::array<uint8_t, sim::BOOT_ROM_SRAM_SIZE>;

block_t made_block()
{
    char tmpl[] = "/tmp/mkbst_test_XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    const std::string cmd = std::string(MKBST_EXE) + " " + tmpl;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(tmpl, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    std::filesystem::remove(tmpl);
    EXPECT_LE(bytes.size(), sim::BOOT_ROM_SRAM_SIZE);
    block_t b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

void put32(block_t& b, uint32_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

TEST(boot_rom, the_built_bootstrap_passes_and_each_damage_is_refused)
{
    const block_t good = made_block();
    EXPECT_EQ(sim::boot_rom_check_block(good), "");
    struct damage {
        uint32_t at, value;
        const char* why;
    };
    const damage cases[] = {
        {0x00, 0xeafffffe, "reset vector"},          // the reset vector loops instead
        {0x00, 0xffffffff, "reset vector"},          // erased
        {0x10, 0xe1a00000, "exception vector 4"},    // a vector that is no branch
        {0x28, 0x20, "second stage"},                // starts inside the vectors
        {0x2c, 0x900, "second stage"},               // ends past the 2 KB
        {0x2c, 0x3c0, "second stage"},               // ends before it starts
        {0x30, 0xc0000000, "runs at"},               // runs elsewhere
    };
    for (const damage& d : cases) {
        block_t b = good;
        put32(b, d.at, d.value);
        const std::string why = sim::boot_rom_check_block(b);
        EXPECT_NE(why.find(d.why), std::string::npos) << "offset " << d.at << ": " << why;
    }
    block_t erased;
    erased.fill(0xff);
    EXPECT_NE(sim::boot_rom_check_block(erased), "");
}

TEST(boot_rom, straps_and_chip_decide_before_any_load)
{
    char tmpl[] = "/tmp/boot_rom_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sim::nand_chip_config c;
    c.image = std::string(tmpl) + "/nand.img";
    std::string error;
    auto chip = sim::nand_chip::open(c, error);
    ASSERT_TRUE(chip) << error;
    block_t sram;
    // A NOR boot loads nothing; the straps' page size must be the chip's; a blank chip holds no
    // bootstrap.
    EXPECT_FALSE(sim::boot_rom_run(sim::BOOT_STRAP_NOR | sim::BOOT_STRAP_LARGE_PAGE, chip.get(), sram).ok);
    const auto small = sim::boot_rom_run(0, chip.get(), sram);
    EXPECT_FALSE(small.ok);
    EXPECT_NE(small.report.find("512-byte pages"), std::string::npos) << small.report;
    const auto blank = sim::boot_rom_run(sim::BOOT_STRAP_LARGE_PAGE, chip.get(), sram);
    EXPECT_FALSE(blank.ok);
    EXPECT_NE(blank.report.find("no bootstrap"), std::string::npos) << blank.report;
    EXPECT_FALSE(sim::boot_rom_run(sim::BOOT_STRAP_LARGE_PAGE, nullptr, sram).ok);

    // The built block in block 0's first page is loaded and accepted.
    const block_t good = made_block();
    const auto g = chip->geometry();
    std::vector<uint8_t> page(g.raw_page(), 0xff);
    std::copy(good.begin(), good.begin() + g.page_size, page.begin());
    chip->image().program(0, page);
    const auto ok = sim::boot_rom_run(sim::BOOT_STRAP_LARGE_PAGE, chip.get(), sram);
    EXPECT_TRUE(ok.ok) << ok.report;
    EXPECT_EQ(ok.stage2_end, 0x72cu);
    EXPECT_TRUE(sram == good);
    chip.reset();
    std::filesystem::remove_all(tmpl);
}

} // namespace
