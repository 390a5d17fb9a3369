// The drive scan: an empty drive gets its whole AVCHD tree (checked with mdir and bd_info); a tree
// written by the database's writers is loaded back with its play items, marks and extension marks,
// while a listed play list that is empty or cut short is skipped and the others stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_mpls.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_sys.h"

// Runs the scan twice on one card image inside a simulated task. The first pass starts from a
// blank card and checks the events and the almost empty tables. The test then fills the live
// tables, writes them out through the play-list and index writers, scans again and compares what
// comes back. Return codes gather in r and are checked after the task ends, once the card is
// ejected and host tools can inspect the image.
TEST(avchd_scan, an_empty_drive_gets_its_tree_and_a_written_tree_loads_back)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_scan", image));
    std::vector<int> r;
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = avchd_test::scanned_ctx(false);
        ASSERT_NE(c, nullptr);
        // The callback is a lambda without captures, so the list it fills has to be static to be
        // reachable from it.
        static std::vector<uint32_t> events;
        mw_set_app_callback([](hmsg_t e) { events.push_back(e); });
        r.push_back(dmf_avchd_func(AVCHD_CMD_RESCAN, reinterpret_cast<mw_arg_t>(u"D:\\")));
        EXPECT_EQ(events, (std::vector<uint32_t>{AVCHD_EVENT_SCAN_START, AVCHD_EVENT_SCAN_DONE}));
        mw_set_app_callback(nullptr);
        EXPECT_EQ(c->tables.titles.count, 0);
        // Releasing a title list leaves top_menu at 0, so 0xffff shows that a value was set after
        // the tables were emptied.
        EXPECT_EQ(c->tables.titles.top_menu, 0xffffu);
        ASSERT_EQ(c->tables.idx.count, 1);
        EXPECT_EQ(c->tables.idx.entries[0].id1, 0x1000);
        ASSERT_EQ(c->tables.idx.blocks[0].maker_count, 1);
        EXPECT_EQ(c->tables.idx.blocks[0].makers[0].data[0], 'a');
        EXPECT_EQ(c->tables.mobj.count, 0u);
        // A tree: titles 0 (loaded), 1 (kind 2: only its number used), 2 (an empty file) and 3 (cut
        // short); play list 0 with two clips, two marks and their extension marks.
        const std::u16string bdmv = std::u16string(c->root) + u"AVCHD\\BDMV\\";
        avchd_idx_titles_t& nt = c->tables.idx.blocks[0].titles;
        for (uint32_t n = 0; n < 4; ++n) {
            // The five name digits match the number: title 3 is named "00003", which the index
            // reader turns back into 3.
            avchd_idx_title_t tt{n, {'0', '0', '0', '0', char('0' + n), 0}, uint8_t(n == 1 ? 2 : 1), 0};
            ASSERT_EQ(avchd_idx_add_title(&nt, &tt), 0);
            ASSERT_EQ(avchd_title_push(&c->tables.titles, n), 0);
        }
        avchd_plist_tbl_t& t = c->plist_tbl;
        ASSERT_EQ(avchd_new_plist(&t, 0, 0, 4), 0);
        for (uint32_t clip = 1; clip <= 2; ++clip) {
            avchd_pitem_info_t pi{};
            pi.clip = clip;
            std::copy_n("M2TS", 4, pi.codec);
            // The two clips differ in cc. After loading they form a single scene, which scene_len
            // 2 and scene_count 1 check below.
            pi.cc = clip == 1 ? 1 : 6;
            pi.out_time = 45000 * clip;
            pi.stn.n_video = 1;
            pi.stn.video.entry[0] = {1, 0x1011, 0};
            pi.stn.video.attr[0] = {0x1b, 4, 4, 0, 0};
            avchd_pitem_t p{0, 0, 0, 1, pi.cc, avchd_pitem_id(0, clip), &pi};
            ASSERT_EQ(avchd_add_pitem(&t, &p, 4), 0);
        }
        avchd_ext_entry_t e{0x1000, 0x0100, 0, 0};
        ASSERT_EQ(avchd_add_ext_entry(&t.exts[0], &e), 0);
        t.exts[0].blocks[0].plist_meta = avchd_take<avchd_plist_meta_t>(1);
        for (uint16_t k = 0; k < 2; ++k) {
            avchd_mark_info_t mi{1, k, 1000u * k, 0x1011, 0};
            avchd_mark_t m{AVCHD_MARK_BYTES, 0, k, &mi};
            ASSERT_EQ(avchd_add_mark(&t, &m), 0);
            avchd_mark_ext_t x{};
            // The thumbnail numbers are 10 and 11, apart from the mark numbers 0 and 1, so a
            // mix-up of the two fields would show after loading.
            avchd_ext_mark_t xm{AVCHD_MARK_EXT_BYTES, 0, uint16_t(10 + k), &x};
            ASSERT_EQ(avchd_add_ext_mark(&t.exts[0].blocks[0], &xm), 0);
        }
        std::copy_n(u"CAR", 4, t.plists[0].name);
        r.push_back(aplist_write_mpls_named(&t, (bdmv + u"PLAYLIST\\00000.MPL").c_str()));
        // These bytes serve twice: their first 100 make the cut play list, and the whole is the
        // reference for the rewrite at the end.
        const std::string mpl0 = avchd_test::read_card(bdmv + u"PLAYLIST\\00000.MPL");
        ASSERT_TRUE(avchd_test::write_card(bdmv + u"PLAYLIST\\00002.MPL", ""));
        ASSERT_TRUE(avchd_test::write_card(bdmv + u"PLAYLIST\\00003.MPL", mpl0.substr(0, 100)));
        // The index has to be on the card before the scan, because the scan takes the play-list
        // numbers from it.
        r.push_back(avchd_write_index_file(c));
        // Drive 3 is D: counting from A as avchd_drive_index does, 'D' - 'A' = 3.
        r.push_back(avchd_search_files(3));
        ASSERT_GE(t.plist_count, 1);
        EXPECT_EQ(t.plists[0].num, 0);
        ASSERT_EQ(t.plists[0].pitem_count, 2);
        EXPECT_EQ(t.plists[0].pitems[0].scene_len, 2);
        EXPECT_EQ(t.plists[0].pitems[1].id, avchd_pitem_id(0, 2));
        EXPECT_EQ(std::u16string(t.plists[0].name), u"CAR");
        EXPECT_EQ(t.mark_lists[0].count, 2);
        EXPECT_EQ(t.mark_lists[0].marks[1].pitem, 1);
        ASSERT_EQ(t.exts[0].entry_count, 1);
        ASSERT_EQ(t.exts[0].blocks[0].ext_mark_count, 2);
        EXPECT_EQ(t.exts[0].blocks[0].ext_marks[1].tidx, 11);
        // Only the distance between the two offsets is compared, so the check does not depend on
        // where the block begins in the file.
        EXPECT_EQ(t.exts[0].blocks[0].ext_marks[1].offset - t.exts[0].blocks[0].ext_marks[0].offset, 66u);
        // Every listed number is used; the empty and the cut play lists added nothing usable.
        EXPECT_EQ(avchd_freeplist_find(&t, 0), 4);
        EXPECT_EQ(t.scene_count, 1);
        // The loaded play list rewrites to the same file but for its metadata's date.
        ASSERT_EQ(avchd_plist_select(&t, 0), 0);
        r.push_back(aplist_write_mpls_named(&t, (bdmv + u"PLAYLIST\\00000.MPL").c_str()));
        std::string again = avchd_test::read_card(bdmv + u"PLAYLIST\\00000.MPL");
        // Equal sizes are asserted first, because the date patch below uses positions taken from
        // the first file on the second one.
        ASSERT_EQ(again.size(), mpl0.size());
        // Bytes 16 to 19 hold the big-endian position of the extension data.
        const uint32_t ext = uint32_t(uint8_t(mpl0[16])) << 24 | uint32_t(uint8_t(mpl0[17])) << 16 |
                             uint32_t(uint8_t(mpl0[18])) << 8 | uint8_t(mpl0[19]);
        // The seven date bytes start at ext + 79 (24 + 40 + 15). The 24 covers 12 bytes of table
        // head and one 12-byte entry, so the sum holds only with a single extension entry.
        again.replace(ext + 24 + 40 + 15, 7, mpl0.substr(ext + 24 + 40 + 15, 7));
        EXPECT_EQ(again, mpl0);
        avchd_db_reset();
    });
    fstest::eject();
    // In order: rescan, play-list write, index write, scan, rewrite. A failed ASSERT inside the
    // lambda leaves only the lambda, so r would then be too short and fail here too.
    EXPECT_EQ(r, (std::vector<int>{0, 0, 0, 0, 0}));
    const std::vector<std::string> files = dmfcard::mdir_all(image);
    for (const char* p : {"::/PRIVATE/AVCHD/AVCHDTN/THUMB.TDT", "::/PRIVATE/AVCHD/AVCHDTN/THUMB.TID",
                          "::/PRIVATE/AVCHD/BDMV/INDEX.BDM", "::/PRIVATE/AVCHD/BDMV/MOVIEOBJ.BDM",
                          "::/PRIVATE/AVCHD/BDMV/STREAM/", "::/PRIVATE/AVCHD/BDMV/CLIPINF/"})
        EXPECT_NE(std::find(files.begin(), files.end(), p), files.end()) << p;
    const std::string dir = fstest::image_path("avchd_scan_tree");
    fstest::run("rm -rf " + dir + " && mkdir -p " + dir);
    fstest::mtools("mcopy -s", image, "::PRIVATE " + dir);
    const std::string info = fstest::run("bd_info " + dir + "/PRIVATE/AVCHD 2>&1");
    EXPECT_EQ(info.find("\nEXIT"), std::string::npos) << info;
    // All four titles count, including those whose play list is missing, empty or cut, since the
    // number comes from the index.
    EXPECT_NE(info.find("HDMV titles         : 4"), std::string::npos) << info;
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    fstest::run("rm -rf " + dir);
    std::remove(image.c_str());
}
