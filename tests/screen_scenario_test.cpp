// The camera's screen as a user records it: a video file in front of the lens (--scene), a
// scenario that photographs the LCD, and the whole run's screen recorded (--screen-video). The
// snapshot is a PNG that ffprobe reads and that shows the picture (not one flat colour); the
// recording is a video ffmpeg decodes without an error, one picture a frame. The start-up, mode
// menu and power-off pictures of the resource drive fill the LCD while the camera starts, while
// the user picks a mode, and while it stops.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST(ScreenScenario, SnapshotAndRecordingOfTheSceneFile)
{
    char tmpl[] = "/tmp/screen_scn_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string scene = (dir / "scene.mp4").string(), shot = (dir / "shot.png").string(),
                      video = (dir / "screen.y4m").string(), script = (dir / "shot.txt").string();
    ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 " + scene + " 2>&1"), "");
    std::ofstream(script) << "# the screen while the camera runs\n2.5 snapshot lcd shot.png\n";

    const camtest::camera_result r = camtest::camera_run_in(
        (dir / "run").string(), {"--for", "4", "--scene", scene, "--script", script, "--screen-video", video});
    ASSERT_EQ(r.status, 0) << r.stderr_text;

    ASSERT_TRUE(fs::exists(shot)) << r.stderr_text;
    EXPECT_NE(run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + shot).find("png,"),
              std::string::npos);
    // The luma's spread over the picture: the test pattern's bars are anything but flat.
    const std::string stats = run("ffmpeg -v info -nostats -i " + shot +
                                  " -vf signalstats,metadata=print"
                                  " -f null - 2>&1");
    const auto value = [&](const std::string& key) {
        const size_t at = stats.find(key + "=");
        return at == std::string::npos ? -1 : std::stoi(stats.substr(at + key.size() + 1));
    };
    EXPECT_GT(value("lavfi.signalstats.YMAX") - value("lavfi.signalstats.YMIN"), 60) << stats;

    EXPECT_EQ(run("ffmpeg -v error -i " + video + " -f null - 2>&1"), "");
    const std::string frames = run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + video);
    // Four seconds at 29.97, less the start before the DSP drives the output: the DSP boots when
    // the recorder's preview first asks for it (under two seconds in on a new flash, whose first
    // start lays out the calibration store before the first preview).
    EXPECT_GE(std::stoi(frames.empty() ? "0" : frames), 60) << frames;
    if (!testing::Test::HasFailure())
        fs::remove_all(dir);
}

// The board's panel decides the screen: the 960 x 240 one the camera starts with, or the
// 320 x 240 one a board names with "lcd=320x240" on its boot line. Each start says which panel
// it set up, and the LCD photographed is of that panel's size.
TEST(ScreenScenario, EachPanelShowsTheScreenAtItsSize)
{
    char tmpl[] = "/tmp/screen_panel_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
        const char* size;
    };
    const Case cases[] = {
        {"960x240", {"--cmdline", "demoapp=cardv_type"}, "app_init_vout_system_lcd_960x240(): Panel resolution is 960x240, 2.7. ILI8961 TXD\"", "png,960,240"},
        {"320x240", {"--cmdline", "demoapp=cardv_type lcd=320x240"},
         "app_init_vout_system_lcd_320x240(): Panel resolution is 320x240, 2.7. ILI8961 TXD\"", "png,320,240"},
    };
    for (const Case& c : cases) {
        const std::string shot = (dir / (std::string(c.what) + ".png")).string(), script = (dir / "shot.txt").string();
        std::ofstream(script) << "2.5 snapshot lcd " << shot << "\n";
        std::vector<std::string> args{"--for", "3", "--script", script};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const camtest::camera_result r = camtest::camera_run_in((dir / c.what).string(), args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.stderr_text;
        EXPECT_TRUE(camtest::in_order(r.log, {c.message, "ili8961_config(): mode"})) << c.what;
        EXPECT_NE(run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + shot).find(c.size),
                  std::string::npos)
            << c.what;
    }
    if (!testing::Test::HasFailure())
        fs::remove_all(dir);
}

// `--scene chart` (or `road`) puts the built-in scene a script's `scene` word names in front of
// the lens from the start: the LCD shows the same picture as with the word at 0 s, and not the
// road's.
TEST(ScreenScenario, SceneOptionTakesTheWordsOfTheScript)
{
    char tmpl[] = "/tmp/screen_word_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* first_line;
    };
    const Case cases[] = {
        {"option", {"--scene", camtest::STILL_SCENE}, ""},
        {"word", {}, "0 scene chart\n"},
        {"road", {"--scene", "road"}, ""},
    };
    std::vector<std::string> shots;
    for (const Case& c : cases) {
        const std::string shot = (dir / (std::string(c.what) + ".png")).string(),
                          script = (dir / (std::string(c.what) + ".txt")).string();
        std::ofstream(script) << c.first_line << "2.5 snapshot lcd " << shot << "\n";
        std::vector<std::string> args{"--for", "3", "--script", script};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const camtest::camera_result r = camtest::camera_run_in((dir / c.what).string(), args);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.stderr_text;
        shots.push_back(test_support::file_bytes(shot));
        ASSERT_FALSE(shots.back().empty()) << c.what;
    }
    EXPECT_TRUE(shots[0] == shots[1]) << "--scene chart and the script's word show the same picture";
    EXPECT_TRUE(shots[0] != shots[2]) << "the chart is not the road";
    if (!testing::Test::HasFailure())
        fs::remove_all(dir);
}

} // namespace

namespace {

// ffmpeg's SSIM (all planes) of a snapshot of the 960 x 240 panel against a source picture
// brought to the panel (the full-screen pictures fill it), over the panel's top `rows` rows;
// -1 when ffmpeg gives none.
double panel_ssim(const std::string& shot, const std::string& source, int rows = 240)
{
    const std::string crop = "crop=960:" + std::to_string(rows) + ":0:0";
    return camtest::picture_ssim(shot, crop, source, "scale=960:240," + crop);
}

} // namespace

// The start-up picture while the camera starts (the live picture after it); with the boot line's
// mode menu, MODE on the stopped recorder shows the first mode page's picture, right the second's,
// OK enters its mode (the photo capturer, its live picture and its clock), where MODE opens the
// menu again and OK on the fourth page returns to the capturer; the power-off picture
// after POWER (the clock hidden, never the start-up picture again), then the power cut.
TEST(ScreenScenario, StartUpModeMenuAndPowerOffPicturesFillTheLcd)
{
    char tmpl[] = "/tmp/screen_pic_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string pictures = PICTURES_SRC;
    const std::string welcome = pictures + "/welcome.png", goodbye = pictures + "/goodbye.png";
    const auto mode_page = [&](int k) { return pictures + "/mode_menu0" + std::to_string(k) + ".png"; };
    // Snapshots every half second: the start, and from the photo capturer to the power cut.
    std::vector<double> times;
    for (double t = 2.5; t <= 6.01; t += 0.5)
        times.push_back(t);
    for (double t = 20.0; t <= 25.01; t += 0.5)
        times.push_back(t);
    constexpr double POWER_OFF = 14;
    const std::string script = (dir / "pictures.txt").string();
    {
        std::ofstream f(script);
        // The record key stops the recording (MODE while recording is the microphone's key).
        f << "6.2 ir 0x00100028\n7 key press MODE\n7.3 key release MODE\n8 snapshot lcd page0.png\n"
             "8.5 ir 0x00100040\n9.5 snapshot lcd page1.png\n10 ir 0x001000f0\n"
             // MODE in the photo capturer, down to the fourth page, whose OK goes back there.
             "11 key press MODE\n11.3 key release MODE\n12 key press DOWN\n12.2 key release DOWN\n13 ir 0x001000f0\n"
             "13.8 snapshot lcd entered.png\n"
          << POWER_OFF << " power off\n";
        for (size_t i = 0; i < times.size(); ++i)
            f << times[i] << " snapshot lcd s" << i << ".png\n";
    }
    const camtest::camera_result r = camtest::camera_run_in(
        (dir / "run").string(), {"--for", "28", "--scene", "chart", "--script", script, "--resources", "full", "--cmdline",
                                 std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " mode=image"});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("the camera switched its power off"), std::string::npos) << r.stderr_text;

    // Each page its own picture, the best likeness of the two; OK leaves the pictures for the
    // photo capturer's live one.
    const std::string page0 = (dir / "page0.png").string(), page1 = (dir / "page1.png").string();
    const double page0_own = panel_ssim(page0, mode_page(0)), page0_next = panel_ssim(page0, mode_page(1));
    const double page1_own = panel_ssim(page1, mode_page(1)), page1_before = panel_ssim(page1, mode_page(0));
    EXPECT_GE(page0_own, 0.98) << "the first mode page";
    EXPECT_GE(page1_own, 0.98) << "the second mode page";
    EXPECT_GT(page0_own - page0_next, 0.05) << "the first page's picture, not the second's";
    EXPECT_GT(page1_own - page1_before, 0.05) << "right moved to the second page's picture";
    EXPECT_LT(panel_ssim((dir / "entered.png").string(), mode_page(1)), 0.8) << "the photo capturer's live picture";
    EXPECT_LT(panel_ssim((dir / "entered.png").string(), mode_page(3)), 0.8) << "the fourth page went back to it";
    EXPECT_TRUE(camtest::in_order(r.log, {"switch_to(): curapp = 15, newapp = 49", "switch_to(): curapp = 49, newapp = 50",
                                          "switch_to(): curapp = 50, newapp = 20", "switch_to(): curapp = 20, newapp = 49",
                                          "switch_to(): curapp = 49, newapp = 52", "switch_to(): curapp = 52, newapp = 20",
                                          "switch_to(): curapp = 20, newapp = 12"}));

    double splash = -1, live_after_splash = 2, off = -1, off_top = -1, welcome_at_stop = -1;
    for (size_t i = 0; i < times.size(); ++i) {
        const std::string shot = (dir / ("s" + std::to_string(i) + ".png")).string();
        if (!fs::exists(shot))
            continue; // a dark screen is not photographed
        const double on_ssim = panel_ssim(shot, welcome), off_ssim = panel_ssim(shot, goodbye);
        if (times[i] < POWER_OFF) {
            splash = std::max(splash, on_ssim);
            if (times[i] >= 6)
                live_after_splash = std::min(live_after_splash, on_ssim);
        } else {
            // The strip where the photo capturer showed its clock: the OSD hidden.
            if (off_ssim > off)
                off_top = panel_ssim(shot, goodbye, 40);
            off = std::max(off, off_ssim);
            welcome_at_stop = std::max(welcome_at_stop, on_ssim);
        }
    }
    EXPECT_GE(splash, 0.95) << "the start-up picture";
    EXPECT_LT(live_after_splash, 0.6) << "the live picture after the start";
    EXPECT_GE(off, 0.95) << "the power-off picture";
    EXPECT_GE(off_top, 0.99) << "the photo capturer's OSD over the power-off picture";
    EXPECT_LT(welcome_at_stop, 0.6) << "the start-up picture came back at power off";
    if (!testing::Test::HasFailure())
        fs::remove_all(dir);
}
