// The zoom scan as a factory runs it: a card with the scan list, a status file and a two-step
// table, the debug message that turns the camera to the scan applet, and the camera resetting
// itself between the steps. Step 0 passes unrun; step 1 (video-input mode 21: the still test)
// captures through the recorder and finds the pipeline back in video; the next start writes the
// result table, which the C compiler takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// One 26-byte table step: ratio, the capture window and the binning; the rest 0.
void step(std::vector<uint8_t>& t, uint16_t ratio, uint16_t w, uint16_t h, uint16_t x, uint16_t y)
{
    for (uint16_t v : {ratio, w, h, x, y})
        t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)});
    t.resize(t.size() + 16, 0);
}

TEST(dzscan_scenario, the_scan_steps_through_resets_to_its_table)
{
    const char* tmp = std::getenv("TEST_TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / "dzscan_scenario";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string card = (dir / "card.img").string();
    ASSERT_EQ(camtest::shell_output("mkfs.fat -C -F 16 '" + card + "' 65536 >/dev/null && echo ok"), "ok\n");
    std::vector<uint8_t> table;
    step(table, 100, 1920, 1080, 0, 0);
    step(table, 150, 1280, 720, 320, 180);
    put(dir / "dzscan.bin", {1, 0, 21, 0, 0}); // one entry: mode 21, output 0
    put(dir / "status_21_0.bin", {2, 0, 0, 0, 0, 0});
    put(dir / "table_21_0.bin", table);
    std::ofstream(dir / "dz.txt") << "hmi 0xfffeff03\n"; // the scan applet's debug message
    for (const char* f : {"dzscan.bin", "status_21_0.bin", "table_21_0.bin", "dz.txt"})
        ASSERT_EQ(camtest::shell_output("mcopy -i '" + card + "' '" + (dir / f).string() + "' ::" + f + " && echo ok"), "ok\n");
    std::ofstream(dir / "script.txt") << "0.5 type \"\\r\"\n3 type \"t app batch d:\\\\dz.txt\\r\"\n";

    const std::string run = (dir / "run").string();
    // A first start programs the flash; the camera's own shell answers from the next one.
    ASSERT_EQ(camtest::camera_run_in(run, {"--for", "16", "--scene", camtest::STILL_SCENE, "--card", card}).status, 0);
    const camtest::camera_result r = camtest::camera_run_in(
        run, {"--for", "40", "--scene", camtest::STILL_SCENE, "--card", card, "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"numsteps:2 curr_test_step:0", "Skip step 0, assume pass",
                                          "TESTING_VIDEO_CAPTURE_PASS", "numsteps:2 curr_test_step:1",
                                          "Testing step 1", "TESTING_STILL_PASS", "####Dzoom scan test done",
                                          "--Video preproc info--", "Ddzoom scan end"}));
    EXPECT_EQ(r.log.find("Unknow flow!!!"), std::string::npos);
    EXPECT_EQ(r.log.find("rmdir error"), std::string::npos);

    const std::string h = camtest::shell_output("mtype -i '" + card + "' ::table_21_0.h");
    EXPECT_NE(h.find("\t{\t100,\t1920,\t1080,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t10,\t0,},"), std::string::npos) << h;
    EXPECT_NE(h.find("\t{\t150,\t1280,\t720,\t320,\t180,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t0,\t13,\t0,},"), std::string::npos) << h;
    EXPECT_NE(h.find("vidcap_w:1920"), std::string::npos) << h; // from the recorder's pipeline
    const fs::path c = dir / "table.c";
    std::ofstream(c) << "typedef struct { unsigned short ratio, cap_w, cap_h, start_x, start_y; unsigned char bayer;\n"
                        "unsigned short col_start, row_start, col_size, row_size, blank_h, blank_v;\n"
                        "unsigned char binning, status, spare; } dzoom_step_t;\n#define CUSTOM_DZ_MAX_NUMSTEPS 2\n"
                     << h;
    EXPECT_EQ(camtest::shell_output("gcc -fsyntax-only -Wall -x c '" + c.string() + "' 2>&1 && echo ok"), "ok\n");
    fs::remove_all(dir); // the card image is 64 MB
}

} // namespace
