// The board's NAND chip on its own: the array's rules (programs clear bits, erases set them),
// the same torn page for the same seed, a smaller part of the family, and the plane rule of
// copy-back.
#include "sim/board/nand_chip.h"
#include "sim/board/nand_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <vector>

namespace sim {
namespace nand_chip_test {

struct chip_dir : ::testing::Test {
    const test_support::temp_dir dir{"nand_chip"};

    std::unique_ptr<nand_chip> open(const std::string& name, nand_chip_config c = {})
    {
        c.image = (dir / name).string();
        std::string error;
        auto chip = nand_chip::open(c, error);
        EXPECT_TRUE(chip) << error;
        return chip;
    }
};

std::vector<uint8_t> page_of(nand_chip& chip, uint32_t row)
{
    std::vector<uint8_t> p(chip.geometry().raw_page());
    chip.read_page(row, p);
    return p;
}

TEST_F(chip_dir, ProgramsOnlyClearBitsAndErasesSetThem)
{
    auto chip = open("a.img");
    const uint32_t raw = chip->geometry().raw_page();
    std::vector<uint8_t> a(raw, 0xff), b(raw, 0xff);
    a[0] = 0xf0;
    a[raw - 1] = 0x3c;
    b[0] = 0x0f;
    b[1] = 0x00;
    EXPECT_EQ(chip->program_page(200, a, false), nand_chip_timing{}.program);
    EXPECT_EQ(chip->program_page(200, b, false), nand_chip_timing{}.program);
    auto got = page_of(*chip, 200);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[raw - 1], 0x3c);
    EXPECT_EQ(chip->erase_block(200 / 64, false), nand_chip_timing{}.erase);
    got = page_of(*chip, 200);
    EXPECT_EQ(std::count(got.begin(), got.end(), uint8_t(0xff)), ptrdiff_t(raw));
    EXPECT_EQ(chip->programs(), 2u);
    EXPECT_EQ(chip->main_programs(), 2u);
    EXPECT_EQ(chip->erases(), 1u);
}

// Write amplification counts the data the main area took: a program of the spare alone is not one.
TEST_F(chip_dir, MainProgramsLeaveOutSpareOnlyPrograms)
{
    auto chip = open("m.img");
    const nand_geometry g = chip->geometry();
    std::vector<uint8_t> spare_only(g.raw_page(), 0xff), last_main_byte(g.raw_page(), 0xff);
    spare_only[g.page_size] = 0x12;
    last_main_byte[g.page_size - 1] = 0x7f;
    chip->program_page(64, spare_only, false);
    EXPECT_EQ(chip->main_programs(), 0u);
    chip->program_page(65, last_main_byte, false);
    EXPECT_EQ(chip->programs(), 2u);
    EXPECT_EQ(chip->main_programs(), 1u);
}

// A torn page depends only on the seed and the order of events: runs repeat exactly.
TEST_F(chip_dir, TornPagesRepeatForTheSameSeed)
{
    std::vector<uint8_t> torn[2];
    for (int i = 0; i < 2; ++i) {
        auto chip = open("t" + std::to_string(i) + ".img");
        std::vector<uint8_t> zeros(chip->geometry().raw_page(), 0);
        chip->cut_power_at_program(2);
        chip->program_page(10, zeros, false);
        chip->program_page(11, zeros, false);
        EXPECT_FALSE(chip->powered());
        EXPECT_EQ(chip->program_page(12, zeros, false), 0u) << "a chip without supply does nothing";
        torn[i] = page_of(*open("t" + std::to_string(i) + ".img"), 11);
    }
    EXPECT_EQ(torn[0], torn[1]);
}

TEST_F(chip_dir, ASmallerPartOfTheFamily)
{
    nand_chip_config c;
    c.geometry = {.page_size = 2048, .spare_size = 64, .pages_per_block = 64, .blocks = 1024};
    c.id = 0xadf1801du;
    c.factory_bad = {5, 2000};
    auto chip = open("small.img", c);
    EXPECT_EQ(chip->id_word(), 0xadf1801du);
    EXPECT_EQ(std::filesystem::file_size(dir / "small.img"), 1024u * 64 * 2112);
    EXPECT_TRUE(chip->factory_bad(5));
    EXPECT_FALSE(chip->factory_bad(2000)) << "past the part's end";
    EXPECT_EQ(page_of(*chip, 5 * 64)[2048], 0x00);
    // The same file opened as the board's larger part is refused.
    std::string error;
    nand_chip_config big;
    big.image = (dir / "small.img").string();
    EXPECT_FALSE(nand_chip::open(big, error));
    EXPECT_NE(error.find("is not a file of"), std::string::npos) << error;
}

TEST_F(chip_dir, CopyBackStaysInAPlane)
{
    auto chip = open("c.img");
    EXPECT_TRUE(chip->copy_back_allowed(2 * 64 + 3, 4 * 64 + 3));
    EXPECT_TRUE(chip->copy_back_allowed(3 * 64, 9 * 64 + 63));
    EXPECT_FALSE(chip->copy_back_allowed(2 * 64, 3 * 64));
    EXPECT_FALSE(chip->copy_back_allowed(0, 4096 * 64));
}

// The image of a chip whose raw page is no whole number of words: every byte of the page, the
// last few too, programs, raises and reads back as the chip's bits say.
TEST_F(chip_dir, ImageOfAnOddSizedPageKeepsEveryByte)
{
    nand_image img;
    std::string error;
    ASSERT_TRUE(img.open((dir / "odd.img").string(), nand_geometry{16, 5, 2, 2}, error)) << error;
    std::vector<uint8_t> data(21), raise(21), got(21);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0x5a ^ (i * 37)), raise[i] = uint8_t(1u << (i % 8));
    img.read(1, got);
    EXPECT_EQ(got, std::vector<uint8_t>(21, 0xff)) << "a blank chip reads erased";
    img.program(1, data);
    img.read(1, got);
    EXPECT_EQ(got, data);
    img.raise(1, raise);
    img.read(1, got);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], uint8_t(data[i] | raise[i])) << "byte " << i;
    img.read(0, got);
    EXPECT_EQ(got, std::vector<uint8_t>(21, 0xff)) << "the page before untouched";
}

} // namespace nand_chip_test
} // namespace sim
