// The DCF media-file manager on card images built with mkfs.fat and mtools: names and indexes,
// number maps, drive initialisation and the background scan, creation, browsing and the object
// operations, each checked afterwards with fsck.fat, mdir and mattrib.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_wstr.h"

namespace {

using dmfcard::file_t;

std::vector<hmsg_t> g_events;
void collect(hmsg_t e) { g_events.push_back(e); }

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

[[maybe_unused]] std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string N(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out += char(*s);
    return out;
}

const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};

// The middleware parts the DCF needs, the card up as drive D:, the DCF registered, an instance
// of vrtype for D: and the drive initialised (waiting for the whole card).
void start(uint32_t vrtype = DMF_VR_MIXED, const dcf_config_t* cfg = nullptr)
{
    fstest::boot_storage();
    mw_registry_clear();
    mw_sys_reset();
    ASSERT_EQ(mw_async_op_init(), 0);
    mw_set_app_callback(collect);
    g_events.clear();
    ff_set_own_unicode_mode(FF_MODE_ALWAYS);
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& w : dcf_id_word) {
        w.id = MW_DMF_ID_NONE;
        ASSERT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, A(&dcf_dmf_ops), A(&w)), 0);
    }
    mw_set_active_drive(3);
    const mw_dmf_inst_t inst{u'D', vrtype, 0, &DCF_ARGS};
    uint32_t index = 0;
    ASSERT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&inst), A(&index)), 0);
    if (cfg) {
        ASSERT_EQ(dcf_func(DCF_SET_CONFIG, A(cfg)), 0);
    }
    ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, A(u"D:")), 0);
}

// Lets the asynchronous file operations (lower priority than the test body) finish.
[[maybe_unused]] void settle() { dly_tsk(3000); }

int cmd(mw_cmd_t c, std::initializer_list<mw_arg_t> words)
{
    mw_arg_t r[6] = {};
    int i = 0;
    for (mw_arg_t w : words)
        r[i++] = w;
    return mw_dmf_cmd(c, 0, A(r));
}

class dcf_card : public ::testing::Test {
protected:
    void TearDown() override
    {
        fstest::eject();
        if (!image.empty())
            std::remove(image.c_str());
    }
    void card(const std::vector<file_t>& files, uint64_t sectors = 131072)
    {
        image = dmfcard::build(::testing::UnitTest::GetInstance()->current_test_info()->name(), files, "-F 32", sectors);
        ASSERT_FALSE(image.empty());
        fstest::insert(image);
    }
    std::string image;
};

// ---- Without a card: the front, names, indexes, maps --------------------------------------------

// The DCF registered and one instance for drive D: (no medium needed to set roots up).
dcf_root_t* roots_only(uint32_t vrtype, uint32_t dmf_id = 0, const void* args = &DCF_ARGS)
{
    comsvc_init();
    mw_registry_clear();
    mw_sys_reset();
    dmf_front_reset();
    dcf_reset();
    for (mw_dmf_reg_t& w : dcf_id_word) {
        w.id = MW_DMF_ID_NONE;
        mw_dmf_cmd(MW_DMF_REGISTER, A(&dcf_dmf_ops), A(&w));
    }
    const mw_dmf_inst_t inst{u'D', vrtype, dmf_id, args};
    uint32_t index = 0;
    if (mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&inst), A(&index)) < 0)
        return nullptr;
    dcf_ctrl_t* c = dcf_ctrl();
    return c->groups[0].root[vrtype == DMF_VR_MIXED ? 0 : vrtype];
}

TEST(dcf_names, names_give_indexes_and_indexes_give_the_names_back)
{
    sim::run_in_task([] {
        dcf_root_t* photo = roots_only(DMF_VR_MIXED);
        ASSERT_NE(photo, nullptr);
        dcf_root_t* movie = dcf_ctrl()->groups[0].root[2];
        struct Case {
            const char* name;
            dcf_obj_id_t index;  // 0: not a DCF name
            bool round_trip;     // the index names the file again
        };
        const Case cases[] = {
            {"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 0x40000000u | 100u << 17 | 1, true},
            {"D:\\DCIM\\999MEDIA\\TAVO9999.JPG", 0x40000000u | 999u << 17 | 9999, true},
            {"D:\\DCIM\\123MEDIA\\TAVO0042.MP4", 0x40000000u | 123u << 17 | 42, true},
            {"D:\\DCIM\\100MEDIA\\TAVO0001_SMALL.JPG", 0x40000000u | 100u << 17 | 1, false},
            {"D:\\DCIM\\100MEDIA\\TAVO0000.JPG", 0, false},    // number 0
            {"D:\\DCIM\\100MEDIA\\TAVO00A1.JPG", 0, false},    // not digits
            {"D:\\DCIM\\100MEDIA\\TAVO0001", 0, false},        // no "."
            {"TAVO0007.JPG", 0x40000000u | 7, false},           // no separator: directory 0
            {"D:\\DCIM\\1500MEDIA\\TAVO0001.JPG", 0x40000000u | (150u & 0x3ff) << 17 | 1, false},
            {"D:/DCIM/105MEDIA/TAVO0003.JPG", 0x40000000u | 105u << 17 | 3, false},
        };
        for (const Case& c : cases) {
            const std::u16string n = W(c.name);
            EXPECT_EQ(dcfu_fn_to_index(n.c_str(), 3, 4), c.index) << c.name;
            if (!c.round_trip)
                continue;
            dcf_root_t* r = dcfu_get_obj_type(n.c_str()) == 2 ? movie : photo;
            char16_t back[200];
            const char16_t* ext = wstr_rchr(n.c_str(), u'.');
            dcfu_index_to_fn(r, c.index, ext, 200, back);
            EXPECT_EQ(N(back), c.name);
        }
        // A name whose number does not fit the buffer is left empty, never cut.
        char16_t small[10] = u"junk";
        dcfu_index_to_fn(photo, cases[0].index, u".JPG", 10, small);
        EXPECT_EQ(small[0], 0);
        // A directory number above 1023 keeps its low 10 bits.
        EXPECT_EQ(dcfu_make_index(1100, 1), 0x40000000u | (1100u & 0x3ff) << 17 | 1);
        EXPECT_EQ(dcfu_index_to_dir(dcfu_make_index(999, 9999)), 999u);
        EXPECT_EQ(dcfu_index_to_file(dcfu_make_index(999, 9999)), 9999u);

        // Types by extension, media kinds, the extension table's rows.
        EXPECT_EQ(dcfu_get_obj_type(u"A.PLS"), -1);
        EXPECT_EQ(dcfu_get_obj_type(u"A.thm"), 2);
        EXPECT_EQ(dcfu_get_obj_type(u"A.m2ts"), 2);
        EXPECT_EQ(dcfu_get_obj_type(u"A.wav"), 1);
        EXPECT_EQ(dcfu_get_media_kind(u".thm", 0), 0);
        EXPECT_EQ(dcfu_get_media_kind(u".thm", 1), 1);
        EXPECT_EQ(dcfu_get_media_kind(u".mp3", 0), 3);
        EXPECT_EQ(dcfu_ext_root_type(u"X.MP4"), 2);
        EXPECT_EQ(dcfu_ext_root_type(u"X.MTS"), 3);
        EXPECT_EQ(dcfu_get_container_kind(u".MOV"), 2);

        // Name checks of the root.
        EXPECT_EQ(dcfu_check_dir_name(photo, u"100MEDIA"), 0);
        EXPECT_EQ(dcfu_check_dir_name(photo, u"100media"), -1);
        int number = 0;
        EXPECT_EQ(dcfu_parse_dir_name(photo, u"101ABCDE", &number), 0);
        EXPECT_EQ(number, 101);
        EXPECT_EQ(dcfu_parse_dir_name(photo, u"000MEDIA", &number), -1);
        EXPECT_EQ(dcfu_parse_dir_name(photo, u"100MED", &number), -1);
        EXPECT_EQ(dcfu_parse_dir_name(photo, u"10AMEDIA", &number), -1);
        EXPECT_EQ(dcfu_is_main_file(photo, u"TAVO0001.JPG"), 1);
        EXPECT_EQ(dcfu_is_main_file(photo, u"TA010001.JPG"), 0);    // a segment
        EXPECT_EQ(dcfu_is_main_file(photo, u"TAVO0001.THM"), 0);
        EXPECT_EQ(dcfu_is_main_file(photo, u"TAVO0001_small.JPG"), 0);
        EXPECT_EQ(dcfu_is_main_file(photo, u"TAVO0001.TXT"), 0);
    });
}

TEST(dcf_names, root_configurations_are_checked)
{
    sim::run_in_task([] {
        struct Case {
            uint32_t dmf_id;
            const char16_t* dir_prefix;
            const char16_t* file_prefix;
            uint32_t D, F;
            bool ok;
            const char* message;
        };
        const Case cases[] = {
            {0, u"MEDIA", u"TAVO", 3, 4, true, nullptr},
            {0, u"MEDI", u"TAVO", 3, 4, false, "The length of the dir_prefix MEDI is not right"},
            {0, u"MEDIAX", u"TAVO", 3, 4, false, "The length of the dir_prefix MEDIAX is not right"},
            {0, u"MEDIA", u"TAV", 3, 4, false, "The length of the file_prefix TAV is not right"},
            {2, u"ABCDEFGH", u"CLIP", 3, 4, true, nullptr},
            {2, u"ABCDEFGHI", u"CLIP", 3, 4, false, nullptr},
            {2, u"MEDIA", u"CLIP", 4, 4, false, nullptr},  // four directory digits
            {2, u"MEDIA", u"CLIP", 3, 6, false, nullptr},  // six file digits
            {2, u"MEDIA", u"CLIP", 3, 5, true, nullptr},
        };
        for (const Case& c : cases) {
            const dcf_create_args_t a0{nullptr, nullptr, c.dir_prefix, c.file_prefix};
            const dcf_create_args2_t a2{u"CAM", c.dir_prefix, c.file_prefix, 0, c.D, c.F};
            const void* args = c.dmf_id == 0 ? static_cast<const void*>(&a0) : &a2;
            dcf_root_t* r = roots_only(DMF_VR_PHOTO, c.dmf_id, args);
            EXPECT_EQ(r != nullptr && dcf_ctrl()->root_count == 1, c.ok) << N(c.dir_prefix) << " " << c.D << c.F;
            if (c.message) {
                EXPECT_TRUE(mw_printed(c.message)) << c.message;
            }
            if (c.ok && c.dmf_id == 2) {
                EXPECT_EQ(N(r->path), "D:\\CAM");
                EXPECT_EQ(r->highest_possible, dcfu_make_index(999, c.F == 5 ? 99999 : 9999));
            }
        }
        // The defaults right after init, and the limits of the configuration command.
        roots_only(DMF_VR_PHOTO);
        dcf_config_t cfg{};
        EXPECT_EQ(dcf_func(DCF_GET_CONFIG, A(&cfg)), 0);
        EXPECT_EQ(cfg.flags, 0x101bu);
        EXPECT_EQ(cfg.max_file_num, 999);
        EXPECT_EQ(cfg.max_dir_count, 900);
        EXPECT_EQ(cfg.max_dir_num, 999);
        EXPECT_EQ(cfg.min_dir_num, 100);
        EXPECT_EQ(cfg.create_mode, 0);
        EXPECT_EQ(cfg.file_pfix_mode, 0);
        dcf_config_t bad = cfg;
        bad.max_file_num = 10000;
        EXPECT_EQ(dcf_func(DCF_SET_CONFIG, A(&bad)), -1);
        EXPECT_TRUE(mw_printed("invalid max_file_num"));
        EXPECT_EQ(dcf_func(DCF_STATUS, 0) & 1, 1);   // the failure is in the status word
        bad = cfg;
        bad.min_dir_num = 99;
        EXPECT_EQ(dcf_func(DCF_SET_CONFIG, A(&bad)), -1);
        EXPECT_TRUE(mw_printed("invalid min_dir_num"));
        EXPECT_EQ(dcf_func(DCF_GET_CONFIG, A(&cfg)), 0);
        EXPECT_EQ(cfg.min_dir_num, 100);
        EXPECT_EQ(dcf_func(DCF_STATUS, 0) & 1, 0);   // and clear after the next success
        // A root type the group lacks.
        char16_t name[64];
        EXPECT_EQ(cmd(DCF_FIRST, {3, A(name), 64}), -1);
        // The index name comes from the movie's: the recorder and the index stores share it.
        const mw_arg_t r[3] = {A(name), 64, A(u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4")};
        EXPECT_EQ(dcf_func(DCF_TMP_NAME, A(r)), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0001.IDX");
        const mw_arg_t tight[3] = {A(name), 29, A(u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4")};
        EXPECT_EQ(dcf_func(DCF_TMP_NAME, A(tight)), -1);
        const mw_arg_t nodot[3] = {A(name), 64, A(u"D:\\DCIM\\100MEDIA\\TAVO0001")};
        EXPECT_EQ(dcf_func(DCF_TMP_NAME, A(nodot)), -1);
    });
}

TEST(dcf_maps, number_maps_and_directory_sets)
{
    sim::run_in_task([] {
        dcf_root_t* r = roots_only(DMF_VR_PHOTO);
        ASSERT_NE(r, nullptr);
        dcf_num_map_t* m = r->work;
        EXPECT_EQ(m->length, 1250);
        dcfu_reset_map(m);
        m->dir = 100;
        EXPECT_EQ(dcfu_map_last(m), 0);
        EXPECT_EQ(get_last_file_index(m), int64_t(dcfu_make_index(100, 0)));
        EXPECT_EQ(dcfu_map_next(m, 0), -1);
        for (int n : {1, 8, 9, 17, 9999})
            dcfu_map_set(m, n);
        struct Case {
            const char* what;
            int got, want;
        };
        const Case cases[] = {
            {"next from 0", dcfu_map_next(m, 0), 1},
            {"next from 1", dcfu_map_next(m, 1), 8},
            {"next from 9", dcfu_map_next(m, 9), 17},
            {"next from 17", dcfu_map_next(m, 17), 9999},
            {"next from 9999", dcfu_map_next(m, 9999), -1},
            {"prev of 9999", dcfu_map_prev(m, 9999), 17},
            {"prev of 8", dcfu_map_prev(m, 8), 1},
            {"prev of 1", dcfu_map_prev(m, 1), -1},
            {"last", dcfu_map_last(m), 9999},
            {"free after 0", dcfu_map_next_free(m, 0), 2},
            {"free after 7", dcfu_map_next_free(m, 7), 10},
            {"has 9", dcfu_map_has(m, 9), 1},
            {"has 0", dcfu_map_has(m, 0), 0},
            {"has 10000", dcfu_map_has(m, 10000), 0},
            {"set again", dcfu_map_set_index(m, dcfu_make_index(100, 8)), -1},
            {"set new", dcfu_map_set_index(m, dcfu_make_index(100, 2)), 0},
            {"has index", dcfu_map_has_index(m, dcfu_make_index(100, 2)), 1},
            {"other dir", dcfu_map_has_index(m, dcfu_make_index(101, 2)), 0},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.got, c.want) << c.what;
        // The next free number never passes 9999.
        for (int n = 9990; n <= 9998; ++n)
            dcfu_map_set(m, n);
        EXPECT_EQ(dcfu_map_next_free_index(m, dcfu_make_index(100, 9989)), -1);
        dcfu_map_clear(m, 9995);
        EXPECT_EQ(dcfu_map_next_free_index(m, dcfu_make_index(100, 9989)), int64_t(dcfu_make_index(100, 9995)));

        dcf_dirset_t set{};
        EXPECT_EQ(dcfu_dirset_last(&set), 0);
        EXPECT_EQ(dcfu_dirset_first(&set), -1);
        for (int d : {100, 107, 999})
            dcfu_dirset_add(&set, d);
        dcfu_dirset_add(&set, 99);     // below the range: ignored
        EXPECT_EQ(dcfu_dirset_count(&set), 3);
        EXPECT_EQ(dcfu_dirset_first(&set), 100);
        EXPECT_EQ(dcfu_dirset_next(&set, 100), 107);
        EXPECT_EQ(dcfu_dirset_next(&set, 999), -1);
        EXPECT_EQ(dcfu_dirset_prev(&set, 107), 100);
        EXPECT_EQ(dcfu_dirset_prev(&set, 100), -1);
        EXPECT_EQ(dcfu_dirset_last(&set), 999);
        dcfu_dirset_remove(&set, 999);
        EXPECT_EQ(dcfu_dirset_last(&set), 107);
    });
}

TEST(dmf_front, instances_bindings_and_bounds)
{
    sim::run_in_task([] {
        roots_only(DMF_VR_MOVIE);
        EXPECT_EQ(dmf_vrtype_map[2], DMF_BIND_DCF);
        EXPECT_EQ(mw_registry().dmf[0], &dcf_dmf_ops);
        EXPECT_EQ(mw_registry().dmf[2], &dcf_dmf_ops);
        // Registering under a word that is not one of the DCF's own is refused by its init.
        mw_dmf_reg_t other{MW_DMF_ID_NONE};
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, A(&dcf_dmf_ops), A(&other)), -1);
        mw_dmf_reg_t three{3};
        EXPECT_EQ(mw_dmf_cmd(MW_DMF_REGISTER, A(&dcf_dmf_ops), A(&three)), -1);
        EXPECT_TRUE(mw_printed("mw_dmf_register: Invalid DMF id: 3"));

        // The DMF id and the instance index come from callers: out of range is refused.
        EXPECT_EQ(mw_dmf_cmd(DCF_STATUS + 0x11, 7, 0), -1);                 // 0xbc0000a1, id 7
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, mw_arg_t(-1), 2), -1);
        const mw_arg_t two[2] = {0, 0};
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_SET, 0, A(two)), 0);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_SET, 5, A(two)), -1);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_GET, 1000000, A(two)), -1);
        EXPECT_TRUE(mw_printed("MW didn't have such DMF implementation -- -1"));

        // Finding: the later of two instances wins; the active drive through dmf_cur_drive.
        const mw_dmf_inst_t avchd_like{u'D', 2, 2, &DCF_ARGS};
        uint32_t index = 0;
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&avchd_like), A(&index)), 0);
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_FIND, A(u"D:"), 2), 2);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_FIND, A(u"E:"), 2), -1);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_FIND, A(dmf_cur_drive), 2), -1);  // no active drive
        EXPECT_EQ(dmf_cur_drive[0], u'X');
        mw_set_active_drive(3);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_FIND, A(dmf_cur_drive), 2), 2);
        EXPECT_EQ(dmf_cur_drive[0], u'D');

        // Wrappers by binding: dummy, unbound, split names follow the movie binding.
        char16_t name[64] = u"x";
        dmf_vrtype_map[1] = DMF_BIND_DUMMY;
        EXPECT_EQ(dmf_create_file(1, u"WAV", name, 64, 0), 0);
        EXPECT_EQ(N(name), "A:\\DUMMY");
        EXPECT_EQ(dmf_create_file(0, u"JPG", name, 64, 0), -1);
        EXPECT_TRUE(mw_printed("dmf_create_file: invalid vrtype(0)"));
        dmf_vrtype_map[2] = DMF_BIND_DUMMY;
        EXPECT_EQ(dmf_get_split_file(0, u"D:\\A.JPG", name, 64, 1), 0);
        EXPECT_EQ(N(name), "A:\\DUMMY");

        // The table holds 20 instances: a mixed root needing four more than fit is refused whole.
        while (dmf_inst_count() < 18)
            mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&avchd_like), A(&index));
        const mw_dmf_inst_t mixed{u'E', 3, 0, &DCF_ARGS};
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&mixed), A(&index)), -1);
        EXPECT_TRUE(mw_printed("Too many MW dmf instance were created."));
        EXPECT_EQ(dmf_inst_count(), 18);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&avchd_like), A(&index)), 0);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&avchd_like), A(&index)), 0);
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&avchd_like), A(&index)), -1);
        const mw_dmf_inst_t bad_id{u'D', 2, 3, &DCF_ARGS};
        EXPECT_EQ(mw_dmf_cmd(DMF_CMD_CREATE_INST, A(&bad_id), A(&index)), -1);
        EXPECT_TRUE(mw_printed("Invalid DMF implementation -- 3"));
    });
}

// ---- On a card ----------------------------------------------------------------------------------

TEST_F(dcf_card, smoke)

{
    card(dmfcard::dcf_tree(100, 2, 1, 3, "JPG"));
    sim::run_in_task([] {
        start();
        scardmgr_status_t st{};
        scardmgr_get_status(3, &st);
        printf("media type %d\n", st.media_type);
        const int n = mw_dmf_cmd(DCF_COUNT, 0, 3);
        EXPECT_EQ(n, 6);
        char16_t name[200] = {};
        EXPECT_EQ(cmd(DCF_FIRST, {3, A(name), 200}), 1);
        EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0001.JPG");
    });
}

} // namespace
