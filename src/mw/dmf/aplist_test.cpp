// The AVCHD play-list module: recorded clips added to the database's play list from their clip
// information (play items, the scene mark, extension entry and metadata of the first clip),
// clip information files it refuses, and the sorted list of virtual play lists with its cursor.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/fsport.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/aplist.h"
#include "src/mw/dmf/aplist_test_util.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_sys.h"

using namespace aplist_helpers;

TEST(aplist, recorded_clips_join_the_play_list_from_their_clip_information)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("aplist_add", image));
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = scanned_ctx();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(aplist_init(), 0);
        char16_t plist[AVCHD_PATH_CAP];
        EXPECT_EQ(aplist_func(0xbd000037u, A(plist), AVCHD_PATH_CAP), -1); // no play list yet
        ASSERT_EQ(record(), 0);
        ASSERT_EQ(aplist_func(0xbd000037u, A(plist), AVCHD_PATH_CAP), 0);
        EXPECT_EQ(std::u16string(plist), path_of(AVCHD_PATH_MPL, 0));
        ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, 0), clip_info(45000, 135000)));
        ASSERT_EQ(add(plist, 0, 1, 1), 0);
        ASSERT_EQ(record(), 1);
        ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, 1), clip_info(135000, 180000)));
        ASSERT_EQ(add(plist, 1, 0, 6), 0);
        avchd_plist_tbl_t& t = c->plist_tbl;
        ASSERT_EQ(t.plists[0].pitem_count, 2);
        EXPECT_EQ(t.plists[0].pitems[0].scene_len, 2);
        EXPECT_EQ(t.mark_lists[0].count, 1);
        EXPECT_EQ(aplist_func(0xbd00002eu, 0, 0), 1);
        ASSERT_EQ(t.exts[0].entry_count, 1);
        EXPECT_EQ(t.exts[0].blocks[0].ext_mark_count, 1);
        // The file: two PlayItems of one video and one AC-3 stream (82 bytes each), the mark at
        // the first one's IN time, the metadata's byte 14 0x1e.
        const std::string mpl = avchd_test::read_card(plist);
        const uint32_t pl = avchd_test::be32_of(mpl, 8), marks = avchd_test::be32_of(mpl, 12);
        EXPECT_EQ(avchd_test::be32_of(mpl, pl), 6u + 2 * 82);
        EXPECT_EQ(uint8_t(mpl[pl + 10 + 1]), 80);
        EXPECT_EQ(mpl.substr(pl + 10 + 7, 4), "M2TS");
        EXPECT_EQ(uint8_t(mpl[pl + 10 + 82 + 12]), 6);
        EXPECT_EQ(uint8_t(mpl[pl + 10 + 34 + 16 + 16 + 11]), 0x81); // audio coding type
        EXPECT_EQ(avchd_test::be32_of(mpl, marks + 6 + 4), 45000u);
        const uint32_t ext = avchd_test::be32_of(mpl, 16);
        EXPECT_EQ(uint8_t(mpl[ext + 24 + 40 + 14]), 0x1e);
        // The first clip of the play list on the drive: none until a stream file is there.
        char16_t found[AVCHD_PATH_CAP];
        const mw_arg_t q[3] = {A(plist), A(found), AVCHD_PATH_CAP};
        EXPECT_EQ(aplist_func(0xbd000019u, A(q), 0), -1);
        ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_MTS, 1), "clip"));
        EXPECT_EQ(aplist_func(0xbd000019u, A(q), 0), 0);
        EXPECT_EQ(std::u16string(found), path_of(AVCHD_PATH_MTS, 1));
        // Refused clip information: missing, not one, without video, times backwards; nothing
        // joins the play list.
        struct {
            const char* what;
            std::string bytes;
        } bad[] = {{"short", clip_info(0, 90000).substr(0, 60)},
                   {"magic", "XDMV" + clip_info(0, 90000).substr(4)},
                   {"no video", [] { std::string s = clip_info(0, 90000); s[84 + 3] = 0x02; return s; }()},
                   {"backwards", clip_info(90000, 45000)},
                   {"stream past the end", clip_info(0, 90000).substr(0, 90)}};
        for (const auto& b : bad) {
            ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, 2), b.bytes));
            EXPECT_EQ(add(plist, 2, 1, 1), -1) << b.what;
        }
        ASSERT_EQ(ff_remove(path_of(AVCHD_PATH_CPI, 2).c_str()), 0);
        EXPECT_EQ(add(plist, 2, 1, 1), -1) << "missing";
        EXPECT_EQ(t.plists[0].pitem_count, 2);
        avchd_db_reset();
    });
    fstest::eject();
    std::remove(image.c_str());
}

TEST(aplist, the_virtual_play_lists_are_kept_sorted_with_a_wrapping_cursor)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("aplist_sort", image));
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = scanned_ctx();
        ASSERT_NE(c, nullptr);
        avchd_idx_titles_t& nt = c->tables.idx.blocks[0].titles;
        for (uint32_t n : {3u, 1u, 2u}) {
            avchd_idx_title_t e{n, {'0', '0', '0', '0', char('0' + n), 0}, 2, 0};
            ASSERT_EQ(avchd_idx_add_title(&nt, &e), 0);
        }
        avchd_idx_title_t real{7, {'0', '0', '0', '0', '7', 0}, 1, 0};
        ASSERT_EQ(avchd_idx_add_title(&nt, &real), 0);
        ASSERT_EQ(aplist_func(0xbd000011u, 0, 0), 0);
        EXPECT_EQ(aplist_func(0xbd000024u, 0, 0), 3);
        char16_t p[AVCHD_PATH_CAP];
        ASSERT_EQ(aplist_func(0xbd000012u, A(p), 0), 0);
        EXPECT_EQ(std::u16string(p), path_of(AVCHD_PATH_MPL, 1));
        ASSERT_EQ(aplist_func(0xbd000015u, A(p), 0), 0);
        ASSERT_EQ(aplist_func(0xbd000016u, A(p), 0), 0);
        EXPECT_EQ(std::u16string(p), path_of(AVCHD_PATH_MPL, 1)); // next from 3 wraps to 1
        ASSERT_EQ(aplist_func(0xbd000017u, A(p), 0), 0);
        EXPECT_EQ(std::u16string(p), path_of(AVCHD_PATH_MPL, 3)); // previous from 1 wraps to 3
        EXPECT_EQ(aplist_func(0xbd000018u, A(path_of(AVCHD_PATH_MPL, 2).c_str()), 0), 1);
        EXPECT_EQ(aplist_func(0xbd000018u, A(path_of(AVCHD_PATH_MPL, 7).c_str()), 0), -1);
        EXPECT_EQ(aplist_func(0xbd000027u, A(path_of(AVCHD_PATH_MPL, 9).c_str()), 0), -1);
        EXPECT_EQ(aplist_func(0xbd000028u, A(p), 1), 0); // nothing written
        // A new play list takes the lowest free number without marking it; deleting one drops
        // it from the list.
        const int made = aplist_func(0xbd000022u, A(p), 0);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(aplist_func(0xbd000024u, 0, 0), 4);
        ASSERT_EQ(aplist_func(0xbd000023u, A(path_of(AVCHD_PATH_MPL, 2).c_str()), 0), 0);
        EXPECT_EQ(aplist_func(0xbd000024u, 0, 0), 3);
        EXPECT_EQ(aplist_func(0xbd000018u, A(path_of(AVCHD_PATH_MPL, 2).c_str()), 0), -1);
        // Play lists without a clip on the drive leave the list (their files were never written).
        EXPECT_EQ(aplist_func(0xbd000025u, 0, 0), 0);
        EXPECT_EQ(aplist_func(0xbd000024u, 0, 0), 0);
        ASSERT_EQ(aplist_func(0xbd000011u, 0, 0), 0);
        // More virtual play lists than the list holds: the refresh fails and keeps the list.
        avchd_config().max_movie_title = 16;
        for (uint32_t n = 10; n < 18; ++n) {
            avchd_idx_title_t e{n, {'0', '0', '0', '1', char('0' + n - 10), 0}, 2, 0};
            ASSERT_EQ(avchd_idx_add_title(&nt, &e), 0);
        }
        EXPECT_EQ(aplist_func(0xbd000011u, 0, 0), -1);
        EXPECT_EQ(aplist_func(0xbd000024u, 0, 0), 3);
        EXPECT_EQ(aplist_func(0xbd0000ffu, 0, 0), -1);
        // A play-list file's protection and its date as six numbers.
        fsport_set_rtc([](fsport_rtc_t* o) {
            *o = {2014, 4, 22, 10, 30, 14}; // months from 0
            return 0;
        });
        const std::u16string mpl = path_of(AVCHD_PATH_MPL, 1);
        ASSERT_TRUE(avchd_test::write_card(mpl, "MPLS0100"));
        int flag = -1;
        EXPECT_EQ(aplist_func(0xbd00002au, A(mpl.c_str()), 1), 0);
        EXPECT_EQ(aplist_func(0xbd000029u, A(mpl.c_str()), A(&flag)), 0);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(aplist_func(0xbd00002au, A(mpl.c_str()), 0), 0);
        EXPECT_EQ(aplist_func(0xbd000029u, A(mpl.c_str()), A(&flag)), 0);
        EXPECT_EQ(flag, 0);
        int32_t date[6] = {};
        EXPECT_GE(aplist_func(0xbd00002du, A(mpl.c_str()), A(date)), 0);
        EXPECT_EQ(std::vector<int32_t>(date, date + 6), (std::vector<int32_t>{2014, 5, 22, 10, 30, 14}));
        EXPECT_EQ(aplist_func(0xbd000029u, A(path_of(AVCHD_PATH_MPL, 8).c_str()), A(&flag)), -1);
        fsport_set_rtc(nullptr);
        avchd_db_reset();
    });
    fstest::eject();
    std::remove(image.c_str());
}

// Forty recorded clips, each a scene of its own, with mark_split lowered to 12: a new play list
// takes over after every thirteenth clip, and the tree lists four play lists whose lengths are
// their clips'.
TEST(aplist, forty_clips_fill_four_play_lists_that_players_list)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("aplist_forty", image));
    std::vector<int> per_plist(4, 0);
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = scanned_ctx();
        ASSERT_NE(c, nullptr);
        avchd_config().mark_split = 12;
        for (int k = 0; k < 40; ++k) {
            const int clip = record();
            ASSERT_GE(clip, 0) << k;
            char16_t plist[AVCHD_PATH_CAP];
            ASSERT_EQ(aplist_func(0xbd000037u, A(plist), AVCHD_PATH_CAP), 0);
            ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, clip), clip_info(45000, 45000 + 45000 * uint32_t(1 + k % 3))));
            ASSERT_EQ(add(plist, clip, 1, 1), 0) << k;
        }
        ASSERT_EQ(c->plist_tbl.plist_count, 4);
        for (int i = 0; i < 4; ++i)
            per_plist[size_t(i)] = c->plist_tbl.plists[i].pitem_count;
        avchd_db_reset();
    });
    fstest::eject();
    EXPECT_EQ(per_plist, (std::vector<int>{13, 13, 13, 1}));
    const std::string dir = fstest::image_path("aplist_forty_tree");
    fstest::run("rm -rf " + dir + " && mkdir -p " + dir);
    fstest::mtools("mcopy -s", image, "::PRIVATE " + dir);
    const std::string info = fstest::run("bd_info " + dir + "/PRIVATE/AVCHD 2>&1");
    EXPECT_NE(info.find("HDMV titles         : 4"), std::string::npos) << info;
    const std::string titles = fstest::run("bd_list_titles -a " + dir + "/PRIVATE/AVCHD 2>&1");
    // Clips of 1, 2 and 3 s in turn: 00000 holds clips 0-12 (25 s), 00003 clip 39 (1 s).
    for (const char* want : {"duration: 00:00:25 chapters:  13 angles:  1 clips:  13 (playlist: 00000.mpls)",
                             "duration: 00:00:01 chapters:   1 angles:  1 clips:   1 (playlist: 00003.mpls)"})
        EXPECT_NE(titles.find(want), std::string::npos) << want << "\n" << titles;
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    fstest::run("rm -rf " + dir);
    std::remove(image.c_str());
}

// Marks of a play list of two scenes (clips 0 and 1 one scene, clip 2 the next): the walks give
// the clip that starts the mark's scene and wrap, the current mark its own clip; a time point
// inside a scene goes to the play item that holds it; a dated mark goes in after another unless
// the play list is full of marks or that mark is protected; a thumbnail goes to the last mark.
TEST(aplist, marks_walk_scenes_place_time_points_and_take_new_marks)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("aplist_marks", image));
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = scanned_ctx();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(aplist_init(), 0);
        char16_t plist[AVCHD_PATH_CAP];
        const uint32_t times[3][2] = {{45000, 135000}, {135000, 180000}, {180000, 270000}};
        const int scene[3] = {1, 0, 1}, cc[3] = {1, 6, 1};
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(record(), k);
            ASSERT_EQ(aplist_func(0xbd000037u, A(plist), AVCHD_PATH_CAP), 0);
            ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, k), clip_info(times[k][0], times[k][1])));
            ASSERT_EQ(add(plist, k, scene[k], cc[k]), 0) << k;
        }
        const std::u16string clip0 = path_of(AVCHD_PATH_MTS, 0), clip1 = path_of(AVCHD_PATH_MTS, 1),
                             clip2 = path_of(AVCHD_PATH_MTS, 2);
        // The module's cursor over the drive's virtual play lists names this one.
        avchd_idx_title_t title{0, {'0', '0', '0', '0', '0', 0}, 2, 0};
        ASSERT_EQ(avchd_idx_add_title(&c->tables.idx.blocks[0].titles, &title), 0);
        ASSERT_EQ(aplist_func(0xbd000011u, 0, 0), 0);
        ASSERT_EQ(aplist_func(0xbd000013u, A(plist), 0), 0);

        struct walk_t {
            uint32_t code;
            mw_arg_t select; // for 0xbd00001d
            int result, index;
            const std::u16string* clip;
        };
        char16_t got[AVCHD_PATH_CAP];
        int index = -1;
        const mw_arg_t q[3] = {A(got), AVCHD_PATH_CAP, A(&index)};
        auto walk = [&](const walk_t* steps, size_t n, const char* table) {
            for (size_t i = 0; i < n; ++i) {
                const walk_t& s = steps[i];
                index = -1;
                const int r = s.code == 0xbd00001du ? aplist_func(s.code, s.select, 0) : aplist_func(s.code, A(q), 0);
                EXPECT_EQ(r, s.result) << table << " step " << i;
                if (s.clip) {
                    EXPECT_EQ(index, s.index) << table << " step " << i;
                    EXPECT_EQ(std::u16string(got), *s.clip) << table << " step " << i;
                }
            }
        };
        const walk_t two_marks[] = {
            {0xbd00001au, 0, 0, 0, &clip0}, {0xbd00001bu, 0, 0, 1, &clip2}, {0xbd00001eu, 0, 0, 0, &clip0},
            {0xbd00001fu, 0, 0, 1, &clip2}, {0xbd00001fu, 0, 0, 0, &clip0}, {0xbd00001cu, 0, 0, 0, &clip0},
            {0xbd00001du, 2, -1, 0, nullptr}, {0xbd00001du, 1, 0, 0, nullptr}, {0xbd00001cu, 0, 0, 1, &clip2},
        };
        walk(two_marks, std::size(two_marks), "two marks");

        // First and last play items of the current play list.
        EXPECT_EQ(aplist_func(0xbd000020u, A(clip0.c_str()), 0), 0);
        EXPECT_EQ(aplist_func(0xbd000020u, A(clip1.c_str()), 0), -1);
        EXPECT_EQ(aplist_func(0xbd000021u, A(clip2.c_str()), 0), 0);
        EXPECT_EQ(aplist_func(0xbd000021u, A(clip0.c_str()), 0), -1);

        // Time points from the start of clip 0's play item.
        struct point_t {
            const std::u16string* from;
            uint32_t offset;
            int result;
            uint32_t time;
            const std::u16string* clip;
        } points[] = {
            {&clip0, 45000, 0, 90000, &clip0},
            {&clip0, 100000, 0, 145000, &clip1}, // past clip 0's OUT: the continuing item holds it
            {&clip0, 200000, -1, 245000, nullptr}, // past the scene's end: clip 2 starts another
            {&clip2, 10, 0, 180010, &clip2},
        };
        for (const point_t& p : points) {
            char16_t path[AVCHD_PATH_CAP];
            std::copy(p.from->c_str(), p.from->c_str() + p.from->size() + 1, path);
            uint32_t t = 0;
            const mw_arg_t w[5] = {A(path), p.offset, 0, A(&t), AVCHD_PATH_CAP};
            EXPECT_EQ(aplist_func(0xbd00003au, A(w), 0), p.result) << p.offset;
            if (p.clip) {
                EXPECT_EQ(t, p.time) << p.offset;
                EXPECT_EQ(std::u16string(path), *p.clip) << p.offset;
            }
        }
        char16_t stray[AVCHD_PATH_CAP];
        const std::u16string clip7 = path_of(AVCHD_PATH_MTS, 7);
        std::copy(clip7.c_str(), clip7.c_str() + clip7.size() + 1, stray);
        uint32_t t7 = 0;
        const mw_arg_t w7[5] = {A(stray), 0, 0, A(&t7), AVCHD_PATH_CAP};
        EXPECT_EQ(aplist_func(0xbd00003au, A(w7), 0), -1);

        // A mark on clip 1 after mark 0: three marks in the model and the file; the walks now
        // stop on it and step back to clip 0, the scene's start, while the current mark is its own.
        avchd_mark_info_t m{1, 0, 150000, 0xffff, 0};
        const mw_arg_t ins[4] = {A(clip1.c_str()), 0, A(&m), 0};
        ASSERT_EQ(aplist_func(0xbd000039u, A(ins), 0), 0);
        EXPECT_EQ(aplist_func(0xbd00002eu, 0, 0), 3);
        std::string mpl = avchd_test::read_card(plist);
        const uint32_t marks = avchd_test::be32_of(mpl, 12);
        EXPECT_EQ(uint8_t(mpl[marks + 5]), 3);
        EXPECT_EQ(avchd_test::be32_of(mpl, marks + 6 + 14 + 4), 150000u);
        const walk_t three_marks[] = {
            {0xbd00001au, 0, 0, 0, &clip0}, {0xbd00001eu, 0, 0, 1, &clip0}, {0xbd00001cu, 0, 0, 1, &clip1},
            {0xbd00001eu, 0, 0, 2, &clip2},
        };
        walk(three_marks, std::size(three_marks), "three marks");

        // Refusals: a play list full of marks, a protected mark; the file unchanged by either.
        avchd_config().max_pitem_per_plist = 3;
        EXPECT_EQ(aplist_func(0xbd000039u, A(ins), 0), -1);
        avchd_config().max_pitem_per_plist = 999;
        const uint32_t ext0 = c->plist_tbl.exts[0].blocks[0].ext_marks[0].offset;
        ASSERT_GT(ext0, 0u);
        mpl[ext0 + 7] = char(mpl[ext0 + 7] | 1);
        ASSERT_TRUE(avchd_test::write_card(plist, mpl));
        EXPECT_EQ(aplist_func(0xbd000039u, A(ins), 0), -1);
        EXPECT_EQ(aplist_func(0xbd00002eu, 0, 0), 3);
        EXPECT_EQ(avchd_test::read_card(plist), mpl);

        // A thumbnail: its index entry, and the last mark of the rewritten file names it.
        const mw_arg_t thumb[5] = {A(plist), 5, 1000, 1, 2};
        ASSERT_EQ(aplist_func(0xbd00003bu, A(thumb), 0), 0);
        const avchd_ext_block_t& b = c->plist_tbl.exts[0].blocks[0];
        ASSERT_GT(b.ext_mark_count, 0);
        const uint32_t last = b.ext_marks[b.ext_mark_count - 1].offset;
        mpl = avchd_test::read_card(plist);
        ASSERT_GT(mpl.size(), last + 10);
        EXPECT_EQ(uint8_t(mpl[last + 8]) << 8 | uint8_t(mpl[last + 9]), 5);
        avchd_db_reset();
    });
    fstest::eject();
    std::remove(image.c_str());
}

// Scenes of the recorded play list copied into a virtual one by their clips: each scene whole,
// its first item carrying the scene's entry mark; the first takes the video format and gets the
// play list's extension entry. A full virtual play list and another video format refuse, the list
// unchanged.
TEST(aplist, scenes_join_a_virtual_play_list_with_their_entry_marks)
{
    std::string image, virtual_mpl;
    ASSERT_TRUE(avchd_test::insert_blank("aplist_virtual", image));
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = scanned_ctx();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(aplist_init(), 0);
        char16_t real[AVCHD_PATH_CAP];
        const uint32_t times[3][2] = {{45000, 135000}, {135000, 180000}, {180000, 270000}};
        const int cc[3] = {1, 6, 1};
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(record(), k);
            ASSERT_EQ(aplist_func(0xbd000037u, A(real), AVCHD_PATH_CAP), 0);
            ASSERT_TRUE(avchd_test::write_card(path_of(AVCHD_PATH_CPI, k), clip_info(times[k][0], times[k][1])));
            ASSERT_EQ(add(real, k, cc[k] != 6, cc[k]), 0) << k;
        }
        // A virtual play list, numbered 5, that the module lists.
        avchd_plist_tbl_t& t = c->plist_tbl;
        const int v = avchd_new_plist(&t, 5, 3, 0);
        ASSERT_GE(v, 0);
        avchd_idx_title_t title{5, {'0', '0', '0', '0', '5', 0}, 2, 0};
        ASSERT_EQ(avchd_idx_add_title(&c->tables.idx.blocks[0].titles, &title), 0);
        ASSERT_EQ(aplist_func(0xbd000011u, 0, 0), 0);
        const std::u16string vpath = path_of(AVCHD_PATH_MPL, 5);
        ASSERT_EQ(aplist_func(0xbd000027u, A(vpath.c_str()), 0), 0);
        const std::u16string clip0 = path_of(AVCHD_PATH_MTS, 0), clip2 = path_of(AVCHD_PATH_MTS, 2);
        auto add_file = [&](const std::u16string& clip) {
            const mw_arg_t w[4] = {A(clip.c_str()), 0, 7, 8};
            return aplist_func(0xbd000030u, A(w), 0);
        };
        ASSERT_EQ(add_file(clip2), 0);
        ASSERT_EQ(add_file(clip0), 0);
        EXPECT_EQ(t.plists[v].video_format, t.plists[0].video_format);
        EXPECT_EQ(t.exts[v].entry_count, 1);
        ASSERT_NE(t.exts[v].blocks[0].plist_meta, nullptr);
        EXPECT_EQ(t.exts[v].blocks[0].ext_mark_count, 2);
        // Refusals leave it as it is.
        avchd_config().max_pitem_per_plist = 4;
        EXPECT_EQ(add_file(clip0), -1);
        avchd_config().max_pitem_per_plist = 999;
        t.plists[0].video_format = uint8_t(t.plists[v].video_format + 1);
        EXPECT_EQ(add_file(clip2), -1);
        t.plists[0].video_format = t.plists[v].video_format;
        EXPECT_EQ(add_file(path_of(AVCHD_PATH_MTS, 9)), -1);
        EXPECT_EQ(t.plists[v].pitem_count, 3);
        ASSERT_EQ(aplist_func(0xbd000028u, A(vpath.c_str()), 0), 0);
        virtual_mpl = avchd_test::read_card(vpath);
        avchd_db_reset();
    });
    fstest::eject();
    std::remove(image.c_str());
    const std::vector<file_item> items = items_of(virtual_mpl);
    ASSERT_EQ(items.size(), 3u);
    const int want[3][4] = {{2, 1, 180000, 270000}, {0, 1, 45000, 135000}, {1, 6, 135000, 180000}};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ((std::vector<int>{items[i].clip, items[i].cc, int(items[i].in), int(items[i].out)}),
                  (std::vector<int>(want[i], want[i] + 4)))
            << i;
    EXPECT_EQ(marks_of(virtual_mpl), (std::vector<std::pair<int, uint32_t>>{{0, 180000}, {1, 45000}}));
}
