// The index module: its front and contexts, the temporary index file on a card image and the raw
// index area over a sector store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/fio/ff.h"
#include "src/fio/fs_test_util.h"
#include "src/fio/le_bytes.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/dmf/dmf_lists_test_util.h"
#include "src/mw/dmf/idx_test_area.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"

namespace {

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

// ---- the front ---------------------------------------------------------------------------------

int g_refreshed[3];
template <int N>
int32_t fake_init() { return 0; }
template <int N>
int32_t fake_refresh(mw_cmd_t, mw_arg_t, mw_arg_t)
{
    ++g_refreshed[N];
    return 10 + N;
}
int32_t fake_set(ctx_index_t*, mw_arg_t a, mw_arg_t b) { return int32_t(a + b); }
int32_t failing_init() { return -3; }

template <int N>
constexpr mw_index_ops_t FAKE = {.head = {.init = fake_init<N>, .func = fake_refresh<N>}, .set = fake_set};
constexpr mw_index_ops_t FAILING = {.head = {.init = failing_init, .func = nullptr}};

TEST(mw_index, front_registration_lookup_and_maintenance)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        mw_index_reset_contexts();
        std::memset(g_refreshed, 0, sizeof g_refreshed);

        EXPECT_EQ(mw_index_cmd(MW_INDEX_CHECK, 0, 0), -1);
        EXPECT_TRUE(mw_printed("No registered index", 2));

        int32_t id = 77;
        EXPECT_EQ(mw_index_cmd(MW_INDEX_REGISTER, A(&FAILING), A(&id)), -3);
        EXPECT_EQ(id, -1);
        for (int i : {0, 1}) {
            ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, A(i ? &FAKE<1> : &FAKE<0>), A(&id)), 0);
            EXPECT_EQ(id, i);
        }
        ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, A(&FAKE<2>), A(&id)), 0);
        id = 77;
        EXPECT_EQ(mw_index_cmd(MW_INDEX_REGISTER, A(&FAKE<2>), A(&id)), -1);
        EXPECT_TRUE(mw_printed("Too many MW index implementation were registered.", 2));
        EXPECT_EQ(id, 77);

        // Lookups by id.
        const mw_index_ops_t* ops = nullptr;
        EXPECT_EQ(mw_index_cmd(MW_INDEX_GET_IMPL, 255, A(&ops)), -1);
        EXPECT_TRUE(mw_printed("id is not register in mw_index_create", 2));
        EXPECT_EQ(mw_index_cmd(MW_INDEX_GET_IMPL, 3, A(&ops)), -1);
        EXPECT_TRUE(mw_printed("MW didn't have such index implementation -- 3", 2));
        ASSERT_EQ(mw_index_cmd(MW_INDEX_GET_IMPL, 1, A(&ops)), 0);
        EXPECT_EQ(ops, &FAKE<1>);
        EXPECT_EQ(mw_index_cmd(MW_INDEX_RELEASE_IMPL, A(&ops), 0), 0);
        EXPECT_EQ(ops, nullptr);
        const mw_arg_t words[3] = {0, 5, 6};
        EXPECT_EQ(mw_index_cmd(MW_INDEX_SET, 0, A(words)), 11);
        EXPECT_EQ(mw_index_cmd(MW_INDEX_SET, 9, A(words)), -1);

        // Maintenance: every store in id order, the last one answers.
        EXPECT_EQ(mw_index_cmd(MW_INDEX_CHECK, 0, 0), 12);
        EXPECT_EQ(g_refreshed[0] + g_refreshed[1] + g_refreshed[2], 3);

        // Contexts: four, then none; only the pool's own are given back.
        ctx_index_t* c[4];
        for (auto& x : c)
            ASSERT_NE(x = mw_index_alloc_context(), nullptr);
        EXPECT_EQ(mw_index_alloc_context(), nullptr);
        EXPECT_TRUE(mw_printed("OUT OF INDEX_CONTEXT", 2));
        ctx_index_t other{};
        EXPECT_EQ(mw_index_free_context(&other), -1);
        EXPECT_EQ(mw_index_free_context(c[2]), 0);
        EXPECT_EQ(mw_index_alloc_context(), c[2]);
        mw_registry_clear();
    });
}

// ---- the temporary index file ------------------------------------------------------------------

class idx_temp_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("idxtemp", "-F 16", 65536);
        ASSERT_FALSE(image.empty());
        ASSERT_TRUE(fstest::ok(fstest::mtools("mmd", image, "::DCIM ::DCIM/100MEDIA")));
        fstest::insert(image);
    }
    void TearDown() override
    {
        fstest::eject();
        std::remove(image.c_str());
    }
    std::string dir() { return fstest::mtools("mdir", image, "-a ::DCIM/100MEDIA"); }
    std::string image;
};

constexpr const char16_t* MOVIE = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";
constexpr const char16_t* MOVIE2 = u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4";
constexpr const char16_t* MOVIE3 = u"D:\\DCIM\\100MEDIA\\TAVO0003.MP4";
constexpr const char16_t* IDX = u"D:\\DCIM\\100MEDIA\\TAVO0001.IDX";

void start_temp()
{
    fstest::boot_storage();
    mw_registry_clear();
    mw_sys_reset();
    ff_set_all_unicode_mode(1);
    mw_set_active_drive(3);
    idx_temp_forget();
}

TEST_F(idx_temp_card, open_names_preallocates_zeroes_reopens_and_deletes_at_close)
{
    sim::run_in_task([] {
        start_temp();
        int32_t id = -1;
        ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, A(&idx_temp_ops), A(&id)), 0);
        EXPECT_EQ(idx_temp_ops.head.init(), -1);
        EXPECT_TRUE(mw_printed("TAVO temp index was inited before", 2));
        const mw_index_ops_t& ops = idx_temp_ops;

        ctx_index_t a{}, b{}, c{};
        // The recorder's name for the movie's index: the movie's stem with ".IDX".
        EXPECT_EQ(ops.open(&a, MOVIE, 1000), 1024);
        ff_stat_t st{};
        ASSERT_EQ(ff_fstat(IDX, &st), 0);
        EXPECT_EQ(st.size, 1024u);
        std::vector<uint8_t> head(1024, 0xee);
        ASSERT_EQ(ops.read(&a, 0, 1024, head.data()), 1024);
        EXPECT_EQ(head, std::vector<uint8_t>(1024, 0)) << "the preallocation leaves zeros";

        // Two instances: a third movie finds none.
        EXPECT_EQ(ops.open(&b, MOVIE2, 1000), 1024);
        EXPECT_EQ(ops.open(&c, MOVIE3, 1000), 0);
        EXPECT_TRUE(mw_printed("TAVO temp index has too many instances", 2));
        EXPECT_EQ(c.inst, nullptr);

        const std::string data = fstest::pattern(700, 3);
        EXPECT_EQ(ops.write(&a, 100, 700, data.data()), 700);
        EXPECT_EQ(ops.sync(&a), 0);
        std::string back(700, '\0');
        EXPECT_EQ(ops.read(&a, 100, 700, back.data()), 700);
        EXPECT_EQ(back, data);
        EXPECT_EQ(ops.read(&a, 1000, 100, back.data()), -1) << "past the end";

        EXPECT_EQ(ops.close(&a), 0);
        EXPECT_EQ(a.inst, nullptr);
        EXPECT_NE(ff_fstat(IDX, &st), 0) << "close deletes the file";
        EXPECT_EQ(ops.close(&a), -1);
        EXPECT_EQ(ops.close(&c), -1);
        EXPECT_EQ(ops.close(&b), 0);

        // A file the recorder left under the movie's index name is reopened (0), not replaced.
        ff_file_t* f = ff_fopen(IDX, u"w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fwrite("left", 1, 4, f), 4);
        ff_fclose(f);
        EXPECT_EQ(ops.open(&a, MOVIE, 1000), 0);
        ASSERT_NE(a.inst, nullptr);
        EXPECT_EQ(ops.read(&a, 0, 4, back.data()), 4);
        EXPECT_EQ(back.substr(0, 4), "left");
        EXPECT_EQ(ops.close(&a), 0);

        // Limits: above the limit gives the limit; param 2 halves it.
        uint32_t v = 0;
        ctx_index_t d{};
        ASSERT_EQ(ops.set(&d, 0x3000000, 8192), 0);
        EXPECT_EQ(ops.get(&d, 1, &v), 0);
        EXPECT_EQ(v, 8192u);
        EXPECT_EQ(ops.get(&d, 2, &v), 0);
        EXPECT_EQ(v, 4096u);
        EXPECT_EQ(ops.get(&d, 3, &v), -1);
        EXPECT_EQ(ops.open(&d, MOVIE2, 100000), 8192);
        EXPECT_EQ(ops.close(&d), 0);
        ASSERT_NE(ff_fstat(u"D:\\DCIM\\100MEDIA\\TAVO0002.IDX", &st), 0);
        mw_registry_clear();
    });
    EXPECT_EQ(dir().find("TAVO0001 IDX"), std::string::npos);
    EXPECT_TRUE(fstest::ok(fstest::run("fsck.fat -n " + image)));
}

TEST_F(idx_temp_card, a_leftover_file_reports_its_movie_and_nothing_is_deleted)
{
    sim::run_in_task([] {
        start_temp();
        ASSERT_EQ(idx_temp_ops.head.init(), 0);
        // What a cut before the muxer's first snapshot leaves: the movie and its zeroed index.
        auto put = [](const char16_t* name, const std::string& bytes) {
            ff_file_t* f = ff_fopen(name, u"w");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(ff_fwrite(bytes.data(), 1, uint32_t(bytes.size()), f), int(bytes.size()));
            ff_fclose(f);
        };
        put(MOVIE, "movie");
        put(IDX, std::string(4096, '\0'));
        EXPECT_EQ(idx_temp_check_file(IDX, 3), 'D');
        ff_stat_t st{};
        EXPECT_EQ(ff_fstat(IDX, &st), 0);
        EXPECT_EQ(ff_fstat(MOVIE, &st), 0);
        // A saved movie context names its drive.
        std::string rec(4096, '\0');
        put_le32(reinterpret_cast<uint8_t*>(rec.data()), IDX_CTX_MOVIE);
        rec[IDX_CTX_DRIVE_AT] = 'E';
        put(IDX, rec);
        EXPECT_EQ(idx_temp_check_file(IDX, 3), 'E');
        EXPECT_TRUE(mw_printed("abnormal slot = E", 2));
        EXPECT_EQ(idx_temp_check_file(u"D:\\NONE.IDX", 3), -1);

        // A card pulled under the store: the flush's failure reaches the muxer.
        ctx_index_t a{};
        ASSERT_EQ(idx_temp_ops.open(&a, MOVIE2, 4096), 4096);
        ASSERT_EQ(idx_temp_ops.write(&a, 0, 5, "12345"), 5);
        fstest::eject();
        dly_tsk(500);
        EXPECT_LT(idx_temp_ops.sync(&a), 0);
    });
}

// After a cut the last movie's index file is found through the DCF's own naming and reported;
// neither file goes.
TEST(idx_temp_dcf, a_cut_recording_is_reported_after_the_restart)
{
    std::vector<dmfcard::file_t> files = dmfcard::dcf_tree(100, 1, 1, 2, "MP4", 5000);
    files.push_back({"DCIM/100MEDIA/TAVO0002.IDX", 4096});
    const std::string image = dmfcard::build("idx_temp_dcf", files);
    ASSERT_FALSE(image.empty());
    // The index file holds zeros only: cut before the muxer's first snapshot.
    ASSERT_TRUE(fstest::ok(fstest::run("dd if=/dev/zero of=" + image + ".z bs=4096 count=1 2>/dev/null && " +
                                       "MTOOLS_SKIP_CHECK=1 mcopy -o -i " + image + " " + image +
                                       ".z ::DCIM/100MEDIA/TAVO0002.IDX && rm " + image + ".z")));
    fstest::insert(image);
    sim::run_in_task([] {
        dmflists::start_dcf(DMF_VR_MOVIE);
        idx_temp_forget();
        int32_t id = -1;
        ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, A(&idx_temp_ops), A(&id)), 0);
        EXPECT_EQ(mw_index_cmd(MW_INDEX_CHECK, 0, 0), 'D');
        // A second recording of the same movie takes the same file back (0: reopened).
        ctx_index_t a{};
        EXPECT_EQ(idx_temp_ops.open(&a, u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4", 4096), 0);
        EXPECT_NE(a.inst, nullptr);
        EXPECT_EQ(idx_temp_ops.close(&a), 0);
        mw_registry_clear();
    });
    fstest::eject();
    const auto all = dmfcard::mdir_all(image);
    auto has = [&](const std::string& p) { return std::find(all.begin(), all.end(), p) != all.end(); };
    EXPECT_TRUE(has("::/DCIM/100MEDIA/TAVO0002.MP4"));
    EXPECT_FALSE(has("::/DCIM/100MEDIA/TAVO0002.IDX")) << "closed by its second recording";
    EXPECT_TRUE(dmfcard::fsck_clean(image));
    std::remove(image.c_str());
}

// ---- the raw index area ------------------------------------------------------------------------

// The area lives in memory (idx_test_area.h): the tests read and plant its bytes.
auto& g_area = idx_test_area::bytes;
auto& g_erases = idx_test_area::erases;
constexpr const idx_raw_dev_t& RAM_DEV = idx_test_area::DEV;

TEST(idx_raw, shares_sector_rules_identification_and_check)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_registry_clear();
        idx_raw_forget();
        g_area.assign(1001 * 512, 0x5a);
        g_erases = 0;
        idx_raw_use_dev(&RAM_DEV);
        const mw_index_ops_t& ops = idx_raw_ops;
        ASSERT_EQ(ops.head.init(), 0);
        EXPECT_EQ(g_erases, 1) << "an area without identification is erased";
        EXPECT_EQ(get_le32(g_area.data() + 4), 0x12345678u);

        ctx_index_t a{}, b{}, c{};
        uint32_t v = 0;
        EXPECT_EQ(ops.get(&a, 2, &v), 0);
        EXPECT_EQ(v, 500u * 512);
        EXPECT_EQ(ops.get(&a, 1, &v), 0);
        EXPECT_EQ(v, 1001u * 512);
        // The last sector of a share is the note's.
        EXPECT_EQ(ops.open(&a, nullptr, 100), 499 * 512);
        EXPECT_EQ(ops.open(&b, nullptr, 100), 499 * 512);
        EXPECT_EQ(ops.open(&c, nullptr, 100), 0);
        EXPECT_TRUE(mw_printed("TAVO raw index has too many instances", 2));

        // A partial sector at either end keeps the rest of its sector (the muxer's key and misc
        // blocks start anywhere); nothing outside the share or the caller's buffer is touched.
        struct span_case {
            uint32_t offset, length;
        };
        constexpr span_case SPANS[] = {{100, 8}, {100, 600}, {508, 8}, {4, 1536}, {1020, 1}, {1536, 512}};
        for (const span_case& sc : SPANS) {
            std::fill(g_area.begin() + 500 * 512, g_area.begin() + 506 * 512, uint8_t(0x77));
            const std::string bytes = fstest::pattern(sc.length, sc.offset);
            ASSERT_EQ(ops.write(&b, sc.offset, sc.length, bytes.data()), 0) << sc.offset;
            for (uint32_t i = 0; i < 6 * 512; ++i) {
                const bool inside = i >= sc.offset && i < sc.offset + sc.length;
                const uint8_t want = inside ? uint8_t(bytes[i - sc.offset]) : uint8_t(0x77);
                ASSERT_EQ(g_area[500 * 512 + i], want) << sc.offset << "+" << sc.length << " at " << i;
            }
            std::vector<uint8_t> back(sc.length + 16, 0xcc);
            ASSERT_EQ(ops.read(&b, sc.offset, sc.length, back.data()), 0);
            EXPECT_EQ(std::string(back.begin(), back.begin() + sc.length), bytes);
            EXPECT_EQ(std::vector<uint8_t>(back.begin() + sc.length, back.end()), std::vector<uint8_t>(16, 0xcc));
        }
        EXPECT_EQ(ops.write(nullptr, 0, 8, "12345678"), -1);
        EXPECT_TRUE(mw_printed("pls check ctx_index_t(if null) and offset(multiple  of 512)", 2));
        EXPECT_EQ(ops.write(&a, 499 * 512 + 500, 13, "0123456789abc"), -1) << "an unaligned end past the share";
        std::vector<uint8_t> buf(600 + 16, 0xcc);
        const std::string data = fstest::pattern(600, 9);
        std::memset(g_area.data() + 500 * 512, 0x77, 3 * 512);
        ASSERT_EQ(ops.write(&b, 0, 600, data.data()), 0);
        EXPECT_EQ(g_area[500 * 512 + 600], 0x77) << "the tail sector keeps what it held";
        ASSERT_EQ(ops.read(&b, 0, 600, buf.data()), 0);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 600), data);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 600, buf.end()), std::vector<uint8_t>(16, 0xcc));
        // A transfer never leaves its share.
        EXPECT_EQ(ops.write(&a, 499 * 512, 1024, data.data()), -1);
        EXPECT_EQ(ops.read(&b, 0, 0, nullptr), 0);

        // A saved movie context in share 0 names a movie on D:, which has no card here: whether
        // it lives cannot be told (the answers with a card are below).
        uint8_t sec[512] = {};
        put_le32(sec, IDX_CTX_MOVIE);
        const char16_t name[] = u"D:\\NONE.MP4";
        for (size_t i = 0; i < sizeof name / 2; ++i)
            put_le16(sec + IDX_CTX_NAME_AT + 2 * i, name[i]);
        ASSERT_EQ(ops.write(&a, 0, 512, sec), 0);
        EXPECT_EQ(ops.head.func(MW_INDEX_CHECK, 0, 0), IDX_CHECK_DRIVE_ABSENT);

        // Close writes the identification at the share's first sector.
        EXPECT_EQ(ops.close(&b), 0);
        EXPECT_EQ(get_le32(g_area.data() + 500 * 512), 0u);
        EXPECT_EQ(get_le32(g_area.data() + 500 * 512 + 4), 0x12345678u);
        EXPECT_EQ(ops.close(&b), -1);
        EXPECT_TRUE(mw_printed("TAVO raw index no need close", 2));

        EXPECT_EQ(ops.head.func(MW_INDEX_FREE_INST, 2, 0), 0);
        EXPECT_TRUE(mw_printed("idx_raw_refresh: No such context", 2));
        EXPECT_EQ(ops.head.func(MW_INDEX_RESET, 0, 0), 0);
        EXPECT_EQ(get_le32(g_area.data()), 0u);
        EXPECT_EQ(ops.open(&c, nullptr, 1), 499 * 512) << "reset frees every share";

        // A record a power cut left in share 0 keeps that share from new recordings until its
        // case is settled; opening the existing record takes it, with the note kept beside it.
        ASSERT_EQ(ops.write(&c, 0, 512, sec), 0);
        EXPECT_EQ(ops.head.func(MW_INDEX_MARK, IDX_MARK_EMERGENCY, 0), 1);
        EXPECT_EQ(get_le32(g_area.data() + 499 * 512 + 4), IDX_MARK_EMERGENCY);
        EXPECT_EQ(ops.head.func(MW_INDEX_FREE_INST, 0, 0), 0); // the cut: nobody holds share 0
        ctx_index_t d{}, e{};
        ASSERT_EQ(ops.open(&d, nullptr, 1), 499 * 512);
        ASSERT_EQ(ops.write(&d, 0, 4, "abcd"), 0);
        EXPECT_EQ(g_area[500 * 512], 'a') << "a new recording takes the other share";
        EXPECT_EQ(get_le32(g_area.data()), IDX_CTX_MOVIE) << "the record stays";
        ASSERT_EQ(ops.open(&e, nullptr, -2), 499 * 512);
        uint32_t note = 0, other = 7;
        EXPECT_EQ(ops.get(&e, IDX_PARAM_MARK, &note), 0);
        EXPECT_EQ(note, IDX_MARK_EMERGENCY);
        EXPECT_EQ(ops.get(&d, IDX_PARAM_MARK, &other), 0);
        EXPECT_EQ(other, 0u);
        EXPECT_EQ(ops.close(&e), 0); // settled
        EXPECT_EQ(get_le32(g_area.data()), 0u);
        EXPECT_EQ(get_le32(g_area.data() + 499 * 512), 0u) << "the note goes with the record";
        EXPECT_EQ(ops.close(&d), 0);
        EXPECT_EQ(ops.head.init(), -1);
        idx_raw_use_dev(nullptr);
    });
}

// A card pulled in the middle of a recording, with the saved movie context of the cut movie in
// share 0: asked while the card is out (the camera then roots on another drive, or its error stop
// looks), the stores cannot tell whether the movie lives and keep the record; asked with the card
// back, the movie is found and its record is there to rebuild it. A card without the movie, or a
// record naming no drive, is answered "none" and the stores are stamped empty.
TEST(idx_raw, a_record_outlives_its_card_being_out)
{
    const std::string image = dmfcard::build("idx_raw_out", dmfcard::dcf_tree(100, 1, 1, 2, "MP4", 5000));
    ASSERT_FALSE(image.empty());
    struct Case {
        const char* what;
        const char16_t* name; // nullptr: share 0 holds no movie context
        bool card_in;
        bool write_record; // else the record the case before left
        int32_t answer;
        bool kept;
        bool wide = true; // the asking task's file names are UTF-16, else 8-bit
    };
    const Case cases[] = {
        {"the movie on the card", u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4", true, true, 0, true},
        {"asked by a task of 8-bit names", nullptr, true, false, 0, true, false},
        {"a name 8-bit cannot say", u"D:\\DCIM\\100MEDIA\\TAV\u00c40002.MP4", true, true, -1, false, false},
        {"the card out", u"D:\\DCIM\\100MEDIA\\TAVO0002.MP4", false, true, IDX_CHECK_DRIVE_ABSENT, true},
        {"asked again while out", nullptr, false, false, IDX_CHECK_DRIVE_ABSENT, true},
        {"the card back", nullptr, true, false, 0, true},
        {"a card without the movie", u"D:\\DCIM\\100MEDIA\\TAVO0009.MP4", true, true, -1, false},
        {"a drive never there", u"Q:\\DCIM\\100MEDIA\\TAVO0002.MP4", true, true, IDX_CHECK_DRIVE_ABSENT, true},
        {"a name without a drive", u"TAVO0002.MP4", true, true, -1, false},
        {"a name without a drive, card out", u"TAVO0002.MP4", false, true, -1, false},
        {"no movie context", nullptr, true, true, -1, false},
    };
    g_area.assign(1000 * 512, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.card_in)
            fstest::insert(image);
        if (c.write_record) {
            std::fill(g_area.begin(), g_area.begin() + 512, 0);
            put_le32(g_area.data() + 4, 0x12345678u);
            if (c.name) {
                put_le32(g_area.data(), IDX_CTX_MOVIE);
                for (size_t i = 0; c.name[i]; ++i)
                    put_le16(g_area.data() + IDX_CTX_NAME_AT + 2 * i, c.name[i]);
            }
        }
        sim::run_in_task([&] {
            fstest::boot_storage();
            mw_registry_clear();
            mw_sys_reset();
            ff_set_all_unicode_mode(c.wide ? 1 : 0);
            idx_raw_forget();
            idx_raw_use_dev(&RAM_DEV);
            int32_t id = -1;
            ASSERT_EQ(mw_index_cmd(MW_INDEX_REGISTER, A(&idx_raw_ops), A(&id)), 0);
            EXPECT_EQ(mw_index_look_for_unsaved(), c.answer);
            ff_set_all_unicode_mode(1);
            idx_raw_use_dev(nullptr);
            mw_registry_clear();
        });
        if (c.card_in)
            fstest::eject();
        EXPECT_EQ(get_le32(g_area.data()) == IDX_CTX_MOVIE, c.kept) << "the record";
    }
    std::remove(image.c_str());
}

} // namespace
