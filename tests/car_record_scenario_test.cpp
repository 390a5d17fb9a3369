// The car recorder as a driver meets it: the camera started with a 1-minute loop (the flash's own
// command line and "interval=1min"), a clock set and a tone at the microphone, then the record
// key, the microphone key and a bump. Every clip its card holds must play on a PC; what each case
// adds is in its row. The camera records 640 x 480 (set once through the shell's preference words
// and kept in its flash) of the still chart in front of the lens (the stamp and the screen are read
// by their colours over it), which keeps each run short without changing what is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_text.h"
#include "tests/support/shared_folder.h"
#include "tests/support/file_bytes.h"

namespace {

namespace fs = std::filesystem;

const std::string CMDLINE = std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " interval=1min";
// The clock the scenarios set at their start: 2026-12-15 10:00:00.
constexpr int CLOCK_H = 10, CLOCK_M = 0;
constexpr double CLIP_SECONDS = 60;
// The encoder starts a clip at an IDR picture, every 60 frames (an I picture every 15): a clip may
// be that much longer.
constexpr double GOP_SECONDS = 2.0;
// The pictures of a minute at 29.97 (the whole pictures the muxer counts to its length).
constexpr int PICTURES_A_MINUTE = int(CLIP_SECONDS * 30000 / 1001);

std::string sh(const std::string& cmd)
{
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf{};
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

using camtest::log_numbers;

size_t count_lines(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : camtest::log_lines(log))
        n += line.find(text) != std::string::npos;
    return n;
}

// A clip on the host, with its number on the card (the four digits before ".MP4").
struct clip {
    fs::path file;
    std::string name;
    int number = 0;
};

// ffmpeg's volumedetect over a stretch of a clip's sound: its loudest sample in dB (-200 for
// digital silence).
double max_volume(const fs::path& file, double from, double seconds)
{
    const std::string out = sh("ffmpeg -nostdin -hide_banner -ss " + std::to_string(from) + " -t " +
                               std::to_string(seconds) + " -i '" + file.string() +
                               "' -map 0:a -af volumedetect -f null - 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("max_volume: (-?[0-9.]+|-inf) dB")))
        return 1000;
    return m[1].str() == "-inf" ? -200 : std::stod(m[1].str());
}

// The date stamps burnt into the pictures of a clip at these times, read by tesseract from the
// bottom right corner: one run of ffmpeg finds the pictures, one of ImageMagick turns each black on
// white, one of tesseract reads them a page each (each picture alone where the pages do not come
// back one a picture). A picture not found reads as nothing.
std::vector<std::string> stamp_texts(const fs::path& file, const std::vector<double>& at, const fs::path& work)
{
    std::vector<camtest::picture_seek> seeks;
    std::string pngs;
    for (size_t i = 0; i < at.size(); ++i) {
        seeks.push_back({file.string(), at[i], (work / ("stamp" + std::to_string(i) + ".png")).string()});
        pngs += " " + camtest::quoted(seeks.back().png);
    }
    camtest::pictures_at(seeks, "crop=360:40:280:420");
    // ImageMagick numbers its outputs from 0 in its inputs' order.
    std::vector<std::string> bw;
    for (size_t i = 0; i < at.size(); ++i)
        bw.push_back((work / ("stamp_bw" + std::to_string(i) + ".png")).string());
    for (const std::string& f : bw)
        fs::remove(f);
    sh("convert" + pngs + camtest::STAMP_TO_BLACK_ON_WHITE + camtest::quoted((work / "stamp_bw%d.png").string()) + " 2>&1");
    std::vector<std::string> texts(at.size());
    std::vector<std::string> found;
    for (const std::string& f : bw)
        if (fs::exists(f))
            found.push_back(f);
    if (found.size() != bw.size())
        return texts;
    std::vector<std::string> pages = camtest::read_pages(bw, (work / "stamps.txt").string(), "--psm 7");
    for (size_t i = 0; pages.empty() && i < bw.size(); ++i) {
        const std::vector<std::string> one = camtest::read_pages({bw[i]}, (work / "stamp.txt").string(), "--psm 7");
        texts[i] = one.empty() ? std::string() : one[0];
    }
    if (!pages.empty())
        texts = pages;
    return texts;
}

// Seconds of the day a stamp "MIRVOS V7 DD/MM/YYYY HH:MM:SS" shows; -1 when it does not read so.
// Tesseract may read a gap between the words as a mark (a colon after the name, a dot before the
// time) and the model's "7" with a mark after it, depending on the picture behind the letters;
// the date and the time are what is judged.
int stamp_seconds(const std::string& text)
{
    std::smatch m;
    // The day is read loosely: tesseract takes the stamp's small 5 for a 3 on some frames, and
    // what is checked here is the time, to the second.
    if (!std::regex_search(text, m, std::regex("MIRVOS.? V.{1,2} ?1[35]/12/2026.{0,2}?([0-9]{2}):([0-9]{2}):([0-9]{2})")))
        return -1;
    return std::stoi(m[1].str()) * 3600 + std::stoi(m[2].str()) * 60 + std::stoi(m[3].str());
}

// What one run left: the log, and the clips of its card that the log says were closed.
struct run_result {
    camtest::camera_result camera;
    std::vector<clip> clips;  // every clip on the card, by number
    size_t closed = 0;        // clips the muxer closed
    std::vector<long> starts; // recording starts, ms of the camera's clock
    fs::path work;
};

class car_record : public testing::Test {
protected:
    // The flash every case starts from: the recording size chosen once through the shell, by the
    // first case of the run (each case is a process of its own), then copied by every case. Its
    // card goes, picture and all: the camera films the still chart meanwhile, a third of the road's work.
    static inline fs::path prepared;

    static void SetUpTestSuite()
    {
        const test_support::shared_folder_result flash =
            test_support::shared_folder("car_record_flash", camtest::camera_exe(), [](const fs::path& f) -> std::string {
                std::ofstream(f / "prep.txt") << "13 type \"t app nvd wr pref 0x0c 14\\n\"\n"
                                                 "13.5 type \"t app nvd save pref 0\\n\"\n"
                                                 "14 type \"t app nvd rd pref 0x0c\\n\"\n";
                const camtest::camera_result r = camtest::camera_run_in(
                    (f / "run").string(), {"--for", "15", "--cmdline", CMDLINE, "--scene", camtest::STILL_SCENE, "--script",
                                           (f / "prep.txt").string()});
                if (r.status != 0)
                    return "the preparing run failed: " + r.stderr_text;
                if (r.console.find("rd addr 0x00C value = 0x0E") == std::string::npos)
                    return "the recording size is not stored: " + r.console;
                // Each case records onto a fresh card.
                fs::remove(f / "run" / "sd.img");
                return "";
            });
        ASSERT_EQ(flash.error, "");
        prepared = flash.path;
    }

    fs::path dir = fs::temp_directory_path() / ("car_record_" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    // Runs the camera on a copy of the prepared flash with a fresh card for `seconds`, with the
    // script's lines after the clock and the tone, into `work`.
    static run_result record_into(const fs::path& work, int seconds, const std::string& script,
                                  const std::string& cmdline_words = "")
    {
        run_result out;
        out.work = work;
        const fs::path run = out.work / "run";
        fs::create_directories(out.work);
        if (const std::string e = test_support::copy_folder(prepared / "run", run); !e.empty())
            ADD_FAILURE() << e;
        std::ofstream(out.work / "script.txt") << "0 rtc set 2026-12-15T10:00:00\n0 mic tone 1000 -12\n" << script;
        out.camera = camtest::camera_run_in(run.string(), {"--for", std::to_string(seconds), "--scene", camtest::STILL_SCENE,
                                                           "--cmdline", CMDLINE + cmdline_words, "--script",
                                                           (out.work / "script.txt").string()});
        return out;
    }
    // What a run left, read: its clips copied out of its card, the closes and starts of its log.
    static void read_run(run_result& out)
    {
        const fs::path run = out.work / "run";
        for (const std::string& f : camtest::list_clips((run / "sd.img").string(), (out.work / "card").string())) {
            clip c;
            c.file = f;
            c.name = fs::path(f).filename().string();
            std::smatch m;
            if (std::regex_search(c.name, m, std::regex("([0-9]{4})\\.(MP4|AVI|TS)$")))
                c.number = std::stoi(m[1].str());
            out.clips.push_back(c);
        }
        std::sort(out.clips.begin(), out.clips.end(), [](const clip& a, const clip& b) { return a.number < b.number; });
        out.closed = count_lines(out.camera.log, "to close the ISO file") + count_lines(out.camera.log, "to close the AVI file") +
                     count_lines(out.camera.log, " fmt_tsmux_close 0");
        out.starts = log_numbers(out.camera.log, "start_enc_time = ([0-9]+)");
    }
    run_result record(const std::string& name, int seconds, const std::string& script,
                      const std::string& cmdline_words = "")
    {
        run_result out = record_into(dir / name, seconds, script, cmdline_words);
        read_run(out);
        return out;
    }
    // The same run, made once for every case of the run that asks for it by this name (the cases
    // judge one recording each in their own way), then copied into the case's own folder.
    run_result shared_record(const std::string& name, int seconds, const std::string& script)
    {
        const test_support::shared_folder_result made = test_support::shared_folder(
            "car_record_" + name, camtest::camera_exe(), [&](const fs::path& f) -> std::string {
                const run_result r = record_into(f, seconds, script);
                std::ofstream(f / "status.txt") << r.camera.status;
                std::ofstream(f / "core.log") << r.camera.log;
                std::ofstream(f / "stderr.txt") << r.camera.stderr_text;
                std::ofstream(f / "console.txt") << r.camera.console;
                return "";
            });
        run_result out;
        out.work = dir / name;
        if (!made.error.empty()) {
            ADD_FAILURE() << made.error;
            return out;
        }
        fs::create_directories(dir);
        if (const std::string e = test_support::copy_folder(made.path, out.work); !e.empty()) {
            ADD_FAILURE() << e;
            return out;
        }
        const auto slurp = [&](const char* name) {
            return test_support::file_bytes<std::string>(out.work / name);
        };
        out.camera.status = std::atoi(slurp("status.txt").c_str());
        out.camera.log = slurp("core.log");
        out.camera.stderr_text = slurp("stderr.txt");
        out.camera.console = slurp("console.txt");
        read_run(out);
        return out;
    }

    // Every clip the muxer closed plays on a PC, and the card is clean.
    static void expect_clips_play(const run_result& r)
    {
        ASSERT_GE(r.clips.size(), r.closed);
        for (size_t i = 0; i < r.closed; ++i) {
            SCOPED_TRACE(r.clips[i].name);
            const camtest::clip_report rep = camtest::check_clip(r.clips[i].file.string());
            EXPECT_TRUE(rep.problems.empty()) << testing::PrintToString(rep.problems);
        }
        EXPECT_EQ(camtest::check_card((r.work / "run" / "sd.img").string()), "");
    }
};

std::string tail(const std::string& log) { return log.substr(log.size() > 8000 ? log.size() - 8000 : 0); }

// Pixels that differ between the same corner of two screen snapshots (ImageMagick's compare).
long differing_pixels(const fs::path& a, const fs::path& b, const std::string& crop)
{
    const std::string out = sh("compare -metric AE '" + a.string() + "[" + crop + "]' '" + b.string() + "[" + crop +
                               "]' null: 2>&1");
    return std::strtol(out.c_str(), nullptr, 10);
}

// The recorded time the LCD shows (object 3, top left), in seconds; -1 when it does not read as
// HH:MM:SS.
int lcd_recorded_seconds(const fs::path& png, std::string* text)
{
    *text = camtest::screen_text(png.string(), "240x24+80+2", camtest::OSD_WHITE_TEXT, "eng",
                                 (png.parent_path() / ("rt_" + png.filename().string())).string());
    std::smatch m;
    if (!std::regex_match(*text, m, std::regex("([0-9]{2}):([0-9]{2}):([0-9]{2})")))
        return -1;
    return std::stoi(m[1].str()) * 3600 + std::stoi(m[2].str()) * 60 + std::stoi(m[3].str());
}

// The loop: clips of one minute, one after the other, with the tone and the time of day on them,
// and the microphone switch's icon on the screen meanwhile.
// (190 s rather than 400: three whole minutes keep the run within its time on a shared machine.)
TEST_F(car_record, loop_recording_fills_the_card_with_one_minute_clips_that_carry_sound_and_time)
{
    const run_result r = record("loop", 190,
                                "25 snapshot lcd lcd25.png\n30 key press MODE\n30.3 key release MODE\n"
                                "35 snapshot lcd lcd35.png\n40 key press MODE\n40.3 key release MODE\n"
                                "45 snapshot lcd lcd45.png\n");
    ASSERT_EQ(r.camera.status, 0) << r.camera.stderr_text;
    EXPECT_EQ(count_lines(r.camera.log, "ROMFS: initialized"), 1u);

    // The recording starts by itself, 5 s (the self-timer) after the card is ready.
    const std::vector<long> ready = log_numbers(r.camera.log, "boot to record --- ([0-9]+)");
    ASSERT_FALSE(ready.empty());
    ASSERT_EQ(r.starts.size(), 1u) << tail(r.camera.log);
    EXPECT_NEAR(double(r.starts[0] - ready.back()) / 1000, 5.0, 0.5);

    ASSERT_GE(r.closed, 3u) << tail(r.camera.log);
    expect_clips_play(r);
    double span = 0;
    for (size_t i = 0; i < r.closed; ++i) {
        SCOPED_TRACE(r.clips[i].name);
        EXPECT_EQ(r.clips[i].number, int(i) + 1);
        const camtest::clip_report rep = camtest::check_clip(r.clips[i].file.string());
        EXPECT_GE(rep.video_duration, CLIP_SECONDS - 0.1);
        EXPECT_LE(rep.video_duration, CLIP_SECONDS + GOP_SECONDS);
        // The microphone's tone is in the sound (-12 dBFS peaks).
        EXPECT_GT(max_volume(r.clips[i].file, 5, 10), -20.0);
        // The split came at the first IDR at or after the minute: the clip holds the minute's
        // pictures and no IDR after them. Its stss lists exactly its IDR pictures, not the I
        // pictures between them.
        const camtest::sync_report sync = camtest::check_sync(r.clips[i].file.string());
        EXPECT_EQ(sync.error, "");
        EXPECT_GE(sync.samples, PICTURES_A_MINUTE);
        ASSERT_FALSE(sync.idr_pictures.empty());
        EXPECT_EQ(sync.idr_pictures.front(), 0);
        EXPECT_LT(sync.idr_pictures.back(), PICTURES_A_MINUTE);
        EXPECT_EQ(sync.sync_samples, sync.idr_pictures);
        EXPECT_FALSE(sync.other_i_pictures.empty());
        span += rep.video_duration;
    }
    // No gap: the clips follow each other over the whole recording.
    EXPECT_NEAR(span, CLIP_SECONDS * double(r.closed), GOP_SECONDS * double(r.closed));

    // MODE, the microphone switch while recording, shows the microphone-off icon (object 20, at
    // 600,430 of the OSD) on the LCD from 30 s to 40 s.
    const std::string icon = "56x16+716+212";
    for (const char* shot : {"lcd25.png", "lcd35.png", "lcd45.png"})
        ASSERT_TRUE(fs::exists(r.work / shot)) << shot;
    EXPECT_GT(differing_pixels(r.work / "lcd25.png", r.work / "lcd35.png", icon), 200);
    EXPECT_EQ(differing_pixels(r.work / "lcd25.png", r.work / "lcd45.png", icon), 0);

    // The recorded time counts on the LCD: from 25 s to 45 s it moved on by the 20 seconds that
    // passed (both within the first clip), and it tells the time since the start (shown from 1).
    std::string t25, t45;
    const int s25 = lcd_recorded_seconds(r.work / "lcd25.png", &t25);
    const int s45 = lcd_recorded_seconds(r.work / "lcd45.png", &t45);
    ASSERT_GE(s25, 0) << "read \"" << t25 << "\"";
    ASSERT_GE(s45, 0) << "read \"" << t45 << "\"";
    EXPECT_NEAR(s45 - s25, 20, 1) << t25 << " then " << t45;
    EXPECT_NEAR(s25, 25.0 - double(r.starts[0]) / 1000 + 1, 1.5) << t25;

    // The stamp tells the clock's time through the first clip (each second drawn anew).
    const std::vector<double> stamp_at = {2.0, 20.0, 45.0};
    const std::vector<std::string> texts = stamp_texts(r.clips[0].file, stamp_at, r.work);
    for (size_t i = 0; i < stamp_at.size(); ++i) {
        const int want = CLOCK_H * 3600 + CLOCK_M * 60 + int(double(r.starts[0]) / 1000 + stamp_at[i]);
        EXPECT_NEAR(stamp_seconds(texts[i]), want, 1.5) << "at " << stamp_at[i] << " s: " << texts[i];
    }
}

// The loop in AVI ("demoapp=dcf_avi_aac"): one-minute clips of H.264, AAC and the "gps " data
// track, the last one closed when the power key switches the camera off. One minute and a part
// of the next: a split and a close at power-off, the least that shows both.
TEST_F(car_record, avi_loop_clips_carry_h264_aac_and_the_gps_track)
{
    const run_result r = record("avi_loop", 95, "85 power off\n", " demoapp=dcf_avi_aac");
    ASSERT_EQ(r.camera.status, 0) << r.camera.stderr_text;
    ASSERT_GE(r.closed, 2u) << tail(r.camera.log);
    ASSERT_EQ(r.clips.size(), r.closed);
    for (const clip& c : r.clips)
        EXPECT_EQ(c.file.extension(), ".AVI") << c.name;
    expect_clips_play(r);
    const camtest::clip_report first = camtest::check_clip(r.clips[0].file.string());
    EXPECT_GE(first.video_duration, CLIP_SECONDS - 0.1);
    EXPECT_LE(first.video_duration, CLIP_SECONDS + GOP_SECONDS);
    EXPECT_GT(max_volume(r.clips[0].file, 5, 10), -20.0);
}

// The loop in transport streams ("demoapp=dcf_ts_aac"): one-minute .TS clips of H.264, AAC and the
// "gps " data stream, split at an IDR picture, the last one closed at power-off.
TEST_F(car_record, ts_loop_clips_carry_h264_aac_and_the_gps_stream)
{
    const run_result r = record("ts_loop", 80, "70 power off\n", " demoapp=dcf_ts_aac");
    ASSERT_EQ(r.camera.status, 0) << r.camera.stderr_text;
    ASSERT_GE(r.closed, 2u) << tail(r.camera.log);
    ASSERT_EQ(r.clips.size(), r.closed);
    for (const clip& c : r.clips)
        EXPECT_EQ(c.file.extension(), ".TS") << c.name;
    expect_clips_play(r);
    const camtest::clip_report first = camtest::check_clip(r.clips[0].file.string());
    EXPECT_GE(first.video_duration, CLIP_SECONDS - 0.5);
    EXPECT_LE(first.video_duration, CLIP_SECONDS + GOP_SECONDS);
    EXPECT_NEAR(first.audio_duration, first.video_duration, 0.1);
    // The next clip starts with an IDR picture.
    const std::string flags = sh("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" +
                                 r.clips[1].file.string() + "' | head -1");
    EXPECT_EQ(flags.substr(0, 1), "K") << flags;
}

// The record key (POWER held 2 s; the first press only arms it), then the microphone key twice.
const char* const KEYS_SCRIPT = "10 key press POWER\n12 key release POWER\n"
                                "20 key press POWER\n22 key release POWER\n"
                                "30 snapshot lcd lcd30.png\n30.5 type \"ps\\n\"\n"
                                "40 key press POWER\n42 key release POWER\n"
                                "55 snapshot lcd lcd55.png\n"
                                "60 key press MODE\n60.3 key release MODE\n65 snapshot lcd lcd65.png\n"
                                "70 key press MODE\n70.3 key release MODE\n75 snapshot lcd lcd75.png\n"
                                "80 key press POWER\n82 key release POWER\n";

TEST_F(car_record, record_key_stops_and_starts_recording_and_the_microphone_key_reaches_the_recorder)
{
    const run_result r = shared_record("keys", 90, KEYS_SCRIPT);
    ASSERT_EQ(r.camera.status, 0) << r.camera.stderr_text;
    // Recording by itself, stopped at 20 (the 10 s press armed the key), again from 40 to 80.
    ASSERT_EQ(r.starts.size(), 2u) << tail(r.camera.log);
    EXPECT_NEAR(double(r.starts[1]) / 1000, 40.0, 4.0);
    ASSERT_EQ(r.closed, 2u) << tail(r.camera.log);
    ASSERT_EQ(r.clips.size(), 2u);
    expect_clips_play(r);
    const camtest::clip_report first = camtest::check_clip(r.clips[0].file.string());
    EXPECT_NEAR(first.video_duration, 22.0 - double(r.starts[0]) / 1000, GOP_SECONDS);
    const camtest::clip_report second = camtest::check_clip(r.clips[1].file.string());
    EXPECT_NEAR(second.video_duration, 82.0 - double(r.starts[1]) / 1000, GOP_SECONDS);
    // While recording MODE is the microphone switch.
    EXPECT_EQ(count_lines(r.camera.log, "HMSG_USER_AUDIO_RECORD_TOGGLE_BUTTON"), 2u);
    // Stopped, the LCD goes on showing the picture (not the black of a stopped input).
    ASSERT_TRUE(fs::exists(r.work / "lcd30.png"));
    const std::string lit = sh("convert '" + (r.work / "lcd30.png").string() +
                                "' -crop 600x100+180+110 -colorspace Gray -format '%[fx:mean]' info:");
    EXPECT_GT(std::strtod(lit.c_str(), nullptr), 0.3) << lit;
    // Stopped, the camera's own watchers sleep until there is work: the stamp's clock watch (no
    // clip to stamp) and the button task (no key down) wait on their flags instead of polling.
    for (const char* task : {"Stamp Clock", "APP Button Task"})
        EXPECT_TRUE(std::regex_search(r.camera.console, std::regex(std::string("WAIT_FLG( +[0-9]+){3} +") + task)))
            << task << " in\n" << r.camera.console;
    // The second recording stamps its seconds again (the time read; the date is the first clip's).
    const std::string text = stamp_texts(r.clips[1].file, {20.0}, r.work).front();
    std::smatch hms;
    ASSERT_TRUE(std::regex_search(text, hms, std::regex("([0-9]{2}):([0-9]{2}):([0-9]{2})$"))) << text;
    const int shown = std::stoi(hms[1].str()) * 3600 + std::stoi(hms[2].str()) * 60 + std::stoi(hms[3].str());
    EXPECT_NEAR(shown, CLOCK_H * 3600 + CLOCK_M * 60 + int(double(r.starts[1]) / 1000 + 20.0), 1.5) << text;
}

// The microphone key in a recording the record key started again: the camera takes the codec's
// inputs away (digital silence, not a quieter tone) and shows the microphone-off icon meanwhile.
TEST_F(car_record, microphone_key_mutes_the_sound_and_shows_its_icon)
{
    const run_result r = shared_record("keys", 90, KEYS_SCRIPT);
    ASSERT_EQ(r.camera.status, 0) << r.camera.stderr_text;
    ASSERT_EQ(r.starts.size(), 2u) << tail(r.camera.log);
    ASSERT_EQ(r.closed, 2u) << tail(r.camera.log);
    // The microphone off from 60 to 70: nothing above -80 dB; the tone before and after.
    const double t0 = double(r.starts[1]) / 1000;
    EXPECT_LE(max_volume(r.clips[1].file, 61.5 - t0, 7), -80.0);
    EXPECT_GT(max_volume(r.clips[1].file, 50 - t0, 8), -20.0);
    EXPECT_GT(max_volume(r.clips[1].file, 72 - t0, 6), -20.0);
    const std::string icon = "56x16+716+212";
    EXPECT_GT(differing_pixels(r.work / "lcd55.png", r.work / "lcd65.png", icon), 200);
    EXPECT_EQ(differing_pixels(r.work / "lcd55.png", r.work / "lcd75.png", icon), 0);
}

// A bump while recording marks the clip it happened in; a second bump followed at once by the
// record key marks its clip at the stop. No other clip is marked. (The press at 100 s is the
// first one: it lights the screen and arms the key.)
TEST_F(car_record, a_shock_marks_its_clip_as_an_emergency_clip)
{
    const run_result r = record("shock", 155,
                                "90 shock 0 2.5 1\n"
                                "100 key press POWER\n102 key release POWER\n"
                                "140 shock 0 2.5 1\n142 key press POWER\n144 key release POWER\n");
    ASSERT_EQ(r.camera.status, 0) << r.camera.stderr_text;
    EXPECT_EQ(count_lines(r.camera.log, "handler_on_dmtard07_event(), couter"), 2u);
    ASSERT_EQ(r.closed, 3u) << tail(r.camera.log);
    ASSERT_EQ(r.clips.size(), 3u);
    expect_clips_play(r);
    // Clip 1 from the start to 60 s later, clip 2 holds 90 s, clip 3 140 s.
    const bool marked[] = {false, true, true};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(r.clips[i].name);
        EXPECT_EQ(r.clips[i].number, int(i) + 1);
        EXPECT_EQ(r.clips[i].name.rfind("EMG_", 0) == 0, marked[i]);
    }
}

// A bump in the last seconds of a clip marks that clip and the next one: the recorder reads the
// length of the clip before from its media information to place the bump near the split, and 5 s
// into the next clip asks again, so the stop marks the bump's clip and the new one.
TEST_F(car_record, a_shock_at_the_end_of_a_clip_marks_the_next_clip_too)
{
    // The recording starts about 6.5 s in: clip 2 runs from about 66.5 s to 126.5 s.
    // The screen is dark by then: the first key press lights it, the second stops the recording.
    const run_result r = record("shock_end", 140,
                                "124 shock 0 2.5 1\n"
                                "133 key press POWER\n133.5 key release POWER\n"
                                "135 key press POWER\n135.5 key release POWER\n");
    ASSERT_EQ(r.camera.status, 0) << r.camera.stderr_text;
    ASSERT_EQ(r.starts.size(), 1u);
    ASSERT_GT(r.starts[0], 5000);
    ASSERT_LT(r.starts[0], 8000);
    EXPECT_EQ(r.camera.log.find("Can not find usable format"), std::string::npos) << tail(r.camera.log);
    EXPECT_EQ(r.camera.log.find("no media info for previous file 1"), std::string::npos) << tail(r.camera.log);
    EXPECT_EQ(count_lines(r.camera.log, "[3] Recording at the end of current video clip. So, mark current file and "
                                        "next file."),
              1u);
    EXPECT_EQ(count_lines(r.camera.log, "[0] EMG at the end of previous clip, so mark previous one and current one."),
              1u);
    ASSERT_EQ(r.closed, 3u) << tail(r.camera.log);
    ASSERT_EQ(r.clips.size(), 3u);
    expect_clips_play(r);
    const bool marked[] = {false, true, true};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(r.clips[i].name);
        EXPECT_EQ(r.clips[i].number, int(i) + 1);
        EXPECT_EQ(r.clips[i].name.rfind("EMG_", 0) == 0, marked[i]);
    }
}

} // namespace
