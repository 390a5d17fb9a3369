// The object stores on the NAND translation layer of a RAM chip: objects saved, loaded, resized and
// erased, damaged meta-data and objects, and power cuts at every program of a save.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/le_bytes.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"
#include "src/fio/nftl_api.h"
#include "src/fio/nvd.h"
#include "src/fio/nvd_backup.h"
#include "src/fio/nvd_internal.h"
#include "src/fio/nvd_ram_store.h"

namespace nvd_test {

// The last n lines of the core log (what the store printed).
std::string log_tail(int n)
{
    // The core log is a ring, so the window may wrap: p steps from the last byte before ring_end
    // back to ring_start. The loop stops at w.end, so a window whose start equals its end gives an
    // empty string, as does a failed lookup.
    printk_core_win_t w{};
    if (printk_get_core_lmsg(n, &w) < 0)
        return {};
    std::string out;
    for (const char* p = w.start; p != w.end; p = p + 1 == w.ring_end ? w.ring_start : p + 1)
        out += *p;
    return out;
}

using ram_store::forget_stores;

// Each call builds its own chip and opens both stores on it, so a test starts without objects from
// the one before.
void on_store(const std::function<void(nand_ram_chip&)>& body) { ram_store::on_ram_store(body); }

// Restarts the store from what the flash holds.
void restart(int store)
{
    // The deinit has to succeed first: it gives back the node pool and the tables, and nvd_forget
    // then zeroes the record that holds their handles.
    ASSERT_EQ(nvd_api_deinit(store), 0);
    // The translation layer must forget too, or the reopened store could be served from what it
    // still knew in RAM.
    forget_stores();
    ASSERT_EQ(nvd_init_lock(store), 0);
}

// A linear congruential generator: the same n and seed give the same bytes, so a test can build
// the expected data again instead of keeping it. Bits 16 to 23 are used because the low bits of
// such a generator repeat after short periods. Seed 1 steps to 0x41c67ea6, so its first byte is
// 0xc6.
std::vector<uint8_t> pattern(uint32_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = uint8_t(seed >> 16);
    }
    return v;
}

// Reads an object at the size its record gives. An absent object or a failed size query gives an
// empty vector, while a failed load gives two marker bytes, so that a test expecting an absent
// object does not pass on a load error.
std::vector<uint8_t> load(int store, int id)
{
    const int size = nvd_api_get_size(store, id);
    if (size <= 0)
        return {};
    std::vector<uint8_t> v(static_cast<size_t>(size));
    if (nvd_api_load(store, id, v.data(), uint32_t(size)) != 0)
        return {0xde, 0xad};
    return v;
}

nvd_info_t info(int store)
{
    nvd_info_t i{};
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so cannot
    // stand in a function that returns one.
    EXPECT_EQ(nvd_api_get_info(store, &i), 0);
    return i;
}

TEST(nvd, empty_store_has_all_but_the_meta_data_free)
{
    on_store([](nand_ram_chip&) {
        for (int store = 0; store < NVD_STORES; ++store) {
            ASSERT_EQ(nvd_api_init(store), 0);
            const uint32_t b = nftl_api_get_total_sectors(store);
            const nvd_info_t i = info(store);
            // The meta-data is 108 bytes plus a 4-byte table entry per block, rounded up to whole
            // blocks. With 1000 blocks that is 4108 bytes, so 9 blocks.
            EXPECT_EQ(i.meta_blocks, (108 + 4 * b + 511) / 512);
            EXPECT_EQ(i.free_blocks, b - i.meta_blocks);
            EXPECT_EQ(i.objects, 5u);
            EXPECT_EQ(i.present, 0u);
            // The empty meta-data was written at once: the magic names the store.
            std::vector<uint8_t> blk(512);
            // Sector numbers count from the start of the partition, and the meta-data begins at
            // sector 0.
            ASSERT_EQ(nftl_api_read(store, blk.data(), 0, 1), 0);
            EXPECT_EQ(get_le32(blk.data()), nvd_magic(uint32_t(store)));
            EXPECT_EQ(blk[3], '0' + store);
            EXPECT_EQ(get_le32(blk.data() + 8), 108 + 4 * b);
        }
    });
}

TEST(nvd, objects_take_whole_blocks_and_read_back)
{
    struct Case {
        uint32_t size;
        uint32_t blocks;
    };
    // The sizes sit around the block boundary: 512 bytes still fit one block and 513 need a
    // second, while 4000 take 8 with the last one partly filled.
    const Case cases[] = {{1, 1}, {511, 1}, {512, 1}, {513, 2}, {4000, 8}};
    on_store([&](nand_ram_chip&) {
        const uint32_t free0 = info(1).free_blocks;
        uint32_t used = 0;
        for (int id = 0; id < 5; ++id) {
            const auto data = pattern(cases[id].size, uint32_t(id));
            ASSERT_EQ(nvd_api_save(1, id, data.data(), uint32_t(data.size())), 0) << cases[id].size;
            EXPECT_EQ(nvd_api_get_size(1, id), int(cases[id].size));
            const nvd_info_t i = info(1);
            EXPECT_EQ(i.obj[id].count, cases[id].blocks) << cases[id].size;
            EXPECT_EQ(i.obj[id].crc, tavsh::crc32(data.data(), data.size()));
            used += cases[id].blocks;
            // Checked after each save against the running sum 1, 2, 3, 5, 13, so a block lost or
            // counted twice shows at the object that caused it.
            EXPECT_EQ(i.free_blocks, free0 - used);
        }
        // After this the sizes, CRCs and block links have to come from flash, not from the record
        // in RAM.
        restart(1);
        for (int id = 0; id < 5; ++id)
            EXPECT_EQ(load(1, id), pattern(cases[id].size, uint32_t(id))) << cases[id].size;
        EXPECT_EQ(info(1).present, 5u);
    });
}

TEST(nvd, a_freshly_saved_object_lies_in_ascending_blocks)
{
    on_store([](nand_ram_chip&) {
        const auto a = pattern(3000, 1);
        ASSERT_EQ(nvd_api_save(0, 2, a.data(), 3000), 0);
        const nvd_info_t i = info(0);
        // The first free block that starts a NAND page of its own (2048-byte pages: 4 blocks).
        const uint32_t first = (i.meta_blocks + 3) / 4 * 4;
        // With 9 meta-data blocks this is (9 + 3) / 4 * 4 = 12: blocks 9 to 11 share a page with
        // meta-data, so link_free_blocks passes over them in its first pass. The number is exact
        // because no other object has been saved.
        EXPECT_EQ(i.obj[2].first, first);
        std::vector<uint8_t> blk(512);
        // The data sits in ascending blocks from the first free one; the rest of the last block is 0.
        ASSERT_EQ(nftl_api_read(0, blk.data(), first + 5, 1), 0);
        // 3000 bytes take 6 blocks, so block first + 5 holds bytes 2560 to 2999, which is 440
        // bytes; the next check looks at byte 440, the first of the padding.
        EXPECT_TRUE(std::equal(a.begin() + 2560, a.end(), blk.begin()));
        EXPECT_EQ(blk[3000 - 2560], 0);
    });
}

TEST(nvd, resaving_and_resizing_keep_the_other_objects)
{
    struct Case {
        uint32_t first, second;
    };
    // In blocks the pairs are 2 to 2, 2 to 1, 1 to 10 and 10 to 1, so a resave keeps, shrinks and
    // grows the chain.
    const Case cases[] = {{700, 700}, {700, 100}, {100, 5000}, {5000, 512}};
    for (const Case& c : cases) {
        on_store([&](nand_ram_chip&) {
            const auto other = pattern(900, 77);
            ASSERT_EQ(nvd_api_save(0, 0, pattern(c.first, 1).data(), c.first), 0);
            ASSERT_EQ(nvd_api_save(0, 3, other.data(), 900), 0);
            // Adds back the blocks of the old copy, which the resave must release. With F blocks
            // free, going from 700 to 100 bytes must end at F + 2 - 1.
            const uint32_t free_before = info(0).free_blocks + nvd_blocks_for(c.first);
            ASSERT_EQ(nvd_api_save(0, 0, pattern(c.second, 2).data(), c.second), 0);
            EXPECT_EQ(info(0).free_blocks, free_before - nvd_blocks_for(c.second));
            restart(0);
            EXPECT_EQ(load(0, 0), pattern(c.second, 2)) << c.first << "->" << c.second;
            EXPECT_EQ(load(0, 3), other);
            // Erasing gives every block back.
            ASSERT_EQ(nvd_api_erase(0, 0), 0);
            ASSERT_EQ(nvd_api_erase(0, 3), 0);
            // Erasing an absent object succeeds: nvd_erase returns 0 as soon as it sees a size of
            // 0, without writing meta-data.
            ASSERT_EQ(nvd_api_erase(0, 3), 0);
            const nvd_info_t i = info(0);
            EXPECT_EQ(i.free_blocks, nftl_api_get_total_sectors(0) - i.meta_blocks);
            EXPECT_EQ(i.present, 0u);
        });
    }
}

TEST(nvd, bad_ids_sizes_and_stores_are_refused)
{
    on_store([](nand_ram_chip&) {
        const auto a = pattern(600, 3);
        ASSERT_EQ(nvd_api_save(0, 1, a.data(), 600), 0);
        EXPECT_EQ(nvd_api_get_size(0, 5), NVD_ERR_ID);
        EXPECT_EQ(nvd_api_get_size(0, -1), NVD_ERR_ID);
        // Id 4 is the last valid one; an object that was not saved reports size 0, which is not an
        // error.
        EXPECT_EQ(nvd_api_get_size(0, 4), 0);
        EXPECT_EQ(nvd_api_save(0, 5, a.data(), 600), NVD_ERR_ID);
        std::vector<uint8_t> b(601);
        // nvd_load wants the exact saved size, so even a larger buffer size is refused.
        EXPECT_EQ(nvd_api_load(0, 1, b.data(), 601), NVD_ERR_NO_OBJECT);
        EXPECT_EQ(nvd_api_load(0, 2, b.data(), 600), NVD_ERR_NO_OBJECT);
        EXPECT_EQ(nvd_api_get_size(2, 0), NVD_ERR_STORE);
        EXPECT_EQ(nvd_api_save(-1, 0, a.data(), 600), NVD_ERR_STORE);
        EXPECT_EQ(load(0, 1), a);
        // More than the free blocks.
        std::vector<uint8_t> big(size_t(info(0).free_blocks + 1) * 512);
        // One block more than is free, yet less than the whole data area because object 1 holds 2
        // blocks. It therefore passes the first size check in nvd_save and is refused in
        // add_object.
        EXPECT_EQ(nvd_api_save(0, 2, big.data(), uint32_t(big.size())), NVD_ERR_NO_SPACE);
        EXPECT_EQ(load(0, 1), a);
        // A size whose block count would wrap round is refused before any copy.
        EXPECT_EQ(nvd_api_save(0, 1, a.data(), 0xffffff01u), NVD_ERR_NO_SPACE);
        // The check against the data area stands before the branches that free or rewrite blocks,
        // so the refused resave leaves object 1 whole.
        EXPECT_EQ(load(0, 1), a);
    });
}

TEST(nvd, a_store_too_full_for_a_second_copy_rewrites_in_place)
{
    on_store([](nand_ram_chip&) {
        const uint32_t free0 = info(1).free_blocks;
        // Leaves 2 blocks free, too few for a second copy. The next save has the same size and
        // goes over its own blocks; the one after is a block longer, so the old chain is freed
        // first and 1 block remains.
        const uint32_t big = (free0 - 2) * 512;
        ASSERT_EQ(nvd_api_save(1, 0, pattern(big, 1).data(), big), 0);
        ASSERT_EQ(nvd_api_save(1, 0, pattern(big, 2).data(), big), 0);
        ASSERT_EQ(nvd_api_save(1, 0, pattern(big + 512, 3).data(), big + 512), 0);
        restart(1);
        EXPECT_EQ(load(1, 0), pattern(big + 512, 3));
        EXPECT_EQ(info(1).free_blocks, 1u);
    });
}

TEST(nvd, damaged_meta_data_header_starts_an_empty_store)
{
    on_store([](nand_ram_chip&) {
        const auto a = pattern(800, 9);
        ASSERT_EQ(nvd_api_save(0, 0, a.data(), 800), 0);
        std::vector<uint8_t> blk(512);
        ASSERT_EQ(nftl_api_read(0, blk.data(), 0, 1), 0);
        // One flipped bit makes the stored size disagree with the size that belongs to this
        // partition.
        blk[8] ^= 0x40; // the meta-data size
        ASSERT_EQ(nftl_api_write(0, blk.data(), 0, 1), 0);
        restart(0);
        ASSERT_EQ(nvd_api_init(0), 0);
        EXPECT_EQ(info(0).present, 0u);
        // The empty meta-data is on flash at once.
        ASSERT_EQ(nftl_api_read(0, blk.data(), 0, 1), 0);
        EXPECT_EQ(get_le32(blk.data() + 8), 108 + 4 * nftl_api_get_total_sectors(0));
        EXPECT_EQ(get_le32(blk.data() + 12), 0u);
    });
}

TEST(nvd, meta_data_with_a_bad_crc_is_rebuilt_from_intact_objects)
{
    on_store([](nand_ram_chip&) {
        const auto a = pattern(800, 9), b = pattern(1500, 10);
        ASSERT_EQ(nvd_api_save(0, 0, a.data(), 800), 0);
        ASSERT_EQ(nvd_api_save(0, 1, b.data(), 1500), 0);
        // Taken before the damage, since it supplies the block numbers and the free count that are
        // compared after the rebuild.
        const nvd_info_t before = info(0);
        std::vector<uint8_t> blk(512);
        ASSERT_EQ(nftl_api_read(0, blk.data(), 0, 1), 0);
        // Changes the stored checksum alone, so the records and the table are still intact and can
        // serve for the rebuild.
        blk[104] ^= 1; // the CRC
        ASSERT_EQ(nftl_api_write(0, blk.data(), 0, 1), 0);
        // Object 1's second block no longer holds its bytes.
        ASSERT_EQ(nftl_api_read(0, blk.data(), before.obj[1].first + 1, 1), 0);
        // Object 1 has 3 blocks in ascending order, so first + 1 is the middle one; its record
        // still looks good and only the object's own CRC shows the damage.
        blk[0] ^= 0xff;
        ASSERT_EQ(nftl_api_write(0, blk.data(), before.obj[1].first + 1, 1), 0);
        restart(0);
        EXPECT_EQ(load(0, 0), a);
        EXPECT_EQ(nvd_api_get_size(0, 1), 0);
        // The dropped object's 3 blocks must return to the free count.
        EXPECT_EQ(info(0).free_blocks, before.free_blocks + before.obj[1].count);
        // The rebuilt copy was written whole: a second start takes it as it is.
        restart(0);
        EXPECT_EQ(load(0, 0), a);
    });
}

TEST(nvd, an_object_crc_error_leaves_the_store_alone)
{
    on_store([](nand_ram_chip&) {
        const auto a = pattern(800, 9), b = pattern(300, 10);
        ASSERT_EQ(nvd_api_save(1, 0, a.data(), 800), 0);
        ASSERT_EQ(nvd_api_save(1, 1, b.data(), 300), 0);
        std::vector<uint8_t> blk(512);
        const uint32_t first = info(1).obj[0].first;
        ASSERT_EQ(nftl_api_read(1, blk.data(), first, 1), 0);
        blk[7] ^= 0x10;
        ASSERT_EQ(nftl_api_write(1, blk.data(), first, 1), 0);
        std::vector<uint8_t> got(800);
        // nvd_load returns on a CRC mismatch before it reaches nvd_error_handler, which for a read
        // error would reset the whole store.
        EXPECT_EQ(nvd_api_load(1, 0, got.data(), 800), NVD_ERR_CRC);
        // The record stays in place, so the size is still reported although the bytes are refused.
        EXPECT_EQ(nvd_api_get_size(1, 0), 800);
        EXPECT_EQ(load(1, 1), b);
    });
}

// A save cut by a power failure at its nth flash program or erase, for every n until the save
// completes: after power returns each object holds its old or its new bytes, never anything else.
void cut_every_program(uint32_t old_size, uint32_t new_size, bool erase_instead)
{
    on_store([&](nand_ram_chip& chip) {
        // The two values use different seeds so that a mix of both matches neither. The third
        // object is a bystander that no cut may harm.
        const auto old_val = pattern(old_size, 1), new_val = pattern(new_size, 2), other = pattern(2100, 3);
        ASSERT_EQ(nvd_api_save(0, 1, other.data(), 2100), 0);
        ASSERT_EQ(nvd_api_save(0, 0, old_val.data(), old_size), 0);
        int saw_old = 0, saw_new = 0;
        // The loop normally ends at the break, once n lies beyond the last flash operation of the
        // call; the bound keeps a fault from running on without end.
        for (uint64_t n = 1; n < 2000; ++n) {
            chip.arm_cut(n, uint32_t(n));
            const int rc = erase_instead ? nvd_api_erase(0, 0) : nvd_api_save(0, 0, new_val.data(), new_size);
            // Read before power returns. The result code is checked only when no cut came, since a
            // cut call may report a failure even though the new state is already on flash.
            const bool cut = chip.dead();
            chip.power_on();
            restart(0);
            const auto got = load(0, 0);
            // For an erase the new state is an absent object, which load() returns as an empty
            // vector. The reference keeps the temporary alive to the end of the pass.
            const auto& want_new = erase_instead ? std::vector<uint8_t>{} : new_val;
            ASSERT_TRUE(got == old_val || got == want_new) << "cut at " << n << ": " << got.size() << " bytes\n" << log_tail(30);
            ASSERT_EQ(load(0, 1), other) << "cut at " << n;
            (got == old_val ? saw_old : saw_new)++;
            if (!cut) {
                ASSERT_EQ(rc, 0);
                ASSERT_TRUE(got == want_new);
                break;
            }
            // Put the old value back for the next cut.
            if (got != old_val) {
                // Without this, later cuts would start from the new value and could no longer show
                // that the old one survives.
                ASSERT_EQ(nvd_api_save(0, 0, old_val.data(), old_size), 0);
            }
        }
        // At least one cut must have come before the switch to the new meta-data, or the old value
        // was not put to the test.
        EXPECT_GT(saw_old, 0);
        EXPECT_GT(saw_new, 0);
    });
}

TEST(nvd_powercut, same_size_save) { cut_every_program(1400, 1400, false); }
// Grows from 2 blocks to 12, so the cuts also fall among many data writes before the meta-data.
TEST(nvd_powercut, larger_save) { cut_every_program(700, 6000, false); }
TEST(nvd_powercut, smaller_save) { cut_every_program(6000, 300, false); }
// The new size is unused here: an erase writes meta-data but no object data.
TEST(nvd_powercut, erase) { cut_every_program(2000, 0, true); }

// A backup file's head carries each object's CRC; a damaged object or head is refused.
TEST(nvd_backup, object_crcs_in_the_head_of_a_backup_file)
{
    on_store([](nand_ram_chip&) {
        const auto a = pattern(900, 1), b = pattern(40, 2);
        ASSERT_EQ(nvd_api_save(1, 0, a.data(), 900), 0);
        ASSERT_EQ(nvd_api_save(1, 3, b.data(), 40), 0);
        std::array<uint8_t, NVD_BACKUP_DATA_OFFSET> head{};
        head.fill(0xa5); // what the file system left in the skipped region
        nvd_backup_put_crcs(head, info(1));
        EXPECT_EQ(get_le32(head.data() + 184), 0x4344564eu);
        uint32_t crcs[NVD_OBJECTS];
        ASSERT_TRUE(nvd_backup_get_crcs(head, crcs));
        EXPECT_EQ(crcs[0], tavsh::crc32(a.data(), a.size()));
        // Object 1 was not saved, and its place in the head holds 0 rather than the 0xa5 fill.
        EXPECT_EQ(crcs[1], 0u);
        struct Case {
            int id;
            std::vector<uint8_t> data;
            int expect;
        };
        auto flipped = a;
        flipped[450] ^= 4;
        // The last three are one flipped bit, intact bytes under another object's id, and an id
        // just past the last one, 4.
        const Case cases[] = {{0, a, 0}, {3, b, 0}, {0, flipped, NVD_ERR_CRC}, {3, a, NVD_ERR_CRC}, {5, a, NVD_ERR_CRC}};
        for (const Case& c : cases)
            EXPECT_EQ(nvd_backup_check(head, c.id, c.data.data(), uint32_t(c.data.size())), c.expect) << c.id;
        // Byte 190 lies behind the 4-byte mark at 184, so the mark still matches and the refusal
        // has to come from a check on the rest.
        head[190] ^= 1; // a damaged head trusts nothing
        EXPECT_FALSE(nvd_backup_get_crcs(head, crcs));
        // The same call passed before the head was changed.
        EXPECT_EQ(nvd_backup_check(head, 0, a.data(), 900), NVD_ERR_CRC);
        std::array<uint8_t, NVD_BACKUP_DATA_OFFSET> old{}; // a head without the block
        EXPECT_EQ(nvd_backup_check(old, 1, nullptr, 0), NVD_ERR_CRC);
    });
}

} // namespace nvd_test
