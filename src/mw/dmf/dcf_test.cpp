// The DCF media-file manager on card images built with mkfs.fat and mtools: names and indexes,
// number maps, drive initialisation and the background scan, creation, browsing and the object
// operations, each checked afterwards with fsck.fat, mdir and mattrib.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board/sd_card.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dcf_impl.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/mw_wstr.h"

namespace dcf_test {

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
void start(uint32_t vrtype = DMF_VR_MIXED, const dcf_config_t* cfg = nullptr, int init_result = 0)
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
    ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, A(u"D:")), init_result);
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

// The pieces of a path under a root: its folder's name part and number, the extension, and the
// name part the directory table records for an index.
TEST(dcf_names, path_pieces_extensions_and_recorded_name_parts)
{
    sim::run_in_task([] {
        dcf_root_t* photo = roots_only(DMF_VR_PHOTO);
        ASSERT_NE(photo, nullptr);
        dcf_root_t flat = *photo;  // files directly in the root path
        flat.dir_digits = 0;
        struct Case {
            const char* path;
            const dcf_root_t* root;
            int part_result;
            const char* part;
            int dir_num;
            int ext_result;
            const char* ext;
        };
        const Case cases[] = {
            {"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", photo, 0, "MEDIA", 100, 0, "JPG"},
            {"D:/DCIM/123ABCDE/TAVO0042.mp4", photo, 0, "ABCDE", 123, 0, "mp4"},
            {"100MEDIA\\TAVO0001.JPG", photo, 0, "MEDIA", 100, 0, "JPG"},          // relative path
            {"D:\\DCIM\\999\\TAVO0001.JPG", photo, 0, "", 999, 0, "JPG"},          // no name part
            {"D:\\DCIM\\12XMEDIA\\TAVO0001.JPG", photo, 0, "MEDIA", 0, 0, "JPG"},  // not D digits
            {"D:\\DCIM\\100ABCDEFGH\\TAVO0001.JPG", photo, 0, "ABCDEFGH", 100, 0, "JPG"},
            {"D:\\DCIM\\100ABCDEFGHI\\TAVO0001.JPG", photo, -2, "", 100, 0, "JPG"},  // name part of 9
            {"D:\\DCIM\\10\\TAVO0001.JPG", photo, -1, "", 0, 0, "JPG"},            // folder shorter than D
            {"TAVO0001.JPG", photo, -1, "", 0, 0, "JPG"},                          // no separator
            {"D:\\DCIM\\TAVO0001.JPG", &flat, -1, "", 0, 0, "JPG"},                // no folder level
            {"D:\\DCIM\\100MEDIA\\TAVO0001", photo, 0, "MEDIA", 100, -1, ""},      // no "."
            {"D:\\DCIM\\100MEDIA\\A.B.thm", photo, 0, "MEDIA", 100, 0, "thm"},     // the last "."
        };
        for (const Case& c : cases) {
            const std::u16string p = W(c.path);
            char16_t out[DCF_NAME_PART + 4];
            std::fill(std::begin(out), std::end(out), u'#');
            EXPECT_EQ(dcfu_get_dir_part(c.root, p.c_str(), out), c.part_result) << c.path;
            EXPECT_EQ(N(out), c.part) << c.path;
            EXPECT_EQ(dcfu_get_dir_num_of_fn(c.root, p.c_str()), c.dir_num) << c.path;
            char16_t ext[8] = u"junk";
            EXPECT_EQ(dcfu_get_ext(p.c_str(), ext, 8), c.ext_result) << c.path;
            EXPECT_EQ(N(ext), c.ext) << c.path;
        }
        // An extension longer than the output leaves it empty.
        char16_t ext[5] = u"junk";
        EXPECT_EQ(dcfu_get_ext(u"D:\\A.JPEGX", ext, 5), -1);
        EXPECT_EQ(ext[0], 0);
        EXPECT_EQ(dcfu_get_ext(u"D:\\A.JPEG", ext, 5), 0);
        EXPECT_EQ(N(ext), "JPEG");

        // The folder number rewritten in place, zero-padded; a number that does not fit is refused.
        struct Renumber {
            const char* path;
            int number;
            int result;
            const char* after;
        };
        const Renumber renumbers[] = {
            {"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 7, 0, "D:\\DCIM\\007MEDIA\\TAVO0001.JPG"},
            {"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 100, 0, "D:\\DCIM\\100MEDIA\\TAVO0001.JPG"},
            {"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 1000, -1, "D:\\DCIM\\100MEDIA\\TAVO0001.JPG"},
            {"D:\\DCIM\\1X0MEDIA\\TAVO0001.JPG", 101, -1, "D:\\DCIM\\1X0MEDIA\\TAVO0001.JPG"},
        };
        for (const Renumber& r : renumbers) {
            std::u16string p = W(r.path);
            EXPECT_EQ(dcfu_set_dir_num_of_fn(photo, p.data(), r.number), r.result) << r.path << " " << r.number;
            EXPECT_EQ(N(p.c_str()), r.after);
        }

        struct Letters {
            const char16_t* text;
            int want;
        };
        const Letters letters[] = {{u"JPG", 1}, {u"jpeg", 1}, {u"ABCDEF", 1}, {u"A", 1}, {u"ABCDEFG", 0},
                                   {u"", 0},    {u"MP4", 0},  {u"J_G", 0},    {u"J.G", 0}, {nullptr, 0}};
        for (const Letters& l : letters)
            EXPECT_EQ(dcfu_check_ext_letters(l.text), l.want) << (l.text ? N(l.text) : "null");

        // The directory table's name part of an index's folder; none recorded: empty.
        dcf_dir_table_set(101, u"ABCDE");
        char16_t part[DCF_NAME_PART] = u"junk";
        EXPECT_EQ(dcfu_get_dir_part_of_index(photo, dcfu_make_index(101, 1), part), 0);
        EXPECT_EQ(N(part), "ABCDE");
        EXPECT_EQ(dcfu_get_dir_part_of_index(photo, dcfu_make_index(102, 1), part), 0);
        EXPECT_EQ(N(part), "");
        EXPECT_EQ(dcfu_get_dir_part_of_index(nullptr, dcfu_make_index(101, 1), part), -1);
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
            int64_t got, want;
        };
        const Case cases[] = {
            {"next index after 9", dcfu_map_next_index(m, dcfu_make_index(100, 9)), dcfu_make_index(100, 17)},
            {"next index after 9999", dcfu_map_next_index(m, dcfu_make_index(100, 9999)), -1},
            {"next index keeps the map's folder", dcfu_map_next_index(m, dcfu_make_index(101, 1)),
             dcfu_make_index(100, 8)},
            {"prev index of 8", dcfu_map_prev_index(m, dcfu_make_index(100, 8)), dcfu_make_index(100, 1)},
            {"prev index of 1", dcfu_map_prev_index(m, dcfu_make_index(100, 1)), -1},
            {"prev free below 9", dcfu_map_prev_free(m, 9), 7},
            {"prev free below 2", dcfu_map_prev_free(m, 2), -1},
            {"prev free below 1", dcfu_map_prev_free(m, 1), -1},
            {"prev free below 10000", dcfu_map_prev_free(m, 10000), 9998},
            {"prev free index below 18", dcfu_map_prev_free_index(m, dcfu_make_index(100, 18)), dcfu_make_index(100, 16)},
            {"prev free index below 1", dcfu_map_prev_free_index(m, dcfu_make_index(100, 1)), -1},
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

// Which root a file belongs to (by drive and extension, by its folders), which root a
// configuration names, and the sort of folder numbers.
TEST(dcf_maps, roots_of_files_configurations_and_sorted_numbers)
{
    sim::run_in_task([] {
        ASSERT_NE(roots_only(DMF_VR_MIXED), nullptr);
        dcf_ctrl_t* c = dcf_ctrl();
        EXPECT_EQ(dcfu_group_base(0), 0);
        EXPECT_EQ(dcfu_group_base(4), 16);
        struct Case {
            const char* name;
            int slot;      // by drive and extension
            int proot;     // by folders, among all twenty slots
            const char* message = nullptr;
        };
        const Case cases[] = {
            {"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 0, 0},
            {"d:\\dcim\\100media\\tavo0001.mp4", 2, 2},
            {"D:\\DCIM\\100MEDIA\\TAVO0001.WAV", 1, 1},
            {"D:/DCIM/100MEDIA/TAVO0001.MOV", 2, -1},                      // not the root's separator
            {"D:\\DCIM\\100ABCDE\\TAVO0001.JPG", 0, -1},                   // another name part, same length
            {"D:\\DCIM\\100ABC\\TAVO0001.JPG", 0, 0},                      // a name part of another length
            {"D:\\DCIM\\100MEDIA\\ABCD0001.JPG", 0, -1},                   // another prefix, same length
            {"D:\\DCIM\\100MEDIA\\ABCDE0001.JPG", 0, 0},                   // a prefix of another length
            {"D:\\OTHER\\100MEDIA\\TAVO0001.JPG", 0, -1},                  // another root path
            {"D:\\DCIM\\TAVO0001.JPG", 0, -1},                             // no folder level
            {"E:\\DCIM\\100MEDIA\\TAVO0001.JPG", -1, -1},                  // a drive without roots
            {"TAVO0001.JPG", -1, -1},
            {"D:\\DCIM\\100MEDIA\\TAVO0001.THM", -1, -1, "invalid type (0)"},
            {"D:\\DCIM\\100MEDIA\\TAVO0001.PLS", -1, -1, "invalid type (0)"},
        };
        for (const Case& k : cases) {
            const std::u16string n = W(k.name);
            dcf_root_t* r = reinterpret_cast<dcf_root_t*>(1);
            EXPECT_EQ(dcfu_check_dcfr_by_fn(c, n.c_str(), &r), k.slot) << k.name;
            EXPECT_EQ(r, k.slot < 0 ? nullptr : &c->roots[k.slot]) << k.name;
            if (k.message) {
                EXPECT_TRUE(mw_printed(std::string("dcfu_check_dcfr_by_fn: ") + k.message, 1)) << k.name;
            }
            EXPECT_EQ(dcfu_check_proot_by_fn(c, n.c_str(), DCF_ROOTS), k.proot) << k.name;
            if (k.message) {
                EXPECT_TRUE(mw_printed(std::string("dcfu_check_proot_by_fn: ") + k.message, 1)) << k.name;
            }
        }
        // Only the slots counted are looked at.
        EXPECT_EQ(dcfu_check_proot_by_fn(c, u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", 2), -1);
        EXPECT_EQ(dcfu_check_proot_by_fn(c, u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4", 3), 2);

        // A configuration names the first root set up with all of it (the root type is not part).
        const dcf_root_cfg_t own{0, 3, 4, 2, u"D:\\", u"MEDIA", u"TAVO", u"DCIM"};
        auto with = [&](auto change) {
            dcf_root_cfg_t x = own;
            change(x);
            return x;
        };
        struct Cfg {
            const char* what;
            dcf_root_cfg_t cfg;
            int count;
            int want;
        };
        const Cfg cfgs[] = {
            {"the roots' own", own, DCF_ROOTS, 0},
            {"none counted", own, 0, -1},
            {"another file prefix", with([](dcf_root_cfg_t& x) { x.file_prefix[3] = u'X'; }), DCF_ROOTS, -1},
            {"another name part", with([](dcf_root_cfg_t& x) { x.dir_prefix[0] = u'X'; }), DCF_ROOTS, -1},
            {"another DCIM name", with([](dcf_root_cfg_t& x) { x.dcim[3] = u'X'; }), DCF_ROOTS, -1},
            {"five file digits", with([](dcf_root_cfg_t& x) { x.file_digits = 5; }), DCF_ROOTS, -1},
            {"two folder digits", with([](dcf_root_cfg_t& x) { x.dir_digits = 2; }), DCF_ROOTS, -1},
            {"free naming", with([](dcf_root_cfg_t& x) { x.mode = 2; }), DCF_ROOTS, -1},
            {"no DCIM name", with([](dcf_root_cfg_t& x) { x.dcim[0] = 0; }), DCF_ROOTS, -1},
            {"no root path", with([](dcf_root_cfg_t& x) { x.root_path[0] = 0; }), DCF_ROOTS, -1},
        };
        for (const Cfg& k : cfgs)
            EXPECT_EQ(dcfu_find_root_by_cfg(c->roots, &k.cfg, k.count), k.want) << k.what;

        // Free naming without a DCIM name: the root path loses its closing separator, and the
        // files lie directly in it.
        const dcf_create_args2_t flat{u"CAR", u"", u"REC", 0, 0, 5};
        ASSERT_NE(roots_only(DMF_VR_MOVIE, 2, &flat), nullptr);
        c = dcf_ctrl();
        const dcf_root_cfg_t flat_cfg{2, 0, 5, 2, u"D:\\CAR\\", u"", u"REC", u""};
        EXPECT_EQ(dcfu_find_root_by_cfg(c->roots, &flat_cfg, DCF_ROOTS), 2);
        EXPECT_EQ(dcfu_check_proot_by_fn(c, u"D:\\CAR\\REC00001.MP4", DCF_ROOTS), 2);
        EXPECT_EQ(dcfu_check_proot_by_fn(c, u"D:\\CAR\\100\\REC00001.MP4", DCF_ROOTS), -1);
        EXPECT_EQ(dcfu_check_proot_by_fn(c, u"D:\\CAR\\REC00001.JPG", DCF_ROOTS), -1) << "no photo root";

        // Folder numbers sorted between two positions, both included.
        struct Sort {
            std::vector<uint16_t> in;
            int first, last;
            std::vector<uint16_t> want;
        };
        const Sort sorts[] = {
            {{5, 3, 9, 1, 7}, 0, 4, {1, 3, 5, 7, 9}},
            {{5, 3, 9, 1, 7}, 1, 3, {5, 1, 3, 9, 7}},
            {{999, 100, 100, 500}, 0, 3, {100, 100, 500, 999}},
            {{2, 1}, 1, 1, {2, 1}},
            {{2, 1}, 1, 0, {2, 1}},
            {{3, 2, 1}, -1, 2, {3, 2, 1}},
        };
        for (const Sort& k : sorts) {
            std::vector<uint16_t> a = k.in;
            dcfu_sort_numbers(a.data(), k.first, k.last);
            EXPECT_EQ(a, k.want) << k.first << ".." << k.last;
        }
    });
}

TEST(dcf_maps, the_object_list_keeps_its_limit_and_sorts_by_index)
{
    sim::run_in_task([] {
        ASSERT_NE(roots_only(DMF_VR_PHOTO), nullptr);
        dcfu_list_t* l = nullptr;
        ASSERT_EQ(dcfu_list_create(&l), 0);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->limit, 1000u);
        // Descending indexes, a thumbnail companion and a type-7 entry among them.
        for (uint32_t n = 1000; n >= 1; --n)
            ASSERT_EQ(dcfu_list_add(l, dcfu_make_index(100, n), u"TAVO_A_NAME_LONGER_THAN_16", u".JPG", 1, n, 0), 0)
                << n;
        EXPECT_EQ(dcfu_list_add(l, dcfu_make_index(101, 1), u"X", u".JPG", 1, 1, 0), -1);
        EXPECT_TRUE(mw_printed("ERROR: Reached the maximun value: 1000", 2));
        l->limit = 1000;
        l->count = 999;
        EXPECT_EQ(dcfu_list_add(l, dcfu_make_index(101, 2), u"T", u".Thm", 1, 1, 2), 0);
        EXPECT_EQ(dcfu_list_add(l, dcfu_make_index(101, 3), u"S", u".JPG", 1, 1, 7), 0);
        EXPECT_EQ(dcfu_list_add(l, dcfu_make_index(101, 4), u"S", u".JPG", 1, 1, 0), 0);
        EXPECT_EQ(dcfu_list_add(l, dcfu_make_index(101, 5), u"S", u".JPG", 1, 1, 0), -1);
        EXPECT_EQ(l->count, 1002u);
        EXPECT_EQ(std::u16string(l->entries[0].name), u"TAVO_A_NAME_LONG") << "cut to 16 characters";
        EXPECT_EQ(std::u16string(l->entries[999].ext), u".Thm");
        // Removing moves the later entries down; sorting orders by index and takes max_file_num.
        ASSERT_EQ(dcfu_list_remove(l, dcfu_make_index(100, 1000)), 0);
        EXPECT_EQ(dcfu_list_remove(l, dcfu_make_index(100, 1000)), -1);
        EXPECT_EQ(l->count, 1001u);
        EXPECT_EQ(l->entries[0].index, dcfu_make_index(100, 999));
        ASSERT_EQ(dcfu_list_sort(l), 0);
        EXPECT_EQ(l->limit, 999u);
        for (uint32_t i = 0; i + 1 < l->count; ++i)
            ASSERT_LT(l->entries[i].index, l->entries[i + 1].index) << i;
        EXPECT_EQ(l->entries[0].index, dcfu_make_index(100, 2)) << "number 1 was overwritten above";
        EXPECT_EQ(l->entries[0].size, 2u);
        EXPECT_EQ(l->entries[l->count - 1].index, dcfu_make_index(101, 4));
        dcfu_list_free(l);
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
        // The slot past the three holds another module's table: never taken for a manager.
        static constexpr mw_ops_t EDITOR = {.init = [] { return 0; }, .func = nullptr};
        mw_editor_cmd(MW_EDITOR_REGISTER, A(&EDITOR), 0);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 3, 2), -1);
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

// Writes n bytes to a name the manager gave.
void write_file(const char16_t* name, uint32_t n)
{
    ff_file_t* f = ff_fopen(name, u"w");
    ASSERT_NE(f, nullptr) << N(name);
    const std::string data = fstest::pattern(n, 7);
    EXPECT_EQ(ff_fwrite(data.data(), 1, n, f), int(n));
    ff_fclose(f);
}

dcf_root_t* root(uint32_t type) { return dcf_ctrl()->groups[dcf_ctrl()->active_group].root[type]; }

bool has_line(const std::vector<std::string>& lines, const std::string& want)
{
    for (const std::string& l : lines)
        if (l == want)
            return true;
    return false;
}

// A card as cameras and PCs leave them: DCF folders, foreign names, segments, leftovers.
std::vector<file_t> mixed_card()
{
    std::vector<file_t> f = dmfcard::dcf_tree(100, 1, 1, 3, "JPG", 1000);
    const std::vector<file_t> more = {
        {"DCIM/100MEDIA/tavo0004.jpg", 400},          // lower case: still object 4
        {"DCIM/100MEDIA/TAVO0005.JPG", 0},            // empty: removed by the scan
        {"DCIM/100MEDIA/TAVO0000.JPG", 100},          // number 0
        {"DCIM/100MEDIA/TAVO10000.JPG", 100},         // five digits
        {"DCIM/100MEDIA/Holiday at the sea.JPG", 100},// a long name only
        {"DCIM/100MEDIA/TAVO0006.edt", 100},          // not a media file
        {"DCIM/102MEDIA/TAVO0010.WAV", 300},
        {"DCIM/105MEDIA/TA010001.MP4", 2000},         // a segment before its main file
        {"DCIM/105MEDIA/TAVO0001.MP4", 5000},
        {"DCIM/105MEDIA/TA020001.MP4", 700},
        {"DCIM/105MEDIA/TAVO0001.THM", 50},
        {"DCIM/105MEDIA/TAVO0001.IDX", 64},           // leftover index of the movie
        {"DCIM/100ABCDE/TAVO0001.JPG", 100},          // a foreign folder of number 100
        {"DCIM/ABCDE/TAVO0002.JPG", 100},             // not a DCF folder
        {"DCIM/103MEDIA", 0, false, true},            // an empty folder
        {"MISC/NOTES.TXT", 10},
    };
    f.insert(f.end(), more.begin(), more.end());
    return f;
}

TEST_F(dcf_card, the_first_scan_names_the_next_file_and_the_task_scans_the_rest)
{
    card(mixed_card());
    sim::run_in_task([] {
        start();
        // Waited for the whole card: no event.
        EXPECT_TRUE(g_events.empty());
        struct Count {
            uint32_t type;
            int objects;
        };
        for (const Count& c : {Count{3, 6}, Count{0, 4}, Count{1, 1}, Count{2, 1}})
            EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, c.type), c.objects) << c.type;
        char16_t name[200] = {};
        EXPECT_EQ(cmd(DCF_FIRST, {3, A(name), 200}), 1);
        EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0001.JPG");
        // The movie: its main file and two segments, the thumbnail companion beside.
        EXPECT_EQ(cmd(DCF_LAST, {3, A(name), 200}), 3);
        EXPECT_EQ(N(name), "D:\\DCIM\\105MEDIA\\TAVO0001.MP4");
        EXPECT_EQ(root(3)->cur_flags & 1, 1);
        EXPECT_EQ(root(3)->cur_size, 7700u);
        uint64_t total = 0;
        EXPECT_EQ(cmd(DCF_TOTAL_SIZE, {3, A(&total)}), 0);
        EXPECT_EQ(total, 3000u + 400 + 300 + 7700);
        // Stepping on from the last wraps to the first; back again to the last.
        EXPECT_EQ(cmd(DCF_NEXT, {3, A(name), 200}), 1);
        EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0001.JPG");
        EXPECT_EQ(cmd(DCF_PREV, {3, A(name), 200}), 3);
        EXPECT_EQ(cmd(DCF_PREV, {3, A(name), 200}), 1);
        EXPECT_EQ(N(name), "D:\\DCIM\\102MEDIA\\TAVO0010.WAV");
        // The mixed root's move is the sound root's too.
        EXPECT_EQ(root(1)->cur_index, dcfu_make_index(102, 10));
        EXPECT_EQ(cmd(DCF_IS_LAST, {3, A(u"D:\\DCIM\\105MEDIA\\TAVO0001.MP4")}), 1);
        EXPECT_EQ(cmd(DCF_IS_FIRST, {3, A(u"D:\\DCIM\\105MEDIA\\TAVO0001.MP4")}), 0);
        EXPECT_EQ(cmd(DCF_POS, {3, A(u"D:\\DCIM\\102MEDIA\\TAVO0010.WAV")}), 4);
        EXPECT_EQ(cmd(DCF_SEG_COUNT, {2, A(u"D:\\DCIM\\105MEDIA\\TAVO0001.MP4")}), 3);
        EXPECT_EQ(cmd(DCF_SPLIT_NAME, {2, A(u"D:\\DCIM\\105MEDIA\\TAVO0001.MP4"), A(name), 0, 2}), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\105MEDIA\\TA020001.MP4");
        EXPECT_EQ(cmd(DCF_SPLIT_NAME, {2, A(u"D:\\DCIM\\105MEDIA\\TAVO0001.MP4"), A(name), 0, 3}), -1);
        EXPECT_EQ(name[0], 0);
        // Directories: 100, 102 and 105 are the root's (100ABCDE is not a second 100); the empty
        // 103 went with the scan, and the manager, told of its removal, no longer counts it.
        EXPECT_EQ(mw_dmf_cmd(DCF_DIR_COUNT, 0, 3), 3);
        EXPECT_EQ(cmd(DCF_DIR_LAST, {3, A(name)}), 1);
        EXPECT_EQ(N(name), "D:\\DCIM\\105MEDIA");
        EXPECT_EQ(cmd(DCF_DIR_NEXT, {3, A(name)}), -1);
        EXPECT_EQ(name[0], 0);

        // Initialising without waiting: the first scan reads the newest folder only, the task
        // the rest, and the application hears of both.
        g_events.clear();
        EXPECT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE, 0, A(u"D:")), 0);
        EXPECT_EQ(root(3)->obj_count, 1u);
        EXPECT_EQ(g_events, std::vector<hmsg_t>{DCF_EVT_REFRESH_QUEUED});
        dcf_wait_idle();
        EXPECT_EQ(root(3)->obj_count, 6u);
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{DCF_EVT_REFRESH_QUEUED, DCF_EVT_REFRESH_DONE}));
        // Date commands while date sorting is off.
        const mw_arg_t ymd[4] = {0, 2026, 12, 14};
        EXPECT_EQ(dcf_func(DCF_DATE_FIRST_OP, A(ymd)), -1);
        EXPECT_TRUE(mw_printed("!!!!!! Date sorting is not enabled!"));
        EXPECT_EQ(cmd(DCF_DATE_CUR, {3, A(name), 200}), -1);
        // The front's drive initialisation reaches the DCF of DMF id 0.
        g_events.clear();
        EXPECT_EQ(dmf_init_drive(u"D:"), 0);
        dcf_wait_idle();
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{DCF_EVT_REFRESH_QUEUED, DCF_EVT_REFRESH_DONE}));
        // The system module's root change reaches the DCF.
        g_events.clear();
        EXPECT_NE(mw_set_root(u"D:\\"), -2);
        dcf_wait_idle();
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{DCF_EVT_REFRESH_QUEUED, DCF_EVT_REFRESH_DONE}));
    });
    // The empty file and the empty folder went; everything else is where it was.
    const auto lines = dmfcard::mdir_all(image);
    EXPECT_FALSE(has_line(lines, "::/DCIM/100MEDIA/TAVO0005.JPG"));
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("::/DCIM/103MEDIA"), std::string::npos) << l;
    EXPECT_TRUE(has_line(lines, "::/DCIM/100MEDIA/TAVO0000.JPG"));
    EXPECT_TRUE(has_line(lines, "::/DCIM/105MEDIA/TAVO0001.IDX"));
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}

TEST_F(dcf_card, stepping_through_every_object_follows_the_card)
{
    // Folders 100-111 with a gap, three to five files each, an empty folder in between.
    std::vector<file_t> f;
    for (int d = 100; d <= 111; ++d) {
        if (d == 104)
            continue;
        const auto t = dmfcard::dcf_tree(d, 1, d % 3 + 1, 3 + d % 3, d % 2 ? "JPG" : "MP4", 100 + d);
        f.insert(f.end(), t.begin(), t.end());
    }
    f.push_back({"DCIM/104MEDIA", 0, false, true});
    card(f);
    // What mtools lists, in (folder, number) order: the order of the indexes.
    std::vector<std::string> want;
    for (const std::string& l : dmfcard::mdir_all(image))
        if (l.size() > 22 && l.find("::/DCIM/1") == 0 && l.find('.') != std::string::npos)
            want.push_back("D:" + l.substr(2));
    for (std::string& w : want)
        for (char& ch : w)
            ch = ch == '/' ? '\\' : ch;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(want.size(), f.size() - 1);
    sim::run_in_task([&] {
        for (int wait : {1, 0}) {
            SCOPED_TRACE(wait);
            start();
            if (!wait) {
                ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE, 0, A(u"D:")), 0);
                dcf_wait_idle();
            }
            EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 3), int(want.size()));
            char16_t name[200] = {};
            std::vector<std::string> got;
            ASSERT_GE(cmd(DCF_FIRST, {3, A(name), 200}), 1);
            got.push_back(N(name));
            while (got.size() < want.size() + 1 && cmd(DCF_NEXT, {3, A(name), 200}) >= 1)
                got.push_back(N(name));
            ASSERT_EQ(got.size(), want.size() + 1);
            EXPECT_EQ(got.back(), want.front());   // wrapped
            got.pop_back();
            EXPECT_EQ(got, want);
            // And backwards from the last.
            ASSERT_GE(cmd(DCF_LAST, {3, A(name), 200}), 1);
            EXPECT_EQ(N(name), want.back());
            for (size_t k = want.size() - 1; k-- > 0;) {
                ASSERT_GE(cmd(DCF_PREV, {3, A(name), 200}), 1);
                EXPECT_EQ(N(name), want[k]);
            }
            for (size_t k = 0; k < want.size(); k += 7)
                EXPECT_EQ(cmd(DCF_POS, {3, A(W(want[k]).c_str())}), int(k)) << want[k];
        }
    });
}

// The folders around the current one keep their number maps: a step across a folder boundary
// moves the map of the folder it reaches into the current slot instead of reading the folder again,
// and the previous and next slots follow (the nearest folders with objects, wrapping). A number
// struck from a map the step should take shows whether it was taken.
TEST_F(dcf_card, a_step_across_folders_takes_the_map_held_for_the_folder_it_reaches)
{
    std::vector<file_t> f;
    for (const auto& [dir, files] : {std::pair{100, 3}, {101, 3}, {103, 2}, {104, 3}}) {
        const auto t = dmfcard::dcf_tree(dir, 1, 1, files, "JPG", 100);
        f.insert(f.end(), t.begin(), t.end());
    }
    f.push_back({"DCIM/102MEDIA", 0, false, true});
    card(f);
    sim::run_in_task([] {
        start();
        dcf_root_t* r = root(3);
        enum Op { FIRST, NEXT, PREV, SET };
        enum Strike { NONE, NEXT_MAP_1, PREV_MAP_3, NEXT_MAP_3 };
        struct Step {
            Op op;
            const char16_t* name;   // SET's argument
            Strike strike;          // struck from a map before the step
            const char* want;       // the current object after it
            uint32_t prev, cur, next;
        };
        const Step steps[] = {
            // The first scan leaves the newest folder current, the task the lowest as next (wrap)
            // and the one below the newest as previous.
            {FIRST, nullptr, NONE, "100MEDIA\\TAVO0001.JPG", 104, 100, 101},
            {NEXT, nullptr, NONE, "100MEDIA\\TAVO0002.JPG", 104, 100, 101},
            {NEXT, nullptr, NONE, "100MEDIA\\TAVO0003.JPG", 104, 100, 101},
            {NEXT, nullptr, NEXT_MAP_1, "101MEDIA\\TAVO0002.JPG", 100, 101, 103},
            {NEXT, nullptr, NONE, "101MEDIA\\TAVO0003.JPG", 100, 101, 103},
            {NEXT, nullptr, NONE, "103MEDIA\\TAVO0001.JPG", 101, 103, 104},   // the empty 102 passed over
            {PREV, nullptr, PREV_MAP_3, "101MEDIA\\TAVO0002.JPG", 100, 101, 103},
            {PREV, nullptr, NONE, "100MEDIA\\TAVO0003.JPG", 104, 100, 101},   // 1 was struck above
            {SET, u"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", NONE, "100MEDIA\\TAVO0001.JPG", 104, 100, 101},
            {PREV, nullptr, NONE, "104MEDIA\\TAVO0003.JPG", 103, 104, 100},   // wraps backwards
            {NEXT, nullptr, NONE, "100MEDIA\\TAVO0001.JPG", 104, 100, 101},   // and forwards
            // A jump to a folder no slot holds: read once, its neighbours taken from the slots.
            {SET, u"D:\\DCIM\\103MEDIA\\TAVO0002.JPG", NEXT_MAP_3, "103MEDIA\\TAVO0002.JPG", 101, 103, 104},
            {PREV, nullptr, NONE, "103MEDIA\\TAVO0001.JPG", 101, 103, 104},
            // 101's map (3 struck) was copied in as the previous one, not read again.
            {PREV, nullptr, NONE, "101MEDIA\\TAVO0002.JPG", 100, 101, 103},
        };
        char16_t name[200] = {};
        for (const Step& s : steps) {
            SCOPED_TRACE(s.want);
            if (s.strike == NEXT_MAP_1)
                dcfu_map_clear(r->next, 1);
            if (s.strike == PREV_MAP_3)
                dcfu_map_clear(r->prev, 3);
            if (s.strike == NEXT_MAP_3)
                dcfu_map_clear(r->next, 3);
            switch (s.op) {
            case FIRST: ASSERT_GE(cmd(DCF_FIRST, {3, A(name), 200}), 1); break;
            case NEXT: ASSERT_GE(cmd(DCF_NEXT, {3, A(name), 200}), 1); break;
            case PREV: ASSERT_GE(cmd(DCF_PREV, {3, A(name), 200}), 1); break;
            case SET:
                ASSERT_EQ(cmd(DCF_SET_CUR, {3, A(s.name)}), 0);
                ASSERT_GE(cmd(DCF_CUR, {3, A(name), 200}), 1);
                break;
            }
            EXPECT_EQ(N(name), std::string("D:\\DCIM\\") + s.want);
            EXPECT_EQ(r->prev->dir, s.prev);
            EXPECT_EQ(r->cur->dir, s.cur);
            EXPECT_EQ(r->next->dir, s.next);
        }
        // An absent number is refused and the current object stays.
        const dcf_obj_id_t was = r->cur_index;
        EXPECT_EQ(cmd(DCF_SET_CUR, {3, A(u"D:\\DCIM\\101MEDIA\\TAVO0009.JPG")}), -1);
        EXPECT_EQ(r->cur_index, was);
        EXPECT_EQ(cmd(DCF_NEXT, {3, A(name), 200}), 1);
        EXPECT_EQ(N(name), "D:\\DCIM\\103MEDIA\\TAVO0001.JPG");
    });
}

// Creation moving to a folder the spare map holds takes the spare and prefetches the folder after
// it (the next one of the set with room, wrapping) into the spare map; with none left the spare
// maps are marked empty.
TEST_F(dcf_card, creation_takes_the_prefetched_spare_map_of_the_folder_it_moves_to)
{
    std::vector<file_t> f = dmfcard::dcf_tree(100, 2, 1, 1, "JPG", 100);   // 100 and 101: room
    for (const auto& t : {dmfcard::dcf_tree(998, 2, 1, 3, "JPG", 100)})     // 998, 999: full
        f.insert(f.end(), t.begin(), t.end());
    card(f);
    sim::run_in_task([] {
        const dcf_config_t cfg{0x101b, 3, 900, 999, 100, 0, 0};   // three a folder, wrap past 999
        start(DMF_VR_MIXED, &cfg);
        dcf_root_t* r = root(3);
        // The background scan left the lowest folder with room waiting in the spare map.
        EXPECT_EQ(r->spare->dir, 100u);
        char16_t name[200];
        struct Step {
            const char* want;
            uint32_t spare;   // after the creation, the prefetch served
        };
        const Step steps[] = {
            {"100MEDIA\\TAVO0002.JPG", 101},
            {"100MEDIA\\TAVO0003.JPG", 101},
            // 101's map came from the spare: the number struck into it below is taken as used.
            {"101MEDIA\\TAVO0003.JPG", DCF_SPARE_NONE},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.want);
            if (r->spare->dir == 101)
                dcfu_map_set(r->spare, 2);
            ASSERT_GE(cmd(DCF_CREATE, {0, A(u"JPG"), A(name), 200, 0}), 0);
            EXPECT_EQ(N(name), std::string("D:\\DCIM\\") + s.want);
            write_file(name, 100);
            dcf_wait_idle();
            EXPECT_EQ(r->spare->dir, s.spare);
        }
    });
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}

// A card whose partition type names no FAT volume (a PC's exFAT or NTFS card, a Linux partition,
// an extended partition's table) is left exactly as it is, though a FAT volume sits in it: the
// drive initialisation fails and nothing is made or formatted. The same card typed FAT gets its
// folders.
TEST_F(dcf_card, a_card_of_another_partition_type_is_never_written)
{
    struct Case {
        uint8_t type;
        bool fat;
    } const cases[] = {{0x07, false}, {0x83, false}, {0x05, false}, {0x00, false}, {0x0e, true}};
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        std::string all(size_t(in.tellg()), '\0');
        in.seekg(0);
        in.read(all.data(), std::streamsize(all.size()));
        return all;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        image = dmfcard::partitioned("dcf_part_type", c.type, 16384);
        ASSERT_FALSE(image.empty());
        const std::string before = bytes(image);
        fstest::insert(image);
        sim::run_in_task([&] {
            start(DMF_VR_MIXED, nullptr, c.fat ? 0 : -1);
            char16_t name[200] = u"junk";
            EXPECT_EQ(cmd(DCF_CREATE, {0, A(u"JPG"), A(name), 200, 0}) >= 0, c.fat);
            if (c.fat)
                write_file(name, 100);
            EXPECT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE, 0, A(u"D:")), c.fat ? 0 : -1);
            dcf_wait_idle();
        });
        fstest::eject();
        const std::string volume = image + "@@" + std::to_string(dmfcard::PARTITION_START * 512);
        const std::string listing = fstest::mtools("mdir", volume, "-/ -b ::/DCIM");
        if (c.fat) {
            EXPECT_NE(listing.find("::/DCIM/100MEDIA/TAVO0001.JPG"), std::string::npos) << listing;
        } else {
            EXPECT_TRUE(bytes(image) == before) << "the card was written";
            EXPECT_NE(listing.find("EXIT"), std::string::npos) << listing;
        }
        std::remove(image.c_str());
    }
    // A volume the file system still has mounted while the card reports an extended partition's
    // table as its first partition (no FAT volume; the file layer's drive kinds count it as FAT):
    // the initialisation refuses before it makes anything.
    card({});
    sim::run_in_task([] {
        start();
        ASSERT_EQ(ff_rmdir(u"D:\\DCIM"), 0);
        scardmgr_media_t* m = scardmgr_get_media(3);
        ASSERT_NE(m, nullptr);
        static int (*real)(scardmgr_status_t*) = nullptr;
        real = m->ops.status;
        m->ops.status = [](scardmgr_status_t* st) {
            const int r = real(st);
            st->media_type = 0x05;
            return r;
        };
        EXPECT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, A(u"D:")), -1);
        EXPECT_TRUE(mw_printed("dmf_dcf_init_drive: drive D holds no FAT volume"));
        EXPECT_EQ(dcfu_check_dir(u"D:\\DCIM"), 0) << "no folder made";
        m->ops.status = real;
    });
    EXPECT_NE(fstest::mtools("mdir", image, "-b ::/DCIM").find("EXIT"), std::string::npos);
}

TEST_F(dcf_card, new_files_take_the_next_free_number_in_a_folder_with_room)
{
    card({{"MISC/NOTES.TXT", 10}});
    sim::run_in_task([] {
        start();
        char16_t name[200];
        struct Step {
            uint32_t vrtype;
            const char16_t* ext;
            const char* want;
        };
        // One numbering for every type (the mixed root); three files a folder.
        const Step steps[] = {
            {2, u"MP4", "D:\\DCIM\\100MEDIA\\TAVO0001.MP4"},
            {0, u"JPG", "D:\\DCIM\\100MEDIA\\TAVO0002.JPG"},
            {1, u"WAV", "D:\\DCIM\\100MEDIA\\TAVO0003.WAV"},
            {2, u"MP4", "D:\\DCIM\\101MEDIA\\TAVO0001.MP4"},  // numbering starts again in a new folder
        };
        dcf_config_t cfg{};
        dcf_func(DCF_GET_CONFIG, A(&cfg));
        cfg.max_file_num = 3;
        ASSERT_EQ(dcf_func(DCF_SET_CONFIG, A(&cfg)), 0);
        for (const Step& s : steps) {
            EXPECT_GE(cmd(DCF_CREATE, {s.vrtype, A(s.ext), A(name), 200, 0}), 0) << s.want;
            EXPECT_EQ(N(name), s.want);
            write_file(name, 1000);
        }
        // The movie's segment, its small thumbnail and that of its segment.
        EXPECT_EQ(cmd(DCF_CREATE, {2, A(u"MP4"), A(name), 200, 1}), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\101MEDIA\\TA010001.MP4");
        write_file(name, 500);
        EXPECT_EQ(cmd(DCF_CREATE, {2, A(u"JPG"), A(name), 200, 2}), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\101MEDIA\\TAVO0001_SMALL.JPG");
        EXPECT_EQ(cmd(DCF_CREATE, {2, A(u"JPG"), A(name), 200, 3}), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\101MEDIA\\TA010001_SMALL.JPG");
        // Kinds other than a new object are for movies only; the mixed root names nothing.
        EXPECT_EQ(cmd(DCF_CREATE, {0, A(u"JPG"), A(name), 200, 1}), -1);
        EXPECT_EQ(cmd(DCF_CREATE, {3, A(u"JPG"), A(name), 200, 0}), -1);
        EXPECT_EQ(name[0], 0);
        // The sizes join the totals once the files are written.
        for (uint32_t t = 0; t < 3; ++t)
            EXPECT_EQ(mw_dmf_cmd(DCF_UPDATE_SIZES, 0, t), 0);
        uint64_t total = 0;
        EXPECT_EQ(cmd(DCF_TOTAL_SIZE, {3, A(&total)}), 0);
        EXPECT_EQ(total, 4000u + 500);
        // The index file of the recording and the search for one left by a power cut.
        const mw_arg_t tmp[3] = {A(name), 200, A(u"D:\\DCIM\\101MEDIA\\TAVO0001.MP4")};
        EXPECT_EQ(dcf_func(DCF_TMP_NAME, A(tmp)), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\101MEDIA\\TAVO0001.IDX");
        write_file(name, 64);
        char16_t found[200] = {}, ref[200] = u"D:\\DCIM\\101MEDIA\\TAVO0001.MP4";
        EXPECT_EQ(cmd(DCF_CHECK_TMP, {A(found), 0, A(ref)}), 0);
        EXPECT_EQ(N(found), "D:\\DCIM\\101MEDIA\\TAVO0001.IDX");
        ref[0] = 0;
        EXPECT_EQ(cmd(DCF_CHECK_TMP, {A(found), 0, A(ref)}), 0);
        EXPECT_EQ(N(ref), "D:\\DCIM\\101MEDIA\\TAVO0001.MP4");
        // Companion names.
        EXPECT_EQ(cmd(DCF_COR_NAME, {6, A(name), 0, A(u"D:\\DCIM\\101MEDIA\\TAVO0001.MP4")}), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\101MEDIA\\TAVO0001.THM");
        EXPECT_EQ(cmd(DCF_FIND_COR, {6, A(name), 0, A(u"D:\\DCIM\\101MEDIA\\TAVO0001.MP4")}), 0);
        EXPECT_EQ(cmd(DCF_COR_NAME, {6, A(name), 0, A(u"D:\\DCIM\\101MEDIA\\TA010001.MP4")}), -1);
    });
    const auto lines = dmfcard::mdir_all(image);
    for (const char* f : {"::/DCIM/100MEDIA/TAVO0001.MP4", "::/DCIM/100MEDIA/TAVO0002.JPG", "::/DCIM/100MEDIA/TAVO0003.WAV",
                          "::/DCIM/101MEDIA/TAVO0001.MP4", "::/DCIM/101MEDIA/TA010001.MP4"})
        EXPECT_TRUE(has_line(lines, f)) << f;
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}

TEST_F(dcf_card, a_full_root_refuses_and_foreign_folders_are_passed_over)
{
    struct Case {
        const char* what;
        std::vector<file_t> files;
        uint32_t flags;
        int result;
        const char* name;
        uint32_t status;
        uint16_t max_file_num = 3;
    };
    const Case cases[] = {
        {"highest possible exists", {{"DCIM/999MEDIA/TAVO9999.JPG", 10}}, 0x101b, -3, "", DCF_ST_NO_FILE},
        {"999 full, no wrap", dmfcard::dcf_tree(999, 1, 1, 3, "JPG", 10), 0x1019, -2, "", DCF_ST_NO_DIR},
        {"999 full, wrap", dmfcard::dcf_tree(999, 1, 1, 3, "JPG", 10), 0x101b, 0,
         "D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 0},
        {"foreign name part", {{"DCIM/101ABCDE/TAVO0001.JPG", 10}}, 0x101b, 0, "D:\\DCIM\\102MEDIA\\TAVO0001.JPG", 0},
        {"foreign names allowed", {{"DCIM/101ABCDE/TAVO0001.JPG", 10}}, 0x103b, 0,
         "D:\\DCIM\\101ABCDE\\TAVO0002.JPG", 0},
        // The default limit: the 1000th file of a folder opens the next one.
        {"999 files, max_file_num 999", dmfcard::dcf_tree(100, 1, 1, 999, "JPG", 1), 0x101b, 0,
         "D:\\DCIM\\101MEDIA\\TAVO0001.JPG", 0, 999},
        // The last folder number is a folder like any other, with the wrap flag or without it.
        {"997 and 998 full, no wrap", dmfcard::dcf_tree(997, 2, 1, 3, "JPG", 10), 0x1019, 0,
         "D:\\DCIM\\999MEDIA\\TAVO0001.JPG", 0},
        {"997 and 998 full, wrap", dmfcard::dcf_tree(997, 2, 1, 3, "JPG", 10), 0x101b, 0,
         "D:\\DCIM\\999MEDIA\\TAVO0001.JPG", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card(c.files);
        sim::run_in_task([&] {
            dcf_config_t cfg{c.flags, c.max_file_num, 900, 999, 100, 0, 0};
            start(DMF_VR_MIXED, &cfg);
            char16_t name[200] = u"junk";
            EXPECT_EQ(cmd(DCF_CREATE, {0, A(u"JPG"), A(name), 200, 0}), c.result);
            EXPECT_EQ(N(name), c.name);
            EXPECT_EQ(uint32_t(dcf_func(DCF_STATUS, 0)) & (DCF_ST_NO_FILE | DCF_ST_NO_DIR), c.status);
            if (c.result >= 0)
                write_file(name, 100);
            dcf_wait_idle();
        });
        fstest::eject();
        if (c.result >= 0) {
            std::string want = std::string("::/") + (c.name + 3);
            std::replace(want.begin(), want.end(), '\\', '/');
            EXPECT_TRUE(has_line(dmfcard::mdir_all(image), want)) << want;
        }
        EXPECT_TRUE(dmfcard::fsck_clean(image));
        std::remove(image.c_str());
    }
    image.clear();
}

// Cards at the ends of the numbering: every folder 100-999 present, or a folder holding every
// number 0001-9999. Creation wraps once to folder 100 with flag 0x2 (or create_mode 1 past the
// highest possible number), and is refused otherwise or when the wrap finds no room either.
TEST_F(dcf_card, every_folder_or_every_number_taken_refuses_or_wraps_once)
{
    enum card_kind { ALL_FULL, ROOM_IN_100, EVERY_NUMBER_IN_999, EVERY_NUMBER_IN_100, CARD_KINDS };
    std::vector<file_t> trees[CARD_KINDS];
    trees[ALL_FULL] = dmfcard::dcf_tree(100, 900, 1, 1, "JPG", 10);
    trees[ROOM_IN_100] = dmfcard::dcf_tree(101, 899, 1, 1, "JPG", 10);
    trees[ROOM_IN_100].push_back({"DCIM/100MEDIA", 0, false, true});
    trees[EVERY_NUMBER_IN_999] = dmfcard::dcf_tree(999, 1, 1, 9999, "JPG", 1);
    std::string cards[CARD_KINDS];
    for (int k = 0; k < EVERY_NUMBER_IN_100; ++k) {
        cards[k] = dmfcard::build("dcf_ends_" + std::to_string(k), trees[k]);
        ASSERT_FALSE(cards[k].empty());
    }
    // The full folder renamed: mtools copies 9999 files into one folder slowly.
    cards[EVERY_NUMBER_IN_100] = fstest::image_path("dcf_ends_3");
    ASSERT_TRUE(fstest::ok(fstest::run("cp --sparse=always " + cards[EVERY_NUMBER_IN_999] + " " + cards[EVERY_NUMBER_IN_100])));
    ASSERT_TRUE(fstest::ok(fstest::mtools("mren", cards[EVERY_NUMBER_IN_100], "::/DCIM/999MEDIA ::/DCIM/100MEDIA")));
    struct Case {
        const char* what;
        card_kind card;
        uint32_t flags;
        uint16_t max_file_num;
        uint8_t create_mode;
        int result;
        const char* name;
        uint32_t status;
    };
    const Case cases[] = {
        {"900 folders full, no wrap", ALL_FULL, 0x1019, 1, 0, -2, "", DCF_ST_NO_DIR},
        {"900 folders full, one wrap finds none", ALL_FULL, 0x101b, 1, 0, -2, "", DCF_ST_NO_DIR},
        {"room in 100 only, no wrap", ROOM_IN_100, 0x1019, 1, 0, -2, "", DCF_ST_NO_DIR},
        {"room in 100 only, wrap", ROOM_IN_100, 0x101b, 1, 0, 0, "D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 0},
        {"9999 files in 999", EVERY_NUMBER_IN_999, 0x101b, 9999, 0, -3, "", DCF_ST_NO_FILE},
        {"9999 files in 999, create_mode 1, wrap", EVERY_NUMBER_IN_999, 0x101b, 9999, 1, 0,
         "D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 0},
        {"9999 files in 999, create_mode 1, no wrap", EVERY_NUMBER_IN_999, 0x1019, 9999, 1, -2, "", DCF_ST_NO_DIR},
        {"9999 files in 100", EVERY_NUMBER_IN_100, 0x1019, 9999, 0, 0, "D:\\DCIM\\101MEDIA\\TAVO0001.JPG", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image = cards[c.card] + ".row";
        ASSERT_TRUE(fstest::ok(fstest::run("cp --sparse=always " + cards[c.card] + " " + image)));
        fstest::insert(image);
        sim::run_in_task([&] {
            const dcf_config_t cfg{c.flags, c.max_file_num, 900, 999, 100, c.create_mode, 0};
            start(DMF_VR_MIXED, &cfg);
            char16_t name[200] = u"junk";
            EXPECT_EQ(cmd(DCF_CREATE, {0, A(u"JPG"), A(name), 200, 0}), c.result);
            EXPECT_EQ(N(name), c.name);
            EXPECT_EQ(uint32_t(dcf_func(DCF_STATUS, 0)) & (DCF_ST_NO_FILE | DCF_ST_NO_DIR), c.status);
            if (c.result >= 0)
                write_file(name, 100);
            dcf_wait_idle();
        });
        fstest::eject();
        if (c.result >= 0) {
            std::string want = std::string("::/") + (c.name + 3);
            std::replace(want.begin(), want.end(), '\\', '/');
            EXPECT_TRUE(has_line(dmfcard::mdir_all(image), want)) << want;
        }
        EXPECT_TRUE(dmfcard::fsck_clean(image));
        std::remove(image.c_str());
    }
    image.clear();
    for (const std::string& card : cards)
        std::remove(card.c_str());
}

// An object's main file found on the card, its files given another extension, the first object of
// a root and the numbers of the current folder by position; the card checked with mdir and fsck.
TEST_F(dcf_card, object_files_extensions_first_objects_and_positions)
{
    card({{"DCIM/100MEDIA/TAVO0001.MP4", 1000},
          {"DCIM/100MEDIA/TA010001.MP4", 500},
          {"DCIM/100MEDIA/TAVO0001.THM", 100},
          {"DCIM/100MEDIA/TAVO0001_SMALL.MP4", 50},
          {"DCIM/100MEDIA/TAVO0002.JPG", 300},
          {"DCIM/100MEDIA/TA010002.JPG", 20},   // a photo's leftover segment-looking file
          {"DCIM/100MEDIA/TAVO0003.JPG", 300},
          {"DCIM/100MEDIA/TAVO00031.JPG", 10},  // a longer number: not object 3's
          {"DCIM/102ABCDE/TAVO0007.JPG", 300},  // a folder of another name part
          {"DCIM/999MEDIA/TAVO9999.WAV", 200},  // the highest possible index
          {"DCIM/104" + std::string(187, 'L') + "/TAVO0001.JPG", 10}});  // a path longer than a name holds
    sim::run_in_task([] {
        start(DMF_VR_MIXED);
        struct Find {
            dcf_obj_id_t index;
            uint32_t type;
            int result;
            const char* name;
        };
        const Find finds[] = {
            {dcfu_make_index(100, 1), 2, 0, "D:\\DCIM\\100MEDIA\\TAVO0001.MP4"},
            {dcfu_make_index(100, 2), 0, 0, "D:\\DCIM\\100MEDIA\\TAVO0002.JPG"},
            {dcfu_make_index(102, 7), 0, 0, "D:\\DCIM\\102ABCDE\\TAVO0007.JPG"},
            {dcfu_make_index(999, 9999), 1, 0, "D:\\DCIM\\999MEDIA\\TAVO9999.WAV"},
            {dcfu_make_index(100, 1), 0, -1, ""},  // only the thumbnail and segment are not movies
            {dcfu_make_index(100, 2), 2, -1, ""},  // a photo, not a movie
            {dcfu_make_index(100, 4), 0, -1, ""},  // no such number
            {dcfu_make_index(101, 1), 0, -1, ""},  // no such folder
            {dcfu_make_index(100, 0), 0, -1, ""},  // not an object
            {dcfu_make_index(100, 2), 3, -1, ""},  // the mixed root holds no files of its own
            {dcfu_make_index(104, 1), 0, -1, ""},  // found, but its path does not fit
        };
        for (const Find& f : finds) {
            char16_t out[DCF_PATH_UNITS] = u"junk";
            EXPECT_EQ(dcfu_find_obj_file(f.index, out, f.type), f.result) << std::hex << f.index << " " << f.type;
            EXPECT_EQ(N(out), f.name);
            // The command gives the same.
            char16_t cmd_out[DCF_PATH_UNITS] = u"junk";
            EXPECT_EQ(cmd(DCF_FIND_FILE, {f.index, A(cmd_out), f.type}), f.result);
            EXPECT_EQ(N(cmd_out), f.name);
        }

        // First objects: the lowest of each root, the highest possible index included.
        // A photo counts its main file alone; a movie its segments too, its companion beside.
        struct First {
            uint32_t type;
            int64_t index;
            uint8_t count, thm;
            uint32_t size;
            const char* name;
        };
        const First firsts[] = {
            {0, dcfu_make_index(100, 2), 1, 0, 300, "D:\\DCIM\\100MEDIA\\TAVO0002.JPG"},
            {2, dcfu_make_index(100, 1), 2, 1, 1500, "D:\\DCIM\\100MEDIA\\TAVO0001.MP4"},
            {1, dcfu_make_index(999, 9999), 1, 0, 200, "D:\\DCIM\\999MEDIA\\TAVO9999.WAV"},
            {3, dcfu_make_index(100, 1), 2, 1, 1500, "D:\\DCIM\\100MEDIA\\TAVO0001.MP4"},
        };
        for (const First& f : firsts) {
            dcf_ele_info_t info{};
            char16_t name[DCF_PATH_UNITS] = {};
            EXPECT_EQ(dcfu_first_obj(root(f.type), &info, name), f.index) << f.type;
            EXPECT_EQ(info.count, f.count) << f.type;
            EXPECT_EQ(info.thm, f.thm) << f.type;
            EXPECT_EQ(info.size, f.size) << f.type;
            EXPECT_EQ(N(name), f.name);
        }
        EXPECT_EQ(dcfu_first_obj(root(0), nullptr), -1);
        EXPECT_EQ(cmd(DCF_FIRST, {1, A(std::array<char16_t, 200>{}.data()), 200}), 1);

        // Positions in the current folder count its objects from 1. An absent number is never
        // made current.
        ASSERT_EQ(dcfu_set_cur_obj(root(0), dcfu_make_index(100, 2)), 0);
        EXPECT_EQ(dcfu_set_cur_obj(root(0), dcfu_make_index(100, 4)), -1);
        EXPECT_EQ(root(0)->cur_index, dcfu_make_index(100, 2));
        struct Pos {
            int position;
            int number;
        };
        for (const Pos& p : {Pos{1, 2}, Pos{2, 3}, Pos{3, -1}, Pos{0, -1}, Pos{-1, -1}})
            EXPECT_EQ(dcfu_get_num_at_pos(root(0), p.position), p.number) << p.position;
        ASSERT_EQ(dcfu_set_cur_obj(root(3), dcfu_make_index(100, 1)), 0);
        EXPECT_EQ(dcfu_get_num_at_pos(root(3), 3), 3) << "the mixed root counts every type";

        // Another extension for every file of an object but its companions; a file that already has
        // it ends the renaming (folder 101 lists TAVO0005.MOV before TA010005.MP4); an extension
        // that is not one is refused.
        ASSERT_EQ(ff_mkdir(u"D:\\DCIM\\101MEDIA"), 0);
        write_file(u"D:\\DCIM\\101MEDIA\\TAVO0005.MOV", 10);
        write_file(u"D:\\DCIM\\101MEDIA\\TA010005.MP4", 10);
        struct Ext {
            uint32_t type;
            dcf_obj_id_t index;
            const char16_t* ext;
            int result;
        };
        const Ext exts[] = {
            {2, dcfu_make_index(100, 1), u".MOV", 0},
            {2, dcfu_make_index(100, 1), u".MOV", 0},
            {0, dcfu_make_index(100, 3), u".jpeg", 0},
            {2, dcfu_make_index(101, 5), u".MOV", 0},
            {0, dcfu_make_index(102, 7), u".JPE", 0},
            {0, dcfu_make_index(100, 2), u"JPE", -1},
            {0, dcfu_make_index(100, 2), u".J\\PE", -1},
            {0, dcfu_make_index(100, 2), u"..\\X", -1},
            {0, dcfu_make_index(100, 2), u".ABCDEFG", -1},
            {0, dcfu_make_index(100, 2), u".", -1},
            {0, dcfu_make_index(100, 4), u".JPE", -1},  // no files
            {0, dcfu_make_index(100, 0), u".JPE", -1},
        };
        for (const Ext& e : exts)
            EXPECT_EQ(dcfu_set_obj_ext(root(e.type), e.index, e.ext), e.result) << N(e.ext) << " " << std::hex << e.index;
        EXPECT_EQ(dcfu_set_obj_ext(nullptr, dcfu_make_index(100, 2), u".JPE"), -1);
        dcf_wait_idle();
    });
    fstest::eject();
    const auto lines = dmfcard::mdir_all(image);
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    for (const char* f : {"::/DCIM/100MEDIA/TAVO0001.MOV", "::/DCIM/100MEDIA/TA010001.MOV", "::/DCIM/100MEDIA/TAVO0001.THM",
                          "::/DCIM/100MEDIA/TAVO0001_SMALL.MOV", "::/DCIM/100MEDIA/TAVO0002.JPG",
                          "::/DCIM/100MEDIA/TAVO0003.jpeg", "::/DCIM/100MEDIA/TAVO00031.JPG", "::/DCIM/102ABCDE/TAVO0007.JPE",
                          "::/DCIM/101MEDIA/TAVO0005.MOV", "::/DCIM/101MEDIA/TA010005.MP4",
                          "::/DCIM/100MEDIA/TA010002.JPG"})
        EXPECT_TRUE(has_line(lines, f)) << f << " in\n" << all;
    for (const char* f : {"::/DCIM/100MEDIA/TAVO0001.MP4", "::/DCIM/100MEDIA/TA010001.MP4", "::/DCIM/100MEDIA/TAVO0003.JPG"})
        EXPECT_FALSE(has_line(lines, f)) << f << " in\n" << all;
    EXPECT_EQ(lines.size(), 19u) << all;  // 6 folders and 13 files: nothing else made or lost
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}

TEST_F(dcf_card, the_cyclic_mode_overwrites_the_next_number_and_wraps_in_its_folder)
{
    card({{"DCIM/100MEDIA/TAVO0001.MP4", 1000}, {"DCIM/100MEDIA/TAVO0002.MP4", 1000},
          {"DCIM/100MEDIA/TAVO0002.THM", 100}, {"DCIM/100MEDIA/TAVO0003.JPG", 1000}});
    sim::run_in_task([] {
        const dcf_config_t cfg{0x101b, 3, 900, 999, 100, 3, 0};
        start(DMF_VR_MIXED, &cfg);
        char16_t name[200];
        // After number 3 (the highest, max_file_num 3) comes number 1 of the same folder: its movie
        // goes first; then number 2 with its thumbnail companion.
        EXPECT_EQ(cmd(DCF_CREATE, {2, A(u"MP4"), A(name), 200, 0}), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0001.MP4");
        write_file(name, 500);
        EXPECT_EQ(cmd(DCF_CREATE, {2, A(u"MP4"), A(name), 200, 0}), 0);
        EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0002.MP4");
        write_file(name, 600);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 3), 3);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 2), 2);
    });
    const auto lines = dmfcard::mdir_all(image);
    EXPECT_FALSE(has_line(lines, "::/DCIM/100MEDIA/TAVO0002.THM"));
    EXPECT_TRUE(has_line(lines, "::/DCIM/100MEDIA/TAVO0003.JPG"));
    EXPECT_EQ(fstest::mtools("mdir", image, "-b ::/DCIM/100MEDIA/TAVO0001.MP4").find("EXIT"), std::string::npos);
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}

TEST_F(dcf_card, protect_delete_copy_move_and_merge)
{
    std::vector<file_t> f = {
        {"DCIM/100MEDIA/TAVO0001.MP4", 4000}, {"DCIM/100MEDIA/TAVO0001.THM", 100},
        {"DCIM/100MEDIA/TAVO0001.JPG", 900},   // a photo of the same number
        {"DCIM/100MEDIA/TAVO0002.MP4", 3000}, {"DCIM/100MEDIA/TA010002.MP4", 1000},
        {"DCIM/100MEDIA/TA020002.MP4", 1000}, {"DCIM/100MEDIA/TA030002.MP4", 1000},
        {"DCIM/100MEDIA/TA040002.MP4", 1000},
        {"DCIM/100MEDIA/TAVO0003.MP4", 2000}, {"DCIM/100MEDIA/TAVO0004.MP4", 2500},
        {"DCIM/100MEDIA/TA010004.MP4", 500},
        {"DCIM/101MEDIA/TAVO0009.JPG", 800},  {"DCIM/103MEDIA/TAVO0005.JPG", 700},
    };
    card(f);
    sim::run_in_task([] {
        start();
        // The photo and the movie of number 1 are one object of the mixed root.
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 3), 6);
        const char16_t* clip = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";
        // Protect: every file of the movie, once in the counts.
        EXPECT_EQ(cmd(DCF_SET_MODE, {2, A(clip), 1}), 0);
        uint32_t flag = 0;
        EXPECT_EQ(cmd(DCF_GET_MODE, {2, A(clip), A(&flag)}), 0);
        EXPECT_EQ(flag, 1u);
        EXPECT_EQ(cmd(DCF_ANY_PROT, {2, A(&flag)}), 0);
        EXPECT_EQ(flag, 1u);
        EXPECT_EQ(root(2)->protect_count, 1u);
        EXPECT_EQ(cmd(DCF_DEL_FILE, {2, A(clip)}), -1);
        EXPECT_TRUE(mw_printed("DCF object(" + std::to_string(int(dcfu_make_index(100, 1))) + ") is locked"));
        EXPECT_EQ(cmd(DCF_DEL_OBJ, {2, A(clip), 1}), 1);
        settle();
    });
    EXPECT_EQ(dmfcard::mattrib(image, "DCIM/100MEDIA/TAVO0001.MP4"), "R");
    EXPECT_EQ(dmfcard::mattrib(image, "DCIM/100MEDIA/TAVO0001.THM"), "R");
    EXPECT_EQ(dmfcard::mattrib(image, "DCIM/100MEDIA/TAVO0001.JPG"), "A");
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    fstest::eject();
    fstest::insert(image);
    sim::run_in_task([] {
        start();
        EXPECT_EQ(root(2)->protect_count, 1u);   // the scan reads the attribute back
        const char16_t* clip = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";
        EXPECT_EQ(cmd(DCF_SET_MODE, {2, A(clip), 0}), 0);
        EXPECT_EQ(root(2)->protect_count, 0u);
        // Deleting the movie leaves the photo of the same number registered; the next movie is
        // the movie root's lowest now.
        EXPECT_EQ(cmd(DCF_DEL_FILE, {2, A(clip)}), 0);
        EXPECT_EQ(root(2)->lowest, dcfu_make_index(100, 2));
        EXPECT_EQ(root(2)->highest, dcfu_make_index(100, 4));
        EXPECT_EQ(cmd(DCF_IS_FIRST, {2, A(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4")}), 1);
        // Segment 02 on: 02 to 04 go, the main file and 01 stay.
        EXPECT_EQ(cmd(DCF_DEL_FILE, {2, A(u"D:\\DCIM\\100MEDIA\\TA020002.MP4")}), 0);
        settle();   // the card loses the files in the background
        // Copy and move to another folder of the same card.
        EXPECT_EQ(cmd(DCF_COPY, {0, A(u"D:\\DCIM\\101MEDIA\\TAVO0009.JPG"), A(u"D:\\DCIM\\102MEDIA\\TAVO0001.JPG")}), 0);
        EXPECT_EQ(cmd(DCF_MOVE, {2, A(u"D:\\DCIM\\100MEDIA\\TAVO0003.MP4"), A(u"D:\\DCIM\\102MEDIA\\TAVO0003.MP4")}), 0);
        // The files land in the background; a step reading the folder before they do would count
        // it without them.
        settle();
        // The last object of a folder takes the folder with it.
        EXPECT_EQ(cmd(DCF_DEL_FILE, {0, A(u"D:\\DCIM\\101MEDIA\\TAVO0009.JPG")}), 0);
        // Merge: the second clip becomes segments 02 and 03 of the first.
        EXPECT_EQ(cmd(DCF_MERGE, {2, A(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4"), A(u"D:\\DCIM\\100MEDIA\\TAVO0004.MP4")}), 0);
        settle();
        EXPECT_EQ(dcfu_check_dir(u"D:\\DCIM\\101MEDIA"), 0);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 0), 3);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 2), 2);
        // A file whose folder none of the maps hold waits for the next scan; one in a folder a map
        // holds (102, next to the current folder) is registered at once, and only once.
        ASSERT_EQ(ff_mkdir(u"D:\\DCIM\\104MEDIA"), 0);
        write_file(u"D:\\DCIM\\104MEDIA\\TAVO0001.JPG", 100);
        EXPECT_EQ(cmd(DCF_ADD_OBJ, {0, A(u"D:\\DCIM\\104MEDIA\\TAVO0001.JPG")}), 0);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 0), 3);
        EXPECT_EQ(ff_remove(u"D:\\DCIM\\104MEDIA\\TAVO0001.JPG"), 0);
        EXPECT_EQ(cmd(DCF_ADD_OBJ, {0, A(u"D:\\DCIM\\102MEDIA\\TAVO0001.JPG")}),
                  int(dcfu_make_index(102, 1) & ~DCF_ID_BASE));
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 0), 3);
        // Everything is found again by a new scan.
        ASSERT_EQ(mw_dmf_cmd(DCF_INIT_DRIVE_WAIT, 0, A(u"D:")), 0);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 0), 3);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 2), 2);
        EXPECT_EQ(cmd(DCF_SEG_COUNT, {2, A(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4")}), 4);
        // The lowest photo, alone in its folder: the next one up becomes the lowest.
        EXPECT_EQ(cmd(DCF_DEL_FILE, {0, A(u"D:\\DCIM\\100MEDIA\\TAVO0001.JPG")}), 0);
        EXPECT_EQ(root(0)->lowest, dcfu_make_index(102, 1));
        EXPECT_EQ(root(0)->highest, dcfu_make_index(103, 5));
        // Deleting everything of a type.
        EXPECT_EQ(cmd(DCF_DEL_ALL, {0, 0}), 0);
        EXPECT_EQ(root(0)->obj_count, 0u);
    });
    const auto lines = dmfcard::mdir_all(image);
    struct Want {
        const char* path;
        bool present;
    };
    const Want wants[] = {
        {"::/DCIM/100MEDIA/TAVO0001.MP4", false}, {"::/DCIM/100MEDIA/TAVO0001.THM", false},
        {"::/DCIM/100MEDIA/TAVO0001.JPG", false},  // deleted with every photo at the end
        {"::/DCIM/100MEDIA/TAVO0002.MP4", true},   {"::/DCIM/100MEDIA/TA010002.MP4", true},
        {"::/DCIM/100MEDIA/TA020002.MP4", true},   {"::/DCIM/100MEDIA/TA030002.MP4", true},
        {"::/DCIM/100MEDIA/TA040002.MP4", false},  {"::/DCIM/100MEDIA/TAVO0004.MP4", false},
        {"::/DCIM/100MEDIA/TAVO0003.MP4", false},  {"::/DCIM/102MEDIA/TAVO0003.MP4", true},
        {"::/DCIM/101MEDIA/TAVO0009.JPG", false},  {"::/DCIM/102MEDIA/TAVO0001.JPG", false},
    };
    for (const Want& w : wants)
        EXPECT_EQ(has_line(lines, w.path), w.present) << w.path;
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}

// One protected file protects its object: the scan gives every file of a protected movie the
// mark, and of any object with configuration flag 0x8000.
TEST_F(dcf_card, the_scan_carries_a_protected_file_to_its_object)
{
    struct Case {
        uint32_t extra_flags;
        bool small_marked; // the photo's small thumbnail afterwards
    } const cases[] = {{0, false}, {DCF_CFG_RO_ALL_TYPES, true}};
    for (const Case& c : cases) {
        const std::string img = dmfcard::build(
            "dcf_ro_scan", {{"DCIM/100MEDIA/TAVO0001.MP4", 400}, {"DCIM/100MEDIA/TA010001.MP4", 300, true},
                            {"DCIM/100MEDIA/TAVO0001.THM", 100}, {"DCIM/100MEDIA/TAVO0002.JPG", 100, true},
                            {"DCIM/100MEDIA/TAVO0002_SMALL.JPG", 50}, {"DCIM/100MEDIA/TAVO0003.MP4", 100}},
            "-F 32", 131072);
        ASSERT_FALSE(img.empty());
        fstest::insert(img);
        sim::run_in_task([&] {
            const dcf_config_t cfg{DCF_CFG_DEFAULT | c.extra_flags, 999, 900, 999, 100, 0, 0};
            start(DMF_VR_MIXED, &cfg);
            EXPECT_EQ(root(2)->protect_count, 1u) << c.extra_flags;
            EXPECT_EQ(root(0)->protect_count, 1u) << c.extra_flags;
            uint32_t flag = 0;
            EXPECT_EQ(cmd(DCF_GET_MODE, {2, A(u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4"), A(&flag)}), 0);
            EXPECT_EQ(flag, 1u);
        });
        fstest::eject();
        for (const char* p : {"TAVO0001.MP4", "TA010001.MP4", "TAVO0001.THM", "TAVO0002.JPG"})
            EXPECT_EQ(dmfcard::mattrib(img, std::string("DCIM/100MEDIA/") + p).find('R') != std::string::npos, true)
                << p << " " << c.extra_flags;
        EXPECT_EQ(dmfcard::mattrib(img, "DCIM/100MEDIA/TAVO0002_SMALL.JPG").find('R') != std::string::npos,
                  c.small_marked)
            << c.extra_flags;
        EXPECT_EQ(dmfcard::mattrib(img, "DCIM/100MEDIA/TAVO0003.MP4"), "A");
        EXPECT_TRUE(dmfcard::fsck_clean(img));
        std::remove(img.c_str());
    }
}

// A folder scanned full (max_file_num objects) keeps the files beyond the limit unregistered;
// deleting one of its objects registers the first of them.
TEST_F(dcf_card, a_deletion_in_a_full_folder_takes_the_file_beyond_the_limit)
{
    std::vector<file_t> f = dmfcard::dcf_tree(100, 1, 1, 7, "JPG", 100);
    for (int n = 11; n <= 17; ++n) // segment-looking names among them: never counted
        f.push_back({"DCIM/100MEDIA/TA0100" + std::to_string(n) + ".JPG", 100});
    card(f);
    // The photos' numbers in the folder's listing order, which decides what a scan takes.
    std::vector<uint32_t> order;
    for (const std::string& l : dmfcard::mdir_all(image))
        if (l.size() == 29 && l.compare(0, 23, "::/DCIM/100MEDIA/TAVO00") == 0)
            order.push_back(uint32_t(std::stoul(l.substr(23, 2))));
    ASSERT_EQ(order.size(), 7u);
    sim::run_in_task([&] {
        const dcf_config_t cfg{DCF_CFG_DEFAULT, 5, 900, 999, 100, 0, 0};
        start(DMF_VR_MIXED, &cfg);
        const auto registered = [](uint32_t n) { return dcfu_map_has_index(root(0)->work, dcfu_make_index(100, n)); };
        const auto name = [](uint32_t n) {
            static char16_t buf[64];
            const std::string s = "D:\\DCIM\\100MEDIA\\TAVO000" + std::to_string(n) + ".JPG";
            std::copy(s.begin(), s.end(), buf);
            buf[s.size()] = 0;
            return A(buf);
        };
        ASSERT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 3), 5);
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(registered(order[i]), i < 5 ? 1 : 0) << order[i];
        // The deleted photo is still on the card while its removal waits in the queue.
        ASSERT_EQ(cmd(DCF_DEL_FILE, {0, name(order[1])}), 0);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 3), 5);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 0), 5);
        EXPECT_EQ(registered(order[5]), 1);
        EXPECT_EQ(registered(order[6]), 0);
        EXPECT_EQ(root(0)->highest, dcfu_make_index(100, std::max({order[0], order[2], order[3], order[4], order[5]})));
        // A folder that was not full lists nothing again.
        ASSERT_EQ(cmd(DCF_DEL_FILE, {0, name(order[2])}), 0);
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 0), 4);
        EXPECT_EQ(registered(order[6]), 0);
        settle();
    });
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}

TEST_F(dcf_card, an_empty_movie_left_with_its_index_file_goes_with_it)
{
    card({{"DCIM/100MEDIA/TAVO0001.MP4", 1000}});
    sim::run_in_task([] {
        start();
        write_file(u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4", 0);
        write_file(u"D:\\DCIM\\100MEDIA\\TAVO0002.IDX", 64);
        char16_t found[200] = {}, ref[200] = {};
        EXPECT_EQ(cmd(DCF_CHECK_TMP, {A(found), 0, A(ref)}), -1);
        settle();
        // The movie never registered: the deletion takes nothing from the counts.
        EXPECT_EQ(mw_dmf_cmd(DCF_COUNT, 0, 2), 1);
        EXPECT_EQ(root(2)->obj_count, 1u);
        EXPECT_EQ(root(3)->obj_count, 1u);
    });
    const auto lines = dmfcard::mdir_all(image);
    EXPECT_TRUE(has_line(lines, "::/DCIM/100MEDIA/TAVO0001.MP4"));
    EXPECT_FALSE(has_line(lines, "::/DCIM/100MEDIA/TAVO0002.MP4"));
    EXPECT_FALSE(has_line(lines, "::/DCIM/100MEDIA/TAVO0002.IDX"));
    EXPECT_TRUE(dmfcard::fsck_clean(image));
}
TEST_F(dcf_card, a_cut_while_recording_leaves_a_card_the_next_start_reads)
{
    // The cut falls after the N-th block written once the new movie is named.
    // (About 135 blocks reach the card in all: data first, the directory and the FAT last.)
    for (int cut : {0, 60, 120, 128, 132, 134, 1000}) {
        SCOPED_TRACE(cut);
        image = dmfcard::build("cut", {{"DCIM/100MEDIA/TAVO0001.MP4", 3000}});
        ASSERT_FALSE(image.empty());
        sim::sd_card* sd = dmfcard::insert(image);
        ASSERT_NE(sd, nullptr);
        sim::run_in_task([&] {
            start();
            char16_t name[200], idx[200];
            ASSERT_EQ(cmd(DCF_CREATE, {2, A(u"MP4"), A(name), 200, 0}), 0);
            EXPECT_EQ(N(name), "D:\\DCIM\\100MEDIA\\TAVO0002.MP4");
            const mw_arg_t r[3] = {A(idx), 200, A(name)};
            ASSERT_EQ(dcf_func(DCF_TMP_NAME, A(r)), 0);
            sd->cut_after_writes(cut);
            write_file(idx, 2048);
            write_file(name, 60000);
            ff_sync('D', 0);
        });
        fstest::eject();
        // Cut at once, nothing of the new files reached the card.
        if (cut == 0) {
            const auto lines = dmfcard::mdir_all(image);
            EXPECT_FALSE(has_line(lines, "::/DCIM/100MEDIA/TAVO0002.MP4"));
            EXPECT_FALSE(has_line(lines, "::/DCIM/100MEDIA/TAVO0002.IDX"));
        }
        fstest::insert(image);
        sim::run_in_task([&] {
            start();
            // The movie counts when its bytes reached the card; the next name is a new one.
            char16_t name[200], found[200] = {}, ref[200] = {};
            const int leftover = cmd(DCF_CHECK_TMP, {A(found), 0, A(ref)});
            settle();
            ASSERT_EQ(cmd(DCF_CREATE, {2, A(u"MP4"), A(name), 200, 0}), 0);
            ff_stat_t st{};
            EXPECT_LT(ff_fstat(name, &st), 0) << N(name) << " exists already";
            if (leftover == 0) {
                EXPECT_EQ(N(ref), "D:\\DCIM\\100MEDIA\\TAVO0002.MP4");
            }
            // Without a cut the movie and its index file are both there to be found.
            if (cut == 1000) {
                EXPECT_EQ(leftover, 0);
            }
        });
        fstest::eject();
        std::remove(image.c_str());
    }
    image.clear();
}

} // namespace dcf_test
