// New clips and play lists: the first clip on an empty drive with its title, movie objects and
// index entry; the next clip in the same play list; a new play list for another format, a full
// mark list or a mismatch refused; companion files and the name tag; the append rewrite equal to
// the whole one; a play list that lost its last play item losing its file. The tree is then read
// by bd_info and bd_list_titles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/app_msg.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_alloc.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_sys.h"

namespace alloc_helpers {

using avchd_test::scanned_ctx;

constexpr uint32_t FMT = 4; // the clip's video format above the file type

struct created_t {
    int result;
    std::u16string path;
};
created_t create(uint32_t type, const char16_t* ext = nullptr, int cap = AVCHD_PATH_CAP)
{
    char16_t out[AVCHD_PATH_CAP] = {u'x'};
    const mw_arg_t w[4] = {reinterpret_cast<mw_arg_t>(out), mw_arg_t(cap), reinterpret_cast<mw_arg_t>(ext), type};
    const int r = dmf_avchd_func(AVCHD_CMD_CREATE, reinterpret_cast<mw_arg_t>(w));
    return {r, out};
}

// The recorded clip of the path joins its play list as the play-list module adds it: a play item
// with one video stream, out time seconds x 45000, a mark for a new scene.
void add_clip(avchd_ctx_t* c, int plist, const std::u16string& path, uint32_t seconds, bool scene = true)
{
    avchd_plist_tbl_t& t = c->plist_tbl;
    ASSERT_EQ(avchd_plist_select(&t, uint32_t(plist)), 0);
    const int clip = avchd_num_from_path(path.c_str());
    avchd_pitem_info_t pi{};
    pi.clip = uint32_t(clip);
    std::copy_n("M2TS", 4, pi.codec);
    pi.cc = scene ? 1 : 6;
    pi.in_time = 45000;
    pi.out_time = 45000 + 45000 * seconds;
    pi.stn.n_video = 1;
    pi.stn.video.entry[0] = {1, 0x1011, 0};
    pi.stn.video.attr[0] = {0x1b, 4, 4, 0, 0};
    const avchd_plist_t& pl = t.plists[t.cur_plist];
    avchd_pitem_t p{0, 0, 0, 1, pi.cc, avchd_pitem_id(uint32_t(plist), uint32_t(clip)), &pi};
    ASSERT_EQ(avchd_add_pitem(&t, &p, pl.video_format), 0);
    if (scene) {
        avchd_mark_info_t mi{1, uint16_t(pl.pitem_count - 1), pi.in_time, 0xffff, 0};
        avchd_mark_t m{AVCHD_MARK_BYTES, 0, uint16_t(pl.pitem_count - 1), &mi};
        ASSERT_EQ(avchd_add_mark(&t, &m), 0);
    }
}

std::u16string mpl_path(int num)
{
    char16_t out[AVCHD_PATH_CAP];
    return avchd_get_path(AVCHD_PATH_MPL, uint32_t(num), out, AVCHD_PATH_CAP) == 0 ? out : u"";
}

bool pending(hmsg_t want)
{
    hmsg_t m = 0;
    while (hmsg_trcv(&m, 0) == 0)
        if (m == want)
            return true;
    return false;
}

} // namespace alloc_helpers
using namespace alloc_helpers;

TEST(avchd_alloc, clips_and_play_lists_are_allocated_and_written_as_players_read_them)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_alloc", image));
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = scanned_ctx();
        ASSERT_NE(c, nullptr);
        const std::u16string stream = u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\";
        avchd_tables_t& tb = c->tables;
        // The first clip: play list 00000, its three movie objects, one title on object 1, one
        // index entry of kind 1 and value 0, both files dirty.
        created_t a = create(FMT << 16);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.path, stream + u"00000.MTS");
        EXPECT_EQ(tb.mobj.count, 3u);
        ASSERT_EQ(tb.titles.count, 1);
        EXPECT_EQ(tb.titles.titles[0], 1u);
        EXPECT_EQ(tb.titles.first_play, 0u);
        EXPECT_EQ(tb.titles.top_menu, 2u);
        avchd_idx_titles_t& nt = tb.idx.blocks[0].titles;
        ASSERT_EQ(nt.movie_count, 1);
        EXPECT_EQ(std::string(nt.movie[0].name), "00000");
        EXPECT_EQ(nt.movie[0].kind, 1);
        EXPECT_EQ(nt.movie[0].value, 0);
        EXPECT_EQ(avchd_config().idx_dirty, 1);
        EXPECT_EQ(avchd_config().mobj_dirty, 1);
        const uint8_t jump[12] = {0x21, 0x81, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        EXPECT_TRUE(std::equal(jump, jump + 12, tb.mobj.elems[0].cmds));
        // Two allocations without a recording between them give the same number.
        EXPECT_EQ(create(FMT << 16).path, a.path);
        add_clip(c, 0, a.path, 2);
        created_t b = create(FMT << 16);
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(b.path, stream + u"00001.MTS");
        add_clip(c, 0, b.path, 3, false);
        ASSERT_EQ(avchd_write_plist_file(mpl_path(0).c_str(), 0), 0);
        EXPECT_EQ(avchd_config().idx_dirty, 0);
        EXPECT_EQ(avchd_config().mobj_dirty, 0);
        // Another format opens play list 00001 with a title on object 3, which plays it.
        created_t other = create(5u << 16);
        EXPECT_EQ(other.result, 1);
        EXPECT_EQ(other.path, stream + u"00002.MTS");
        ASSERT_EQ(tb.titles.count, 2);
        EXPECT_EQ(tb.titles.titles[1], 3u);
        EXPECT_EQ(tb.mobj.elems[3].cmds[7], 1);
        EXPECT_EQ(nt.movie[1].value, 1);
        add_clip(c, 1, other.path, 4);
        // A companion file names its play list, whose file then carries the name tag.
        created_t jpg = create(AVCHD_TYPE_COMPANION, u"JPG");
        EXPECT_EQ(jpg.result, 1);
        EXPECT_EQ(jpg.path, stream + u"00003_TAVOX.JPG");
        EXPECT_EQ(create(AVCHD_TYPE_COMPANION, u"JPG", 20).result, -1); // does not fit
        ASSERT_EQ(avchd_write_plist_file(mpl_path(1).c_str(), 1), 0);
        const std::string mpl1 = avchd_test::read_card(mpl_path(1));
        const uint32_t plist_at = avchd_test::be32_of(mpl1, 8);
        const size_t tag = plist_at + 4 + avchd_test::be32_of(mpl1, plist_at);
        EXPECT_EQ(mpl1.substr(tag, 12), std::string("TAVO.\0J\0P\0G\0", 12));
        EXPECT_EQ(avchd_test::be32_of(mpl1, 12), tag + 16);
        // Refusals: an undefined format, an unknown type, a mismatch with new play lists barred.
        EXPECT_EQ(create(0xffffu << 16).result, -1);
        created_t bad = create(FMT << 16 | 7);
        EXPECT_EQ(bad.result, -1);
        EXPECT_EQ(bad.path, u"");
        avchd_config().flags &= ~AVCHD_FLAG_COPY_CREATES;
        pending(0);
        EXPECT_EQ(create(FMT << 16).result, -1); // play list 00001 holds format 5
        EXPECT_TRUE(pending(AVCHD_EVENT_PLIST_MISMATCH));
        avchd_config().flags |= AVCHD_FLAG_COPY_CREATES;
        // Beyond mark_split marks a clip opens a new play list, a continuation stays.
        avchd_config().mark_split = 0;
        EXPECT_EQ(create(5u << 16 | AVCHD_TYPE_CLIP_CONT).result, 1);
        created_t split = create(5u << 16);
        EXPECT_EQ(split.result, 2);
        avchd_config().mark_split = 950;
        // Play lists are four at most.
        add_clip(c, 2, split.path, 1);
        created_t fourth = create(4u << 16);
        EXPECT_EQ(fourth.result, 3);
        add_clip(c, 3, fourth.path, 1);
        ASSERT_EQ(avchd_write_plist_file(mpl_path(2).c_str(), 1), 0);
        ASSERT_EQ(avchd_write_plist_file(mpl_path(3).c_str(), 1), 0);
        pending(0);
        EXPECT_EQ(create(5u << 16).result, -1);
        EXPECT_TRUE(pending(AVCHD_EVENT_PLIST_FULL));
        avchd_db_reset();
    });
    fstest::eject();
    const std::string dir = fstest::image_path("avchd_alloc_tree");
    fstest::run("rm -rf " + dir + " && mkdir -p " + dir);
    fstest::mtools("mcopy -s", image, "::PRIVATE " + dir);
    const std::string info = fstest::run("bd_info " + dir + "/PRIVATE/AVCHD 2>&1");
    EXPECT_EQ(info.find("\nEXIT"), std::string::npos) << info;
    EXPECT_NE(info.find("HDMV titles         : 4"), std::string::npos) << info;
    const std::string titles = fstest::run("bd_list_titles -a " + dir + "/PRIVATE/AVCHD 2>&1");
    EXPECT_EQ(titles.find("\nEXIT"), std::string::npos) << titles;
    // 00000 holds two clips of 2 s and 3 s.
    EXPECT_NE(titles.find("duration: 00:00:05 chapters:   1 angles:  1 clips:   2 (playlist: 00000.mpls)"), std::string::npos)
        << titles;
    EXPECT_NE(titles.find("duration: 00:00:04 chapters:   1 angles:  1 clips:   1 (playlist: 00001.mpls)"), std::string::npos)
        << titles;
    // mediainfo reads the index and the play lists as Blu-ray navigation files, without an error.
    struct mi_case {
        const char* file;
        const char* format;
        const char* duration; // the play list's, in ms
    };
    for (const mi_case& m : {mi_case{"INDEX.BDM", "Blu-ray Index", nullptr},
                             mi_case{"PLAYLIST/00000.MPL", "Blu-ray Playlist", "5000"},
                             mi_case{"PLAYLIST/00001.MPL", "Blu-ray Playlist", "4000"}}) {
        std::string mi = fstest::run("mediainfo --Full " + dir + "/PRIVATE/AVCHD/BDMV/" + m.file + " 2>&1");
        EXPECT_NE(mi.find(std::string("Format                                   : ") + m.format), std::string::npos) << mi;
        if (m.duration) {
            EXPECT_NE(mi.find(std::string("Duration                                 : ") + m.duration + " "),
                      std::string::npos)
                << mi;
        }
        std::transform(mi.begin(), mi.end(), mi.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        EXPECT_EQ(mi.find("error"), std::string::npos) << m.file;
    }
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    fstest::run("rm -rf " + dir);
    std::remove(image.c_str());
}

TEST(avchd_alloc, the_append_rewrite_equals_the_whole_one_and_an_emptied_play_list_loses_its_file)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_append", image));
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_ctx_t* c = scanned_ctx();
        ASSERT_NE(c, nullptr);
        const std::u16string path = mpl_path(0);
        std::string whole, append;
        std::vector<std::u16string> clips;
        for (int i = 0; i < 5; ++i) {
            clips.push_back(create(FMT << 16).path);
            add_clip(c, 0, clips.back(), uint32_t(i + 1), i % 2 == 0);
            // Each clip appended; the last time the whole file is written too, from the same
            // previous version.
            if (i == 4)
                whole = (avchd_write_plist_file(path.c_str(), 1), avchd_test::read_card(path));
            else
                ASSERT_EQ(avchd_write_plist_file(path.c_str(), 0), 0);
        }
        // The whole rewrite read the file the appends made; an append from it gives the same.
        ASSERT_EQ(avchd_write_plist_file(path.c_str(), 0), 0);
        append = avchd_test::read_card(path);
        EXPECT_EQ(append, whole); // no metadata: no date either
        // The play items survive a scan and rewrite once more to the same bytes.
        ASSERT_EQ(avchd_search_files(3), 0);
        ASSERT_EQ(c->plist_tbl.plists[0].pitem_count, 5);
        ASSERT_EQ(avchd_write_plist_file(path.c_str(), 0), 0);
        EXPECT_EQ(avchd_test::read_card(path), whole);
        // Every play item removed: the file goes, THUMB.TID is written again.
        char16_t tid[AVCHD_PATH_CAP];
        ASSERT_GE(avchd_get_path(AVCHD_PATH_TID, 0, tid, AVCHD_PATH_CAP), 0);
        ASSERT_EQ(ff_remove(tid), 0);
        for (const std::u16string& p : clips)
            ASSERT_EQ(avchd_del_pitem(&c->plist_tbl, avchd_pitem_id(0, uint32_t(avchd_num_from_path(p.c_str()))), 0), 0);
        EXPECT_EQ(avchd_plist_pitem_count(path.c_str(), 2), 0);
        ASSERT_EQ(avchd_write_plist_file(path.c_str(), 1), 0);
        ff_stat_t st{};
        EXPECT_LT(ff_fstat(path.c_str(), &st), 0);
        EXPECT_EQ(ff_fstat(tid, &st), 0);
        EXPECT_EQ(avchd_write_plist_file(u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00009.MPL", 1), -1); // no such play list
        avchd_db_reset();
    });
    fstest::eject();
    std::remove(image.c_str());
}
