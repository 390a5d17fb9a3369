// The count a long suite runs: its sample unless the variable asks for more, and a variable that
// is not a count stops the run instead of running some other number of cases.
#include "tests/support/long_run.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace long_run_test {

constexpr const char* VAR = "LONG_RUN_TEST_COUNT";

TEST(long_run, the_variable_chooses_the_count_and_the_sample_stands_without_it)
{
    ::unsetenv(VAR);
    EXPECT_EQ(longrun::count(VAR, 12), 12);
    ::setenv(VAR, "10000", 1);
    EXPECT_EQ(longrun::count(VAR, 12), 10000);
    ::setenv(VAR, "1", 1);
    EXPECT_EQ(longrun::count(VAR, 12), 1);
    ::unsetenv(VAR);
}

TEST(long_run_death_test, a_variable_that_is_not_a_count_stops_the_run)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* bad : {"", "abc", "12x", "0", "-5", "999999999999"}) {
        SCOPED_TRACE(bad);
        ::setenv(VAR, bad, 1);
        EXPECT_EXIT(longrun::count(VAR, 12), testing::ExitedWithCode(2), "LONG_RUN_TEST_COUNT=.*: not a count");
    }
    ::unsetenv(VAR);
}

} // namespace long_run_test
