// The launcher as a user runs it, on a stand-in firmware (test_firmware.cpp): options, the boot
// hand-over, the console from a file, --for, the exit status of a stopped machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class LauncherTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("dashcam-launcher-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    run_result run(std::vector<std::string> args, const std::string& input = "")
    {
        const fs::path in = dir_ / "stdin", out = dir_ / "stdout", err = dir_ / "stderr";
        std::ofstream(in, std::ios::binary) << input;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args.insert(args.begin(), DASHCAM_TEST_LAUNCHER);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        run_result r;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
            int ws = 0;
            waitpid(pid, &ws, 0);
            r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
        posix_spawn_file_actions_destroy(&fa);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path dir_;
};

TEST_F(LauncherTest, BadOptionsExitTwo)
{
    auto r = run({"--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("dashcam: unknown option '--bogus'"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    r = run({"--for", "soon"});
    EXPECT_EQ(r.status, 2);
    r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: dashcam"), std::string::npos);
}

TEST_F(LauncherTest, BootsWithTheCommandLineAndEchoesTheConsoleTheSameEveryTime)
{
    const std::vector<std::string> args = {"--run-dir", (dir_ / "run" / "a").string(), "--for", "0.05",
                                           "--cmdline", "iav=disable ui=disable", "--log", "none"};
    auto first = run(args, "hello\r");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out,
              "machine 1223 tags 0xc0000100\r\n"
              "cmdline [iav=disable ui=disable]\r\n"
              "hello\r");
    EXPECT_TRUE(fs::is_directory(dir_ / "run" / "a")) << "the run folder is created";
    auto second = run(args, "hello\r");
    EXPECT_EQ(second.out, first.out);
}

TEST_F(LauncherTest, MachineStopsGiveTheirStatus)
{
    auto fault = run({"--run-dir", dir_.string(), "--for", "1", "--cmdline", "fault"});
    EXPECT_EQ(fault.status, sim::MACHINE_EXIT_BUS_FAULT);
    EXPECT_NE(fault.err.find("bus: no device at 0x12345678 (read)"), std::string::npos) << fault.err;

    auto halt = run({"--run-dir", dir_.string(), "--for", "1", "--cmdline", "halt"});
    EXPECT_EQ(halt.status, 42);

    // Before the kernel runs, the halt still ends the machine's run (not the process on the spot),
    // so the launcher closes the console and the log as after any stop.
    auto reset_halt = run({"--run-dir", dir_.string(), "--for", "1", "--cmdline", "resethalt"});
    EXPECT_EQ(reset_halt.status, 43);
    EXPECT_EQ(reset_halt.err.find("outside a running machine"), std::string::npos) << reset_halt.err;
}

TEST_F(LauncherTest, FileConsoleTakesTheOutput)
{
    const fs::path console = dir_ / "console.txt";
    auto r = run({"--run-dir", dir_.string(), "--for", "0.01", "--console", "file:" + console.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(slurp(console), "machine 1223 tags 0xc0000100\r\ncmdline []\r\n");
}

// A run that cannot be set up exits 1 before anything runs, saying why.
TEST_F(LauncherTest, SetUpFailuresExitOne)
{
    const fs::path file = dir_ / "plain-file";
    std::ofstream(file) << "x";
    auto folder = run({"--run-dir", file.string(), "--for", "0.01", "--log", "none"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("cannot create the run folder"), std::string::npos) << folder.err;

    const std::string unwritable = (dir_ / "no-such-folder" / "x.log").string();
    auto log = run({"--run-dir", dir_.string(), "--for", "0.01", "--log", "file:" + unwritable});
    EXPECT_EQ(log.status, 1);
    EXPECT_NE(log.err.find("cannot write the log"), std::string::npos) << log.err;

    auto console = run({"--run-dir", dir_.string(), "--for", "0.01", "--log", "none", "--console",
                        "file:" + unwritable});
    EXPECT_EQ(console.status, 1);
    EXPECT_NE(console.err.find("dashcam: console:"), std::string::npos) << console.err;
}

// The NAND chip's array lives in the run folder: a fresh folder gets a blank, sparse image whose
// only written bytes are the maker's bad-block marks (stored inverted, so a hole reads as erased);
// the next run keeps it; an image of the wrong size is refused before anything runs.
TEST_F(LauncherTest, RunFolderKeepsTheNandImage)
{
    const fs::path run_dir = dir_ / "fresh";
    const fs::path image = run_dir / "nand.img";
    ASSERT_EQ(run({"--run-dir", run_dir.string(), "--for", "0.01", "--log", "none"}).status, 0);
    constexpr uint64_t raw_page = 2048 + 64, pages_per_block = 64;
    ASSERT_EQ(fs::file_size(image), 4096 * pages_per_block * raw_page);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "a blank chip takes no room";
    auto byte_at = [&](uint64_t block, uint64_t page, uint64_t offset) {
        std::ifstream f(image, std::ios::binary);
        f.seekg(std::streamoff((block * pages_per_block + page) * raw_page + offset));
        return uint8_t(~uint8_t(f.get()));
    };
    EXPECT_EQ(byte_at(97, 0, 2048), 0x00) << "factory bad mark, page 0";
    EXPECT_EQ(byte_at(97, 1, 2048 + 16), 0x00) << "factory bad mark, page 1";
    EXPECT_EQ(byte_at(97, 2, 2048), 0xff);
    EXPECT_EQ(byte_at(0, 0, 2048), 0xff) << "block 0 is good";

    ASSERT_EQ(run({"--run-dir", run_dir.string(), "--for", "0.01", "--log", "none"}).status, 0);
    EXPECT_EQ(byte_at(97, 0, 2048), 0x00);

    fs::resize_file(image, 4096);
    auto bad = run({"--run-dir", run_dir.string(), "--for", "0.01", "--log", "none"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("NAND image"), std::string::npos) << bad.err;
}

} // namespace
