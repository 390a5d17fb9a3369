/*
 * Checks storing, cutting, refusing and forgetting task names from inside a kernel task, the
 * caller's own ID included. The cases share one name table and run in order, so later ones rely on
 * names set earlier.
 */
#include "src/comsvc/task_name.h"

#include <string>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"

namespace task_name_test {

TEST(TaskName, SetAndGet)
{
    sim::run_in_task([] {
        task_name_init();
        ID self = 0;
        ASSERT_EQ(get_tid(&self), E_OK);
        // The table names tasks 2 and 5, which would overwrite the caller's own name.
        ASSERT_NE(self, 2);
        ASSERT_NE(self, 5);
        const std::string long_name(200, 'n');
        struct Case {
            ID set_id;
            const char* name;
            ID get_id;
            std::string expected;
        };
        const Case cases[] = {
            {TSK_SELF, "main_task", self, "main_task"},
            {5, "five", 5, "five"},
            {5, nullptr, 5, "five"},
            {2, "second", 2, "second"},
            {96, "last", 96, "last"},
            {97, "too high", 97, "?"},
            {-1, "negative", -1, "?"},
            {7, long_name.c_str(), 7, std::string(TASK_NAME_SIZE - 1, 'n')},
            {8, "", 8, "?"},
        };
        for (const Case& c : cases) {
            set_task_name(c.set_id, c.name);
            EXPECT_EQ(get_task_name(c.get_id), c.expected) << c.set_id;
        }
        // Still there after all the other cases, so none of them wrote into the caller's entry.
        EXPECT_STREQ(get_task_name(TSK_SELF), "main_task");
        EXPECT_STREQ(get_task_name(9), "?");
        task_name_init();
        EXPECT_STREQ(get_task_name(5), "?");
    });
}

} // namespace task_name_test
