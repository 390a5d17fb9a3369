// Removing clips from an AVCHD drive: a scene from its start or its middle, a play item from the
// model only, the drive's last play item with its title and objects, a protected drive, a missing
// stream file, every clip file at once, and a recording's leftover temporary index file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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


// A divided clip: clips 0-2 are one scene (clip 2 recorded after a gap), clip 3 the next; the
// divided clip's second part is recorded as clip 4 and added last with its own mark. The scene is
// cut after the divided item, the new clip heads the rest re-timed behind it (right after the cut
// or, without the keep-order flag, at the end); the first part takes its new times, its entry
// mark with it, and a continuation item's new times move no other item's mark.
TEST(avchd_delete, a_divided_clip_splits_its_scene_and_the_rest_follows_the_new_part)
{
    using items = std::vector<file_item>;
    using marks = std::vector<std::pair<int, uint32_t>>;
    struct divide_case {
        const char* name;
        bool keep_order;
        int divided;
        uint32_t cut; // the first part's OUT, the new clip's IN
        items want;
        marks want_marks;
    } const cases[] = {
        {"scene start, in order", true, 0, 90000,
         {{0, 1, 45000, 90000}, {4, 1, 90000, 135000}, {1, 6, 135000, 180000}, {2, 6, 180000, 225000}, {3, 1, 300000, 345000}},
         {{0, 45000}, {1, 90000}, {4, 300000}}},
        {"scene start, new part last", false, 0, 90000,
         {{0, 1, 45000, 90000}, {3, 1, 300000, 345000}, {4, 1, 90000, 135000}, {1, 6, 135000, 180000}, {2, 6, 180000, 225000}},
         {{0, 45000}, {1, 300000}, {2, 90000}}},
        {"inside the scene, in order", true, 1, 150000,
         {{0, 1, 45000, 135000}, {1, 6, 135000, 150000}, {4, 1, 150000, 180000}, {2, 6, 180000, 225000}, {3, 1, 300000, 345000}},
         {{0, 45000}, {2, 150000}, {4, 300000}}},
        {"inside the scene, new part last", false, 1, 150000,
         {{0, 1, 45000, 135000}, {1, 6, 135000, 150000}, {3, 1, 300000, 345000}, {4, 1, 150000, 180000}, {2, 6, 180000, 225000}},
         {{0, 45000}, {2, 300000}, {3, 150000}}},
    };
    const uint32_t times[4][2] = {{45000, 135000}, {135000, 180000}, {200000, 245000}, {300000, 345000}};
    const int cc[4] = {1, 6, 6, 1};
    for (const divide_case& dc : cases) {
        SCOPED_TRACE(dc.name);
        std::string image, mpl_bytes;
        std::vector<uint16_t> scene_lens;
        ASSERT_TRUE(avchd_test::insert_blank("avchd_divide", image));
        sim::run_in_task([&] {
            avchd_test::boot_card();
            avchd_ctx_t* c = avchd_test::scanned_ctx();
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(aplist_init(), 0);
            const uint32_t flags = avchd_config().flags;
            if (!dc.keep_order)
                avchd_config().flags &= ~AVCHD_FLAG_KEEP_CLIPS;
            char16_t plist[AVCHD_PATH_CAP];
            for (int k = 0; k < 5; ++k) {
                ASSERT_EQ(record(), k);
                ASSERT_EQ(aplist_func(0xbd000037u, A(plist), AVCHD_PATH_CAP), 0);
                // Clip 4 is the divided clip's second part, from the cut to its old OUT.
                const uint32_t in = k < 4 ? times[k][0] : dc.cut, out = k < 4 ? times[k][1] : times[dc.divided][1];
                ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, k), clip_info(in, out)));
                ASSERT_EQ(add(plist, k, k == 4 || cc[k] != 6, k == 4 ? 1 : cc[k]), 0) << k;
            }
            const std::u16string divided = path_of(AVCHD_PATH_MTS, dc.divided);
            const mw_arg_t div[3] = {A(divided.c_str()), 0, 0};
            ASSERT_EQ(dmf_avchd_func(0xbc000068u, A(div)), 0);
            const mw_arg_t mod[4] = {A(divided.c_str()), times[dc.divided][0], dc.cut, 0};
            ASSERT_EQ(dmf_avchd_func(0xbc000060u, A(mod)), 0);
            const avchd_plist_t& p = c->plist_tbl.plists[0];
            for (int i = 0; i < p.pitem_count; ++i)
                scene_lens.push_back(p.pitems[i].cc == AVCHD_CC_CONTINUE ? 0 : p.pitems[i].scene_len);
            mpl_bytes = avchd_test::read_card(plist);
            avchd_config().flags = flags;
            avchd_db_reset();
        });
        fstest::eject();
        // libbluray reads the reshaped play list with its five clips.
        const std::string dir = fstest::image_path("avchd_divide_tree");
        fstest::run("rm -rf " + dir + " && mkdir -p " + dir);
        fstest::mtools("mcopy -s", image, "::PRIVATE " + dir);
        const std::string titles = fstest::run("bd_list_titles -a " + dir + "/PRIVATE/AVCHD 2>&1");
        EXPECT_NE(titles.find("clips:   5 (playlist: 00000.mpls)"), std::string::npos) << titles;
        fstest::run("rm -rf " + dir);
        std::remove(image.c_str());
        const items got = items_of(mpl_bytes);
        ASSERT_EQ(got.size(), dc.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].clip, dc.want[i].clip) << i;
            EXPECT_EQ(got[i].cc, dc.want[i].cc) << i;
            EXPECT_EQ(got[i].in, dc.want[i].in) << i;
            EXPECT_EQ(got[i].out, dc.want[i].out) << i;
        }
        EXPECT_EQ(marks_of(mpl_bytes), dc.want_marks);
        // Scene lengths follow the items: each start counts itself and its continuations.
        std::vector<uint16_t> want_lens;
        for (size_t i = 0; i < dc.want.size(); ++i) {
            uint16_t n = 0;
            for (size_t j = i + 1; dc.want[i].cc != 6 && j < dc.want.size() && dc.want[j].cc == 6; ++j)
                ++n;
            want_lens.push_back(dc.want[i].cc == 6 ? 0 : uint16_t(n + 1));
        }
        EXPECT_EQ(scene_lens, want_lens);
    }
}
