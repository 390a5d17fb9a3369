// The camera as a PC's webcam: without DC the cable's host brings up the USB selection, whose
// "PC Camera" starts the webcam applet on the video class the boot option "webcam=uvc" chooses; a
// viewer on the socket commits motion JPEG at 320x240, sets the processing unit's controls and
// streams: the pictures decode cleanly, and brightness and contrast move them the right way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/file_bytes.h"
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

// The strongest tone between lo and hi Hz (in steps of step Hz) in 16-bit samples at rate Hz: a
// plain DFT per candidate, so that a short stretch of another pitch does not move the answer.
double loudest_tone(const std::vector<int16_t>& pcm, double rate, double lo, double hi, double step)
{
    double best = 0, best_power = -1;
    for (double f = lo; f <= hi; f += step) {
        const double w = 2 * std::numbers::pi * f / rate;
        double re = 0, im = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            re += pcm[i] * std::cos(w * double(i));
            im += pcm[i] * std::sin(w * double(i));
        }
        if (re * re + im * im > best_power) {
            best_power = re * re + im * im;
            best = f;
        }
    }
    return best;
}

} // namespace

// The camera as a PC's microphone (boot option "webcam=uac"): the PC takes one packet a
// millisecond from the audio class's isochronous endpoint, as its configuration announces (48000
// Hz, one channel of 16-bit samples, interval 1 ms), while the camera's microphone hears a 1 kHz
// tone. The samples carry that tone at its own pitch, each packet at most a millisecond of sound,
// and the sound arrives as fast as it is heard.
TEST(webcam, the_pc_records_the_microphone_s_tone_at_its_pitch)
{
    const test_support::temp_dir dir("webcam_mic", test_support::temp_dir::keep::on_failure);
    std::ofstream(dir / "script.txt") << "0 dc unplug\n"
                                         "0 mic tone 1000 -6\n"
                                         "0 usb plug viewer viewer.txt answers.txt\n"
                                         "8 key press DOWN\n"
                                         "8.2 key release DOWN\n";
    std::ofstream(dir / "viewer.txt") << "wait 1\n"
                                         "record 1 1 1500 mic.pcm\n";
    const camtest::camera_result r =
        camtest::camera_run_in((dir / "run").string(), {"--for", "23", "--scene", camtest::STILL_SCENE, "--cmdline",
                                                        "webcam=uac", "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"[WEBCAM] use UAC Webcam.", "usb_start_encode().", "pccam stream opened"}));
    std::ifstream answers(dir / "answers.txt");
    std::string last, line;
    while (std::getline(answers, line))
        last = line;
    unsigned bytes = 0, packets = 0;
    ASSERT_EQ(std::sscanf(last.c_str(), "record 1 1 1500 mic.pcm: %u bytes in %u packets", &bytes, &packets), 2) << last;
    EXPECT_EQ(last.find("broke off"), std::string::npos) << last;
    constexpr unsigned MS_BYTES = 48000 / 1000 * 2;
    EXPECT_LE(bytes, packets * MS_BYTES) << "no packet carries more than a millisecond of sound";
    const auto raw = test_support::file_bytes<std::vector<uint8_t>>(dir / "mic.pcm");
    ASSERT_EQ(raw.size(), bytes);
    std::vector<int16_t> pcm;
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        pcm.push_back(int16_t(uint16_t(raw[i] | raw[i + 1] << 8)));
    // The recorder's start is silence; from the tone's first sample on, a packet every millisecond.
    size_t first = 0;
    while (first < pcm.size() && std::abs(pcm[first]) < 1000)
        ++first;
    ASSERT_LT(first + 24000, pcm.size()) << "half a second of the tone at least";
    pcm.erase(pcm.begin(), pcm.begin() + long(first));
    EXPECT_GE(packets, 1000u) << "the sound comes as fast as it is heard";
    const double tone = loudest_tone(pcm, 48000, 500, 2500, 2);
    EXPECT_NEAR(tone, 1000, 20) << "the tone at its own pitch";
}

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

// The uncompressed format: the host commits YUY2 320x240 at 15 pictures a second and streams; each
// picture is 153600 bytes that ffmpeg reads as yuyv422, showing the chart as the motion JPEG
// pictures of the same camera do (the mean colour of each part of a 4x4 grid within a few levels).
TEST(webcam, the_pc_s_viewer_streams_yuy2_pictures_of_the_chart)
{
    const test_support::temp_dir dir("webcam_yuy2", test_support::temp_dir::keep::on_failure);
    std::ofstream(dir / "script.txt") << "0 dc unplug\n"
                                         "0 usb plug viewer viewer.txt answers.txt\n"
                                         "8 key press DOWN\n"
                                         "8.2 key release DOWN\n";
    struct format_case {
        const char* what;
        const char* commit; // the probe and commit block
        const char* file;
        const char* input;  // ffmpeg's reading of the file
    };
    const format_case cases[] = {
        {"motion JPEG", COMMIT, "pictures.mjpeg", "-f mjpeg"},
        // Format 2 (YUY2), frame 1 (320x240), 666666 (15 a second), quality 0.
        {"YUY2", "010002012a2c0a00000000000000000000000000000000000000", "pictures.yuv",
         "-f rawvideo -pix_fmt yuyv422 -video_size 320x240"},
    };
    std::map<std::string, std::vector<uint8_t>> rgb; // the last picture, 320x240 RGB
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "viewer.txt") << "control 0x21 0x01 0x0100 0x0001 26 " << c.commit << "\n"
                                          << "control 0x21 0x01 0x0200 0x0001 26 " << c.commit << "\n"
                                          << "wait 1\n"
                                          << "stream 1 1 3 " << c.file << "\n";
        const camtest::camera_result r =
            camtest::camera_run_in((dir / c.file).string() + ".run", {"--for", "20", "--scene", camtest::STILL_SCENE,
                                                                      "--cmdline", "webcam=uvc", "--script",
                                                                      (dir / "script.txt").string()});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        std::ifstream answers(dir / "answers.txt");
        std::string last, line;
        while (std::getline(answers, line))
            last = line;
        EXPECT_EQ(last, "stream 1 1 3 " + std::string(c.file) + ": 3 pictures");
        const std::string file = (dir / c.file).string();
        if (std::string(c.what) == "YUY2") {
            EXPECT_EQ(std::filesystem::file_size(file), 3u * 153600) << "three pictures of 320x240x2 bytes";
        }
        const std::string out = (dir / (std::string(c.file) + ".rgb")).string();
        const camtest::command_result d = camtest::run("ffmpeg -v error " + std::string(c.input) + " -i " +
                                                       camtest::quoted(file) + " -f rawvideo -pix_fmt rgb24 -y " +
                                                       camtest::quoted(out) + " 2>&1");
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.out, "");
        auto all = test_support::file_bytes<std::vector<uint8_t>>(out);
        ASSERT_EQ(all.size(), 3u * 320 * 240 * 3);
        rgb[c.what].assign(all.end() - 320 * 240 * 3, all.end());
    }
    // Each cell of a 4x4 grid: its mean red, green and blue in both pictures.
    double spread = 0;
    for (int cell = 0; cell < 16; ++cell) {
        double mean[2][3] = {};
        for (int k = 0; k < 2; ++k) {
            const std::vector<uint8_t>& p = rgb[cases[k].what];
            for (int y = cell / 4 * 60; y < cell / 4 * 60 + 60; ++y)
                for (int x = cell % 4 * 80; x < cell % 4 * 80 + 80; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        mean[k][ch] += p[size_t(y * 320 + x) * 3 + size_t(ch)] / (60.0 * 80.0);
        }
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(mean[1][ch], mean[0][ch], 8) << "cell " << cell << " channel " << ch;
            spread = std::max(spread, std::abs(mean[0][ch] - mean[0][(ch + 1) % 3]));
        }
    }
    EXPECT_GT(spread, 20) << "the chart's colours, not a flat picture";
}
