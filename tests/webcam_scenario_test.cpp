// The camera as a PC's webcam: without DC the cable's host brings up the USB selection, whose
// "PC Camera" (confirmed with the record key) starts the webcam applet on the video class the boot
// option "webcam=uvc" chooses; a viewer on the socket commits motion JPEG at 320x240, sets the
// processing unit's controls and streams: the pictures decode cleanly, brightness and contrast
// move them the right way, a viewer that closes and opens the camera again gets pictures at once
// both times, and the settled picture is exposed and coloured like the car recorder's preview.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

// The probe and commit block: format 1 (MJPEG), frame 1 (320x240), 30 pictures a second,
// quality 40.
constexpr const char* COMMIT = "010001011516050000000000a00f000000000000000000000000";
// The cable's host from the start, "PC Camera" chosen on the selection page and confirmed with the
// record key.
constexpr const char* PC_CAMERA_SCRIPT = "0 dc unplug\n"
                                         "0 usb plug viewer viewer.txt answers.txt\n"
                                         "8 key press DOWN\n"
                                         "8.2 key release DOWN\n"
                                         "8.5 ir 0x00100028\n";

// signalstats of the last picture of `input` (ffmpeg's input options and file), after `filters`:
// YAVG, YLOW, YHIGH, UAVG, VAVG.
std::map<std::string, double> stats(const std::string& input, const std::string& filters = "")
{
    const camtest::command_result r =
        camtest::run("ffmpeg -v error " + input + " -vf " + filters +
                     "signalstats,metadata=print:file=- -f null - 2>/dev/null");
    std::map<std::string, double> out;
    for (const char* key : {"YAVG", "YLOW", "YHIGH", "UAVG", "VAVG"}) {
        const std::string tag = std::string("lavfi.signalstats.") + key + "=";
        const size_t at = r.out.rfind(tag);
        if (at != std::string::npos)
            out[key] = std::stod(r.out.substr(at + tag.size()));
    }
    return out;
}
std::string mjpeg_input(const std::string& file) { return "-f mjpeg -i " + camtest::quoted(file); }

std::vector<std::string> lines_of(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace

TEST(webcam, the_pc_s_viewer_streams_motion_jpeg_that_the_picture_controls_move)
{
    const test_support::temp_dir dir("webcam", test_support::temp_dir::keep::on_failure);
    const std::string run = (dir / "run").string();
    std::ofstream(dir / "script.txt") << PC_CAMERA_SCRIPT;
    // The processing unit (entity 5 of the control interface): brightness (selector 2, signed)
    // and contrast (selector 3, 64 neutral), each set before the stream opens.
    struct control_case {
        const char* what;
        const char* control; // "" none
    };
    const control_case cases[] = {
        {"neutral", ""},
        {"darker", "control 0x21 0x01 0x0200 0x0500 2 b0ff"}, // -80
        {"flatter", "control 0x21 0x01 0x0300 0x0500 2 2000"}, // 32
    };
    std::map<std::string, std::map<std::string, double>> seen;
    for (const control_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "viewer.txt") << "control 0x21 0x01 0x0100 0x0001 26 " << COMMIT << "\n"
                                          << "control 0x21 0x01 0x0200 0x0001 26 " << COMMIT << "\n"
                                          << c.control << "\n"
                                          << "wait 1\n"
                                          << "stream 1 1 4 pictures.mjpeg\n";
        const camtest::camera_result r =
            camtest::camera_run_in(run, {"--for", "13", "--scene", camtest::STILL_SCENE, "--cmdline", "webcam=uvc",
                                         "--script", (dir / "script.txt").string()});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        EXPECT_TRUE(camtest::in_order(r.log, {"[WEBCAM] use UVC Webcam.", "usb_start_encode().", "MJPEG + PCM encoding.",
                                              "[WEBCAM] set encode window to 320x240.", "pccam stream opened"}));
        const std::vector<std::string> answers = lines_of(dir / "answers.txt");
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers.back().rfind("stream 1 1 4 pictures.mjpeg: 4 pictures, the first ", 0), 0u) << answers.back();
        const std::string pictures = (dir / "pictures.mjpeg").string();
        const camtest::command_result decoded =
            camtest::run("ffmpeg -v error -f mjpeg -i " + camtest::quoted(pictures) + " -f null - 2>&1");
        EXPECT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.out, "") << "the pictures decode without a word from ffmpeg";
        EXPECT_EQ(camtest::run("ffprobe -v error -f mjpeg -show_entries stream=width,height -of csv=p=0 " +
                               camtest::quoted(pictures))
                      .out,
                  "320,240\n");
        seen[c.what] = stats(mjpeg_input(pictures));
        ASSERT_EQ(seen[c.what].size(), 5u);
    }
    const auto spread = [&](const char* c) { return seen[c]["YHIGH"] - seen[c]["YLOW"]; };
    EXPECT_NEAR(seen["darker"]["YAVG"], seen["neutral"]["YAVG"] - 80, 8) << "brightness -80 lowers the picture";
    EXPECT_LT(seen["flatter"]["YAVG"], seen["neutral"]["YAVG"] - 40) << "half the contrast scales the levels down";
    EXPECT_LT(spread("flatter"), spread("neutral") * 0.7) << "and narrows their spread";
}

// A viewer that closes the camera and opens it again (as a PC does from one program to the next)
// gets pictures at once both times; the applet hears the pictures flow and does not sit out its
// frame wait. Once the exposure has settled, the grey row of the chart and its blue patch look as
// they do in the car recorder's preview of the same chart.
TEST(webcam, a_viewer_that_opens_the_camera_again_gets_pictures_exposed_like_the_preview)
{
    const test_support::temp_dir dir("webcam_again", test_support::temp_dir::keep::on_failure);
    // The car recorder's preview, its exposure settled, as the reference.
    const std::string lcd = (dir / "lcd.png").string();
    std::ofstream(dir / "preview.txt") << "0 dc unplug\n14 snapshot lcd " << lcd << "\n";
    const camtest::camera_result preview = camtest::camera_run_in(
        (dir / "preview").string(),
        {"--for", "14.5", "--scene", camtest::STILL_SCENE, "--script", (dir / "preview.txt").string()});
    ASSERT_EQ(preview.status, 0) << preview.stderr_text;

    std::ofstream(dir / "script.txt") << PC_CAMERA_SCRIPT;
    std::ofstream(dir / "viewer.txt") << "control 0x21 0x01 0x0100 0x0001 26 " << COMMIT << "\n"
                                      << "control 0x21 0x01 0x0200 0x0001 26 " << COMMIT << "\n"
                                      << "wait 1\n"
                                      << "stream 1 1 10 first.mjpeg\n"
                                      << "stream 1 1 100 again.mjpeg\n";
    const camtest::camera_result r =
        camtest::camera_run_in((dir / "run").string(), {"--for", "19", "--scene", camtest::STILL_SCENE, "--cmdline",
                                                        "webcam=uvc", "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"pccam stream opened", "[Success] DSP output frames.", "pccam stream closed",
                                          "pccam stream opened", "[Success] DSP output frames."}));
    for (const char* never : {"[Fail] DSP dones't output frames.", "the stream did not end"})
        EXPECT_EQ(r.log.find(never), std::string::npos) << never;

    // Each open's pictures, the first well within the applet's frame wait (100 polls of 100 ms).
    const std::regex answer(R"(stream 1 1 (\d+) (\w+)\.mjpeg: (\d+) pictures, the first ([0-9.]+) s after the open)");
    int streams = 0;
    for (const std::string& line : lines_of(dir / "answers.txt")) {
        std::smatch m;
        if (line.rfind("stream ", 0) != 0)
            continue;
        SCOPED_TRACE(line);
        ++streams;
        ASSERT_TRUE(std::regex_match(line, m, answer));
        EXPECT_EQ(m[3].str(), m[1].str()) << "every picture asked for";
        EXPECT_LE(std::stod(m[4].str()), 2.0);
        const std::string file = (dir / (m[2].str() + ".mjpeg")).string();
        const camtest::command_result decoded =
            camtest::run("ffmpeg -v error " + mjpeg_input(file) + " -f null - 2>&1");
        EXPECT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.out, "") << "the pictures decode without a word from ffmpeg";
    }
    EXPECT_EQ(streams, 2);

    // The chart fills both pictures: six columns over four rows, the grey row at the bottom and
    // the blue patch first in the row above it. The panel shows it letterboxed at 960 x 240 (rows
    // of 45 lines from line 30), the webcam at 320 x 240; each crop stays inside its patches.
    const std::string settled = mjpeg_input((dir / "again.mjpeg").string());
    const std::map<std::string, double> grey = stats(settled, "crop=320:40:0:192,");
    const std::map<std::string, double> grey_ref = stats("-i " + camtest::quoted(lcd), "crop=960:34:0:172,");
    const std::map<std::string, double> blue = stats(settled, "crop=30:36:12:132,");
    const std::map<std::string, double> blue_ref = stats("-i " + camtest::quoted(lcd), "crop=80:30:40:128,");
    ASSERT_EQ(grey.size(), 5u);
    ASSERT_EQ(grey_ref.size(), 5u);
    ASSERT_EQ(blue.size(), 5u);
    ASSERT_EQ(blue_ref.size(), 5u);
    EXPECT_NEAR(grey.at("YAVG"), grey_ref.at("YAVG"), 20) << "the grey row as bright as in the preview";
    for (const char* key : {"YAVG", "UAVG", "VAVG"})
        EXPECT_NEAR(blue.at(key), blue_ref.at(key), 20) << "the blue patch's " << key;
}
