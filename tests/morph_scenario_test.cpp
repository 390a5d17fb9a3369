// The shell's morph on the whole camera: the build's own bootloader program, put on the card with
// mtools, is loaded and started in place of the firmware; a missing file is refused and the shell
// goes on; a file that is no program stops the camera, never runs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/camera_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int FW_HALT_STATUS = 10;
constexpr const char* BLD_BANNER = "|   ___   boot loader            |";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct morph_rig : ::testing::Test {
    const test_support::temp_dir dir{"morph_scenario"};
    std::string card;
    void SetUp() override
    {
        card = (dir / "card.img").string();
        std::ofstream(dir / "notes.txt") << "not a program\n";
        const std::string mt = "MTOOLS_SKIP_CHECK=1 mcopy -i " + card + " ";
        ASSERT_EQ(std::system(("mkfs.fat -C -F 32 -n CAMCARD " + card + " 131072 >/dev/null").c_str()), 0);
        // Stripped, as the flash carries it. It goes to the firmware images' load address: an
        // instrumented build's bootloader is larger than the area below the memory logs.
        const std::string bld = (dir / "dashcam_bld").string();
        ASSERT_EQ(std::system(("objcopy --strip-all " + std::string(DASHCAM_BLD_EXE) + " " + bld).c_str()), 0);
        ASSERT_EQ(std::system((mt + bld + " ::dashcam_bld").c_str()), 0);
        ASSERT_EQ(std::system((mt + (dir / "notes.txt").string() + " ::notes.txt").c_str()), 0);
    }

    // The lines typed once the shell is surely up, one a second; the firmware started directly.
    camtest::camera_result type(const std::vector<std::string>& lines)
    {
        const fs::path script = dir / "typed.txt";
        std::ofstream s(script);
        int at = 15;
        for (const std::string& l : lines)
            s << at++ << " type \"" << l << "\\n\"\n";
        s.close();
        return camtest::camera_run_in((dir / "run").string(),
                                      {"--direct", "--card", card, "--for", "40", "--script", script.string(), "--scene", camtest::STILL_SCENE});
    }
};

TEST_F(morph_rig, the_bootloader_from_the_card_starts_in_place_of_the_firmware)
{
    const camtest::camera_result r =
        type({"morph d:\\\\nosuch 0xc0000000", "echo still here", "morph d:\\\\dashcam_bld 0xc0100000"});
    EXPECT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(has(r.log, "morph failed: unable to fstat 'd:\\nosuch'!")) << r.log;
    const size_t here = r.console.find("still here\r\n");
    ASSERT_NE(here, std::string::npos) << r.console;
    EXPECT_TRUE(has(r.log, "Morphing...")) << r.log;
    // The bootloader's banner and its prompt after the firmware's shell.
    const size_t banner = r.console.find(BLD_BANNER, here);
    ASSERT_NE(banner, std::string::npos) << r.console;
    EXPECT_NE(r.console.find("tavboot> ", banner), std::string::npos) << r.console;
}

TEST_F(morph_rig, a_file_that_is_no_program_stops_the_camera)
{
    const camtest::camera_result r = type({"morph d:\\\\notes.txt 0xc0000000"});
    EXPECT_EQ(r.status, FW_HALT_STATUS) << r.stderr_text;
    EXPECT_TRUE(has(r.log, "Morphing...")) << r.log;
    EXPECT_TRUE(has(r.stderr_text, "no program to enter at 0xc0000000 (no executable image at that address)"))
        << r.stderr_text;
    EXPECT_FALSE(has(r.console, BLD_BANNER));
}

} // namespace
