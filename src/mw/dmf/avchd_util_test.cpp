// The AVCHD database's shared routines: directory paths made on a card (checked with mdir), the
// file-number check, both sorts against std::sort, and the drive lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"

TEST(avchd_util, directory_paths_are_made_one_missing_level_at_a_time)
{
    const std::string image = dmfcard::build("avchd_mkdirs", {{"AVCHD", 0, false, true}});
    ASSERT_FALSE(image.empty());
    fstest::insert(image);
    sim::run_in_task([] {
        avchd_test::boot_card();
        EXPECT_EQ(avchd_mkdirs(u"D:\\AVCHD\\BDMV\\PLAYLIST"), 0);
        EXPECT_EQ(avchd_mkdirs(u"D:\\AVCHD\\BDMV\\PLAYLIST"), 0); // all there: nothing to do
        EXPECT_EQ(avchd_mkdirs(u"D:/PRIVATE/AVCHD/AVCHDTN/"), 0);
        // A level that is a file cannot be made a directory: the walk stops there.
        ff_file_t* f = ff_fopen(u"D:\\AFILE", u"w");
        ASSERT_NE(f, nullptr);
        ff_fclose(f);
        EXPECT_LT(avchd_mkdirs(u"D:\\AFILE\\SUB\\DEEP"), 0);
        // 64 units or more do not fit the name buffer.
        std::u16string longp = u"D:\\";
        while (longp.size() < 63)
            longp += u"ABCDEFG\\";
        EXPECT_EQ(avchd_mkdirs(longp.c_str()), -1);
        EXPECT_EQ(avchd_mkdirs(nullptr), -1);
    });
    fstest::eject();
    const std::vector<std::string> all = dmfcard::mdir_all(image);
    // Every level made, nothing of the refused paths.
    EXPECT_EQ(all, (std::vector<std::string>{"::/AVCHD/", "::/PRIVATE/", "::/AFILE", "::/AVCHD/BDMV/",
                                             "::/AVCHD/BDMV/PLAYLIST/", "::/PRIVATE/AVCHD/",
                                             "::/PRIVATE/AVCHD/AVCHDTN/"}));
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

TEST(avchd_util, five_character_numbers_are_checked)
{
    const struct {
        const char16_t* s;
        int want;
    } cases[] = {
        {u"00001", 0}, {u"AB12Z", 0}, {u"ab12z", 0}, {u"AB12Z!", 0}, {u"AB-12", -1}, {u"ABCD", -1},
        {u"", -1},     {u"ABCDEFG", -1}, {u"0000 ", -1}, {u"00001.", 0}, {nullptr, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(avchd_check_name(c.s), c.want) << (c.s ? std::string(c.s, c.s + std::char_traits<char16_t>::length(c.s)) : "null");
}

TEST(avchd_util, both_sorts_order_a_range_of_a_counted_list)
{
    std::mt19937 rng(7);
    for (auto sort : {aplist_heap_sort, aplist_quick_sort}) {
        for (int n : {0, 1, 2, 3, 17, 1000}) {
            for (int dup : {0, 1}) {
                std::vector<uint32_t> list(size_t(n) + 3);
                list[0] = uint32_t(n + 2);
                for (int i = 1; i < n + 3; ++i)
                    list[size_t(i)] = dup ? rng() % 5 : rng() | (i % 2 ? 0x80000000u : 0); // unsigned order
                // Positions 1..n sorted; position 0 and n+1 stay.
                std::vector<uint32_t> want = list;
                std::sort(want.begin() + 2, want.begin() + 2 + n);
                sort(list.data(), 1, n);
                EXPECT_EQ(list, want) << n << " " << dup;
            }
        }
        uint32_t three[] = {3, 3, 1, 2};
        sort(three, 0, 2);
        EXPECT_EQ(std::vector<uint32_t>(three, three + 4), (std::vector<uint32_t>{3, 1, 2, 3}));
        uint32_t one[] = {1, 9};
        sort(one, 0, 0);
        EXPECT_EQ(one[1], 9u);
    }
}

TEST(avchd_util, the_drive_lock_is_a_kernel_mutex)
{
    sim::run_in_task([] {
        const int id = avchd_lock_create();
        ASSERT_GT(id, 0);
        EXPECT_EQ(avchd_lock(id), E_OK);
        EXPECT_EQ(avchd_unlock(id), E_OK);
        EXPECT_LT(avchd_unlock(id), 0); // not held
        EXPECT_EQ(avchd_lock_delete(id), E_OK);
        EXPECT_LT(avchd_lock(id), 0);
    });
}
