// The camera boots as a user starts it: banner, memory map and cache lines in the start order, the
// boot command line's gates, and the same log byte for byte on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/camera_run.h"

using camtest::camera_result;
using camtest::camera_run;
using camtest::log_lines;

namespace {

// Lines every boot shows, in this order (other lines may stand between them).
const std::vector<std::string> BANNER_ORDER = {
    "Branch: HEAD",
    "Memory Usage:",
    "total memory: 0x08000000",
    "cache id trademark: 0x41",
    "cache id architecture: 0x6",
    "cache type: write back",
    "separate i-cache and d-cache",
    "cache type d-cache line size: 32 byte",
    "cache type i-cache line size: 32 byte",
};

// Index of the first line at or after `from` that starts with prefix, or npos.
size_t find_line(const std::vector<std::string>& lines, const std::string& prefix, size_t from)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return std::string::npos;
}

void expect_banner_in_order(const camera_result& r, const std::string& what)
{
    const auto lines = log_lines(r.log);
    size_t at = 0;
    for (const auto& want : BANNER_ORDER) {
        size_t i = find_line(lines, want, at);
        ASSERT_NE(i, std::string::npos) << what << ": missing or out of order: \"" << want << "\"\n"
                                        << r.log << r.stderr_text;
        at = i + 1;
    }
    size_t built = find_line(lines, "Branch: HEAD", 0);
    ASSERT_LT(built + 1, lines.size());
    EXPECT_EQ(lines[built + 1].rfind("Built: ", 0), 0u) << what;
}

struct boot_case {
    const char* name;
    std::string cmdline;
};

const boot_case BOOT_CASES[] = {
    {"no command line", ""},
    {"iav disabled", "iav=disable"},
    {"ui disabled", "ui=disable"},
    {"unknown words", "hello world=1,2 =x ,,, usb=on"},
    {"every gate closed", "test=disable ui=disable usb=disable audio=disable iav=disable mw=disable "
                          "app=disable tavsh=disable"},
    // Malformed command lines are dropped whole; the camera boots with no parameters.
    {"over-long command line", std::string(1024, 'a')},
    {"non-printable command line", std::string("ui=disable\tiav=disable")},
};

TEST(BootScenario, BannerAndDeterminismForEachCommandLine)
{
    for (const auto& c : BOOT_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--for", "3"};
        if (!c.cmdline.empty())
            args.insert(args.end(), {"--cmdline", c.cmdline});
        const camera_result first = camera_run(args);
        ASSERT_EQ(first.status, 0) << first.stderr_text << first.log;
        expect_banner_in_order(first, c.name);

        const camera_result second = camera_run(args);
        ASSERT_EQ(second.status, 0) << second.stderr_text;
        EXPECT_EQ(first.log, second.log) << "two runs of the same boot differ";
    }
}

TEST(BootScenario, GatesChangeOnlyTheStepsBehindThem)
{
    // With nothing gated yet built, every command line boots to the same log: the gates exist,
    // but no step behind them pretends to run.
    const camera_result plain = camera_run({"--for", "3"});
    const camera_result gated = camera_run({"--for", "3", "--cmdline", "iav=disable ui=disable"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(gated.status, 0);
    EXPECT_EQ(plain.log, gated.log);
}

TEST(BootScenario, RunsForTheSimulatedTimeAsked)
{
    // Ten simulated minutes of an idle camera take a few wall seconds at most.
    const camera_result r = camera_run({"--for", "600"}, 120);
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    expect_banner_in_order(r, "ten minutes");
}

TEST(BootScenario, BadOptionIsRefusedWithUsage)
{
    const camera_result r = camera_run({"--no-such-option"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.stderr_text.find("dashcam"), std::string::npos);
}

} // namespace
