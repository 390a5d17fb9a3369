// Removing clips from an AVCHD drive: a scene from its start or its middle, a play item from the
// model only, the drive's last play item with its title and objects, a protected drive, a missing
// stream file, every clip file at once, and a recording's leftover temporary index file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "sim/kernel/itron.h"
#include "src/mw/dmf/aplist_test_util.h"
#include "src/mw/dmf/avchd_db_ops.h"
#include "src/mw/dmf/avchd_delete.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/mw_async_op.h"

using namespace aplist_helpers;

namespace {

bool on_card(int kind, int num)
{
    FF_DTA dta{};
    return ff_findfirst(path_of(kind, num).c_str(), 0x61, &dta) == 0;
}

int items_in_file(const std::u16string& mpl)
{
    const std::string f = avchd_test::read_card(mpl);
    if (f.size() < 16)
        return -1;
    const uint32_t pl = avchd_test::be32_of(f, 8);
    return pl + 8 <= f.size() ? uint8_t(f[pl + 6]) << 8 | uint8_t(f[pl + 7]) : -1;
}

} // namespace

TEST(avchd_delete, scenes_play_items_and_the_last_clip_leave_the_drive)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_delete", image));
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = avchd_test::scanned_ctx();
        ASSERT_NE(c, nullptr);
        mw_async_op_init();
        ASSERT_EQ(aplist_init(), 0);
        // Clips 0-2 one scene, 3 and 4 the next, 5 the last.
        const int cc[6] = {1, 6, 6, 1, 6, 1};
        char16_t plist[AVCHD_PATH_CAP];
        for (int k = 0; k < 6; ++k) {
            ASSERT_EQ(record(), k);
            ASSERT_EQ(aplist_func(0xbd000037u, A(plist), AVCHD_PATH_CAP), 0);
            ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, k), clip_info(45000u * uint32_t(k + 1), 45000u * uint32_t(k + 2))));
            ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_MTS, k), "clip"));
            ASSERT_EQ(add(plist, k, cc[k] != 6, cc[k]), 0) << k;
        }
        const std::u16string mpl = plist;
        avchd_plist_t& p = c->plist_tbl.plists[0];
        ASSERT_EQ(p.pitem_count, 6);
        avchd_idx_titles_t& nt = c->tables.idx.blocks[0].titles;
        ASSERT_GE(avchd_idx_find_title(&nt, 0), 0);
        auto del = [&](int clip) { return dmf_avchd_func(0xbc00001cu, A(path_of(AVCHD_PATH_MTS, clip).c_str())); };

        // A protected drive refuses every deletion.
        c->tables.idx.blocks[0].flag = 1;
        EXPECT_EQ(del(3), -1);
        EXPECT_EQ(dmf_avchd_func(0xbc000020u, 0), -1);
        EXPECT_EQ(p.pitem_count, 6);
        c->tables.idx.blocks[0].flag = 0;

        // From the middle of a scene: clips 1 and 2 go, clip 0 stays a scene of one.
        ASSERT_EQ(del(1), 0);
        ASSERT_EQ(p.pitem_count, 4);
        EXPECT_EQ(p.pitems[0].scene_len, 1);
        EXPECT_EQ(avchd_id_clip(p.pitems[1].id), 3u);
        // A scene start takes its whole scene; a clip whose stream file is gone stays.
        ASSERT_EQ(del(3), 0);
        ASSERT_EQ(ff_remove(path_of(AVCHD_PATH_MTS, 5).c_str()), 0);
        EXPECT_EQ(del(5), -1);
        EXPECT_EQ(p.pitem_count, 2);
        dly_tsk(3000); // the asynchronous remover runs
        for (int k : {1, 2, 3, 4}) {
            EXPECT_FALSE(on_card(AVCHD_PATH_MTS, k)) << k;
            EXPECT_FALSE(on_card(AVCHD_PATH_CPI, k)) << k;
        }
        EXPECT_TRUE(on_card(AVCHD_PATH_MTS, 0));
        EXPECT_TRUE(on_card(AVCHD_PATH_CPI, 0));
        EXPECT_EQ(items_in_file(mpl), 2);

        // From the model only: the file keeps listing it.
        const std::u16string clip5 = path_of(AVCHD_PATH_MTS, 5);
        const mw_arg_t obj[2] = {A(clip5.c_str()), 0};
        ASSERT_EQ(dmf_avchd_func(0xbc00002fu, A(obj)), 0);
        EXPECT_EQ(p.pitem_count, 1);
        EXPECT_EQ(items_in_file(mpl), 2);

        // The drive's last play item: its title, number and objects go, and its play-list file.
        ASSERT_EQ(del(0), 0);
        EXPECT_EQ(p.pitem_count, 0);
        EXPECT_EQ(avchd_idx_find_title(&nt, 0), -1);
        EXPECT_EQ(c->tables.titles.first_play, 0xffffu);
        EXPECT_EQ(c->tables.titles.top_menu, 0xffffu);
        EXPECT_EQ(c->tables.mobj.count, 0u);
        EXPECT_EQ(avchd_db_new_plist_num(), 0);
        dly_tsk(3000);
        EXPECT_FALSE(on_card(AVCHD_PATH_MTS, 0));
        EXPECT_FALSE(on_card(AVCHD_PATH_MPL, 0));

        // Every clip file at once, the index files written.
        ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_MTS, 7), "clip"));
        ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, 7), "info"));
        avchd_config().idx_dirty = avchd_config().mobj_dirty = 1;
        const std::u16string index = std::u16string(c->root) + u"AVCHD\\BDMV\\INDEX.BDM";
        ASSERT_EQ(ff_remove(index.c_str()), 0);
        ASSERT_EQ(dmf_avchd_func(0xbc000030u, 0), 0);
        EXPECT_FALSE(avchd_test::read_card(index).empty());
        EXPECT_FALSE(on_card(AVCHD_PATH_MTS, 7));
        EXPECT_FALSE(on_card(AVCHD_PATH_CPI, 7));
        EXPECT_EQ(avchd_config().idx_dirty, 0);
        EXPECT_EQ(avchd_config().mobj_dirty, 0);

        // A recording's leftover temporary index: an empty one is removed, one with data kept.
        const std::u16string indx = path_of(AVCHD_PATH_INDX, 9);
        EXPECT_EQ(dmf_avchd_func(0xbc000029u, 0), -1);
        ASSERT_TRUE(avchd_test::write_card(indx, ""));
        EXPECT_EQ(dmf_avchd_func(0xbc000029u, 0), -1);
        EXPECT_FALSE(on_card(AVCHD_PATH_INDX, 9));
        ASSERT_TRUE(avchd_test::write_card(indx, "entries"));
        EXPECT_EQ(dmf_avchd_func(0xbc000029u, 0), 0);
        EXPECT_TRUE(on_card(AVCHD_PATH_INDX, 9));
        avchd_db_reset();
    });
    fstest::eject();
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}
