// The launcher as a user runs it, on a stand-in firmware (test_firmware.cpp): options, the boot
// hand-over, the console from a file, --for, the exit status of a stopped machine, the run
// folder's card, switching off with the power key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "tests/support/card_partition.h"
#include "src/fio/fwfmt/fw_format.h"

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
    EXPECT_EQ(slurp(console), std::string("machine 1223 tags 0xc0000100\r\ncmdline [") +
                                  fwfmt::PTB_DEFAULT_CMDLINE + "]\r\n");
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

    // The recordings of a run: a file that cannot be made stops the run before the camera
    // starts (no flash written in a fresh folder).
    for (const char* option : {"--speaker", "--screen-video"}) {
        const fs::path fresh = dir_ / "recorders";
        auto rec = run({"--run-dir", fresh.string(), "--for", "5", "--log", "none", option, unwritable});
        EXPECT_EQ(rec.status, 1) << option << rec.err;
        EXPECT_NE(rec.err.find(std::string("dashcam: ") + option + ": cannot write " + unwritable + ": "),
                  std::string::npos)
            << rec.err;
        EXPECT_FALSE(fs::exists(fresh / "nand.img")) << option;
    }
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

// The direct start hands over what a freshly programmed flash would; --cmdline replaces that line
// whole, an empty one included.
TEST_F(LauncherTest, DirectStartHandsOverTheFlashDefaultUnlessReplaced)
{
    const std::string def = fwfmt::PTB_DEFAULT_CMDLINE;
    struct cmdline_case {
        const char* name;
        std::vector<std::string> args;
        std::string handed;
    };
    const cmdline_case cases[] = {
        {"no --cmdline", {}, def},
        {"--direct alone", {"--direct"}, def},
        {"other words", {"--cmdline", "iav=disable"}, "iav=disable"},
        {"empty line", {"--cmdline="}, ""},
        {"default and more", {"--cmdline", def + " interval=1min"}, def + " interval=1min"},
    };
    for (const cmdline_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--run-dir", (dir_ / "run").string(), "--for", "0.01", "--log", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\r\ncmdline [" + c.handed + "]\r\n"), std::string::npos) << r.out;
    }
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// What a command prints (standard output and error).
std::string out_of(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Without --card the camera has the run folder's card: a sparse 8 GB card as a shop sells it (a
// partition table, one FAT32 partition from 4 MiB on), which the next runs keep with what was
// written on it.
TEST_F(LauncherTest, RunFolderHasItsOwnCard)
{
    const fs::path run_dir = dir_ / "fresh";
    const fs::path card = run_dir / "sd.img";
    ASSERT_EQ(run({"--run-dir", run_dir.string(), "--for", "0.01", "--log", "none"}).status, 0);
    ASSERT_TRUE(fs::exists(card));
    EXPECT_EQ(fs::file_size(card), uint64_t(8) << 30);
    struct stat st {};
    ASSERT_EQ(stat(card.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(16) << 20) << "a sparse card";
    const std::string table = out_of("sfdisk -d " + card.string());
    EXPECT_NE(table.find("label: dos"), std::string::npos) << table;
    EXPECT_NE(table.find("start=        8192, size=    16769024, type=c"), std::string::npos) << table;
    EXPECT_EQ(sh("sfdisk -V " + card.string()), 0) << "the table's own fields agree";
    const std::string volume = card.string() + "@@4M";
    const fs::path part = dir_ / "part.img";
    ASSERT_TRUE(test_support::card_partition_copy(card.string(), part.string()));
    EXPECT_EQ(sh("fsck.fat -n " + part.string()), 0);
    const std::string info = out_of("MTOOLS_SKIP_CHECK=1 minfo -i " + volume + " ::");
    EXPECT_NE(info.find("cluster size: 64 sectors"), std::string::npos) << "32 KiB clusters, as the camera wants on a large card\n" << info;
    EXPECT_NE(info.find("hidden sectors: 8192"), std::string::npos) << info;
    EXPECT_FALSE(fs::exists(run_dir / "sd.img.new"));

    const fs::path note = dir_ / "note.txt";
    std::ofstream(note) << "kept";
    ASSERT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + volume + " " + note.string() + " ::NOTE.TXT"), 0);
    ASSERT_EQ(run({"--run-dir", run_dir.string(), "--for", "0.01", "--log", "none"}).status, 0);
    EXPECT_EQ(sh("MTOOLS_SKIP_CHECK=1 mdir -i " + volume + " ::NOTE.TXT"), 0) << "the card is kept";

    // A smaller card for a fresh folder, and a named card leaves the folder without one.
    const fs::path small_dir = dir_ / "small";
    ASSERT_EQ(run({"--run-dir", small_dir.string(), "--for", "0.01", "--log", "none", "--card-size", "512M"}).status, 0);
    EXPECT_EQ(fs::file_size(small_dir / "sd.img"), uint64_t(512) << 20);
    ASSERT_TRUE(test_support::card_partition_copy((small_dir / "sd.img").string(), part.string()));
    EXPECT_EQ(sh("fsck.fat -n " + part.string()), 0);
    EXPECT_NE(out_of("sfdisk -d " + (small_dir / "sd.img").string()).find("type=e"), std::string::npos) << "FAT16";
    // A card too small for a volume behind the boundary is refused before the camera starts,
    // for the run folder's card and a named one alike: nothing is made.
    for (const char* card : {"", "z.img"}) {
        std::vector<std::string> args = {"--run-dir", (dir_ / "tiny").string(), "--for", "0.01", "--log", "none",
                                         "--card-size", "4M"};
        if (*card)
            args.insert(args.end(), {"--card", (dir_ / card).string()});
        const run_result tiny = run(args);
        EXPECT_EQ(tiny.status, 2) << card << tiny.err;
        EXPECT_NE(tiny.err.find("the camera takes cards of 8 MiB to 2 TiB"), std::string::npos) << tiny.err;
        EXPECT_FALSE(fs::exists(dir_ / "tiny" / "sd.img")) << card;
        EXPECT_FALSE(fs::exists(dir_ / "z.img"));
    }
    const fs::path named_dir = dir_ / "named";
    ASSERT_EQ(run({"--run-dir", named_dir.string(), "--for", "0.01", "--log", "none", "--card",
                   (dir_ / "other.img").string(), "--card-size", "64M"})
                  .status,
              0);
    EXPECT_FALSE(fs::exists(named_dir / "sd.img"));
    EXPECT_TRUE(fs::exists(dir_ / "other.img"));
}

// "power off" holds POWER as a user does, after a tap that wakes a dark screen: a firmware that
// switches off on the long press ends the run through the clock block; one that does not is cut
// at the bound, saying so.
TEST_F(LauncherTest, PowerOffHoldsThePowerKeyWithABound)
{
    const fs::path script = dir_ / "off.txt";
    std::ofstream(script) << "0.5 power off\n";
    struct off_case {
        const char* name;
        std::string cmdline;
        bool switches_itself_off;
    };
    const off_case cases[] = {{"firmware switches off", "offkey", true},
                              {"a dark screen takes the first press for a wake-up", "offkey darkscreen", true},
                              {"firmware ignores the key", "", false}};
    for (const off_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path console = dir_ / "console.txt";
        const run_result r = run({"--run-dir", (dir_ / "run").string(), "--for", "60", "--log", "none", "--cmdline",
                                  c.cmdline, "--script", script.string(), "--console", "file:" + console.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string out = slurp(console);
        EXPECT_EQ(out.find("switching off") != std::string::npos, c.switches_itself_off) << out;
        EXPECT_EQ(r.err.find("did not switch itself off within 12 s") != std::string::npos, !c.switches_itself_off)
            << r.err;
        EXPECT_EQ(r.err.find("dashcam: the camera switched its power off at ") != std::string::npos,
                  c.switches_itself_off)
            << r.err;
    }
}

} // namespace
