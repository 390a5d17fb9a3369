// The camera started as `make run` starts it: no card named, no command line. The direct start
// hands the firmware the flash's default line as the boot chain does (and --cmdline replaces it
// whole); the run folder's own card goes in the socket, the firmware mounts it, a PC tool finds
// it clean; "power off" ends the run with what reached the card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "src/fio/fwfmt/fw_format.h"
#include "sim/machine/run_card.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"

namespace {

namespace fs = std::filesystem;
using camtest::camera_result;

constexpr const char* SHELL_PROMPT = "a:\\> ";

std::string answer_to(const std::string& console, const std::string& cmd)
{
    const std::string echo = std::string(SHELL_PROMPT) + cmd + "\r\n";
    const size_t at = console.find(echo);
    if (at == std::string::npos)
        return "(no " + cmd + " at the prompt)";
    const size_t from = at + echo.size();
    return console.substr(from, console.find_first_of("\r\n", from) - from);
}

struct run_folder : testing::Test {
    fs::path dir = fs::temp_directory_path() / ("dashcam-runfolder-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string script(const std::string& text)
    {
        const fs::path p = dir / "script.txt";
        std::ofstream(p) << text;
        return p.string();
    }
};

TEST_F(run_folder, direct_start_gets_the_default_line_and_its_own_card)
{
    const std::string run = (dir / "run").string();
    camera_result r = camtest::camera_run_in(run, {"--direct", "--for", "24", "--script",
                                                   script("18 type \"bp\\r\"\n20 power off\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(answer_to(r.console, "bp"), fwfmt::PTB_DEFAULT_CMDLINE) << r.console;
    // Its partition is FAT32 reached by sector number (type 0x0c), as on a card from a shop.
    EXPECT_NE(r.log.find("stk: drive D: mounted (media type 12)"), std::string::npos) << r.log;
    const std::string card = run + "/sd.img";
    EXPECT_EQ(fs::file_size(card), uint64_t(8) << 30);
    // Sparse: the blank card takes the room of what was written to it, not 8 GB of the PC's disk.
    struct stat st {};
    ASSERT_EQ(::stat(card.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(256) << 20);
    // A card as a shop sells it: the volume in its partition, clean after the camera's run.
    EXPECT_EQ(test_support::card_partition_offset(card), int64_t(sim::RUN_CARD_PARTITION_OFFSET));
    const std::string part = (dir / "part.img").string();
    ASSERT_TRUE(test_support::card_partition_copy(card, part));
    EXPECT_EQ(std::system(("fsck.fat -n " + part + " >/dev/null").c_str()), 0);

    r = camtest::camera_run_in(run, {"--for", "20", "--cmdline", "mmc8=disable interval=1min", "--script",
                                     script("18 type \"bp\\r\"\n")});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_EQ(answer_to(r.console, "bp"), "mmc8=disable interval=1min") << r.console;
}

} // namespace
