// A test's own folder: made fresh under /tmp with its name, gone with everything in it afterwards,
// and left behind only by a failed test that asked to keep it.
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace temp_dir_test {

namespace fs = std::filesystem;

// Whether a folder with these keep rules outlives a test that ends as failed says.
bool outlives(test_support::temp_dir::keep k, bool failed)
{
    fs::path p;
    {
        const test_support::temp_dir dir{"temp_dir_test", k};
        p = dir;
        std::ofstream(dir / "a.bin") << "data";
        if (failed)
            ADD_FAILURE() << "the test fails (on purpose, in the child)";
    }
    const bool kept = fs::exists(p);
    fs::remove_all(p);
    return kept;
}

TEST(temp_dir, each_is_a_new_folder_under_tmp_and_goes_with_what_it_holds)
{
    fs::path first, second;
    {
        const test_support::temp_dir a{"temp_dir_test"}, b{"temp_dir_test"};
        first = a.path();
        second = b;
        EXPECT_NE(first, second);
        EXPECT_EQ(first.parent_path(), "/tmp");
        EXPECT_EQ(first.filename().string().rfind("temp_dir_test_", 0), 0u) << first;
        EXPECT_TRUE(fs::is_directory(first));
        EXPECT_TRUE(fs::is_empty(first));
        EXPECT_EQ(a.string(), first.string());
        EXPECT_EQ(a / "x", first / "x");
        fs::create_directories(a / "sub" / "deeper");
        std::ofstream(a / "sub" / "deeper" / "f.txt") << "kept nowhere";
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(outlives(test_support::temp_dir::keep::on_failure, false)) << "a passing test keeps nothing";
}

TEST(temp_dir_death_test, a_failed_test_keeps_its_folder_only_when_asked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(outlives(test_support::temp_dir::keep::on_failure, true) ? 0 : 1),
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT(::_exit(outlives(test_support::temp_dir::keep::never, true) ? 0 : 1), testing::ExitedWithCode(1),
                "");
}

} // namespace temp_dir_test
