// INDEX.BDM and MOVIEOBJ.BDM written from a drive context: the layouts the readers take back,
// libbluray's bd_info on the tree copied out with mtools, a rewrite of MOVIEOBJ.BDM from the copy,
// and a rewrite that cannot read its source keeping the previous file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_bdm.h"
#include "src/mw/dmf/avchd_mpls.h"
#include "src/mw/dmf/avchd_test_util.h"
#include "src/mw/dmf/avchd_util.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_sys.h"

using avchd_test::read_card;
using avchd_test::be32_of;

// The steps build on one another through the same context. r gathers the writers' results in call
// order and is compared after the task ends; a failed ASSERT leaves the lambda early, so r comes
// out short and that comparison fails as well.
TEST(avchd_bdm, index_and_movie_objects_written_and_read_by_libbluray)
{
    std::string image;
    ASSERT_TRUE(avchd_test::insert_blank("avchd_bdm", image));
    std::vector<int> r;
    sim::run_in_task([&] {
        avchd_test::boot_card();
        avchd_db_reset();
        ASSERT_EQ(dmf_avchd_init(nullptr), 0);
        dcf_root_cfg_t cfg{};
        // Six units take the five letters and the closing 0.
        std::copy_n(u"TAVOX", 6, cfg.file_prefix);
        const mw_dmf_inst_t inst{u'D', 0, 1, &cfg};
        // The create answers the drive number, 'D' - 'A' = 3, which is also what the active drive
        // must be set to for avchd_active_ctx to find the context.
        ASSERT_EQ(dmf_avchd_create(&inst), 3);
        mw_set_active_drive(3);
        avchd_ctx_t* c = avchd_active_ctx();
        ASSERT_NE(c, nullptr);
        const std::u16string bdmv = std::u16string(c->root) + u"AVCHD\\BDMV\\";
        ASSERT_EQ(avchd_mkdirs((bdmv + u"PLAYLIST\\").c_str()), 0);
        // One title playing movie object 0; one index block with its names and maker data.
        avchd_tables_t& t = c->tables;
        // 0xffff is written as it stands and expected unchanged from the reader below.
        t.titles.first_play = t.titles.top_menu = 0xffff;
        ASSERT_EQ(avchd_title_push(&t.titles, 0), 0);
        avchd_ext_entry_t e{0x1000, 0x0100, 0, 0};
        ASSERT_EQ(avchd_idx_add_entry(&t.idx, &e), 0);
        ASSERT_EQ(avchd_idx_block_init(&t.idx, 0x0103, 2), 0);
        avchd_idx_block_t& b = t.idx.blocks[0];
        b.tail = 0x12345678;
        ASSERT_EQ(avchd_idx_add_fp(&b.titles, "00000"), 0);
        const avchd_idx_title_t title{0, "00000", 1, 0};
        ASSERT_EQ(avchd_idx_add_title(&b.titles, &title), 0);
        uint8_t maker_bytes[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 0};
        uint8_t* md = avchd_take<uint8_t>(8);
        ASSERT_NE(md, nullptr);
        std::copy_n(maker_bytes, 8, md);
        const avchd_maker_data_t mk{0x0103, 2, 0, 8, md};
        ASSERT_EQ(avchd_idx_add_maker_data(&b, &mk), 0);
        // Movie object 0: play play list 0, then nothing.
        const uint8_t cmds[24] = {0x22, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Two commands in 24 bytes, 12 bytes each; the offset 0 has no use while the commands are
        // in memory.
        const avchd_mobj_ele_t mo{const_cast<uint8_t*>(cmds), 0, 0, 2};
        ASSERT_EQ(add_avchd_mobj_ele(&t.mobj, &mo), 0);
        r.push_back(avchd_write_index_file(c));
        r.push_back(avchd_write_mobj_file(c));
        EXPECT_EQ(t.mobj.elems[0].cmds, nullptr); // in the file now
        const std::string mobj1 = read_card(bdmv + u"MOVIEOBJ.BDM");
        // Rewritten from the copy: the same bytes.
        r.push_back(avchd_write_mobj_file(c));
        // The second write found no commands in memory, so it took them from the file through tmp.
        // Equal bytes show that the copied form matches the one written from memory.
        EXPECT_EQ(read_card(bdmv + u"MOVIEOBJ.BDM"), mobj1);
        // A source position past the file: -1, the file and the object's position kept.
        t.mobj.elems[0].offset = 5000;
        // The file is 78 bytes long, so the copy from 5002 fails. The writer must then drop tmp
        // and put back the offset it had overwritten.
        r.push_back(avchd_write_mobj_file(c));
        EXPECT_EQ(t.mobj.elems[0].offset, 5000u);
        // The object's true position: 40 of header, 4 of length, 4 zeros and 2 of count make 50.
        t.mobj.elems[0].offset = 50;
        EXPECT_EQ(read_card(bdmv + u"MOVIEOBJ.BDM"), mobj1);
        // Read back by the database's own readers.
        avchd_tables_t back{};
        // Fresh tables, so that what is checked below comes from the card and not from the
        // context.
        ASSERT_EQ(avchd_create_tables(&back), 0);
        EXPECT_EQ(avchd_read_index_file((bdmv + u"INDEX.BDM").c_str(), &back), 0);
        EXPECT_EQ(back.titles.count, 1);
        EXPECT_EQ(back.titles.first_play, 0xffffu);
        ASSERT_EQ(back.idx.count, 1);
        EXPECT_EQ(back.idx.blocks[0].maker_id, 0x0103);
        EXPECT_EQ(back.idx.blocks[0].titles.movie_count, 1);
        EXPECT_EQ(back.idx.blocks[0].tail, 0u); // written as 0 whatever the block holds
        ASSERT_EQ(back.idx.blocks[0].maker_count, 1);
        EXPECT_EQ(back.idx.blocks[0].makers[0].data[0], 'a');
        EXPECT_EQ(avchd_read_mobj_file((bdmv + u"MOVIEOBJ.BDM").c_str(), &back), 0);
        EXPECT_EQ(back.mobj.count, 1u);
        EXPECT_EQ(back.mobj.elems[0].ncmd, 2u);
        avchd_destroy_tables(&back);
        // A play list for the title.
        avchd_plist_tbl_t& pt = c->plist_tbl;
        ASSERT_EQ(avchd_new_plist(&pt, 0, 0, 4), 0);
        avchd_pitem_info_t pi{};
        pi.clip = 1;
        std::copy_n("M2TS", 4, pi.codec);
        pi.cc = 1;
        pi.in_time = 45000, pi.out_time = 90000;
        pi.stn.n_video = 1;
        pi.stn.video.entry[0] = {1, 0x1011, 0};
        pi.stn.video.attr[0] = {0x1b, 4, 4, 0, 0};
        avchd_pitem_t p{0, 0, 0, 1, 1, avchd_pitem_id(0, 1), &pi};
        ASSERT_EQ(avchd_add_pitem(&pt, &p, 4), 0);
        r.push_back(aplist_write_mpls(&pt, (bdmv + u"PLAYLIST\\00000.MPL").c_str()));
        // The thumbnail index: empty, then three entries, read back with every value.
        const std::u16string tid = std::u16string(c->root) + u"AVCHD\\AVCHDTN\\THUMB.TID";
        ASSERT_EQ(avchd_mkdirs((std::u16string(c->root) + u"AVCHD\\AVCHDTN\\").c_str()), 0);
        r.push_back(avchd_write_tidx_file(c));
        std::string tbytes = read_card(tid);
        // 40 bytes of header, the 4-byte length and 28 bytes of fixed fields. The length read at
        // 40 counts what follows it, hence 28.
        EXPECT_EQ(tbytes.size(), 72u);
        EXPECT_EQ(be32_of(tbytes, 40), 28u);
        // The keys run 5, 6, 7 and the thumbnail numbers 7, 8, 9, so a mix-up of key and number
        // shows in the lookups below.
        for (uint16_t k = 0; k < 3; ++k) {
            const avchd_tidx_ent_t te{uint16_t(5 + k), uint16_t(7 + k), 16000u + k, 2, 3};
            ASSERT_EQ(avchd_tidx_add(&t.tidx, &te), 0);
        }
        r.push_back(avchd_write_tidx_file(c));
        tbytes = read_card(tid);
        // Three entries of 12 bytes add 36: 72 + 36 = 108 for the file and 28 + 36 = 64 for the
        // length.
        EXPECT_EQ(tbytes.size(), 108u);
        EXPECT_EQ(be32_of(tbytes, 40), 64u);
        avchd_tables_t tb{};
        ASSERT_EQ(avchd_create_tables(&tb), 0);
        ASSERT_EQ(avchd_read_tidx_file(tid.c_str(), &tb), 0);
        ASSERT_EQ(tb.tidx.count, 3);
        EXPECT_EQ(tb.tidx.ents[2].val32, 16002u);
        EXPECT_EQ(tb.tidx.next_num, 3);
        avchd_destroy_tables(&tb);
        // A mark's thumbnail: the mark of the clip's play item, its extension's key, that entry's number.
        avchd_ext_entry_t pe{0x1000, 0x0100, 0, 0};
        ASSERT_EQ(avchd_add_ext_entry(&pt.exts[0], &pe), 0);
        avchd_mark_t mk0{AVCHD_MARK_BYTES, 0, 0, nullptr};
        ASSERT_EQ(avchd_add_mark(&pt, &mk0), 0);
        // Key 6 belongs to the second thumbnail entry, whose number is 8; that is the answer
        // expected below.
        avchd_ext_mark_t xm{AVCHD_MARK_EXT_BYTES, 0, 6, nullptr};
        ASSERT_EQ(avchd_add_ext_mark(&pt.exts[0].blocks[0], &xm), 0);
        // 0xffff asks for the mark to be found from clip 1, the next call names mark 0 itself, and
        // both must reach the same entry.
        EXPECT_EQ(avchd_mark_thumbnail(c, 1, 0xffff), 8);
        EXPECT_EQ(avchd_mark_thumbnail(c, 1, 0), 8);
        // No mark was added for clip 2, so the search ends without a thumbnail.
        EXPECT_EQ(avchd_mark_thumbnail(c, 2, 0xffff), -1);
        char16_t tdt[AVCHD_PATH_CAP];
        const std::u16string clip1 = std::u16string(c->root) + u"AVCHD\\BDMV\\STREAM\\00001.MTS";
        // Four words: path kind, output buffer, capacity in the high 16 bits with the mark in the
        // low 16, and the clip's path.
        const mw_arg_t corr[4] = {AVCHD_PATH_TDT, reinterpret_cast<mw_arg_t>(tdt), mw_arg_t(AVCHD_PATH_CAP) << 16 | 0xffff,
                                  reinterpret_cast<mw_arg_t>(clip1.c_str())};
        // The command's result is the thumbnail number, while the path names the one file that
        // holds the thumbnails.
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_CORRESPONDING, reinterpret_cast<mw_arg_t>(corr)), 8);
        EXPECT_EQ(std::u16string(tdt), std::u16string(c->root) + u"AVCHD\\AVCHDTN\\THUMB.TDT");
        const std::string idx = read_card(bdmv + u"INDEX.BDM");
        EXPECT_EQ(idx.substr(0, 8), "INDX0100");
        EXPECT_EQ(be32_of(idx, 8), 78u);
        // Two fixed playback entries make 24 bytes, the title count 2 and the single title 12.
        EXPECT_EQ(be32_of(idx, 78), 24u + 2 + 12);
        // 50 bytes precede the object, which adds 4 of lead and count and 24 of commands. The
        // length at 40 is 78 - 44 = 34.
        EXPECT_EQ(mobj1.size(), 78u);
        EXPECT_EQ(be32_of(mobj1, 40), 34u);
        avchd_db_reset();
    });
    fstest::eject();
    // The one -1 is the deliberate rewrite from offset 5000. The last three are the play list and
    // the two thumbnail index writes.
    EXPECT_EQ(r, (std::vector<int>{0, 0, 0, -1, 0, 0, 0}));
    // The tree as a PC sees it.
    const std::string dir = fstest::image_path("avchd_bdm_tree");
    fstest::run("rm -rf " + dir + " && mkdir -p " + dir);
    // The tree lies under PRIVATE because the create adds that folder to the root of a card drive.
    fstest::mtools("mcopy -s", image, "::PRIVATE " + dir);
    const std::string info = fstest::run("bd_info " + dir + "/PRIVATE/AVCHD 2>&1");
    EXPECT_EQ(info.find("\nEXIT"), std::string::npos) << info;
    EXPECT_NE(info.find("detected AVCHD 8.3 filenames"), std::string::npos) << info;
    // The count matches the single title pushed above; first play and top menu are not part of it.
    EXPECT_NE(info.find("HDMV titles         : 1"), std::string::npos) << info;
    // The rewrites remove and rename files, so the file system itself is checked as well as the
    // contents.
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    fstest::run("rm -rf " + dir);
    std::remove(image.c_str());
}
