// The shell as a user reaches it: commands piped into the camera's console.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::string run_with_input(const std::string& input)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("shell_scn_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path in = dir / "in.txt";
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    const std::string cmd = std::string("timeout 60 ") + DASHCAM_EXE + " --fast --for 5 --run-dir " + (dir / "run").string() +
                            " < " + in.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    std::filesystem::remove_all(dir);
    return out;
}

} // namespace

TEST(shell_scenario, a_piped_script_runs_at_the_console_prompt)
{
    const std::string out = run_with_input("help\necho one two\nnothing\necho a | md5\nreadl 0x10\necho still here\n");
    EXPECT_NE(out.find("supported built-in commands:"), std::string::npos) << out;
    EXPECT_NE(out.find("a:\\> echo one two\r\none two\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-tavsh: nothing: command not found!"), std::string::npos) << out;
    EXPECT_NE(out.find("60b725f10c9c85c70d97880dfe8191b3\t-"), std::string::npos) << out;
    EXPECT_NE(out.find("readl: data abort at 0x00000010"), std::string::npos) << out;
    EXPECT_NE(out.find("still here\r\n"), std::string::npos) << out;
}
