// Walks over the play-list model: filters, wrapping within a play list and across play lists
// (an empty one between), marks, and the section of each mark read from a play-list file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_plist_walk.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dmf_card_test_util.h"

namespace {

// Play list 1: scene (clips 1, 2, 3), scene (clip 4, continued by 5); play list 2 empty; play
// list 3: two scenes (clips 6 and 7). Items stand 50 bytes apart in the file, marks from 300.
void build_walk_table(avchd_plist_tbl_t& t)
{
    const uint8_t cc1[] = {1, 6, 6, 1, 6};
    ASSERT_EQ(avchd_new_plist(&t, 1, 0, 4), 0);
    for (uint32_t c = 1; c <= 5; ++c) {
        avchd_pitem_t p{80, (c - 1) * 50, 0, 1, cc1[c - 1], avchd_pitem_id(1, c), nullptr};
        avchd_add_pitem(&t, &p, 4);
    }
    ASSERT_EQ(avchd_new_plist(&t, 2, 0, 4), 1);
    ASSERT_EQ(avchd_new_plist(&t, 3, 0, 4), 2);
    for (uint32_t c = 6; c <= 7; ++c) {
        avchd_pitem_t p{80, 0, 0, 1, 1, avchd_pitem_id(3, c), nullptr};
        ASSERT_EQ(avchd_add_pitem(&t, &p, 4), 0);
    }
    ASSERT_EQ(avchd_plist_select(&t, 1), 0);
    for (uint16_t item : {0, 0, 2, 3}) {
        avchd_mark_t m{AVCHD_MARK_BYTES, uint32_t(300 + 14 * t.mark_lists[0].count), item, nullptr};
        ASSERT_EQ(avchd_add_mark(&t, &m), 0);
    }
}

uint32_t clip_of(int64_t id) { return id < 0 ? 0 : avchd_id_clip(uint32_t(id)); }

void be_at(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

} // namespace

TEST(avchd_walk, play_items_with_filters_wrapping_across_play_lists)
{
    sim::run_in_task([] {
        comsvc_init();
        avchd_plist_tbl_t t{};
        ASSERT_EQ(avchd_create_plist_tbl(&t), 0);
        build_walk_table(t);
        avchd_pos_t pos{};
        EXPECT_EQ(clip_of(avchd_pitem_last(&t, &pos, 1, AVCHD_WALK_SCENES)), 4u);
        EXPECT_EQ(pos.scene_len, 2u);
        EXPECT_EQ(avchd_pitem_last(&t, &pos, 3, AVCHD_WALK_CONTINUATIONS), -1);
        EXPECT_EQ(avchd_pitem_first(&t, &pos, 2), -1); // empty
        EXPECT_EQ(avchd_pitem_first(&t, &pos, 9), -1); // not there
        // Next scene start from the last one wraps to the first item.
        ASSERT_EQ(clip_of(avchd_pitem_last(&t, &pos, 1, AVCHD_WALK_SCENES)), 4u);
        EXPECT_EQ(clip_of(avchd_pitem_next(&t, &pos, 1, AVCHD_WALK_SCENES)), 1u);
        EXPECT_EQ(clip_of(avchd_pitem_prev(&t, &pos, 1, AVCHD_WALK_CONTINUATIONS)), 5u);
        EXPECT_EQ(clip_of(avchd_scene_start(&t, &pos)), 4u);
        // Across the drive: the empty play list is passed over both ways, and the walk wraps.
        std::vector<uint32_t> fwd;
        ASSERT_EQ(clip_of(avchd_all_pitem_first(&t, &pos)), 1u);
        for (int k = 0; k < 5; ++k)
            fwd.push_back(clip_of(avchd_all_pitem_next(&t, &pos, AVCHD_WALK_SCENES)));
        EXPECT_EQ(fwd, (std::vector<uint32_t>{4, 6, 7, 1, 4}));
        std::vector<uint32_t> back;
        for (int k = 0; k < 4; ++k)
            back.push_back(clip_of(avchd_all_pitem_prev(&t, &pos, AVCHD_WALK_ALL)));
        EXPECT_EQ(back, (std::vector<uint32_t>{3, 2, 1, 7}));
        EXPECT_EQ(t.cur_plist, 2);
        EXPECT_EQ(clip_of(avchd_all_pitem_last(&t, &pos, AVCHD_WALK_CONTINUATIONS)), 5u);
        EXPECT_EQ(t.cur_plist, 0);
        EXPECT_EQ(avchd_scene_index(&t, 3, 7), 1 + 2);
        EXPECT_EQ(avchd_is_first_clip(&t, 1), 0);
        EXPECT_EQ(avchd_is_first_clip(&t, 6), -1);
        EXPECT_EQ(avchd_is_last_clip(&t, 5), 0);
        EXPECT_EQ(avchd_is_last_clip(&t, 4), -1);
        EXPECT_EQ(clip_of(avchd_pitem_select(&t, avchd_pitem_id(3, 7))), 7u);
        EXPECT_EQ(t.cur_plist, 2);
        EXPECT_EQ(t.cur_pitem, 1);
        EXPECT_EQ(avchd_plist_get_pitem(&t, 2, &pos), -1);
        // Marks: index + item x 65536, wrapping.
        EXPECT_EQ(avchd_mark_first(&t, &pos, 3), -1);
        EXPECT_EQ(avchd_mark_last(&t, &pos, 1), 3 + 3 * 65536);
        EXPECT_EQ(avchd_mark_next(&t, &pos, 1), 0);
        EXPECT_EQ(avchd_mark_prev(&t, &pos, 1), 3 + 3 * 65536);
        EXPECT_EQ(pos.mark, &t.mark_lists[0].marks[3]);
        EXPECT_EQ(avchd_find_mark_of_clip(&t, 0, 3), 2);
        EXPECT_EQ(avchd_find_mark_of_clip(&t, 0, 2), -1);
        EXPECT_EQ(avchd_mark_select(&t, 4), -1);
        ASSERT_EQ(avchd_mark_select(&t, 2), 0);
        int mk = -1;
        EXPECT_EQ(clip_of(avchd_cur_mark_pitem(&t, &pos, &mk)), 3u);
        EXPECT_EQ(mk, 2);
        avchd_destroy_plist_tbl(&t);
    });
}

TEST(avchd_walk, the_section_of_each_mark)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_walk", image));
    sim::run_in_task([] {
        avchd_test::boot_card();
        avchd_plist_tbl_t t{};
        ASSERT_EQ(avchd_create_plist_tbl(&t), 0);
        build_walk_table(t);
        t.plists[0].pitems[0].scene_len = 3;
        // Items of 34 bytes and an empty stream table; OUT time = 1000 x clip. Marks: time stamps.
        std::vector<uint8_t> b(300 + 4 * 14);
        for (uint32_t c = 1; c <= 5; ++c) {
            const size_t at = (c - 1) * 50;
            b[at + 1] = 48;
            std::snprintf(reinterpret_cast<char*>(&b[at + 2]), 6, "%05u", c);
            be_at(b, at + 18, 1000 * c);
            b[at + 34 + 1] = 14;
        }
        const uint32_t stamps[] = {100, 500, 2500, 3500};
        for (int k = 0; k < 4; ++k)
            be_at(b, size_t(300 + 14 * k + 4), stamps[k]);
        ff_file_t* f = ff_fopen(u"D:\\00001.MPL", u"w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fwrite(b.data(), 1, uint32_t(b.size()), f), int(b.size()));
        ff_fclose(f);
        avchd_clip_path_fn = [](uint32_t clip, char16_t* buf, int size) {
            char s[16];
            std::snprintf(s, sizeof s, "D:\\%05u.MTS", clip);
            for (int i = 0; i < size && (i == 0 || s[i - 1]); ++i)
                buf[i] = char16_t(s[i]);
            return 0;
        };
        f = ff_fopen(u"D:\\00001.MPL", u"r");
        ASSERT_NE(f, nullptr);
        const struct {
            uint32_t start, end;
            const char16_t* start_path;
            const char16_t* end_path;
        } want[] = {
            {100, 500, u"D:\\00001.MTS", u"D:\\00001.MTS"},   // next mark on the same item
            {500, 2500, u"D:\\00001.MTS", u"D:\\00003.MTS"},  // on through the scene to it
            {2500, 3000, u"D:\\00003.MTS", u"D:\\00003.MTS"}, // the scene ends first
            {3500, 5000, u"D:\\00004.MTS", u"D:\\00005.MTS"}, // the last: to the list's end
        };
        for (int k = 0; k < 4; ++k) {
            avchd_mark_range_t r{};
            ASSERT_EQ(avchd_get_mark_range(&t, f, k, &r, AVCHD_RANGE_PATH), 0) << k;
            EXPECT_EQ(r.start_time, want[k].start) << k;
            EXPECT_EQ(r.end_time, want[k].end) << k;
            EXPECT_EQ(std::u16string(r.start_path), want[k].start_path) << k;
            EXPECT_EQ(std::u16string(r.end_path), want[k].end_path) << k;
        }
        avchd_mark_range_t r{};
        EXPECT_EQ(avchd_get_mark_range(&t, f, 4, &r, AVCHD_RANGE_PATH), -1);
        ff_fclose(f);
        // The same file cut inside the last mark: -1.
        f = ff_fopen(u"D:\\00001.MPL", u"w");
        ASSERT_EQ(ff_fwrite(b.data(), 1, uint32_t(b.size() - 5), f), int(b.size() - 5));
        ff_fclose(f);
        f = ff_fopen(u"D:\\00001.MPL", u"r");
        EXPECT_EQ(avchd_get_mark_range(&t, f, 3, &r, AVCHD_RANGE_PATH), -1);
        EXPECT_EQ(avchd_get_mark_range(&t, f, 2, &r, AVCHD_RANGE_PATH), -1);
        ff_fclose(f);
        avchd_clip_path_fn = nullptr;
        avchd_destroy_plist_tbl(&t);
    });
    fstest::eject();
    std::remove(image.c_str());
}
