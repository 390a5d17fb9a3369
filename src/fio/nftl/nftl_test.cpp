/*
 * Exercises the NAND translation layer from sector ranges down to chip pages: appends and
 * rewrites, mounting by scan or by snapshot, and recovery from failing or inconsistent blocks.
 * Except for the split rule, which needs only a partition's geometry, the tests run inside on_chip
 * with a fresh RAM chip and a forgotten partition. Written sectors carry a sequence number, and
 * expect_data reads them back to tell which write survived. nftl_forget followed by nftl_init
 * plays a power loss and remount, while nftl_deinit is the orderly way out. Faults are planted by
 * chip-wide block number, so start_ftl is added to a partition's own block number.
 */
#include "src/fio/nftl/nftl.h"

#include <gtest/gtest.h>

#include "src/fio/nftl/nftl_test_util.h"

namespace nftl_test {

using namespace nftl_test;

// A seq of 0 means the sectors must read as erased, since origin returns 0 for a sector that is
// all 0xff. A failed ASSERT leaves only this helper, so the calling test goes on to its next
// check.
void expect_data(nftl_part_t* p, uint32_t seq, uint32_t first, uint32_t count)
{
    std::vector<uint8_t> back(size_t(count) * 512);
    ASSERT_EQ(nftl_lread(p, back.data(), first, count), 0);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(origin(back.data() + size_t(i) * 512, first + i), seq) << "sector " << first + i;
}

// Counts the sectors that the stored bitmap of physical block m claims: 8 words of 32 bits give
// one bit for each of 256 sectors. The read is checked with EXPECT because ASSERT needs a function
// that returns void.
uint32_t bitmap_count(nftl_part_t* p, uint32_t m)
{
    uint32_t bm[8];
    EXPECT_EQ(nftl_read_bitmap(p, m, bm), 0);
    uint32_t n = 0;
    for (uint32_t w : bm)
        n += uint32_t(__builtin_popcount(w));
    return n;
}

TEST(nftl_wreq, split_rule)
{
    nftl_part_t p{};
    p.layout = 2;
    p.spp = 4;
    p.ppb = 64;
    struct Case { uint32_t start, count; nftl_wreq_t w; };
    // The expected fields stand in the order of the message below. For 250+600, sector 250 is
    // sector 2 of page 62: 2 sectors finish that page and 1 page finishes the block. Of the 594
    // left, 512 make 2 full blocks, and the other 82 make 20 pages and 2 sectors.
    const Case cases[] = {
        {0, 256, {0, 0, 0, 0, 64, 0, 0, 0, 0}},       // a whole block takes the first-block path
        {2, 3, {2, 0, 0, 2, 0, 1, 0, 0, 0}},
        {255, 2, {3, 63, 0, 1, 0, 0, 0, 0, 1}},
        {250, 600, {2, 62, 0, 2, 1, 0, 2, 20, 2}},
        {256 + 8, 1000, {0, 2, 1, 0, 62, 0, 2, 60, 0}},
    };
    for (const Case& c : cases) {
        const nftl_wreq_t w = nftl_make_wreq(&p, c.start, c.count);
        EXPECT_EQ(0, std::memcmp(&w, &c.w, sizeof w)) << c.start << "+" << c.count << ": " << w.head_sector << ","
            << w.page << "," << w.lblock << "," << w.head_count << "," << w.middle_pages << "," << w.tail_count
            << "," << w.full_blocks << "," << w.last_pages << "," << w.last_tail;
    }
}

TEST(nftl, in_place_then_merge_rewrite)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(1, 0, 4).data(), 0, 4), 0);
        const uint32_t b = nftl_lookup(p, 0);
        // Sectors 4 to 7 are page 1, which is still blank, so the block can take them without
        // moving.
        ASSERT_EQ(nftl_lwrite(p, sectors(2, 4, 4).data(), 4, 4), 0);
        EXPECT_EQ(nftl_lookup(p, 0), b); // appended in place
        const uint64_t erases = chip.erases;
        // Sector 2 already holds data and NAND cannot be programmed over, so the seven other
        // sectors have to be merged with the new one in another block.
        ASSERT_EQ(nftl_lwrite(p, sectors(3, 2, 1).data(), 2, 1), 0);
        const uint32_t n = nftl_lookup(p, 0);
        EXPECT_NE(n, b);
        EXPECT_EQ(bitmap_count(p, n), 8u);
        EXPECT_EQ(bitmap_count(p, b), 0u); // the old block is erased
        EXPECT_GT(chip.erases, erases);
        EXPECT_EQ(p->ptable[b], NFTL_FREE);
        expect_data(p, 1, 0, 2);
        expect_data(p, 3, 2, 1);
        expect_data(p, 1, 3, 1);
        expect_data(p, 2, 4, 4);
        // An unmapped logical block reads as erased beside a mapped one.
        expect_data(p, 0, 256, 8);
        // Sectors 252 to 255 belong to mapped logical block 0 but were never written; 256 to 259
        // belong to unmapped block 1. One read has to cross from one to the other.
        std::vector<uint8_t> span(512 * 8);
        ASSERT_EQ(nftl_lread(p, span.data(), 252, 8), 0);
        EXPECT_EQ(origin(span.data(), 252), 0u);
        // Starts on the last sector and runs one past the end, so the whole range is refused.
        EXPECT_EQ(nftl_lread(p, span.data(), p->logical_sectors - 1, 2), -1);
    });
}

TEST(nftl, full_blocks_and_remount_by_scan)
{
    on_chip([](nand_ram_chip&, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        // Sectors 100 to 1099 touch five logical blocks: the end of block 0, all of blocks 1 to 3
        // and the start of block 4.
        const auto data = sectors(7, 100, 1000);
        ASSERT_EQ(nftl_lwrite(p, data.data(), 100, 1000), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(8, 512, 256).data(), 512, 256), 0); // a full block over a mapped one
        ASSERT_EQ(nftl_deinit(p), 0);
        ASSERT_EQ(nftl_init(p, 0), 0);
        // The second write replaced logical block 2 only, so seq 7 must survive on both sides of
        // it: 100 to 511 and 768 to 1099.
        expect_data(p, 7, 100, 412);
        expect_data(p, 8, 512, 256);
        expect_data(p, 7, 768, 332);
        expect_data(p, 0, 0, 100);
    });
}

TEST(nftl, snapshot_loads_once)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 1), 0);
        EXPECT_EQ(p->ta_ready, 1);
        ASSERT_EQ(nftl_lwrite(p, sectors(5, 0, 600).data(), 0, 600), 0);
        ASSERT_EQ(nftl_sync(p), 0);
        EXPECT_EQ(nftl_sync(p), -1); // already committed: nothing written
        // Drops the state in RAM without nftl_deinit, so the next mount has only the chip to go
        // by.
        nftl_forget(p);
        const uint64_t reads = chip.page_reads;
        ASSERT_EQ(nftl_init(p, 1), 0);
        EXPECT_EQ(p->snapshot_loaded, 1);
        EXPECT_LT(chip.page_reads - reads, 40u); // the table area only, no data block
        expect_data(p, 5, 0, 600);
        // Power lost without a sync: the snapshot is not used a second time.
        nftl_forget(p);
        ASSERT_EQ(nftl_init(p, 1), 0);
        EXPECT_EQ(p->snapshot_loaded, 0);
        expect_data(p, 5, 0, 600);
        // The tables changed after a load: the next mount scans and sees the change.
        ASSERT_EQ(nftl_lwrite(p, sectors(6, 10, 1).data(), 10, 1), 0);
        // An orderly deinit saves the changed tables, so the mount after it loads a snapshot
        // again, and that snapshot must lead to the block holding the rewritten sector 10.
        ASSERT_EQ(nftl_deinit(p), 0);
        ASSERT_EQ(nftl_init(p, 1), 0);
        EXPECT_EQ(p->snapshot_loaded, 1);
        expect_data(p, 6, 10, 1);
        expect_data(p, 5, 11, 589);
    });
}

TEST(nftl, duplicate_blocks_newer_copy_wins_else_later_loses)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(1, 0, 256).data(), 0, 256), 0);
        const uint32_t a = nftl_lookup(p, 0);
        // An exact copy in a later block: the same generation, so the later one loses.
        const uint32_t b = a + 10;
        for (uint32_t pg = 0; pg < 64; ++pg)
            ASSERT_EQ(nand_part_copy(p->start_ftl, a, pg, b), 0);
        nftl_forget(p);
        ASSERT_EQ(nftl_init(p, 0), 0);
        EXPECT_EQ(nftl_lookup(p, 0), a);
        // The copied sector 0 began with its sequence number 1, so 0xff here shows that the mount
        // erased the losing copy.
        EXPECT_EQ(chip.page(p->start_ftl + b, 0)[0], 0xff);
        // A completed newer copy in a later block wins over the older one.
        const uint32_t c = a + 12;
        const auto newer = sectors(2, 0, 256);
        ASSERT_EQ(nand_part_prog(p->start_ftl, c, 0, 64, newer.data(), NAND_MAIN_ECC), 0);
        // Each page has 64 spare bytes in four groups of 16. Bytes 2 and 3 of a group hold the
        // logical block number, and zeros tie every page to logical block 0.
        std::vector<uint8_t> sp(64 * 64, 0xff);
        for (uint32_t pg = 0; pg < 64; ++pg)
            for (uint32_t g = 0; g < 4; ++g)
                sp[pg * 64 + g * 16 + 2] = sp[pg * 64 + g * 16 + 3] = 0;
        ASSERT_EQ(nand_part_prog(p->start_ftl, c, 0, 64, sp.data(), NAND_SPARE), 0);
        const uint32_t all[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
        ASSERT_EQ(nftl_write_bitmap(p, c, all), 0);
        ASSERT_EQ(nftl_write_commit(p, c, 1), 0);
        nftl_forget(p);
        ASSERT_EQ(nftl_init(p, 0), 0);
        EXPECT_EQ(nftl_lookup(p, 0), c);
        expect_data(p, 2, 0, 256);
        EXPECT_EQ(bitmap_count(p, a), 0u);
    });
}

TEST(nftl, abnormal_tag_is_erased_at_mount)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        const uint32_t m = 20;
        std::vector<uint8_t> sp(64, 0xff);
        // The tag equals lpz, just past the logical numbers a zone can hold, and is stored low
        // byte first.
        sp[2] = uint8_t(p->lpz);
        sp[3] = uint8_t(p->lpz >> 8);
        ASSERT_EQ(nand_part_prog(p->start_ftl, m, 0, 1, sp.data(), NAND_SPARE), 0);
        const uint32_t one[8] = {1};
        // The bitmap claims sector 0 and a commit follows, so the block looks finished apart from
        // its tag.
        ASSERT_EQ(nftl_write_bitmap(p, m, one), 0);
        ASSERT_EQ(nftl_write_commit(p, m, 0), 0);
        nftl_forget(p);
        ASSERT_EQ(nftl_init(p, 0), 0);
        // The spare area follows the page's 2048 data bytes, so this is the low byte of the tag
        // written above.
        EXPECT_EQ(chip.page(p->start_ftl + m, 0)[2048 + 2], 0xff);
        EXPECT_EQ(p->ptable[m], NFTL_FREE);
    });
}

TEST(nftl, program_failure_in_place_moves_the_block)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(1, 0, 8).data(), 0, 8), 0);
        const uint32_t f = nftl_lookup(p, 0);
        // Set after the first write, so the failure hits the append of sectors 8 to 11 to page 2
        // of a block that already holds data.
        chip.fail_program.insert(p->start_ftl + f);
        ASSERT_EQ(nftl_lwrite(p, sectors(2, 8, 4).data(), 8, 4), 0);
        const uint32_t n = nftl_lookup(p, 0);
        EXPECT_NE(n, f);
        // The 8 sectors carried over from the failing block plus the 4 new ones.
        EXPECT_EQ(bitmap_count(p, n), 12u);
        EXPECT_TRUE(nftl_is_listed_bad(p, f));
        EXPECT_EQ(p->ptable[f], NFTL_FREE);
        expect_data(p, 1, 0, 8);
        expect_data(p, 2, 8, 4);
        // Mounting again shows that the move is recorded on the chip and not just in the tables in
        // RAM.
        nftl_forget(p);
        ASSERT_EQ(nftl_init(p, 0), 0);
        expect_data(p, 1, 0, 8);
        expect_data(p, 2, 8, 4);
    });
}

TEST(nftl, program_failure_in_a_rewrite_retries_elsewhere)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        for (uint32_t m = 0; m < 3; ++m) // the next three candidates all fail
            chip.fail_program.insert(p->start_ftl + p->zone_pos[0] + m);
        ASSERT_EQ(nftl_lwrite(p, sectors(4, 0, 300).data(), 0, 300), 0);
        expect_data(p, 4, 0, 300);
        // Each of the three planted failures must have reached the handler before the write found
        // a working block.
        EXPECT_GE(p->handler_calls, 3u);
    });
}

TEST(nftl, one_unreadable_spare_does_not_fail_the_mount)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(1, 0, 20).data(), 0, 20), 0);
        const uint32_t start = p->start_ftl;
        nftl_forget(p);
        // Planted while the partition is unmounted, so the mount itself meets the bad spare. The
        // start block was saved before nftl_forget dropped the partition's state.
        chip.unreadable.insert(start + 50);
        ASSERT_EQ(nftl_init(p, 0), 0);
        EXPECT_EQ(nftl_is_init(p), 1);
        EXPECT_TRUE(nftl_is_listed_bad(p, 50));
        expect_data(p, 1, 0, 20);
    });
}

TEST(nftl, uncorrectable_read_keeps_the_rest_of_the_block)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(1, 0, 256).data(), 0, 256), 0);
        const uint32_t m = nftl_lookup(p, 0);
        // The key is a chip-wide page number, 64 pages to a block. Page 5 holds sectors 20 to 23,
        // so a read of sector 20 must fail while the sectors before 20 and from 24 on still read
        // back.
        chip.flips[uint64_t(p->start_ftl + m) * 64 + 5] = 2;
        std::vector<uint8_t> s(512);
        EXPECT_EQ(nftl_lread(p, s.data(), 20, 1), NAND_OP_READ_ER);
        EXPECT_EQ(nftl_lookup(p, 0), m);
        expect_data(p, 1, 0, 20);
        expect_data(p, 1, 24, 232);
        // The next write moves the readable sectors; only the unreadable page is lost.
        ASSERT_EQ(nftl_lwrite(p, sectors(2, 0, 1).data(), 0, 1), 0);
        EXPECT_NE(nftl_lookup(p, 0), m);
        expect_data(p, 2, 0, 1);
        // (The failing page moved inside the chip, where the read disturbance does not reach.)
        expect_data(p, 1, 1, 255);
    });
}

TEST(nftl, data_without_bitmap_is_never_programmed_over)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(1, 0, 1).data(), 0, 1), 0);
        const uint32_t m = nftl_lookup(p, 0);
        // A write cut between its data and its bitmap: sector 1 holds data the bitmap lacks.
        ASSERT_EQ(nand_part_prog_sectors(p->start_ftl, m, 0, 1, 1, sectors(9, 1, 1).data(), NAND_MAIN_ECC), 0);
        // And a free-looking block holds a cut copy with no bitmap at all.
        const uint32_t next = p->zone_pos[0] + 1;
        // Page 0 of four blocks in a row, where the next allocations are due to look. Taking one
        // of them as free without erasing it would program over the data already there.
        for (uint32_t k = next; k < next + 4; ++k)
            ASSERT_EQ(nand_part_prog(p->start_ftl, k, 0, 1, sectors(9, 0, 4).data(), NAND_MAIN_ECC), 0);
        nftl_forget(p);
        ASSERT_EQ(nftl_init(p, 0), 0);
        expect_data(p, 0, 1, 1); // unclaimed: reads erased
        // The bitmap calls sector 1 unwritten although its cells hold data, so appending in place
        // would mix the two. Reading back seq 2 below shows that it did not happen.
        ASSERT_EQ(nftl_lwrite(p, sectors(2, 1, 1).data(), 1, 1), 0);
        ASSERT_EQ(nftl_lwrite(p, sectors(3, 256, 4).data(), 256, 4), 0);
        expect_data(p, 1, 0, 1);
        expect_data(p, 2, 1, 1);
        expect_data(p, 3, 256, 4);
        (void)chip;
    });
}

TEST(nftl, reclaim_retests_only_late_marks)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        ASSERT_EQ(nftl_init(p, 0), 0);
        chip.mark_factory_bad(p->start_ftl + 30);
        ASSERT_EQ(nftl_mark_bad(p, 31), 0);
        // Both blocks are now listed, but 30 carries a factory mark on the chip and 31 one set at
        // run time, so the reclaim may give back only 31.
        nftl_add_bad(p, 30);
        ASSERT_EQ(nftl_reclaim_bad_block(p, 2), 0);
        EXPECT_TRUE(nftl_is_listed_bad(p, 30));
        EXPECT_FALSE(nftl_is_listed_bad(p, 31));
        EXPECT_EQ(chip.page(p->start_ftl + 31, 2)[2048], 0xff); // erased and free again
        // Repeated entries for block 40 take a place each and fill the list. Adding 41 must then
        // leave the count at NFTL_MAX_BAD.
        for (uint32_t i = p->bb_count; i < NFTL_MAX_BAD; ++i)
            nftl_add_bad(p, 40);
        nftl_add_bad(p, 41);
        EXPECT_EQ(p->bb_count, NFTL_MAX_BAD);
    });
}

TEST(nftl, partition_too_small_is_refused)
{
    on_chip([](nand_ram_chip& chip, nftl_part_t* p) {
        nand_dev_t& d = chip.dev();
        // Shrinks the partition to rblks_per_zone blocks before the mount, which must return the
        // error instead of setting up tables.
        d.part[PART].ftl_blocks = d.part[PART].rblks_per_zone;
        EXPECT_EQ(nftl_init(p, 0), NFTL_ERR_NO_BLOCK);
    });
}

} // namespace nftl_test
