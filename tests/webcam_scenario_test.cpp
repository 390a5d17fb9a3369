// The camera as a PC's webcam: without DC the cable's host brings up the USB selection, whose
// "PC Camera" starts the webcam applet on the video class the boot option "webcam=uvc" chooses; a
// viewer on the socket commits motion JPEG at 320x240, sets the processing unit's controls and
// streams: the pictures decode cleanly, and brightness and contrast move them the right way.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

// The probe and commit block: format 1 (MJPEG), frame 1 (320x240), 30 pictures a second,
// quality 40.
constexpr const char* COMMIT = "010001011516050000000000a00f000000000000000000000000";

// signalstats of the stream's last picture: YAVG, YLOW, YHIGH.
std::map<std::string, double> stats(const std::string& mjpeg)
{
    const camtest::command_result r = camtest::run("ffmpeg -v error -f mjpeg -i " + camtest::quoted(mjpeg) +
                                                   " -vf signalstats,metadata=print:file=- -f null - 2>/dev/null");
    std::map<std::string, double> out;
    for (const char* key : {"YAVG", "YLOW", "YHIGH"}) {
        const std::string tag = std::string("lavfi.signalstats.") + key + "=";
        const size_t at = r.out.rfind(tag);
        if (at != std::string::npos)
            out[key] = std::stod(r.out.substr(at + tag.size()));
    }
    return out;
}

} // namespace

TEST(webcam, the_pc_s_viewer_streams_motion_jpeg_that_the_picture_controls_move)
{
    const test_support::temp_dir dir("webcam", test_support::temp_dir::keep::on_failure);
    const std::string run = (dir / "run").string();
    std::ofstream(dir / "script.txt") << "0 dc unplug\n"
                                         "0 usb plug viewer viewer.txt answers.txt\n"
                                         "8 key press DOWN\n"
                                         "8.2 key release DOWN\n";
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
            camtest::camera_run_in(run, {"--for", "20", "--scene", camtest::STILL_SCENE, "--cmdline", "webcam=uvc",
                                         "--script", (dir / "script.txt").string()});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        EXPECT_TRUE(camtest::in_order(r.log, {"[WEBCAM] use UVC Webcam.", "usb_start_encode().", "MJPEG + PCM encoding.",
                                              "[WEBCAM] set encode window to 320x240.", "pccam stream opened"}));
        std::ifstream answers(dir / "answers.txt");
        std::string last, line;
        while (std::getline(answers, line))
            last = line;
        EXPECT_EQ(last, "stream 1 1 4 pictures.mjpeg: 4 pictures");
        const std::string pictures = (dir / "pictures.mjpeg").string();
        const camtest::command_result decoded =
            camtest::run("ffmpeg -v error -f mjpeg -i " + camtest::quoted(pictures) + " -f null - 2>&1");
        EXPECT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.out, "") << "the pictures decode without a word from ffmpeg";
        EXPECT_EQ(camtest::run("ffprobe -v error -f mjpeg -show_entries stream=width,height -of csv=p=0 " +
                               camtest::quoted(pictures))
                      .out,
                  "320,240\n");
        seen[c.what] = stats(pictures);
        ASSERT_EQ(seen[c.what].size(), 3u);
    }
    const auto spread = [&](const char* c) { return seen[c]["YHIGH"] - seen[c]["YLOW"]; };
    EXPECT_NEAR(seen["darker"]["YAVG"], seen["neutral"]["YAVG"] - 80, 8) << "brightness -80 lowers the picture";
    EXPECT_LT(seen["flatter"]["YAVG"], seen["neutral"]["YAVG"] - 40) << "half the contrast scales the levels down";
    EXPECT_LT(spread("flatter"), spread("neutral") * 0.7) << "and narrows their spread";
}
