// The shell as a user reaches it: commands piped into the camera's console.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/camera_run.h"

namespace {

// A new run folder: the console opens once the first start has formatted the internal drives,
// about eight seconds into the camera's time.
constexpr int FIRST_START_SECONDS = 15;

// resources: the resource drive a new flash gets (dashcam --resources).
std::string run_with_input(const std::string& input, int seconds = FIRST_START_SECONDS, const char* resources = "plain")
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("shell_scn_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path in = dir / "in.txt";
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    const std::string cmd = std::string("timeout 600 ") + DASHCAM_EXE + " --fast --dsp-threads 1 --resources " + resources + " --scene " + std::string(camtest::STILL_SCENE) + " --for " + std::to_string(seconds) +
                            " --run-dir " + (dir / "run").string() + " < " + in.string() + " 2>/dev/null";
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

std::string md5sum(const std::filesystem::path& file)
{
    std::string out;
    FILE* p = popen(("md5sum '" + file.string() + "'").c_str(), "r");
    char buf[256];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out.substr(0, 32);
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

// Input piped in faster than the shell reads it waits on the line instead of pushing the oldest
// bytes out of the receiver: a script many times the receiver's ring arrives whole and in order,
// every command echoed as it was piped and run, also what came while a command kept the shell
// from reading. (The history is switched off first: rewriting its file after each of a thousand
// commands would only cost the camera's time.)
TEST(shell_scenario, a_long_piped_script_reaches_the_shell_byte_for_byte)
{
    constexpr int LINES = 1000;
    std::string script = "history off\nsleep 2\n";
    for (int i = 0; i < LINES; ++i)
        script += "echo " + std::to_string(i) + "\n";
    const std::string out = run_with_input(script, FIRST_START_SECONDS + 25);
    size_t at = out.find("a:\\> history off\r\na:\\> sleep 2\r\na:\\> ");
    ASSERT_NE(at, std::string::npos) << out.substr(0, 4000);
    for (int i = 0; i < LINES; ++i) {
        const std::string want = "a:\\> echo " + std::to_string(i) + "\r\n" + std::to_string(i) + "\r\n";
        const size_t found = out.find(want, at);
        ASSERT_NE(found, std::string::npos) << "command " << i << " not echoed and run; from there:\n"
                                            << out.substr(at, 800);
        at = found + want.size();
    }
}

// A normal start serves drive Z: from the ROM file system the build packed: every file of the
// packing input (its folder of resources) is listed by "romfs ls", stands in the "romfs inodes"
// tree and in "ls -R z:\" within its folders, and reads back whole.
TEST(shell_scenario, drive_z_holds_every_file_the_build_packed)
{
#ifdef DASHCAM_NO_FIRMWARE_FILE
    GTEST_SKIP() << "this build packs no firmware file, so its flash holds no ROM file system";
#endif
    struct packed_file {
        std::string name; // below the packing input, '/' between folders
        uintmax_t size;
        std::string md5;
    };
    const std::filesystem::path res = CAMERA_RES_DIR;
    std::vector<packed_file> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(res))
        if (e.is_regular_file())
            files.push_back({std::filesystem::relative(e.path(), res).generic_string(), e.file_size(), md5sum(e.path())});
    ASSERT_FALSE(files.empty());
    std::string input = "romfs ls\nromfs inodes\nls -R z:\\\n";
    for (const packed_file& f : files) {
        std::string dos = f.name;
        for (char& c : dos)
            if (c == '/')
                c = '\\';
        input += "md5 z:\\" + dos + "\n";
    }
    // Reading back the fonts and the sound effects takes the shell some simulated seconds.
    const std::string out = run_with_input(input, FIRST_START_SECONDS + 30, "full");
    EXPECT_NE(out.find("file count\t" + std::to_string(files.size()) + "\r\n"), std::string::npos) << out;
    std::set<std::string> folders;
    for (const packed_file& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(out.find("\n" + f.name + "\t" + std::to_string(f.size) + "\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find(f.md5 + "\tz:\\"), std::string::npos) << out;
        // In the tree and the listing: each folder on the way, then the file itself.
        std::string indent = "\n";
        size_t at = 0, slash;
        while ((slash = f.name.find('/', at)) != std::string::npos) {
            indent += std::string(5, ' ');
            const std::string folder = f.name.substr(at, slash - at);
            EXPECT_NE(out.find(indent + folder + "/\r\n"), std::string::npos) << out;
            if (folders.insert(f.name.substr(0, slash)).second) {
                EXPECT_NE(out.find(" [" + folder + "]\r\n"), std::string::npos) << out;
            }
            at = slash + 1;
        }
        const std::string leaf = f.name.substr(at);
        EXPECT_NE(out.find(indent + std::string(5, ' ') + leaf + "\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" " + std::to_string(f.size) + " " + leaf + "\r\n"), std::string::npos) << out;
    }
}
