/*
 * Checks how the clock notifier list registers, dispatches and removes entries, using its public
 * functions alone. Two callbacks append what they receive to one shared vector, and each case
 * compares that vector with the calls it expects after a dispatch. The list and the vector both
 * outlive a single case, so the fixture empties them before and after each one.
 */
#include "src/peripheral/clk/clk_notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clk_notifier_test {

struct call_t {
    uintptr_t argument;
    uint32_t event;
    uint32_t value;
    bool operator==(const call_t&) const = default;
};
std::vector<call_t> calls;

void record(uintptr_t argument, uint32_t event, uint32_t value) { calls.push_back({argument, event, value}); }
// Adding 1000 shows which callback ran: argument 3 is logged as 1003 here and as 3 by record.
void other(uintptr_t argument, uint32_t event, uint32_t value) { calls.push_back({argument + 1000, event, value}); }

class ClkNotifierTest : public testing::Test {
protected:
    // The table is the system's one list: empty it around each case.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        // Removal needs the exact pair, so every argument from 0 to 15 is tried with both
        // callbacks; a case that registers a larger argument would leak its entry into the next.
        for (uintptr_t a = 0; a < 16; ++a) {
            clk_notifier_remove(record, a);
            clk_notifier_remove(other, a);
        }
        calls.clear();
    }
};

TEST_F(ClkNotifierTest, CallsMatchingEntriesInTableOrder)
{
    ASSERT_EQ(clk_notifier_add(record, 1, CLK_EVENT_CORE_CHANGED), 0);
    ASSERT_EQ(clk_notifier_add(record, 2, 2), 0); // another event only
    ASSERT_EQ(clk_notifier_add(other, 3, 3), 0);
    clk_notifier_call(CLK_EVENT_CORE_CHANGED, 162000000);
    // Event 1 meets masks 1, 2 and 3: 1 & 2 is 0, so the second entry is skipped.
    EXPECT_EQ(calls, (std::vector<call_t>{{1, 1, 162000000}, {1003, 1, 162000000}}));
}

TEST_F(ClkNotifierTest, NinthRegistrationAndNullAreRefused)
{
    for (uintptr_t a = 0; a < CLK_NOTIFIER_MAX; ++a)
        ASSERT_EQ(clk_notifier_add(record, a, 1), 0);
    EXPECT_EQ(clk_notifier_add(record, 8, 1), -1);
    EXPECT_EQ(clk_notifier_add(nullptr, 0, 1), -1);
    // A freed middle entry is reused, keeping the order of the others.
    ASSERT_EQ(clk_notifier_remove(record, 3), 0);
    ASSERT_EQ(clk_notifier_add(other, 9, 1), 0);
    clk_notifier_call(1, 5);
    ASSERT_EQ(calls.size(), CLK_NOTIFIER_MAX);
    // Slot 3 was the first free one, so the new entry is called fourth, not last.
    EXPECT_EQ(calls[3].argument, 1009u);
}

TEST_F(ClkNotifierTest, RemoveNeedsCallbackAndArgument)
{
    ASSERT_EQ(clk_notifier_add(record, 7, 1), 0);
    EXPECT_EQ(clk_notifier_remove(record, 8), -1);
    EXPECT_EQ(clk_notifier_remove(other, 7), -1);
    EXPECT_EQ(clk_notifier_remove(nullptr, 7), -1);
    clk_notifier_call(1, 1);
    EXPECT_EQ(calls.size(), 1u) << "the entry is kept";
    EXPECT_EQ(clk_notifier_remove(record, 7), 0);
    calls.clear();
    clk_notifier_call(1, 1);
    EXPECT_TRUE(calls.empty());
}

} // namespace clk_notifier_test
