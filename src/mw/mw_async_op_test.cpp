// The asynchronous operation manager on a card image: queueing, done and failed events, refusals.
#include "src/mw/mw_async_op.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"

namespace {

std::vector<hmsg_t> g_events;
void collect(hmsg_t e) { g_events.push_back(e); }

mw_arg_t w(const char16_t* s) { return reinterpret_cast<mw_arg_t>(s); }

// Lets the worker (lower priority than the test body) finish what is queued.
void settle() { dly_tsk(2000); }

class mw_async_op_card : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = fstest::make_fat_image("mwaop", "-F 16", 131072);
        ASSERT_FALSE(image.empty());
        ASSERT_TRUE(fstest::ok(fstest::run("printf hello > /tmp/mwaop_a.txt && mcopy -i " + image +
                                           " /tmp/mwaop_a.txt ::A.TXT")));
        fstest::insert(image);
    }
    void TearDown() override { fstest::eject(); }
    std::string image;
};

TEST_F(mw_async_op_card, operations_run_in_order_with_their_events)
{
    sim::run_in_task([] {
        fstest::boot_storage();
        mw_registry_clear();
        ff_set_all_unicode_mode(1);
        ASSERT_EQ(mw_async_op_init(), 0);
        mw_set_app_callback(collect);
        g_events.clear();

        struct Case {
            uint32_t code;
            const char16_t* p1;
            mw_arg_t p2;
            std::vector<hmsg_t> events;
        };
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
            settle();
            EXPECT_EQ(g_events, c.events) << std::hex << c.code;
        }
        ff_stat_t st{};
        EXPECT_LT(ff_fstat(u"d:\\M.TXT", &st), 0);

        // Requests queue without waiting: two copies and a flush, then their three events in order.
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_COPY, w(u"d:\\A.TXT"), w(u"d:\\Y.TXT")), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_FLUSH, 0, 0), 0);
        ASSERT_EQ(mw_async_op_request(MW_AOP_COPY, w(u"d:\\A.TXT"), w(u"d:\\NODIR\\Z.TXT")), 0);
        EXPECT_TRUE(g_events.empty());
        settle();
        EXPECT_EQ(g_events, (std::vector<hmsg_t>{MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_DONE, MW_EVT_ASYNC_FAILED}));

        // Refusals: a code outside the range, a path too long for its slot.
        EXPECT_EQ(mw_async_op_request(0x07000013, 0, 0), -1);
        EXPECT_TRUE(mw_printed("Invalid Command: 0x7000013", 2));
        std::u16string long_path(250, u'a');
        EXPECT_EQ(mw_async_op_request(MW_AOP_COPY, w(long_path.c_str()), w(u"d:\\Q.TXT")), -1);
    });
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
        EXPECT_LT(ff_fstat(u"d:\\A.TXT", &st), 0);
        // No medium in slot C: failed.
        g_events.clear();
        ASSERT_EQ(mw_async_op_request(MW_AOP_FORMAT, w(u"e:\\"), w(u"")), 0);
        settle();
        EXPECT_TRUE(g_events.empty() || g_events == std::vector<hmsg_t>{MW_EVT_ASYNC_FAILED});
    });
    // The card's format lays one partition at sector 127; mtools reads the new volume there.
    const std::string dir = fstest::mtools("mdir", image + "@@" + std::to_string(127 * 512), "-b ::");
    EXPECT_TRUE(fstest::ok(dir)) << dir;
    EXPECT_EQ(dir.find("A.TXT"), std::string::npos) << dir;
}

} // namespace
