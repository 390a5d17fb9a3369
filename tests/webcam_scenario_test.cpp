// The camera as a PC's webcam: without DC the cable's host brings up the USB selection, whose
// "PC Camera" (confirmed with the record key) starts the webcam applet on the video class the boot
// option "webcam=uvc" chooses; a viewer on the socket commits motion JPEG at 320x240, sets the
// processing unit's controls and streams: the pictures decode cleanly, brightness and contrast
// move them the right way, a viewer that closes and opens the camera again gets pictures at once
// both times, and the settled picture is exposed and coloured like the car recorder's preview.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <regex>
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

// The viewer's last answer ("" when it gave none).
std::string last_answer(const std::filesystem::path& answers)
{
    const std::vector<std::string> lines = lines_of(answers);
    return lines.empty() ? std::string() : lines.back();
}

// The strongest tone between lo and hi Hz (in steps of step Hz) in 16-bit samples at rate Hz: a
// plain DFT per candidate, so that a short stretch of another pitch does not move the answer.
double loudest_tone(const std::vector<int16_t>& pcm, double rate, double lo, double hi, double step)
{
    double best = 0, best_power = -1;
    for (double f = lo; f <= hi; f += step) {
        // Each sample's cosine and sine by turning the last ones through the step's angle, a few
        // multiplications instead of two library calls (renormalised now and then, so that
        // rounding does not change their length).
        const double w = 2 * std::numbers::pi * f / rate;
        const double tc = std::cos(w), ts = std::sin(w);
        double c = 1, sn = 0, re = 0, im = 0;
        for (size_t i = 0; i < pcm.size(); ++i) {
            re += pcm[i] * c;
            im += pcm[i] * sn;
            const double next = c * tc - sn * ts;
            sn = sn * tc + c * ts;
            c = next;
            if (i % 1024 == 1023) {
                const double len = std::sqrt(c * c + sn * sn);
                c /= len;
                sn /= len;
            }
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
// and the sound arrives as fast as it is heard. A PC's driver that turns the stream off and on
// again while the camera's encoding starts (as Linux's does before its first read) gets the sound
// as soon, from the one encoding that keeps running: whether its open comes before the camera has
// handled the close, or a moment after (the camera then waits for it a while).
TEST(webcam, the_pc_records_the_microphone_s_tone_at_its_pitch)
{
    struct recording_t {
        const char* what;
        const char* file;
        const char* viewer;   // the viewer's lines
        double first_within;  // the host's patience for its first sound after the open (s); 0: none
        const char* log[3];   // the camera's lines of the recording, in order
    };
    // Each later recording begins once the camera has stopped the one before (its wait for the
    // host, then the stop: about two seconds of camera time for the pipe back to decoding and the
    // drives mounted again).
    const recording_t recordings[] = {
        {"opened once", "mic.pcm", "record 1 1 1500 mic.pcm\n", 0, {}},
        {"off and on at once", "again.pcm",
         "wait 4\ncontrol 0x01 0x0b 1 1 0\ncontrol 0x01 0x0b 0 1 0\nrecord 1 1 1500 again.pcm\n", 0.3,
         {"[WEBCAM] the host opened the stream again: the encoding goes on.",
          "[Warning] usb_start_encode(): device is in encode state."}},
        // Opened, and closed while the encoding still starts (the host reads nothing yet): the
        // camera handles the close once its start is done, and the open comes up to a tenth of a
        // second after that, where a stop and a start again would keep the host waiting 0.8 s.
        {"off, handled, and on again within the guest's timeout", "late.pcm",
         "wait 4\ncontrol 0x01 0x0b 1 1 0\nwait 1\ncontrol 0x01 0x0b 0 1 0\nwait 0.1\nrecord 1 1 1500 late.pcm\n", 0.3,
         {"[WEBCAM] the host closed the stream: the encoding waits 1500 ms for it.",
          "[WEBCAM] the host opened the stream again: the encoding goes on.",
          "[Warning] usb_start_encode(): device is in encode state."}},
    };
    const test_support::temp_dir dir("webcam_mic", test_support::temp_dir::keep::on_failure);
    std::ofstream(dir / "script.txt") << "0 mic tone 1000 -6\n" << PC_CAMERA_SCRIPT;
    {
        std::ofstream viewer(dir / "viewer.txt");
        viewer << "wait 1\n";
        for (const recording_t& r : recordings)
            viewer << r.viewer;
    }
    const camtest::camera_result r =
        camtest::camera_run_in((dir / "run").string(), {"--for", "27", "--scene", camtest::STILL_SCENE, "--cmdline",
                                                        "webcam=uac", "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"[WEBCAM] use UAC Webcam.", "usb_start_encode().", "pccam stream opened"}));
    const std::vector<std::string> answers = lines_of(dir / "answers.txt");
    for (const recording_t& rec : recordings) {
        SCOPED_TRACE(rec.what);
        const std::string head = std::string("record 1 1 1500 ") + rec.file + ": ";
        const auto line = std::find_if(answers.begin(), answers.end(),
                                       [&](const std::string& a) { return a.starts_with(head); });
        ASSERT_NE(line, answers.end()) << "the viewer's answers end: " << last_answer(dir / "answers.txt");
        unsigned bytes = 0, packets = 0;
        double first_within = 0;
        ASSERT_EQ(std::sscanf(line->c_str() + head.size(), "%u bytes in %u packets, the first within %lf s", &bytes,
                              &packets, &first_within),
                  3)
            << *line;
        if (rec.first_within > 0)
            EXPECT_LE(first_within, rec.first_within) << "the host's first read finds sound";
        EXPECT_EQ(line->find("broke off"), std::string::npos) << *line;
        constexpr unsigned MS_BYTES = 48000 / 1000 * 2;
        EXPECT_LE(bytes, packets * MS_BYTES) << "no packet carries more than a millisecond of sound";
        const auto raw = test_support::file_bytes<std::vector<uint8_t>>(dir / rec.file);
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
        // And in every stretch: each period between two rising zero crossings (placed between
        // samples by linear interpolation) lasts 48 samples, where a stretch replayed at twice the
        // pitch, once every ring of the input's frames, gave periods of 24 that the spectrum above
        // hardly sees.
        double rise = -1;
        for (size_t i = 1; i < pcm.size(); ++i) {
            if (pcm[i - 1] >= 0 || pcm[i] < 0)
                continue;
            const double x = double(i - 1) + double(-pcm[i - 1]) / double(pcm[i] - pcm[i - 1]);
            if (rise >= 0)
                ASSERT_NEAR(x - rise, 48.0, 1.5) << "the period ending at sample " << x;
            rise = x;
        }
    }
    // One encoding for each stream turned off and on: the camera's lines of each recording
    // after those of the one before.
    size_t at = 0;
    for (const recording_t& rec : recordings) {
        SCOPED_TRACE(rec.what);
        for (const char* l : rec.log) {
            if (l == nullptr)
                break;
            at = r.log.find(l, at);
            ASSERT_NE(at, std::string::npos) << l;
            ++at;
        }
    }
}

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
        EXPECT_EQ(r.log.find("p_sink->write() fail."), std::string::npos) << "the pictures sent are written";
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
// gets pictures at once every time: opened again at once, from the encoding that runs on; opened
// after the camera has given up waiting for it, from a new start, where the applet hears the
// pictures flow and does not sit out its frame wait. Once the exposure has settled, the grey row
// of the chart and its blue patch look as they do in the car recorder's preview of the same chart.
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
                                      << "stream 1 1 10 at_once.mjpeg\n"
                                      << "wait 2\n"
                                      << "stream 1 1 100 again.mjpeg\n";
    const camtest::camera_result r =
        camtest::camera_run_in((dir / "run").string(), {"--for", "22", "--scene", camtest::STILL_SCENE, "--cmdline",
                                                        "webcam=uvc", "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(
        r.log, {"pccam stream opened", "[Success] DSP output frames.",
                "[WEBCAM] the host closed the stream: the encoding waits 1500 ms for it.",
                "[WEBCAM] the host opened the stream again: the encoding goes on.",
                "[WEBCAM] the host closed the stream: the encoding waits 1500 ms for it.", "pccam stream closed",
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
    EXPECT_EQ(streams, 3);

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

// Each format the PC's viewer can ask for streams pictures of the chart: motion JPEG; the
// uncompressed format (the host commits YUY2 320x240 at 15 pictures a second, each picture 153600
// bytes that ffmpeg reads as yuyv422); and raw H.264 (the host commits, then sets the vendor unit's
// encode type to 12 and its H.264 size to 320x240): an Annex-B stream that ffprobe finds H.264 at
// that size and that decodes without an error from its first picture. Each shows the chart as the
// motion JPEG pictures of the same camera do (the mean colour of each part of a 4x4 grid within a
// few levels). The viewer's close ends each encoding.
TEST(webcam, the_pc_s_viewer_streams_each_format_s_pictures_of_the_chart)
{
    const test_support::temp_dir dir("webcam_formats", test_support::temp_dir::keep::on_failure);
    std::ofstream(dir / "script.txt") << PC_CAMERA_SCRIPT;
    struct format_case {
        const char* what;
        const char* commit; // the probe and commit block
        const char* after;  // the viewer's lines after the commit
        const char* file;
        const char* open;   // the stream line's last word
        const char* input;  // ffmpeg's reading of the file
        const char* filter; // ffmpeg's options on the decoded pictures
        uint32_t pictures;
    };
    const format_case cases[] = {
        {"motion JPEG", COMMIT, "", "pictures.mjpeg", "", "-f mjpeg", "", 3},
        // Format 2 (YUY2), frame 1 (320x240), 666666 (15 a second), quality 0.
        {"YUY2", "010002012a2c0a00000000000000000000000000000000000000", "", "pictures.yuv", "",
         "-f rawvideo -pix_fmt yuyv422 -video_size 320x240", "", 3},
        // The vendor unit (entity 0xf0): encode type 12, then the H.264 and MJPEG sizes, index 7
        // (320x240) each. The stream starts at the open, its first picture with the parameter sets.
        {"H.264", COMMIT,
         "control 0x21 0x01 0x0b00 0xf000 1 0c\n"
         "control 0x21 0x01 0x1500 0xf000 8 0700000007000000\n",
         // Its samples are the JPEG pictures' (the whole range), though its parameter sets say the
         // video range: read as they are. The encoder's start sets the sensor up again, so its
         // exposure settles anew: the tenth picture is the settled one.
         "pictures.264", " from-open", "-f h264", "-vf scale=in_range=pc ", 10},
    };
    std::map<std::string, std::vector<uint8_t>> rgb; // the last picture, 320x240 RGB
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "viewer.txt") << "control 0x21 0x01 0x0100 0x0001 26 " << c.commit << "\n"
                                          << "control 0x21 0x01 0x0200 0x0001 26 " << c.commit << "\n"
                                          << c.after << "wait 1\n"
                                          << "stream 1 1 " << c.pictures << " " << c.file << c.open << "\n"
                                          << "wait 2.5\n";
        const camtest::camera_result r =
            camtest::camera_run_in((dir / c.file).string() + ".run", {"--for", "13", "--scene", camtest::STILL_SCENE,
                                                                      "--cmdline", "webcam=uvc", "--script",
                                                                      (dir / "script.txt").string()});
        ASSERT_EQ(r.status, 0) << r.stderr_text;
        const std::vector<std::string> answers = lines_of(dir / "answers.txt");
        ASSERT_GE(answers.size(), 2u);
        const std::string last = answers[answers.size() - 2];
        // The host's close ends the encoding once the camera has waited for it to open again.
        EXPECT_TRUE(camtest::in_order(r.log, {"usb_start_encode().", "the encoding waits", "pccam stream closed",
                                              "[UAVC] device status = 0x0."}));
        const std::string n = std::to_string(c.pictures);
        EXPECT_EQ(last.rfind("stream 1 1 " + n + " " + c.file + ": " + n + " pictures, the first ", 0), 0u) << last;
        const std::string file = (dir / c.file).string();
        if (std::string(c.what) == "YUY2") {
            EXPECT_EQ(std::filesystem::file_size(file), 3u * 153600) << "three pictures of 320x240x2 bytes";
        }
        if (std::string(c.what) == "H.264") {
            const camtest::command_result p =
                camtest::run("ffprobe -v error -f h264 -count_frames -show_entries "
                             "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + camtest::quoted(file));
            EXPECT_EQ(p.out, "h264,320,240,10\n");
            EXPECT_TRUE(camtest::in_order(r.log, {"usb_start_encode().", "raw H.264 encoding", "pccam stream opened"}));
            EXPECT_EQ(r.log.find("DSP output frames."), std::string::npos) << "no wait for the frames";
            EXPECT_EQ(r.log.find("audio_enc_info->encoder_type="), std::string::npos) << "no sound set up";
            EXPECT_EQ(r.log.find("fmt_write_stream(): detect writing error"), std::string::npos);
        }
        const std::string out = (dir / (std::string(c.file) + ".rgb")).string();
        const camtest::command_result d = camtest::run("ffmpeg -v error " + std::string(c.input) + " -i " +
                                                       camtest::quoted(file) + " " + c.filter +
                                                       "-f rawvideo -pix_fmt rgb24 -y " +
                                                       camtest::quoted(out) + " 2>&1");
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.out, "");
        auto all = test_support::file_bytes<std::vector<uint8_t>>(out);
        ASSERT_EQ(all.size(), c.pictures * 320 * 240 * 3);
        rgb[c.what].assign(all.end() - 320 * 240 * 3, all.end());
    }
    // Each cell of a 4x4 grid: its mean red, green and blue in each format's last picture. The
    // pictures taken as soon after the open as the motion JPEG ones look like them; every format
    // shows the chart's colours, not a flat picture.
    constexpr size_t FORMATS = std::size(cases);
    double spread[FORMATS] = {};
    for (int cell = 0; cell < 16; ++cell) {
        double mean[FORMATS][3] = {};
        for (size_t k = 0; k < FORMATS; ++k) {
            const std::vector<uint8_t>& p = rgb[cases[k].what];
            for (int y = cell / 4 * 60; y < cell / 4 * 60 + 60; ++y)
                for (int x = cell % 4 * 80; x < cell % 4 * 80 + 80; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        mean[k][ch] += p[size_t(y * 320 + x) * 3 + size_t(ch)] / (60.0 * 80.0);
        }
        for (size_t k = 0; k < FORMATS; ++k)
            for (int ch = 0; ch < 3; ++ch) {
                if (k > 0 && cases[k].pictures == cases[0].pictures)
                    EXPECT_NEAR(mean[k][ch], mean[0][ch], 8) << cases[k].what << " cell " << cell << " channel " << ch;
                spread[k] = std::max(spread[k], std::abs(mean[k][ch] - mean[k][(ch + 1) % 3]));
            }
    }
    for (size_t k = 0; k < FORMATS; ++k)
        EXPECT_GT(spread[k], 20) << cases[k].what;
}
