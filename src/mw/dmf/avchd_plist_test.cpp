// The play-list model: limits, scenes and continuation items, the free-number maps, lookups over
// play lists and items held in the order they were added, removals with their marks and cursors,
// and every block given back to the pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/avchd_plist.h"
#include "src/mw/mw_services.h"

namespace {

avchd_pitem_t item(uint32_t plist, uint32_t clip, uint8_t cc = 1)
{
    avchd_pitem_t p{};
    p.id = avchd_pitem_id(plist, clip);
    p.cc = cc;
    p.scene_len = 1;
    p.len = 80;
    return p;
}

int add(avchd_plist_tbl_t& t, avchd_pitem_t p, uint8_t video_format) { return avchd_add_pitem(&t, &p, video_format); }

// Runs body with a fresh table under the given limits, then checks the pool got everything back.
template <typename F> void with_table(const avchd_t& limits, F body, bool storage = false)
{
    sim::run_in_task([&] {
        comsvc_init();
        if (storage) {
            avchd_test::boot_card();
        }
        const avchd_t saved = avchd_config();
        avchd_config() = limits;
        const int free_before = mw_mpl_chk(1);
        avchd_plist_tbl_t t{};
        ASSERT_EQ(avchd_create_plist_tbl(&t), 0);
        body(t);
        avchd_destroy_plist_tbl(&t);
        EXPECT_EQ(mw_mpl_chk(1), free_before);
        avchd_config() = saved;
    });
}

} // namespace

TEST(avchd_plist, limits_scenes_and_continuation_items)
{
    with_table(avchd_t{}, [](avchd_plist_tbl_t& t) {
        ASSERT_EQ(avchd_new_plist(&t, 0, 0, 4), 0);
        // A continuation with no scene start before it stays added but answers -1.
        EXPECT_EQ(add(t, item(0, 1, AVCHD_CC_CONTINUE), 4), -1);
        EXPECT_EQ(t.plists[0].pitem_count, 1);
        EXPECT_EQ(t.plists[0].scene_count, 0);
        EXPECT_EQ(add(t, item(0, 2), 4), 0);
        EXPECT_EQ(add(t, item(0, 3, AVCHD_CC_CONTINUE), 4), 0);
        EXPECT_EQ(add(t, item(0, 4, AVCHD_CC_CONTINUE), 4), 0);
        EXPECT_EQ(t.plists[0].pitems[1].scene_len, 3);
        EXPECT_EQ(t.plists[0].scene_count, 1);
        EXPECT_EQ(t.scene_count, 1);
        EXPECT_EQ(t.pitem_count, 4);
        // Another video format is refused with nothing changed.
        EXPECT_EQ(add(t, item(0, 5), 3), -1);
        EXPECT_EQ(t.plists[0].pitem_count, 4);
        // A clip number the free-index map cannot hold is refused.
        EXPECT_EQ(add(t, item(0, 4000), 4), -1);
        // The same clip in a virtual play list raises neither drive count.
        ASSERT_EQ(avchd_new_plist(&t, 1, 3, 4), 1);
        EXPECT_EQ(add(t, item(0, 2), 4), 0);
        EXPECT_EQ(t.pitem_count, 4);
        EXPECT_EQ(t.scene_count, 1);
        EXPECT_EQ(t.plists[1].scene_count, 1);
        EXPECT_EQ(t.max_id, avchd_pitem_id(0, 4));
        // The 999th item of a play list is taken, the 1000th not.
        ASSERT_EQ(avchd_new_plist(&t, 2, 0, 4), 2);
        for (uint32_t c = 10; c < 10 + 998; ++c)
            ASSERT_EQ(add(t, item(2, c), 4), 0) << c;
        EXPECT_EQ(t.plists[2].pitem_count, 998);
        EXPECT_EQ(add(t, item(2, 2000), 4), 0);
        EXPECT_EQ(add(t, item(2, 2001), 4), -1);
        EXPECT_EQ(t.plists[2].pitem_count, 999);
        // max_plist play lists, then no more.
        ASSERT_EQ(avchd_new_plist(&t, 3, 0, 4), 3);
        EXPECT_EQ(avchd_new_plist(&t, 4, 0, 4), -1);
        // A parsed record is copied into a block of its own.
        avchd_pitem_info_t info{};
        info.clip = 3000;
        avchd_pitem_t withinfo = item(3, 3000);
        withinfo.info = &info;
        ASSERT_EQ(avchd_add_pitem(&t, &withinfo, 4), 0);
        ASSERT_NE(t.plists[3].pitems[0].info, nullptr);
        EXPECT_NE(t.plists[3].pitems[0].info, &info);
        EXPECT_EQ(t.plists[3].pitems[0].info->clip, 3000u);
    });
    // The drive's limit: every add is refused once it holds max_pitem items.
    avchd_t small;
    small.max_pitem = 16;
    with_table(small, [](avchd_plist_tbl_t& t) {
        ASSERT_EQ(avchd_new_plist(&t, 0, 0, 4), 0);
        for (uint32_t c = 0; c < 16; ++c)
            ASSERT_EQ(add(t, item(0, c), 4), 0);
        EXPECT_EQ(add(t, item(0, 3), 4), -1);
        avchd_subitem_t s{};
        EXPECT_EQ(avchd_add_subitem(&t, &s, avchd_pitem_id(0, 1)), -1);
        EXPECT_EQ(avchd_freeidx_find(&t, 0), -1);
        EXPECT_EQ(avchd_get_free_pitem_id(&t, 0, 1), -1); // 16 is past the map
    });
}

TEST(avchd_plist, free_number_maps)
{
    with_table(avchd_t{}, [](avchd_plist_tbl_t& t) {
        EXPECT_EQ(avchd_freeidx_find(&t, 1), -1);
        EXPECT_EQ(avchd_freeidx_find(&t, 0), 0);
        EXPECT_EQ(avchd_freeidx_find(&t, 2), -1);
        for (uint32_t n = 0; n < 8; ++n)
            EXPECT_EQ(avchd_freeidx_set(&t, avchd_pitem_id(5, n)), 0);
        EXPECT_EQ(t.freeidx[0], 0xff);
        EXPECT_EQ(avchd_freeidx_set(&t, avchd_pitem_id(5, 3)), -1); // already set
        EXPECT_EQ(avchd_freeidx_find(&t, 0), 8);
        EXPECT_EQ(avchd_freeidx_set(&t, avchd_pitem_id(5, 17)), 0);
        EXPECT_EQ(t.freeidx[2], 0x40);
        EXPECT_EQ(avchd_freeidx_find(&t, 1), 18);
        EXPECT_EQ(avchd_get_free_pitem_id(&t, 7, 1), int64_t(1000700018));
        EXPECT_EQ(avchd_freeidx_clear(&t, avchd_pitem_id(5, 2)), 0);
        EXPECT_EQ(avchd_get_free_pitem_id(&t, 7, 0), int64_t(1000700002));
        EXPECT_EQ(avchd_freeplist_set(&t, 1999), 0);
        EXPECT_EQ(avchd_freeplist_set(&t, 2000), -1);
        EXPECT_EQ(avchd_get_free_plist_num(&t, 1), -1); // 2000 is not a play-list number
        EXPECT_EQ(avchd_get_free_plist_num(&t, 0), 0);
        uint32_t p = 0, c = 0;
        avchd_id_split(1001200345, &p, &c);
        EXPECT_EQ(p, 12u);
        EXPECT_EQ(c, 345u);
    });
}

TEST(avchd_plist, lookups_removals_marks_and_cursors)
{
    with_table(avchd_t{}, [](avchd_plist_tbl_t& t) {
        // Play lists in the order they were added, not by number.
        for (uint32_t num : {7u, 2u, 9u})
            ASSERT_GE(avchd_new_plist(&t, num, 0, 4), 0);
        for (uint32_t num : {7u, 2u, 9u}) {
            t.cur_plist = 0;
            EXPECT_EQ(t.plists[avchd_find_plist(&t, num)].num, num);
        }
        EXPECT_EQ(avchd_find_plist(&t, 3), -1);
        EXPECT_EQ(avchd_plist_select(&t, 3), -1);
        uint32_t num = 0;
        EXPECT_EQ(avchd_plist_last(&t, &num), 0);
        EXPECT_EQ(num, 9u);
        EXPECT_EQ(avchd_plist_next(&t, &num), 0);
        EXPECT_EQ(num, 7u);
        EXPECT_EQ(avchd_plist_prev(&t, &num), 2);
        EXPECT_EQ(num, 9u);
        // Play list 2: items 0..3 (clips 5, 1, 8, 3), marks on items 0, 1, 1, 2, 3.
        ASSERT_EQ(avchd_plist_select(&t, 2), 0);
        for (uint32_t c : {5u, 1u, 8u, 3u})
            ASSERT_EQ(add(t, item(2, c), 4), 0);
        for (uint16_t pi : {0, 1, 1, 2, 3}) {
            avchd_mark_t m{AVCHD_MARK_BYTES, 0, pi, nullptr};
            ASSERT_EQ(avchd_add_mark(&t, &m), 0);
        }
        avchd_mark_t bad{AVCHD_MARK_BYTES, 0, 4, nullptr};
        EXPECT_EQ(avchd_add_mark(&t, &bad), -1); // no play item 4
        EXPECT_EQ(t.plists[1].pitems[1].mark_count, 2);
        for (uint32_t c : {5u, 1u, 8u, 3u}) {
            t.cur_pitem = 0;
            int p = -1;
            const int i = avchd_find_pitem(&t, avchd_pitem_id(2, c), &p);
            ASSERT_EQ(p, 1);
            EXPECT_EQ(t.plists[1].pitems[i].id, avchd_pitem_id(2, c));
        }
        EXPECT_EQ(avchd_plist_find_clip(&t.plists[1], 8), 2);
        // Removing item 1 takes its two marks; the marks of the later items follow them down.
        ASSERT_EQ(avchd_del_pitem(&t, avchd_pitem_id(2, 1), 0), 0);
        const avchd_mark_list_t& ml = t.mark_lists[1];
        ASSERT_EQ(ml.count, 3);
        EXPECT_EQ(ml.marks[0].pitem, 0);
        EXPECT_EQ(ml.marks[1].pitem, 1);
        EXPECT_EQ(ml.marks[2].pitem, 2);
        EXPECT_EQ(t.mark_count, 3);
        EXPECT_EQ(t.plists[1].pitems[1].id, avchd_pitem_id(2, 8));
        EXPECT_EQ(t.plists[1].pitems[1].mark_count, 1);
        EXPECT_EQ(t.pitem_count, 3);
        // The last item removed: the cursor goes to the new last one.
        ASSERT_EQ(avchd_del_pitem(&t, avchd_pitem_id(2, 3), 0), 0);
        EXPECT_EQ(t.cur_pitem, 1);
        EXPECT_EQ(avchd_del_pitem(&t, avchd_pitem_id(2, 3), 0), -1);
        // Removing a play list in the middle: its marks go with it, the next one's stay its own.
        ASSERT_EQ(avchd_plist_select(&t, 9), 0);
        ASSERT_EQ(add(t, item(9, 40), 4), 0);
        avchd_mark_t m9{AVCHD_MARK_BYTES, 123, 0, nullptr};
        ASSERT_EQ(avchd_add_mark(&t, &m9), 0);
        ASSERT_EQ(avchd_del_plist(&t, 2), 0);
        EXPECT_EQ(t.plist_count, 2);
        EXPECT_EQ(t.plists[1].num, 9);
        EXPECT_EQ(t.mark_lists[1].count, 1);
        EXPECT_EQ(t.mark_lists[1].marks[0].offset, 123u);
        EXPECT_EQ(t.mark_count, 1);
        EXPECT_EQ(t.cur_plist, 1);
        EXPECT_EQ(avchd_freeplist_find(&t, 0), 0);
        ASSERT_EQ(avchd_del_plist(&t, 9), 0);
        ASSERT_EQ(avchd_del_plist(&t, 7), 0);
        EXPECT_EQ(t.plist_count, 0);
        EXPECT_EQ(t.cur_plist, 0);
        EXPECT_EQ(avchd_del_plist(&t, 7), -1);
        // A slot used again after its play list went.
        ASSERT_EQ(avchd_new_plist(&t, 11, 0, 4), 0);
        EXPECT_EQ(avchd_plist_cur_num(&t), 11);
        EXPECT_EQ(avchd_release_plist_tbl(&t), 0);
        EXPECT_EQ(t.plist_count, 0);
        EXPECT_EQ(avchd_freeplist_find(&t, 1), -1);
    });
}

// A dated mark: the scene's mark extension read from the play-list file gives the date, the new
// mark's time is added (across midnight here), marks after it move up; a file that is missing or
// cut short answers -1 and changes nothing.
TEST(avchd_plist, an_inserted_mark_is_dated_from_the_scene_mark_extension)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_marks", image));
    with_table(avchd_t{}, [](avchd_plist_tbl_t& t) {
        // A file with one mark extension at 100, dated 2014-05-22 23:59:55, flag bit set.
        std::vector<uint8_t> file(100 + AVCHD_MARK_EXT_BYTES);
        const uint8_t date[7] = {0x20, 0x14, 0x05, 0x22, 0x23, 0x59, 0x55};
        std::copy(date, date + 7, file.begin() + 100 + 11);
        file[100 + 7] = 1;
        ff_file_t* f = ff_fopen(u"D:\\00000.MPL", u"w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fwrite(file.data(), 1, uint32_t(file.size()), f), int(file.size()));
        ff_fclose(f);
        ASSERT_EQ(avchd_new_plist(&t, 0, 0, 4), 0);
        ASSERT_EQ(add(t, item(0, 1), 4), 0);
        ASSERT_EQ(add(t, item(0, 2, AVCHD_CC_CONTINUE), 4), 0);
        avchd_mark_t m{AVCHD_MARK_BYTES, 0, 0, nullptr};
        ASSERT_EQ(avchd_add_mark(&t, &m), 0);
        ASSERT_EQ(avchd_add_mark(&t, &m), 0);
        avchd_ext_entry_t e{0x1000, 0x0100, 0, 0};
        ASSERT_EQ(avchd_add_ext_entry(&t.exts[0], &e), 0);
        avchd_ext_block_t& b = t.exts[0].blocks[0];
        avchd_ext_mark_t xm{AVCHD_MARK_EXT_BYTES, 100, AVCHD_NO_TIDX, nullptr};
        ASSERT_EQ(avchd_add_ext_mark(&b, &xm), 0);
        xm.offset = 0;
        ASSERT_EQ(avchd_add_ext_mark(&b, &xm), 0);
        uint8_t flag = 0;
        ASSERT_EQ(avchd_read_mark_flag(u"D:\\00000.MPL", &b, 0, &flag), 0);
        EXPECT_EQ(flag, 1);
        // Missing file, mark index past the marks: nothing changes.
        avchd_mark_info_t in{1, 0, 900000, 0x1011, 0};
        EXPECT_EQ(avchd_insert_mark(&t, u"D:\\NONE.MPL", 2, 0, &in, 0), -1);
        EXPECT_EQ(avchd_insert_mark(&t, u"D:\\00000.MPL", 2, 2, &in, 0), -1);
        EXPECT_EQ(avchd_insert_mark(&t, u"D:\\00000.MPL", 2, 0, &in, 0), -1); // no extension mark -1
        EXPECT_EQ(t.mark_lists[0].count, 2);
        // After the scene's last mark (1): the date of the scene's first extension mark.
        ASSERT_EQ(avchd_insert_mark(&t, u"D:\\00000.MPL", 2, 1, &in, 0), 0);
        const avchd_mark_list_t& ml = t.mark_lists[0];
        ASSERT_EQ(ml.count, 3);
        ASSERT_NE(ml.marks[2].info, nullptr);
        EXPECT_EQ(ml.marks[2].pitem, 1);
        EXPECT_EQ(ml.marks[2].info->time_stamp, 900000u);
        EXPECT_EQ(t.plists[0].pitems[1].mark_count, 1);
        ASSERT_EQ(b.ext_mark_count, 3);
        ASSERT_NE(b.ext_marks[2].data, nullptr);
        const uint8_t want[7] = {0x20, 0x14, 0x05, 0x23, 0x00, 0x00, 0x05};
        EXPECT_EQ(std::vector<uint8_t>(b.ext_marks[2].data->date, b.ext_marks[2].data->date + 7),
                  std::vector<uint8_t>(want, want + 7));
        EXPECT_EQ(b.ext_marks[2].data->tidx, AVCHD_NO_TIDX);
        EXPECT_EQ(b.ext_marks[2].data->attr_a, 3);
        EXPECT_EQ(b.ext_marks[2].data->ref, 1);
        // The last extension mark loaded from a file too short for it.
        b.ext_marks[2].offset = 120;
        EXPECT_EQ(avchd_load_last_ext_mark(u"D:\\00000.MPL", &b, 7), -1);
        b.ext_marks[2].offset = 100;
        ASSERT_EQ(avchd_load_last_ext_mark(u"D:\\00000.MPL", &b, 7), 0);
        EXPECT_EQ(b.ext_marks[2].tidx, 7);
        ASSERT_NE(b.ext_marks[2].data, nullptr);
        EXPECT_EQ(b.ext_marks[2].data->date[3], 0x22);
    }, true);
    fstest::eject();
    std::remove(image.c_str());
}
