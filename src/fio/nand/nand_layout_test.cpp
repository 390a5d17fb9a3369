/*
 * Checks the default partition layout against worked numbers, using a chip model in memory.
 * Constructing the model with a first free block already runs the layout and applies it, so the
 * first test just reads the results from the device record. The second calls the layout functions
 * again on such a record to reach their refusals. The last walks the chip table up to its null
 * end.
 */
#include "src/fio/nand/nand_dev.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/fio/nand/nand_ctrl.h"
#include "src/fio/nand/nand_ram_chip.h"

namespace nand_layout_test {

TEST(nand_layout, configured_chip_from_block_300)
{
    sim::run_in_task([] {
    nand_ram_chip chip(300);
    const nand_dev_t& d = chip.dev();
    struct Case { int id; uint32_t first, blocks, zones, reserved; };
    // The entries tile the chip without gaps: 300 + 84 = 384, + 104 = 488, + 3588 = 4076, + 13 =
    // 4089, + 7 = 4096.
    for (const Case c : {Case{NAND_PART_PRF, 4076, 13, 1, 5}, Case{NAND_PART_CAL, 4089, 7, 1, 5},
                         Case{NAND_PART_RAW, 300, 84, 1, 24}, Case{NAND_PART_STG2, 384, 104, 1, 24},
                         Case{NAND_PART_STG, 488, 3588, 4, 24}}) {
        const nand_layout_entry_t& e = d.layout.e[c.id];
        EXPECT_EQ(e.first, c.first) << c.id;
        EXPECT_EQ(e.blocks, c.blocks) << c.id;
        EXPECT_EQ(e.zones, c.zones) << c.id;
        EXPECT_EQ(e.reserved, c.reserved) << c.id;
    }
    const nand_part_t& stg = d.part[NAND_PART_STG];
    EXPECT_EQ(stg.pages_per_tchunk, 8u);
    EXPECT_EQ(stg.ichunk_blocks, 4u);
    EXPECT_EQ(stg.start_ftl_block, 492u);
    EXPECT_EQ(stg.ftl_blocks, 3584u);
    EXPECT_EQ(stg.pblks_per_zone, 896u);
    // 896 blocks a zone less the 24 reserved.
    EXPECT_EQ(stg.lblks_per_zone, 872u);
    EXPECT_EQ(d.layout_error, 0u);
    // Timing words: one period of the core clock or less is one cycle, never zero.
    EXPECT_EQ(nand_ns_to_cycles(0, 0), 1u);
    EXPECT_EQ(nand_ns_to_cycles(1, 1), 1u);
    });
}

TEST(nand_layout, out_of_space_and_a_partition_too_small)
{
    sim::run_in_task([] {
    nand_ram_chip chip(300);
    nand_dev_t& d = chip.dev();
    nand_layout_t l{};
    // Block 4070 is still below prf at 4076, but the 84 blocks of raw do not fit in the 6 between
    // them.
    EXPECT_EQ(nand_layout_default(&d, &l, 4070), -1);
    EXPECT_EQ(d.layout_error, 1u);
    // A partition with no more translated blocks than its spare blocks does not exist.
    nand_part_setup(&d, NAND_PART_RAW, 100, 124, 1, 24, 0);
    EXPECT_EQ(d.part[NAND_PART_RAW].ftl_blocks, 0u);
    EXPECT_EQ(d.part[NAND_PART_RAW].start, 0u);
    });
}

TEST(nand_chips, table_has_41_entries_and_shared_ids)
{
    int n = 0, d351 = 0;
    for (; nand_chip_table[n]; ++n)
        if (nand_chip_table[n]->id_word() == 0xecd35195)
            ++d351;
    EXPECT_EQ(n, 41);
    EXPECT_EQ(d351, 3);
    EXPECT_EQ(nand_configured_chip.id_word(), NAND_CONFIGURED_ID);
}

} // namespace nand_layout_test
