/*
 * Checks by the files on disk that a folder is made once per name and build, that a failed making
 * leaves nothing, and that concurrent askers share one maker. Each case first builds a
 * shared_base, which redirects TEST_TMPDIR, so folders of a real run are neither reused nor swept
 * away. The makers count their calls, which tells a reused folder from a remade one.
 */
#include "tests/support/shared_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// TEST_TMPDIR pointed at a folder of the case's own for as long as it lives.
struct shared_base {
    test_support::temp_dir tmp{"shared_folder"};
    std::string before;
    bool had = false;
    shared_base()
    {
        // Copied into a string because the setenv below may invalidate the pointer from getenv;
        // had tells an empty variable from an unset one.
        if (const char* v = std::getenv("TEST_TMPDIR"))
            before = v, had = true;
        ::setenv("TEST_TMPDIR", tmp.string().c_str(), 1);
    }
    // The body runs before tmp is destroyed, so the variable is restored before its folder is
    // removed.
    ~shared_base()
    {
        if (had)
            ::setenv("TEST_TMPDIR", before.c_str(), 1);
        else
            ::unsetenv("TEST_TMPDIR");
    }
};

std::string folder_text(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(shared_folder, made_once_then_reused_and_a_failed_making_leaves_nothing)
{
    const shared_base base;
    int makes = 0;
    const auto make = [&](const fs::path& f) {
        ++makes;
        std::ofstream(f / "what.txt") << "made " << makes;
        return std::string();
    };
    const test_support::shared_folder_result a = test_support::shared_folder("table", "", make);
    ASSERT_EQ(a.error, "");
    const test_support::shared_folder_result b = test_support::shared_folder("table", "", make);
    EXPECT_EQ(makes, 1);
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(folder_text(b.path / "what.txt"), "made 1");

    // Another name is another folder; a making that fails is reported, leaves no folder and is
    // tried again by the next asker.
    const auto fail = [&](const fs::path& f) {
        std::ofstream(f / "half.txt") << "half";
        return std::string("no camera");
    };
    const test_support::shared_folder_result c = test_support::shared_folder("other", "", fail);
    EXPECT_EQ(c.error, "no camera");
    EXPECT_FALSE(fs::exists(c.path));
    const test_support::shared_folder_result d = test_support::shared_folder("other", "", make);
    EXPECT_EQ(d.error, "");
    // The failing maker never touched makes, so this second counted call writes 2.
    EXPECT_EQ(folder_text(d.path / "what.txt"), "made 2");
    // Making "other" sweeps only entries beginning with "other-", so this folder survives.
    EXPECT_EQ(folder_text(a.path / "what.txt"), "made 1");
}

TEST(shared_folder, another_build_of_the_program_it_is_made_with_makes_it_anew)
{
    const shared_base base;
    const fs::path program = base.tmp / "camera";
    std::ofstream(program) << "first build";
    int makes = 0;
    const auto make = [&](const fs::path& f) {
        std::ofstream(f / "what.txt") << "made " << ++makes;
        return std::string();
    };
    const test_support::shared_folder_result a = test_support::shared_folder("table", program.string(), make);
    // The size grows from 11 to 24 bytes, so the stamp differs even if both writes get the same
    // modification time.
    std::ofstream(program) << "the second build, longer";
    const test_support::shared_folder_result b = test_support::shared_folder("table", program.string(), make);
    EXPECT_EQ(makes, 2);
    EXPECT_NE(a.path, b.path);
    EXPECT_FALSE(fs::exists(a.path)) << "the older build's folder stays";
    EXPECT_EQ(folder_text(b.path / "what.txt"), "made 2");
}

// Processes asking at once: one makes it, the others wait for it and take it as made.
TEST(shared_folder, processes_asking_at_once_share_one_making)
{
    const shared_base base;
    // Lies outside the "shared" subfolder, which the sweep works in, and is appended to, so a
    // second making would show as "xx".
    const fs::path count = base.tmp / "makings";
    constexpr int ASKERS = 4;
    pid_t pids[ASKERS];
    for (pid_t& pid : pids) {
        pid = fork();
        if (pid == 0) {
            // Each child opens the lock file itself after the fork, so their flock calls exclude
            // one another.
            const test_support::shared_folder_result r = test_support::shared_folder("table", "", [&](const fs::path& f) {
                std::ofstream(count, std::ios::app) << "x";
                ::usleep(200000); // the others ask meanwhile
                std::ofstream(f / "what.txt") << "made";
                return std::string();
            });
            // _exit skips destructors, so a child cannot remove the parent's temporary folder; its
            // verdict travels as the exit status.
            _exit(r.error.empty() && folder_text(r.path / "what.txt") == "made" ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(folder_text(count), "x");
}

} // namespace
