// The AVCHD database front: creates and their refusals, the paths of the tree with their
// capacity, the navigation commands on a drive's play lists, limits and maker identity.
#include <gtest/gtest.h>

#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_sys.h"

namespace {

mw_arg_t db_arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

int create(char16_t letter, const char16_t* prefix)
{
    dcf_root_cfg_t cfg{};
    std::u16string p(prefix);
    std::copy(p.begin(), p.end(), cfg.file_prefix);
    const mw_dmf_inst_t inst{letter, 0, 1, &cfg};
    return dmf_avchd_create(&inst);
}

std::u16string path_of(int kind, uint32_t num, int cap = AVCHD_PATH_CAP)
{
    char16_t out[AVCHD_PATH_CAP + 8];
    return avchd_get_path(kind, num, out, cap) == 0 ? std::u16string(out) : u"-1";
}

} // namespace

TEST(avchd_db, creates_paths_and_their_capacity)
{
    sim::run_in_task([] {
        fstest::boot_storage(); // the card manager names the drive of index 3
        avchd_db_reset();
        mw_dmf_reg_t word{MW_DMF_ID_NONE};
        ASSERT_EQ(dmf_avchd_init(&word), 0);
        EXPECT_EQ(word.id, AVCHD_DMF_ID);
        EXPECT_EQ(create(u'D', u"TAV"), -1);    // four units
        EXPECT_EQ(create(u'D', u"TA_VO"), -1);  // an underscore
        ASSERT_EQ(create(u'D', u"ABCDE"), 3);
        mw_set_active_drive(3);
        // The card registered under drive index 3 keeps its tree under PRIVATE.
        const struct {
            int kind;
            uint32_t num;
            const char16_t* path;
        } cases[] = {
            {AVCHD_PATH_BDM, 1, u"D:\\PRIVATE\\AVCHD\\BDMV\\00001.BDM"},
            {AVCHD_PATH_BACKUP, 2, u"D:\\PRIVATE\\AVCHD\\BDMV\\BACKUP\\00002"},
            {AVCHD_PATH_CPI, 12, u"D:\\PRIVATE\\AVCHD\\BDMV\\CLIPINF\\00012.CPI"},
            {AVCHD_PATH_MPL, 3, u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00003.MPL"},
            {AVCHD_PATH_MTS, 3999, u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\03999.MTS"},
            {AVCHD_PATH_INDX, 7, u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00007.indx"},
            {AVCHD_PATH_TDT, 9, u"D:\\PRIVATE\\AVCHD\\AVCHDTN\\THUMB.TDT"},
            {AVCHD_PATH_IDX, 4, u"D:\\PRIVATE\\AVCHD\\BDMV\\00004.IDX"},
            {AVCHD_PATH_TID, 0, u"D:\\PRIVATE\\AVCHD\\AVCHDTN\\THUMB.TID"},
            {AVCHD_PATH_COMPANION, 12, u"D:\\PRIVATE\\AVCHD\\BDMV\\STREAM\\00012_ABCDE"},
            {10, 1, u"-1"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(path_of(c.kind, c.num), c.path) << c.kind;
        // The path and its terminator must fit: one unit short gives -1 and an empty buffer.
        const std::u16string mpl = u"D:\\PRIVATE\\AVCHD\\BDMV\\PLAYLIST\\00003.MPL";
        EXPECT_EQ(path_of(AVCHD_PATH_MPL, 3, int(mpl.size()) + 1), mpl);
        char16_t small[48] = u"old";
        EXPECT_EQ(avchd_get_path(AVCHD_PATH_MPL, 3, small, int(mpl.size())), -1);
        EXPECT_EQ(small[0], 0);
        // A context without a root builds nothing.
        avchd_ctx_t none{};
        EXPECT_EQ(avchd_get_path_on(&none, AVCHD_PATH_MPL, 3, small, 48), -1);
        // Registered as internal storage, the drive keeps its tree at its root.
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_INTERNAL, 3), 0);
        ASSERT_GE(create(u'D', u"ABCDE"), 0);
        EXPECT_EQ(std::u16string(avchd_ctx_at(1)->root), u"D:\\");
        EXPECT_EQ(std::u16string(avchd_ctx_at(0)->root), u"D:\\PRIVATE\\");
        // Five contexts, then no more; the first of a drive is found.
        for (char16_t l : {u'E', u'F', u'G'})
            ASSERT_GE(create(l, u"ABCDE"), 0);
        EXPECT_EQ(create(u'H', u"ABCDE"), -1);
        EXPECT_EQ(avchd_find_ctx(3), avchd_ctx_at(0));
        // No active drive context: -1.
        mw_set_active_drive(7);
        EXPECT_EQ(path_of(AVCHD_PATH_MPL, 3), u"-1");
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_COUNT, 2), -1);
        avchd_db_reset();
    });
}

TEST(avchd_db, navigation_limits_and_maker_identity)
{
    sim::run_in_task([] {
        comsvc_init();
        avchd_db_reset();
        ASSERT_EQ(dmf_avchd_init(nullptr), 0);
        ASSERT_EQ(create(u'D', u"ABCDE"), 3);
        mw_set_active_drive(3);
        avchd_ctx_t* c = avchd_active_ctx();
        ASSERT_NE(c, nullptr);
        avchd_plist_tbl_t* t = &c->plist_tbl;
        char16_t out[AVCHD_PATH_CAP];
        const mw_arg_t first[2] = {db_arg(out), 0};
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_FIRST, db_arg(first)), -1); // no scene
        // Only clip 00000, in play list 7: first and last both give it.
        ASSERT_EQ(avchd_new_plist(t, 7, 0, 4), 0);
        avchd_pitem_t p{80, 0, 0, 1, 1, avchd_pitem_id(7, 0), nullptr};
        ASSERT_EQ(avchd_add_pitem(t, &p, 4), 0);
        for (uint32_t cmd : {uint32_t(AVCHD_CMD_FIRST), uint32_t(AVCHD_CMD_LAST)}) {
            out[0] = 0;
            EXPECT_EQ(dmf_avchd_func(cmd, db_arg(first)), 7);
            EXPECT_EQ(std::u16string(out), std::u16string(c->root) + u"AVCHD\\BDMV\\STREAM\\00000.MTS");
        }
        const char16_t* clip0 = u"D:\\AVCHD\\BDMV\\STREAM\\00000.MTS";
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_IS_FIRST, db_arg(clip0)), 0);
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_IS_LAST, db_arg(clip0)), 0);
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_COUNT, 2), 1);
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_SCENE_LEN, db_arg(clip0)), 1);
        // Segment 0 is the path itself; segment n = the scene's length is not there.
        mw_arg_t seg[4] = {db_arg(clip0), db_arg(out), AVCHD_PATH_CAP, 0};
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_SEGMENT, db_arg(seg)), 0);
        EXPECT_EQ(std::u16string(out), clip0);
        seg[3] = 1;
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_SEGMENT, db_arg(seg)), -1);
        // Kind 8 takes a thumbnail number until none is left.
        mw_arg_t kind8[4] = {AVCHD_PATH_TID, db_arg(out), AVCHD_PATH_CAP, db_arg(clip0)};
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_PATH, db_arg(kind8)), 0);
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_PATH, db_arg(kind8)), 1);
        c->tables.tidx.next_num = uint16_t(avchd_config().max_tidx);
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_PATH, db_arg(kind8)), -1);
        // Thumbnail values.
        const avchd_tidx_ent_t e{5, 42, 7, 8, 9};
        ASSERT_EQ(avchd_tidx_add(&c->tables.tidx, &e), -1); // next_num at its limit
        c->tables.tidx.next_num = 0;
        ASSERT_EQ(avchd_tidx_add(&c->tables.tidx, &e), 0);
        uint32_t v32 = 0;
        uint16_t va = 0, vb = 0;
        mw_arg_t find[4] = {42, db_arg(&v32), db_arg(&va), db_arg(&vb)};
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_TIDX_FIND, db_arg(find)), 0);
        EXPECT_EQ(v32 + va + vb, 24u);
        find[0] = 43;
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_TIDX_FIND, db_arg(find)), -1);
        // Limits: 999 items a play list taken, 1000 refused; ten play lists only with 128 MB.
        avchd_limits_t l{};
        ASSERT_EQ(dmf_avchd_func(AVCHD_CMD_GET_LIMITS, db_arg(&l)), 0);
        EXPECT_EQ(l.mark_split, 950);
        EXPECT_EQ(l.max_plist, 4);
        l.mark_split = 5;
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_SET_LIMITS, db_arg(&l)), 0);
        EXPECT_EQ(avchd_config().mark_split, 5u);
        l.max_pitem_per_plist = 1000;
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_SET_LIMITS, db_arg(&l)), -1);
        l.max_pitem_per_plist = 999;
        l.max_plist = 11;
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_SET_LIMITS, db_arg(&l)), -1);
        EXPECT_EQ(avchd_config().max_plist, 4u);
        // Maker identity and data.
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_SET_MAKER_ID, 0x0103), 0);
        uint16_t id = 0;
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_GET_MAKER_ID, db_arg(&id)), 0);
        EXPECT_EQ(id, 0x0103);
        uint32_t len = 0;
        ASSERT_NE(avchd_maker_data(&len), nullptr);
        EXPECT_EQ(len, 8u);
        const uint8_t longer[20] = {1, 2, 3};
        const mw_arg_t md[2] = {db_arg(longer), 20};
        EXPECT_EQ(dmf_avchd_func(AVCHD_CMD_MAKER_DATA, db_arg(md)), 0);
        EXPECT_EQ(avchd_maker_data(&len)[2], 3);
        EXPECT_EQ(len, 20u);
        EXPECT_EQ(dmf_avchd_func(0xbc000018, 0), -1);
        avchd_db_reset();
    });
}
