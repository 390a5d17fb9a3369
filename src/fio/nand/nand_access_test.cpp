/*
 * Runs the page, sector and block calls against a chip simulated in RAM and checks both the
 * returned codes and the bytes that end up in its pages. Each test body goes through on_chip,
 * which gives it a newly built chip inside a simulated kernel task. Failures are injected through
 * the chip object: blocks whose erase or program fails, and bit flips in a chosen page. The tests
 * then ask nand_is_bad_block whether the error policy marked the block.
 */
#include "src/fio/nand/nand_access.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/nand/nand_ram_chip.h"

namespace nand_access_test {

void on_chip(const std::function<void(nand_ram_chip&)>& body)
{
    sim::run_in_task([&] {
        nand_ram_chip chip;
        nand_lock_init();
        body(chip);
    });
}

// The term i * 7 repeats every 256 bytes, so on its own it would make all 2048-byte pages
// identical. Adding i / 2048 shifts each page by one, so a misplaced page shows up: with seed 3,
// page 0 starts with 3 and page 4 with 7.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 7 + seed + i / 2048);
    return v;
}

TEST(nand_access, page_program_split_across_blocks)
{
    on_chip([](nand_ram_chip& chip) {
        const auto data = pattern(70 * 2048, 3);
        ASSERT_EQ(nand_prog_pages(5, 60, 70, data.data(), NAND_MAIN_ECC), 0);
        struct Case { uint32_t block, page; size_t index; };
        // Starting at page 60, block 5 has room for 4 pages, block 6 takes the next 64 and block 7
        // the last 2. The index is the page's place in data, so page 63 of block 6 is 4 + 63 = 67.
        for (const Case c : {Case{5, 60, 0}, Case{5, 63, 3}, Case{6, 0, 4}, Case{6, 63, 67}, Case{7, 0, 68}, Case{7, 1, 69}})
            EXPECT_EQ(0, memcmp(chip.page(c.block, c.page), data.data() + c.index * 2048, 2048)) << c.block << "/" << c.page;
        EXPECT_EQ(chip.page(7, 2)[0], 0xff);
        // Read back through a misaligned buffer, split the same way.
        std::vector<uint8_t> back(70 * 2048 + 3);
        ASSERT_EQ(nand_read_pages(5, 60, 70, back.data() + 3, NAND_MAIN_ECC), 0);
        EXPECT_EQ(0, memcmp(back.data() + 3, data.data(), data.size()));
    });
}

TEST(nand_access, one_sector_program_leaves_the_page_erased_around_it)
{
    on_chip([](nand_ram_chip& chip) {
        const auto data = pattern(512, 9);
        ASSERT_EQ(nand_prog_sectors(9, 4, 2, 1, data.data(), NAND_MAIN_ECC), 0);
        const uint8_t* pg = chip.page(9, 4);
        for (int s : {0, 1, 3})
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(pg[s * 512 + i], 0xff) << s;
        EXPECT_EQ(0, memcmp(pg + 1024, data.data(), 512));
        std::vector<uint8_t> back(512 * 6);
        // With four sectors to a page, this takes one sector from page 3, four from page 4 and one
        // from page 5. The programmed sector 2 of page 4 is therefore at index 1 + 2 = 3.
        ASSERT_EQ(nand_read_sectors(9, 3, 3, 6, back.data(), NAND_MAIN_ECC), 0);
        EXPECT_EQ(0, memcmp(back.data() + 3 * 512, data.data(), 512));
    });
}

TEST(nand_access, marking_and_telling_bad_blocks)
{
    on_chip([](nand_ram_chip& chip) {
        EXPECT_EQ(nand_is_bad_block(20), NAND_BB_GOOD);
        chip.mark_factory_bad(21);
        EXPECT_EQ(nand_is_bad_block(21), NAND_BB_INITIAL);
        EXPECT_EQ(nand_mark_bad_blk(22), 0);
        EXPECT_EQ(nand_is_bad_block(22), NAND_BB_LATE);
        // The maker's area stays untouched by the mark.
        EXPECT_EQ(chip.page(22, 0)[2048], 0xff);
        EXPECT_EQ(chip.page(22, 2)[2048 + 16], 0);
        // An erase whose status fails: both forms say so, only the checked one marks.
        chip.fail_erase.insert(23);
        EXPECT_EQ(nand_erase_block(23), NAND_OP_ERASE_ER);
        EXPECT_EQ(nand_is_bad_block(23), NAND_BB_GOOD);
        EXPECT_EQ(nand_erase_block_chk(23), NAND_OP_ERASE_ER);
        EXPECT_EQ(nand_is_bad_block(23), NAND_BB_LATE);
    });
}

TEST(nand_access, a_block_whose_mark_cannot_be_programmed_ends_without_recursion)
{
    on_chip([](nand_ram_chip& chip) {
        chip.fail_program.insert(30);
        const auto data = pattern(2048, 1);
        // Marking after the failed program fails too: the result is the marking error, once.
        EXPECT_EQ(nand_prog_pages(30, 0, 1, data.data(), NAND_MAIN_ECC), NAND_OP_MARK_BBLK_ER);
        // Called directly, marking returns its own program error. No mark could be stored, so the
        // block still reads as good.
        EXPECT_EQ(nand_mark_bad_blk(30), NAND_OP_PROG_ER);
        EXPECT_EQ(nand_is_bad_block(30), NAND_BB_GOOD);
    });
}

TEST(nand_access, uncorrectable_read_marks_single_flip_corrected)
{
    on_chip([](nand_ram_chip& chip) {
        const auto data = pattern(2048, 5);
        ASSERT_EQ(nand_prog_pages(40, 7, 1, data.data(), NAND_MAIN_ECC), 0);
        std::vector<uint8_t> back(2048);
        // The key is the chip-wide page number, 40 * 64 + 7 = 2567, and the value is the number of
        // flipped bits: one is corrected, two are not.
        chip.flips[40ull * 64 + 7] = 1;
        ASSERT_EQ(nand_read_pages(40, 7, 1, back.data(), NAND_MAIN_ECC), 0);
        EXPECT_EQ(back, data);
        chip.flips[40ull * 64 + 7] = 2;
        EXPECT_EQ(nand_read_pages(40, 7, 1, back.data(), NAND_MAIN_ECC), NAND_OP_READ_ER);
        EXPECT_EQ(nand_is_bad_block(40), NAND_BB_LATE);
    });
}

TEST(nand_access, copy_page_inside_the_chip_and_through_memory)
{
    on_chip([](nand_ram_chip& chip) {
        const auto data = pattern(2048, 11);
        ASSERT_EQ(nand_prog_pages(50, 9, 1, data.data(), NAND_MAIN_ECC), 0);
        ASSERT_EQ(nand_copy_page(50, 9, 52), 0); // same plane: copy-back
        EXPECT_EQ(chip.copybacks, 1u);
        ASSERT_EQ(nand_copy_page(50, 9, 53), 0); // other plane: read and program
        EXPECT_EQ(chip.copybacks, 1u);
        EXPECT_EQ(0, memcmp(chip.page(52, 9), data.data(), 2048));
        EXPECT_EQ(0, memcmp(chip.page(53, 9), chip.page(50, 9), 2048 + 64));
    });
}

} // namespace nand_access_test
