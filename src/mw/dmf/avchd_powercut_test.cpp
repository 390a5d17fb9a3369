// Power cut at every block write of a MOVIEOBJ.BDM rewrite and of an in-place INDEX.BDM rewrite:
// after the restart the scan gives a tree libbluray's bd_info accepts with both play lists, a
// movie-object file left as "tmp" is finished by the rename, an unreadable index is made again
// from the play lists on the drive, and fsck.fat finds the card clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_mpls.h"
#include "src/mw/dmf/avchd_scan.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_sys.h"

namespace {

avchd_ctx_t* cut_ctx()
{
    fstest::boot_storage();
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    avchd_db_reset();
    static dcf_root_cfg_t cfg{};
    std::copy_n(u"TAVOX", 6, cfg.file_prefix);
    const mw_dmf_inst_t inst{u'D', 0, 1, &cfg};
    if (dmf_avchd_init(nullptr) != 0 || dmf_avchd_create(&inst) != 3)
        return nullptr;
    mw_set_active_drive(3);
    return avchd_active_ctx();
}

// Two play lists of one clip each, listed as titles 0 and 1 with a movie object each.
void make_tree(avchd_ctx_t* c)
{
    ASSERT_EQ(avchd_search_files(3), 0);
    avchd_tables_t& t = c->tables;
    for (uint32_t n = 0; n < 2; ++n) {
        const avchd_idx_title_t title{n, {'0', '0', '0', '0', char('0' + n), 0}, 1, uint16_t(n)};
        ASSERT_EQ(avchd_idx_add_title(&t.idx.blocks[0].titles, &title), 0);
        ASSERT_EQ(avchd_title_push(&t.titles, n), 0);
        uint8_t cmds[24] = {0x22, 0x80, 0, 0, 0, 0, 0, uint8_t(n)};
        const avchd_mobj_ele_t mo{cmds, 0, 0, 2};
        ASSERT_EQ(add_avchd_mobj_ele(&t.mobj, &mo), 0);
        avchd_plist_tbl_t& pt = c->plist_tbl;
        ASSERT_EQ(avchd_new_plist(&pt, n, 0, 4), int(n));
        avchd_pitem_info_t pi{};
        pi.clip = n + 1;
        std::copy_n("M2TS", 4, pi.codec);
        pi.cc = 1;
        pi.out_time = 90000;
        pi.stn.n_video = 1;
        pi.stn.video.entry[0] = {1, 0x1011, 0};
        pi.stn.video.attr[0] = {0x1b, 4, 4, 0, 0};
        avchd_pitem_t p{0, 0, 0, 1, 1, avchd_pitem_id(n, n + 1), &pi};
        ASSERT_EQ(avchd_add_pitem(&pt, &p, 4), 0);
        char16_t path[AVCHD_PATH_CAP];
        ASSERT_EQ(avchd_get_path_on(c, AVCHD_PATH_MPL, n, path, AVCHD_PATH_CAP), 0);
        ASSERT_EQ(aplist_write_mpls(&pt, path), 0);
    }
    ASSERT_EQ(avchd_write_index_file(c), 0);
    ASSERT_EQ(avchd_write_mobj_file(c), 0);
}

} // namespace

TEST(avchd_powercut, rewrites_cut_at_every_block_leave_a_tree_the_scan_restores)
{
    const std::string base = dmfcard::build("avchd_cut_base", {});
    ASSERT_FALSE(base.empty());
    fstest::insert(base);
    sim::run_in_task([] {
        avchd_ctx_t* c = cut_ctx();
        ASSERT_NE(c, nullptr);
        make_tree(c);
        avchd_db_reset();
    });
    fstest::eject();
    const std::string image = fstest::image_path("avchd_cut");
    const std::string tree = fstest::image_path("avchd_cut_tree");
    for (int which = 0; which < 2; ++which) {
        bool done = false;
        for (int k = 0; !done && k < 200; ++k) {
            SCOPED_TRACE(std::string(which ? "INDEX.BDM" : "MOVIEOBJ.BDM") + " cut after " + std::to_string(k));
            fstest::run("cp --sparse=always " + base + " " + image);
            sim::sd_card* sd = dmfcard::insert(image);
            ASSERT_NE(sd, nullptr);
            sim::run_in_task([&] {
                avchd_ctx_t* c = cut_ctx();
                ASSERT_NE(c, nullptr);
                ASSERT_EQ(avchd_search_files(3), 0);
                ASSERT_EQ(c->plist_tbl.plist_count, 2);
                // A change to write: a third movie object, a new date in the index block.
                uint8_t cmds[24] = {0x22, 0x80};
                const avchd_mobj_ele_t mo{cmds, 0, 0, 2};
                ASSERT_EQ(add_avchd_mobj_ele(&c->tables.mobj, &mo), 0);
                const uint64_t before = sd->blocks_written();
                sd->cut_after_writes(k);
                if (which == 0)
                    avchd_write_mobj_file(c);
                else
                    avchd_write_index_file(c);
                ff_sync('D', 0);
                done = sd->blocks_written() - before < uint64_t(k);
                sd->cut_after_writes(-1);
                avchd_db_reset();
            });
            fstest::eject();
            // The restart.
            fstest::insert(image);
            sim::run_in_task([&] {
                avchd_ctx_t* c = cut_ctx();
                ASSERT_NE(c, nullptr);
                EXPECT_EQ(avchd_search_files(3), 0);
                EXPECT_EQ(c->plist_tbl.plist_count, 2);
                EXPECT_GE(c->tables.mobj.count, 2u);
                EXPECT_EQ(c->tables.titles.count, 2);
                avchd_db_reset();
            });
            fstest::eject();
            // A cut can leave clusters allocated to no file (the file system's matter, not the
            // database's): nothing else may be wrong.
            const std::string fsck = dmfcard::fsck(image);
            for (size_t from = 0, nl; from < fsck.size(); from = nl + 1) {
                nl = fsck.find('\n', from);
                if (nl == std::string::npos)
                    nl = fsck.size();
                const std::string line = fsck.substr(from, nl - from);
                bool benign = line.empty() || line == "EXIT";
                for (const char* ok : {"fsck.fat ", "Reclaimed ", "Free cluster summary wrong", "  Auto-correcting.",
                                       "Leaving filesystem unchanged.", image.c_str()})
                    benign = benign || line.rfind(ok, 0) == 0;
                EXPECT_TRUE(benign) << line << "\n" << fsck;
            }
            fstest::run("rm -rf " + tree + " && mkdir -p " + tree);
            fstest::mtools("mcopy -s", image, "::PRIVATE " + tree);
            const std::string info = fstest::run("bd_info " + tree + "/PRIVATE/AVCHD 2>&1");
            EXPECT_NE(info.find("HDMV titles         : 2"), std::string::npos) << info;
            const std::vector<std::string> files = dmfcard::mdir_all(image);
            EXPECT_EQ(std::count(files.begin(), files.end(), "::/PRIVATE/AVCHD/BDMV/tmp"), 0);
        }
        EXPECT_TRUE(done);
    }
    fstest::run("rm -rf " + tree);
    std::remove(image.c_str());
    std::remove(base.c_str());
}
