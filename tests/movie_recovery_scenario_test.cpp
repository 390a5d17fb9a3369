// A clip the power cut off, as a driver meets it at the next start: the camera asks "Proceed with
// movie recovery?", "Yes" (or, in the car, nobody for 10 s) rebuilds the clip from its index
// record, "No" deletes it, a mode change leaves it for the next start, a card pulled at the
// question or during the rebuild fails the recovery without a hang, and a record whose file is
// gone asks nothing. Each case is a run folder started several times, from one recording that a
// bump marked and a power cut cut off (made once for all cases); the clips are checked with
// ffprobe, ffmpeg and mediainfo, the card with fsck.fat, the screen by tesseract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "src/fio/fwfmt/fw_format.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_text.h"
#include "tests/support/shared_folder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The recording starts by itself about 17 s after power-on; the cut 17 s into it. The shared
// recording has a bump 6 s before the cut, so its clip is an emergency one.
constexpr const char* START = "0 rtc set 2026-06-01T08:00:00\n0 mic tone 1000 -12\n";
constexpr const char* RECORD_AND_CUT = "34 power cut\n";
constexpr const char* BUMP = "28 shock 0 2.5 1\n";
// The later starts record from 6 to 15 s after power-on (later after an answer and a rebuild);
// their power-off at 28 s still leaves a clip of more than 10 s to close and check.
// The encoder's IDR period: a rebuilt clip ends at most that much (and the last second's sync
// point) before the cut.
constexpr double IDR_SECONDS = 2.0;
constexpr const char* QUESTION = "mvrecover: Proceed with movie recovery?";
constexpr const char* SUCCESS = "mvrecover: movie recovery successful";
// What the applet read of the rebuilt movie.
constexpr const char* READ_MS = "mvrecover: recovered movie of ([0-9]+) ms";
// The sound output chosen for an HDMI sink.
constexpr const char* HDMI_SOUND = "VMP_select_audio_output(8)";

size_t count(const std::string& log, const std::string& what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + what.size()))
        ++n;
    return n;
}

// The numbers a pattern's first group matched in the log, in order.
std::vector<long> numbers(const std::string& log, const std::string& pattern)
{
    std::vector<long> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stol((*it)[1].str()));
    return out;
}

using camtest::in_order;

std::string tail(const std::string& log) { return log.substr(log.size() > 12000 ? log.size() - 12000 : 0); }

// The cut recording all cases begin with: its run folder, and its encoder's start in seconds.
struct cut_recording {
    fs::path run;
    double enc = 0;
    std::string error;
};

const cut_recording& shared_cut()
{
    static const cut_recording made = [] {
        cut_recording c;
        const test_support::shared_folder_result f =
            test_support::shared_folder("movie_recovery_cut", camtest::camera_exe(), [](const fs::path& dir) -> std::string {
                std::ofstream(dir / "cut.txt") << START << BUMP << RECORD_AND_CUT;
                const camtest::camera_result r =
                    camtest::camera_run_in((dir / "run").string(), {"--for", "42", "--scene", camtest::STILL_SCENE, "--script", (dir / "cut.txt").string()});
                if (r.status != 0)
                    return "the recording run failed: " + r.stderr_text;
                const std::vector<long> enc = numbers(r.log, "start_enc_time = ([0-9]+)");
                if (enc.size() != 1)
                    return "not one recording:\n" + tail(r.log);
                if (count(r.log, "***** current  file 2:") == 0)
                    return "the bump made no emergency of the open clip:\n" + tail(r.log);
                std::ofstream(dir / "enc.txt") << enc[0] << "\n";
                return "";
            });
        c.error = f.error;
        c.run = f.path / "run";
        std::ifstream(f.path / "enc.txt") >> c.enc;
        c.enc /= 1000;
        return c;
    }();
    return made;
}

class movie_recovery : public testing::Test {
protected:
    camtest::camera_result start(const std::string& script, int seconds, const std::vector<std::string>& extra = {})
    {
        const std::string path = (tmp / ("script" + std::to_string(++runs) + ".txt")).string();
        std::ofstream(path) << START << script;
        std::vector<std::string> args = {"--for", std::to_string(seconds), "--scene", camtest::STILL_SCENE, "--script", path};
        args.insert(args.end(), extra.begin(), extra.end());
        camtest::camera_result r = camtest::camera_run_in(run_dir, args);
        // The logs stay in the case's folder, which a failing case keeps.
        std::ofstream(tmp / ("log" + std::to_string(runs) + ".txt")) << r.log;
        EXPECT_EQ(r.status, 0) << r.stderr_text;
        EXPECT_EQ(card_findings(), "") << "after start " << runs;
        return r;
    }
    // What fsck.fat finds on the card. A card pulled during a write may keep what a cut during an
    // allocation leaves on any FAT volume without a journal, neither of which loses or changes a
    // byte of any file: a cluster allocated to the write in flight but never linked from a
    // directory entry (fsck reclaims it; it stays until then), and the FAT32 free-cluster hint one
    // allocation off. Once a run has pulled the card, those alone are no finding.
    std::string card_findings() const
    {
        const std::string out = camtest::check_card(card());
        if (!pulled_during_io || out.empty())
            return out;
        static const std::regex hint("^(fsck\\.fat .*|Reclaimed \\d+ unused clusters? \\(\\d+ bytes\\)\\.|"
                                     "Free cluster summary wrong .*|\\s+Auto-correcting\\.|Leaving filesystem unchanged\\.|"
                                     ".*: \\d+ files, \\d+/\\d+ clusters|\\s*)$");
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!std::regex_match(line, hint))
                return out;
        return "";
    }
    bool pulled_during_io = false;
    // The case's copy of the cut recording; the encoder's start in seconds.
    double record_and_cut()
    {
        const cut_recording& c = shared_cut();
        EXPECT_EQ(c.error, "");
        EXPECT_EQ(test_support::copy_folder(c.run, run_dir), "");
        ++runs;
        return c.enc;
    }
    std::string card() const { return run_dir + "/sd.img"; }
    std::vector<std::string> clips()
    {
        const fs::path out = tmp / ("card" + std::to_string(runs));
        return camtest::list_clips(card(), out.string());
    }
    // The OSD text at the dialog's title (the LCD shows the OSD's 720 x 480 centred at half height).
    std::string title(const std::string& png)
    {
        return camtest::screen_text((tmp / png).string(), "488x24+236+64", camtest::OSD_WHITE_TEXT, "eng",
                                    (tmp / ("t_" + png)).string());
    }
    const test_support::temp_dir tmp{"movie_recovery", test_support::temp_dir::keep::on_failure};
    const std::string run_dir = (tmp / "run").string();
    int runs = 0;
};

std::string base(const std::string& path) { return fs::path(path).filename().string(); }

// The applet read the rebuilt movie as the PC's tools read it.
void expect_read_as_played(const std::string& log, const camtest::clip_report& clip)
{
    const std::vector<long> read = numbers(log, READ_MS);
    ASSERT_EQ(read.size(), 1u) << tail(log);
    EXPECT_NEAR(double(read[0]) / 1000, clip.video_duration, 0.1) << base(clip.file);
}

// The question left by the mode key (asked again at the next start, the clip recorded meanwhile
// in another part of the index area), an HDMI sink plugged while it is open (the sound follows
// it), then "Yes" with the keys: up to "Yes", the power key pressed twice (the first press only
// arms it as the record key, which confirms). The bump's mark outlives the start that left the
// question: the rebuilt clip is an EMG_ one. That start asks for thumbnails (thm_mode=auto) but its
// player steps by the interval rule (player option 1, set through the shell's preference words):
// the rebuilt clip gets no thumbnail, and the player is not brought up for one.
TEST_F(movie_recovery, yes_rebuilds_the_clip_and_a_mode_change_keeps_it_for_the_next_start)
{
    const double enc = record_and_cut();
    camtest::camera_result r = start("3 hdmi plug\n5.5 snapshot hdmi tv.png\n5.5 snapshot lcd panel.png\n"
                                     "6 key press MODE\n6.3 key release MODE\n28 power off\n",
                                     55);
    EXPECT_TRUE(in_order(r.log, {"unsaved movie found", QUESTION, HDMI_SOUND,
                                 "mvrecover: left without an answer, the unsaved movie is kept", "Start auto video recording",
                                 "isomux close done"}))
        << tail(r.log);
    // Both screens at once: the output went over to the television, the panel beside it is dark.
    const auto picture = [&](const std::string& png) {
        return camtest::shell_output("convert " + (tmp / png).string() + " -format '%w %h %[fx:maxima>0]' info:");
    };
    EXPECT_EQ(picture("tv.png"), "1920 1080 1");
    const std::string panel = picture("panel.png");
    EXPECT_TRUE(panel.size() > 2 && panel.compare(panel.size() - 2, 2, " 0") == 0) << "the panel lit: " << panel;
    EXPECT_EQ(count(r.log, SUCCESS), 0u);

    const std::string thumbnails = std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " thm_mode=auto";
    r = start("0.5 type \"t app nvd wr pref 0x7a 1\\r\"\n4 type \"t app nvd rd pref 0x7a\\r\"\n"
              "5 snapshot lcd question.png\n6 key press UP\n6.3 key release UP\n7 key press POWER\n8.5 key release POWER\n"
              "9.5 key press POWER\n11 key release POWER\n12.5 snapshot lcd result.png\n28 power off\n",
              55, {"--cmdline", thumbnails});
    EXPECT_EQ(count(r.console, "rd addr 0x07A value = 0x01"), 1u) << r.console.substr(0, 4000);
    EXPECT_TRUE(in_order(r.log, {QUESTION, "application receives user command 0xFFFE0000", "mvrecover: recovering",
                                 "rename it as EMG_xxxx", SUCCESS, "Start auto video recording", "isomux close done"}))
        << tail(r.log);
    EXPECT_EQ(count(r.log, "no answer in 10 s"), 0u);
    EXPECT_LE(camtest::edit_distance(title("question.png"), "Proceed with movie recovery?"), 2u) << title("question.png");
    EXPECT_LE(camtest::edit_distance(title("result.png"), "Movie recovery successful."), 2u) << title("result.png");

    const std::vector<std::string> c = clips();
    ASSERT_EQ(c.size(), 3u);
    std::vector<camtest::clip_report> reports;
    for (const std::string& f : c) {
        reports.push_back(camtest::check_clip(f));
        EXPECT_TRUE(reports.back().problems.empty()) << f << ":\n" << testing::PrintToString(reports.back().problems);
        EXPECT_EQ(reports.back().decode_errors, "") << f;
    }
    // The first clip, rebuilt: it reaches the cut but for one IDR period and a second.
    const camtest::clip_report& rebuilt = reports[2];
    EXPECT_EQ(base(c[2]).substr(0, 4), "EMG_");
    const double cut = 34 - enc;
    EXPECT_LE(rebuilt.video_duration, cut + 0.1) << base(c[2]);
    EXPECT_GE(rebuilt.video_duration, cut - IDR_SECONDS - 1) << base(c[2]);
    expect_read_as_played(r.log, rebuilt);
    EXPECT_FALSE(fs::exists(fs::path(c[2]).replace_extension(".THM"))) << "a thumbnail under player option 1";
    EXPECT_EQ(count(r.log, "mvrecover: no thumbnail"), 0u) << tail(r.log);
    EXPECT_EQ(count(r.log, "mmgr_init_capvpic_end"), 0u) << "the playback capture ran";
}

// The car: nobody answers, so 10 s after the question the clip is rebuilt, with its EMG_ name
// for the bump before the cut, and the car recorder records a new clip. thm_mode=auto asks for
// the rebuilt movie's thumbnail: its first picture captured from the player, written beside it
// under the name it keeps (EMG_...THM, 160 x 120, the clip's first frame letterboxed). The clip
// that cut then leaves is deleted by "No" (the cursor's place: the power key twice).
TEST_F(movie_recovery, the_car_answers_yes_by_itself_keeps_the_emergency_and_no_deletes)
{
    record_and_cut();
    const std::string thumbnails = std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " thm_mode=auto";
    camtest::camera_result r = start("13 snapshot lcd result.png\n48 power cut\n", 55, {"--cmdline", thumbnails});
    const std::vector<long> asked = numbers(r.log, "Proceed with movie recovery\\? --- ([0-9]+)");
    const std::vector<long> yes = numbers(r.log, "mvrecover: recovering --- ([0-9]+)");
    ASSERT_EQ(asked.size(), 1u) << tail(r.log);
    ASSERT_EQ(yes.size(), 1u) << tail(r.log);
    EXPECT_NEAR(double(yes[0] - asked[0]) / 1000, 10.0, 1.0);
    EXPECT_TRUE(in_order(r.log, {"no answer in 10 s", "rename it as EMG_xxxx", "mmgr_init_capvpic_end", SUCCESS,
                                 "Start auto video recording", "fmt_isomux_open done"}))
        << tail(r.log);
    EXPECT_EQ(count(r.log, "mvrecover: no thumbnail"), 0u) << tail(r.log);
    EXPECT_EQ(count(r.log, "Cannot wait dsp"), 0u) << tail(r.log);
    EXPECT_LE(camtest::edit_distance(title("result.png"), "Movie recovery successful."), 2u) << title("result.png");
    std::vector<std::string> c = clips();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(base(c[0]).substr(0, 4), "0601"); // the clip the second cut left, not yet rebuilt
    EXPECT_EQ(base(c[1]).substr(0, 4), "EMG_");
    const camtest::clip_report emergency = camtest::check_clip(c[1]);
    EXPECT_TRUE(emergency.problems.empty()) << testing::PrintToString(emergency.problems);
    expect_read_as_played(r.log, emergency);
    // Its thumbnail: the first frame as ffmpeg decodes it, 16:9 letterboxed into 160 x 120.
    const std::string thm = fs::path(c[1]).replace_extension(".THM").string();
    ASSERT_TRUE(fs::exists(thm)) << "no thumbnail beside " << base(c[1]);
    EXPECT_EQ(camtest::run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + camtest::quoted(thm)).out,
              "160,120\n");
    const camtest::command_result ssim = camtest::run(
        "ffmpeg -v info -nostats -i " + camtest::quoted(thm) + " -i " + camtest::quoted(c[1]) +
        " -lavfi \"[0:v]format=yuv420p[a];[1:v]select=eq(n\\,0),scale=160:90,pad=160:120:0:15:black,format=yuv420p[b];"
        "[a][b]ssim\" -frames:v 1 -f null - 2>&1");
    const size_t all = ssim.out.find("All:");
    ASSERT_NE(all, std::string::npos) << ssim.out;
    // The road's fine texture shrunk to 160 x 90 by two different filters keeps the likeness
    // near 0.8; another frame or a blank one scores far below 0.7.
    EXPECT_GE(std::atof(ssim.out.c_str() + all + 4), 0.7) << ssim.out;

    r = start("5 key press POWER\n6.5 key release POWER\n7.5 key press POWER\n9 key release POWER\n28 power off\n", 55);
    EXPECT_TRUE(in_order(r.log, {QUESTION, "mvrecover: the unsaved movie is deleted", "Start auto video recording",
                                 "isomux close done"}))
        << tail(r.log);
    EXPECT_EQ(count(r.log, SUCCESS), 0u);
    c = clips();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(base(c[0]).substr(0, 4), "0601"); // the new clip (the cut one, deleted, never played)
    EXPECT_EQ(base(c[1]).substr(0, 4), "EMG_"); // read above
    EXPECT_TRUE(camtest::check_clip(c[0]).problems.empty()) << c[0];
}

// The card pulled at the question: "Card absent. Operation failed.", the record kept for the
// card's return. With the card back, "Yes" by the keys, and the card pulled 50 ms into the rebuild
// (which takes about 0.1 s): the card-pull message and the card-absent result, no hang, the camera
// powers off on its key. Then a clip whose file a PC deleted: its record asks nothing and the
// camera records.
TEST_F(movie_recovery, a_missing_card_or_file_fails_the_recovery_cleanly)
{
    record_and_cut();
    camtest::camera_result r = start("6 card eject\n7.5 snapshot lcd absent.png\n20 power off\n", 30);
    EXPECT_TRUE(in_order(r.log, {QUESTION, "mvrecover: card absent, the movie is kept for the card's return"})) << tail(r.log);
    EXPECT_EQ(count(r.log, "mvrecover: recovering"), 0u);
    EXPECT_LE(camtest::edit_distance(title("absent.png"), "Card absent. Operation failed."), 2u) << title("absent.png");

    pulled_during_io = true;
    r = start("0 card insert\n5 key press UP\n5.3 key release UP\n6 key press POWER\n7.5 key release POWER\n"
              "8.5 key press POWER\n10 key release POWER\n10.05 card eject\n25 power off\n",
              35);
    EXPECT_TRUE(in_order(r.log, {QUESTION, "mvrecover: recovering", "Illegal operation: Remove card during IO/busy",
                                 "mvrecover: card absent", "======= Power Off ======="}))
        << tail(r.log);
    EXPECT_EQ(count(r.log, SUCCESS), 0u);
    EXPECT_GT(count(r.stderr_text, "the camera switched its power off"), 0u) << r.stderr_text;

    // A new clip cut, its file deleted on a PC: nothing to ask about, the camera records.
    r = start("0 card insert\n" + std::string(RECORD_AND_CUT), 45);
    EXPECT_EQ(count(r.log, QUESTION), 0u) << "the failed rebuild settled the first clip";
    std::vector<std::string> c = clips();
    ASSERT_FALSE(c.empty());
    const std::string cut = base(c.back());
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + camtest::quoted(test_support::card_mtools_image(card())) +
                             " ::DCIM/100MEDIA/" + cut + " 2>&1")
                    .ok);
    r = start("28 power off\n", 55);
    EXPECT_EQ(count(r.log, QUESTION), 0u) << tail(r.log);
    EXPECT_TRUE(in_order(r.log, {"Start auto video recording", "isomux close done"})) << tail(r.log);
    for (const std::string& f : clips()) {
        if (base(f) == cut) {
            EXPECT_TRUE(camtest::check_clip(f).problems.empty()) << "a new clip of the same number plays";
        }
    }
}

} // namespace
