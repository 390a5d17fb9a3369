// The asynchronous operation manager on a card image: queueing, done and failed events, refusals.
#include "src/mw/mw_async_op.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_wstr.h"
#include "src/mw/mw_test_util.h"

namespace mw_async_op_test {

// Holds the events in arrival order. Each test clears it before a group of requests and compares
// the whole vector, so a missing, extra or reordered event fails the check.
std::vector<hmsg_t> g_events;
void collect(hmsg_t e) { g_events.push_back(e); }

// Only the address goes into the argument word, so the text has to stay valid at least through the
// request call. The string literals used here live for the whole run.
mw_arg_t w(const char16_t* s) { return reinterpret_cast<mw_arg_t>(s); }

// Lets the worker (lower priority than the test body) finish what is queued.
void settle() { dly_tsk(2000); }

// Every test starts on its own freshly made card image holding a single A.TXT with the five bytes
// "hello", so what one test deletes or formats cannot affect another.
class mw_async_op_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("mwaop", "-F 16", 131072);
        ASSERT_FALSE(image.empty());
        const std::string a = image + ".a";
        // The host file is only a staging copy. The && chain makes one exit status cover creating,
        // copying and deleting it, and a failure ends SetUp before the image is inserted.
        ASSERT_TRUE(fstest::ok(fstest::run("printf hello > " + a + " && mcopy -i " + image + " " + a +
                                           " ::A.TXT && rm " + a)));
        fstest::insert(image);
    }
    void TearDown() override
    {
        // The card is taken out before its backing file is deleted.
        fstest::eject();
        std::remove(image.c_str());
    }
    std::string image;
};

TEST_F(mw_async_op_card, operations_run_in_order_with_their_events)
{
    // The lambda captures nothing, so the body reaches only globals and statics; checks that need
    // the image name come after run_in_task returns.
    sim::run_in_task([] {
        fstest::boot_storage();
        // This zero-fills the whole registry, which has a field for the application callback, so
        // the callback is installed only afterwards.
        mw_registry_clear();
        ff_set_all_unicode_mode(1);
        ASSERT_EQ(mw_async_op_init(), 0);
        mw_set_app_callback(collect);
        g_events.clear();

        // One request and the exact events it must produce. p2 stays a raw word because it is a
        // destination path for copy and move but a flag for remove, where 1 asks for quiet
        // removal.
        struct Case {
            uint32_t code;
            const char16_t* p1;
            mw_arg_t p2;
            std::vector<hmsg_t> events;
        };
        // The rows build on each other and cannot be reordered: the first copy creates B.TXT, the
        // fourth row renames it to M.TXT, the fifth removes that, and the sixth fails because it
        // is already gone.
        const Case cases[] = {
            {MW_AOP_COPY, u"d:\\A.TXT", w(u"d:\\B.TXT"), {MW_EVT_ASYNC_DONE}},
            {MW_AOP_COPY, u"d:\\A.TXT", w(u"d:\\NODIR\\C.TXT"), {MW_EVT_ASYNC_FAILED}},
            // Moving onto its own path posts nothing and leaves the file.
            {MW_AOP_MOVE, u"d:\\B.TXT", w(u"d:\\B.TXT"), {}},
            {MW_AOP_MOVE, u"d:\\B.TXT", w(u"d:\\M.TXT"), {MW_EVT_ASYNC_DONE}},
            // Quiet removal: nothing on success, failed on error.
            {MW_AOP_REMOVE, u"d:\\M.TXT", 1, {}},
            {MW_AOP_REMOVE, u"d:\\M.TXT", 1, {MW_EVT_ASYNC_FAILED}},
            {MW_AOP_REMOVE, u"d:\\NONE.TXT", 0, {MW_EVT_ASYNC_FAILED}},
        };
        for (const Case& c : cases) {
            g_events.clear();
            ASSERT_EQ(mw_async_op_request(c.code, w(c.p1), c.p2), 0);
            // Waiting after every request ties the collected events to this row alone.
            settle();
            EXPECT_EQ(g_events, c.events) << std::hex << c.code;
        }
        ff_stat_t st{};
        // The quiet removal posted nothing, so the failed lookup is the evidence that it did
        // delete the file.
        EXPECT_LT(ff_fstat(u"d:\\M.TXT", &st), 0);

        // Requests queue without waiting: two copies and a flush, then their three events in order.
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_COPY, w(u"d:\\A.TXT"), w(u"d:\\Y.TXT")), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_FLUSH, 0, 0), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_COPY, w(u"d:\\A.TXT"), w(u"d:\\NODIR\\Z.TXT")), 0);
        // The worker has the lower priority and runs only once this body waits, so no event can
        // have arrived before settle.
        EXPECT_TRUE(g_events.empty());
        settle();
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_FAILED}));

        // Refusals: a code outside the range, a path too long for its slot.
        EXPECT_EQ(mw_async_op_request(0x07000013, 0, 0), -1);
        // 0x07000013 is one past the last code, MW_AOP_CLEANDIR (0x07000012). The message prints
        // it without the leading zero.
        EXPECT_TRUE(mw_printed("Invalid Command: 0x7000013", 2));
        // 250 units do not fit a slot path of MW_AOP_PATH_UNITS (200). The destination is short,
        // so the source alone causes the refusal.
        std::u16string long_path(250, u'a');
        EXPECT_EQ(mw_async_op_request(MW_AOP_COPY, w(long_path.c_str()), w(u"d:\\Q.TXT")), -1);
    });
    // The host tool reads the image file directly, which shows that the copy reached the medium
    // and not just the file system's memory.
    EXPECT_NE(fstest::mtools("mdir", image, "-b ::").find("Y.TXT"), std::string::npos);
}

TEST_F(mw_async_op_card, format_reports_and_empties_the_drive)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        ff_set_all_unicode_mode(1);
        ASSERT_EQ(mw_async_op_init(), 0);
        mw_set_app_callback(collect);
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_FORMAT, w(u"d:\\"), w(u"")), 0);
        dly_tsk(10000);
        EXPECT_EQ(g_events, std::vector<hmsg_t>{MW_EVT_ASYNC_DONE});
        ff_stat_t st{};
        // SetUp put A.TXT on the card, so a failed lookup now shows that the format took effect on
        // the running system.
        EXPECT_LT(ff_fstat(u"d:\\A.TXT", &st), 0);
        // No medium in slot C: failed.
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_FORMAT, w(u"e:\\"), w(u"")), 0);
        settle();
        // Either no event or exactly one failed event passes; a done event does not.
        EXPECT_TRUE(g_events.empty() || g_events == std::vector<hmsg_t>{MW_EVT_ASYNC_FAILED});
    });
    // The card's format lays one partition at sector 127; mtools reads the new volume there.
    const std::string dir = fstest::mtools("mdir", image + "@@" + std::to_string(127 * 512), "-b ::");
    // The listing has to succeed first, because the output of a failed mdir would lack A.TXT as
    // well and let the next check pass for the wrong reason.
    EXPECT_TRUE(fstest::ok(dir)) << dir;
    EXPECT_EQ(dir.find("A.TXT"), std::string::npos) << dir;
}

// Long copies run in the worker while the requester goes on; a queued copy is taken back by
// queueing the removal of its destination behind it.
TEST_F(mw_async_op_card, long_copy_runs_beside_the_requester_and_is_undone_by_its_remove)
{
    // Random content lets the later byte comparison catch blocks that were swapped, repeated or
    // left out, which a uniform fill would hide.
    const std::string big = image + ".big";
    ASSERT_TRUE(fstest::ok(
        fstest::run("head -c 3000000 /dev/urandom > " + big + " && mcopy -i " + image + " " + big + " ::BIG.BIN")));
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        ff_set_all_unicode_mode(1);
        ASSERT_EQ(mw_async_op_init(), 0);
        mw_set_app_callback(collect);
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_COPY, w(u"d:\\BIG.BIN"), w(u"d:\\C1.BIN")), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_COPY, w(u"d:\\BIG.BIN"), w(u"d:\\C2.BIN")), 0);
        // With p2 = 1 a successful removal is silent, so the four requests give three events: done
        // for C1, done for C2, and failed for C3, whose directory does not exist.
        ASSERT_EQ(mw_async_op_request(MW_AOP_REMOVE, w(u"d:\\C2.BIN"), 1), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_COPY, w(u"d:\\BIG.BIN"), w(u"d:\\NODIR\\C3.BIN")), 0);
        // The requester is not held up: it writes a file of its own while the copies run.
        EXPECT_TRUE(g_events.empty());
        ff_file_t* f = ff_fopen(u"d:\\OWN.TXT", u"w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ff_fwrite("mine", 1, 4, f), 4);
        ff_fclose(f);
        // The copies take an unknown time, so this polls for the third event and gives up after 60
        // waits of 1000.
        for (int i = 0; i < 60 && g_events.size() < 3; ++i)
            dly_tsk(1000);
        // The extra wait gives an unexpected fourth event, such as one from the quiet removal,
        // time to show up before the comparison.
        settle();
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_FAILED}));
        // No flush operation was queued here, so the test syncs the drive itself before the host
        // tools read the image.
        ff_sync('D', 0);
    });
    // cmp prints nothing when the bytes match, and only then does echo run, so the output is
    // exactly "same" for an identical copy.
    EXPECT_EQ(fstest::run("mtype -i " + image + " ::C1.BIN | cmp - " + big + " && echo same"), "same\n");
    const std::string dir = fstest::mtools("mdir", image, "-b ::");
    EXPECT_EQ(dir.find("C2.BIN"), std::string::npos) << dir;
    EXPECT_NE(dir.find("OWN.TXT"), std::string::npos) << dir;
    EXPECT_NE(dir.find("BIG.BIN"), std::string::npos) << dir;
    std::remove(big.c_str());
}

// A media-file manager over files F0..F3 of the card; F1 is protected, F3 is split in two.
struct test_dmf {
    static constexpr int N = 4;
    // The operations table holds plain function pointers, so the state these functions share has
    // to be static.
    static inline bool gone[N];
    static inline int cur = 0;
    static inline std::vector<std::string> calls;
    static int amount(uint32_t) { return N; }
    static int cur_file(uint32_t) { return cur; }
    // The walk goes 0, 1, 2, 3 and then -1, which ends it.
    static int next_file(uint32_t, int f) { return f + 1 < N ? f + 1 : -1; }
    static int set_cur(uint32_t, int f)
    {
        cur = f;
        return 0;
    }
    static int mode(uint32_t, int f) { return f == 1 ? 1 : 0; }
    static int path(uint32_t, int f, char16_t* out, int cap)
    {
        // The digit is built from the file number: f = 2 gives d:\F2.TXT.
        const char16_t name[] = {u'd', u':', u'\\', u'F', char16_t(u'0' + f), u'.', u'T', u'X', u'T', 0};
        return wstr_copy_bounded(out, cap, name);
    }
    static int segments(uint32_t, int f) { return f == 3 ? 2 : 1; }
    static int split(uint32_t, int, int k, char16_t* out, int cap)
    {
        // Names one part of F3: k = 1 gives d:\F3_1.TXT, which the test also puts on the card.
        const char16_t name[] = {u'd', u':', u'\\', u'F', u'3', u'_', char16_t(u'0' + k), u'.', u'T', u'X', u'T', 0};
        return wstr_copy_bounded(out, cap, name);
    }
    // This only logs the call and answers; it touches nothing on the card. Files that vanish from
    // the card are therefore deleted by the operation itself, not by this manager.
    static int del_obj(uint32_t, int f, int count, int flag)
    {
        calls.push_back("del_obj " + std::to_string(f) + " " + std::to_string(count) + " " + std::to_string(flag));
        gone[f] = true;
        return f == 2 ? -1 : 0; // the manager refuses file 2
    }
    // Equal arguments succeed and others fail, so a test picks the outcome through the two words
    // it passes.
    static int del_date_seg(uint32_t a, uint32_t b) { return a == b ? 0 : -1; }
};
constexpr mw_aop_dmf_t TEST_DMF = {
    .file_amount = test_dmf::amount, .cur_file = test_dmf::cur_file, .next_file = test_dmf::next_file,
    .set_cur_file = test_dmf::set_cur, .file_mode = test_dmf::mode, .file_path = test_dmf::path,
    .segment_count = test_dmf::segments, .split_file = test_dmf::split, .del_obj = test_dmf::del_obj,
    .del_all_date_seg = nullptr, .del_all_object = nullptr, .del_date_seg = test_dmf::del_date_seg,
    .set_file_mode = nullptr, .del_dir = nullptr,
};

mw_dpof_set_t g_dpof{};
std::u16string g_dpof_path;
int dpof_init() { return 0; }
int dpof_func(mw_cmd_t code, mw_arg_t p1, mw_arg_t)
{
    // Anything but the print-order set command is refused, so a wrong code from the operation
    // would surface as a failed event.
    if (code != 0xbe000009u)
        return -1;
    g_dpof = *reinterpret_cast<const mw_dpof_set_t*>(p1);
    // The copied record still holds the sender's path pointer, so the text is copied separately to
    // stay readable after the call returns.
    g_dpof_path = g_dpof.path;
    return 0;
}
constexpr mw_ops_t DPOF = {.init = dpof_init, .func = dpof_func};

TEST_F(mw_async_op_card, manager_and_module_operations)
{
    const std::string files = "for f in F0 F1 F2 F3 F3_1; do echo $f > " + image + ".$f; mcopy -i " + image + " " +
                              image + ".$f ::$f.TXT; rm " + image + ".$f; done";
    ASSERT_TRUE(fstest::ok(fstest::run(files)));
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        ff_set_all_unicode_mode(1);
        ASSERT_EQ(mw_async_op_init(), 0);
        mw_set_app_callback(collect);

        // Without a media-file manager: failed, with a line.
        mw_async_op_set_dmf(nullptr);
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_DEL_FILES, 0, 0), 0);
        settle();
        EXPECT_EQ(g_events, std::vector<hmsg_t>{MW_EVT_ASYNC_FAILED});
        EXPECT_TRUE(mw_printed("mw_async_del_files: no media-file manager", 4));

        // Mode 0 skips the protected file, still walks all four, one event per file tried.
        mw_async_op_set_dmf(&TEST_DMF);
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_DEL_FILES, 0, 0), 0);
        settle();
        // Four files give three events: F0 done, F1 skipped without an event, F2 failed because
        // the manager refuses it, and F3 done. A refusal does not stop the walk.
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_FAILED, MW_EVT_ASYNC_DONE}));
        // The second number is the segment count, which is 2 for the split F3 and 1 for the
        // others.
        EXPECT_EQ(test_dmf::calls, (std::vector<std::string>{"del_obj 0 1 1", "del_obj 2 1 1", "del_obj 3 2 1"}));
        // The operation moves the manager's current file as it walks, leaving it on the last one.
        EXPECT_EQ(test_dmf::cur, 3);

        // Date segments, print order through its module, play list without one, firmware file
        // that is not there.
        ASSERT_EQ(mw_dpof_cmd(MW_DPOF_REGISTER, reinterpret_cast<mw_arg_t>(&DPOF), 0), 0);
        static mw_aop_print_t print{};
        wstr_copy_bounded(print.path, MW_AOP_PATH_UNITS, u"d:\\F0.TXT");
        print.value = 7;
        print.b = 3;
        print.c = 9;
        static mw_aop_playlist_t pl{};
        wstr_copy_bounded(pl.path_a, MW_AOP_PATH_UNITS, u"d:\\A");
        wstr_copy_bounded(pl.path_b, MW_AOP_PATH_UNITS, u"d:\\B");
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_DEL_DATE_SEG, 5, 5), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_DEL_DATE_SEG, 5, 6), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_DPOF_SET, reinterpret_cast<mw_arg_t>(&print), 0), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_PLAYLIST, reinterpret_cast<mw_arg_t>(&pl), 0), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_FW_UPDATE, 0x40000, w(u"d:\\NOFW.BIN")), 0);
        settle();
        // In request order: segments 5 and 5 match, 5 and 6 do not, the print order reaches its
        // registered module, no play-list module is registered, and NOFW.BIN does not exist.
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_FAILED, MW_EVT_ASYNC_DONE,
                                                 MW_EVT_ASYNC_FAILED, MW_EVT_ASYNC_FAILED}));
        EXPECT_EQ(g_dpof_path, u"d:\\F0.TXT");
        // The three values differ, so fields swapped on the way to the module would be noticed.
        EXPECT_EQ(g_dpof.value, 7u);
        EXPECT_EQ(g_dpof.b, 3u);
        EXPECT_EQ(g_dpof.c, 9u);

        // A record whose path has no terminator within its slot is refused, not overrun.
        static mw_aop_print_t bad{};
        // All 200 units are filled, leaving no room for a terminating zero.
        for (char16_t& c : bad.path)
            c = u'x';
        EXPECT_EQ(mw_async_op_request(MW_AOP_DPOF_SET, reinterpret_cast<mw_arg_t>(&bad), 0), -1);
        // Takes the test manager out again so that it does not stay installed for a later test.
        mw_async_op_set_dmf(nullptr);
        ff_sync('D', 0);
    });
    const std::string dir = fstest::mtools("mdir", image, "-b ::");
    EXPECT_EQ(dir.find("F0.TXT"), std::string::npos) << dir;
    EXPECT_NE(dir.find("F1.TXT"), std::string::npos) << dir;
    // F1 stays because it is protected and F2 because the manager refused it; F0, F3 and the part
    // F3_1 have to be gone.
    EXPECT_NE(dir.find("F2.TXT"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("F3.TXT"), std::string::npos) << dir;
    EXPECT_EQ(dir.find("F3_1.TXT"), std::string::npos) << dir;
}

} // namespace mw_async_op_test
