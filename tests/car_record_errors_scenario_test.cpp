// The car recorder's error behaviour as a driver meets it, on the 512 MiB card of the README with
// a 1-minute loop (640 x 480, chosen once through the shell's preference words): a bump marks its
// clip, and the card, filled but for a few clips, rotates its ordinary clips while the emergency
// clip stays across the following splits; then, on the same card, `format d` typed while the
// camera records fails the clip being written, the screen shows the storage warning, and the
// camera records again by itself. Every clip is read with mtools, ffprobe, ffmpeg and mediainfo;
// the card with fsck.fat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

namespace fs = std::filesystem;

const std::string CMDLINE = std::string(fwfmt::PTB_DEFAULT_CMDLINE) + " interval=1min";
// The card holds its 200 MB reserve and this much more once the filler is on it: two and a half
// clips of a minute at 640 x 480 (about 31 MB each), so the card fills during the third clip.
constexpr uint64_t ROOM_ABOVE_RESERVE = 78ull << 20;
constexpr uint64_t RESERVE_BYTES = 0x32000ull << 10;
// The bump in the second clip; the run ends after two rotations.
constexpr double SHOCK_AT = 80;
constexpr int LOOP_SECONDS = 240;
// The format in the second run, and the time the camera has to record again after it: the
// unsaved-movie check, the card taken in anew and the automatic start's countdown.
constexpr double FORMAT_AT = 30;
constexpr double RESTART_WITHIN_S = 12;
constexpr int WARNING_SHOTS = 12;

using camtest::log_numbers;

std::vector<std::string> matching(const std::string& log, const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : camtest::log_lines(log))
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

std::string tail(const std::string& log) { return log.substr(log.size() > 6000 ? log.size() - 6000 : 0); }

// The clip names in DCIM\100MEDIA by mtools' listing, in the card's order.
std::vector<std::string> listed_clips(const std::string& card)
{
    const camtest::command_result r = camtest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " +
                                                   camtest::quoted(test_support::card_mtools_image(card)) +
                                                   " ::/DCIM/100MEDIA 2>/dev/null");
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        const std::string name = fs::path(l).filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".MP4")
            out.push_back(name);
    }
    return out;
}

// The clip's number on the card: the four digits before ".MP4".
int clip_number(const std::string& name) { return std::stoi(name.substr(name.size() - 8, 4)); }

class car_record_errors : public testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("car_record_errors_" + std::to_string(getpid()));
    fs::path run_dir = dir / "run";
    std::string card() const { return (run_dir / "sd.img").string(); }

    void SetUp() override { fs::create_directories(run_dir); }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    camtest::camera_result camera(const std::string& name, int seconds, const std::string& script,
                                  const std::vector<std::string>& more = {})
    {
        std::ofstream(dir / (name + ".txt")) << script;
        std::vector<std::string> args = {"--for", std::to_string(seconds), "--cmdline", CMDLINE, "--script",
                                         (dir / (name + ".txt")).string()};
        // The loop's clips fill the card at the road's bytes a minute; the other runs read no picture
        // off the lens (the preparing run, the format's screen warning over whatever is behind it),
        // so the camera films the still chart there, a third of the road's work.
        if (name != "loop")
            args.insert(args.end(), {"--scene", camtest::STILL_SCENE});
        args.insert(args.end(), more.begin(), more.end());
        return camtest::camera_run_in(run_dir.string(), args);
    }

    // Each clip copied out and read by the PC's tools, and the card checked.
    void expect_clips_play(const std::string& name)
    {
        const std::vector<std::string> clips = camtest::list_clips(card(), (dir / name).string());
        ASSERT_FALSE(clips.empty());
        for (const std::string& f : clips) {
            SCOPED_TRACE(f);
            const camtest::clip_report rep = camtest::check_clip(f);
            EXPECT_TRUE(rep.problems.empty()) << testing::PrintToString(rep.problems);
        }
        EXPECT_EQ(camtest::check_card(card()), "");
    }
};

TEST_F(car_record_errors, emergency_clips_outlast_the_rotation_and_a_format_under_the_recording_is_recorded_over)
{
    // The camera's first start on a new 512 MiB card chooses 640 x 480 and keeps it in its flash.
    const camtest::camera_result prep = camera("prep", 15,
                                               "13 type \"t app nvd wr pref 0x0c 14\\n\"\n"
                                               "13.5 type \"t app nvd save pref 0\\n\"\n",
                                               {"--card-size", "512M"});
    ASSERT_EQ(prep.status, 0) << prep.stderr_text;
    // A filler leaves the reserve and two and a half clips free (the free space as the camera
    // read it at its start).
    const std::vector<long> free_kb = log_numbers(prep.log, "freespace = ([0-9]+)KB");
    ASSERT_FALSE(free_kb.empty()) << tail(prep.log);
    const uint64_t free_bytes = uint64_t(free_kb.back()) << 10;
    ASSERT_GT(free_bytes, RESERVE_BYTES + ROOM_ABOVE_RESERVE);
    const fs::path filler = dir / "FILLER.BIN";
    std::ofstream(filler.string()).close();
    fs::resize_file(filler, free_bytes - RESERVE_BYTES - ROOM_ABOVE_RESERVE);
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + camtest::quoted(test_support::card_mtools_image(card())) +
                             " " + camtest::quoted(filler.string()) + " ::FILLER.BIN")
                    .ok);
    fs::remove(filler);

    // ---- the loop: a bump in the second clip, the card full twice after its mark --------------
    const camtest::camera_result loop =
        camera("loop", LOOP_SECONDS + 10,
               "0 rtc set 2026-12-15T10:00:00\n" + std::to_string(SHOCK_AT) + " shock 0 2.5 1\n" +
                   std::to_string(LOOP_SECONDS) + " power off\n");
    ASSERT_EQ(loop.status, 0) << loop.stderr_text;
    const std::vector<std::string> marked = matching(loop.log, "rename it as EMG_xxxx. fn = ");
    ASSERT_EQ(marked.size(), 1u) << tail(loop.log);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(marked[0], m, std::regex(R"(\\([^\\]+\.MP4), rval = 0)"))) << marked[0];
    const std::string emg = m[1].str();
    ASSERT_EQ(emg.rfind("EMG_", 0), 0u) << marked[0];
    // The rotation deleted ordinary clips only, at least one of them after the mark.
    const std::vector<std::string> deleted = matching(loop.log, "VMP_dmf_del_file() return=0");
    ASSERT_GE(deleted.size(), 2u) << tail(loop.log);
    for (const std::string& d : deleted)
        EXPECT_EQ(d.find("EMG_"), std::string::npos) << d;
    const std::vector<std::string> lines = camtest::log_lines(loop.log);
    const auto mark_at = std::find_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.find("rename it as EMG_xxxx") != std::string::npos; });
    EXPECT_NE(std::find_if(mark_at, lines.end(),
                           [](const std::string& l) { return l.find("VMP_dmf_del_file() return=0") != std::string::npos; }),
              lines.end());
    EXPECT_TRUE(matching(loop.log, "REC: CARD FULL FAIL").empty()) << tail(loop.log);
    // What a PC finds: the emergency clip and the newest ordinary clips, the oldest ones gone.
    const std::vector<std::string> kept = listed_clips(card());
    ASSERT_GE(kept.size(), 2u);
    EXPECT_NE(std::find(kept.begin(), kept.end(), emg), kept.end()) << testing::PrintToString(kept);
    EXPECT_EQ(clip_number(emg), 2);
    for (const std::string& k : kept)
        if (k != emg) {
            EXPECT_GT(clip_number(k), 3) << k;
        }
    ASSERT_NO_FATAL_FAILURE(expect_clips_play("loop_clips"));

    // ---- the same card formatted from the shell while the camera records ----------------------
    std::string script = "0 rtc set 2026-12-15T10:10:00\n" + std::to_string(FORMAT_AT) + " type \"format d\\n\"\n";
    for (int i = 1; i <= WARNING_SHOTS; ++i)
        script += std::to_string(FORMAT_AT + 0.25 * i) + " snapshot lcd " + (dir / ("warn" + std::to_string(i) + ".png")).string() + "\n";
    script += "55 power off\n";
    const camtest::camera_result fmt = camera("format", 85, script);
    ASSERT_EQ(fmt.status, 0) << fmt.stderr_text;
    EXPECT_NE(fmt.console.find("format successful!"), std::string::npos) << fmt.console;
    EXPECT_EQ(matching(fmt.log, "REC: STORAGE IO ERROR").size(), 1u) << tail(fmt.log);
    // Recording again by itself within seconds of the format.
    const std::vector<long> starts = log_numbers(fmt.log, "start_enc_time = ([0-9]+)");
    ASSERT_EQ(starts.size(), 2u) << tail(fmt.log);
    EXPECT_LT(double(starts[0]) / 1000, FORMAT_AT);
    EXPECT_GT(double(starts[1]) / 1000, FORMAT_AT);
    EXPECT_LT(double(starts[1]) / 1000, FORMAT_AT + RESTART_WITHIN_S);
    // The failure on the screen: the storage warning on the warning line, in the camera's
    // language (the default preferences: Russian); it blinks, so one of the shots shows it.
    const std::string warning = camtest::osd_string(OSD_STRINGS_TSV, "STORAGE_IO", "ru");
    ASSERT_FALSE(warning.empty());
    std::string read;
    bool seen = false;
    for (int i = 1; i <= WARNING_SHOTS && !seen; ++i) {
        const fs::path shot = dir / ("warn" + std::to_string(i) + ".png");
        ASSERT_TRUE(fs::exists(shot)) << shot;
        const std::string t = camtest::screen_text(shot.string(), "800x28+80+144", camtest::OSD_YELLOW_TEXT, "rus",
                                                   (dir / ("warn_text" + std::to_string(i) + ".png")).string());
        read += "\"" + t + "\" ";
        seen = camtest::edit_distance(t, warning) <= 1;
    }
    EXPECT_TRUE(seen) << "want \"" << warning << "\", read " << read;
    // The formatted card holds the clips recorded after the format, numbered afresh, and they play.
    const std::vector<std::string> after = listed_clips(card());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(std::find(after.begin(), after.end(), emg), after.end());
    EXPECT_EQ(clip_number(after.front()), 1);
    ASSERT_NO_FATAL_FAILURE(expect_clips_play("format_clips"));
}

} // namespace
