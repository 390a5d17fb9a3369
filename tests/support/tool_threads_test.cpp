// The PC tools a test starts see the one-thread limits (tool_threads.cpp) in their environment.
#include <gtest/gtest.h>

#include "tests/support/clip_check.h"

TEST(tool_threads, the_tools_a_test_starts_run_on_one_thread)
{
    const camtest::command_result r = camtest::run("echo \"$OMP_THREAD_LIMIT $MAGICK_THREAD_LIMIT\"");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.out, "1 1\n");
}
