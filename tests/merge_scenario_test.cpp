// Two clips merged as a driver does it, in front of the still chart: the car recorder records two
// clips by the record key, then the movie-editing picker (opened by the scenarios' debug request,
// as no menu page of this build offers the editing item) takes the keys: left to the first clip,
// OK picks it, right and OK pick the second, the record key hands both to the merge, which asks
// "Merge these files?" (read by tesseract); "Yes" shows the progress and "Operation done.", and
// the card holds one clip from the first picture of the first to the last of the second, with
// sound throughout (ffprobe, ffmpeg, mediainfo, AtomicParsley; fsck.fat on the card). The same
// card cut off during the merge: at the next start the editor's journal gives both clips back
// byte for byte (or finishes the merge), and nothing of the edit is left on the card.
// The clips are 10 s each, not the minutes a driver keeps: the merge moves clusters, not
// pictures, so a longer clip only costs the recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_text.h"
#include "tests/support/shared_folder.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The recorder starts by itself about 17 s after power-on; the record key stops it at 27, starts
// it at 29 and stops it at 39: two clips of about 10 s.
constexpr const char* RECORD = "0 mic tone 1000 -12\n"
                               "27 ir 0x00100028\n"
                               "29 ir 0x00100028\n"
                               "39 ir 0x00100028\n"
                               "41 power off\n";
constexpr const char* RECORD_FOR = "60";
// The playback mode before the recorder starts, then the merge picker; left to the first clip,
// OK, right to the second, OK, the record key; the question's cursor starts on "No": left, OK.
constexpr const char* MERGE = "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                              "7 type \"t app hmi 0xfffeff13\\r\"\n"
                              "10 ir 0x00100080\n"
                              "10.5 ir 0x001000f0\n"
                              "11 ir 0x00100040\n"
                              "11.5 ir 0x001000f0\n"
                              "12 ir 0x00100028\n"
                              "13 snapshot lcd question.png\n"
                              "13.5 ir 0x00100080\n"
                              "14 ir 0x001000f0\n"
                              "14 when \"iso_merge: D:\" +0.02 snapshot lcd progress.png\n";
// The merged file is written about 0.2 s after the merge's start; the cut comes in the middle of
// moving the clusters.
constexpr const char* CUT = "14 when \"iso_merge: D:\" +0.05 power cut\n";
constexpr const char* FINISH = "17 snapshot lcd result.png\n"
                               "17.5 ir 0x001000f0\n"
                               "19 power off\n";
constexpr const char* MERGE_FOR = "30";
// The next start on the cut card: the playback mode, so that the recorder adds no clip.
constexpr const char* RESTART = "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                                "8 power off\n";
constexpr const char* BOOT_OPTIONS = "mmc8=disable demoapp=cardv_type demoapp=dcf_type_cardv webcam=uvc";
constexpr const char* DIALOG_TITLE_BOX = "490x26+235+60";
constexpr const char* STARTED = "iso_merge: D:";
constexpr const char* DONE = "editor_merge_pbar_on_message(40090000)";
constexpr double AAC_FRAME_S = 1024.0 / 48000;

// A string as the camera shows it in a language: an empty cell shows the English text.
std::string shown(const char* key, const char* language)
{
    const std::string text = camtest::osd_string(OSD_STRINGS_TSV, key, language);
    return text.empty() ? camtest::osd_string(OSD_STRINGS_TSV, key, "en") : text;
}

std::string file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double mean_volume(const std::string& file, double from)
{
    const camtest::command_result r = camtest::run("ffmpeg -hide_banner -nostats -ss " + std::to_string(from) + " -i " +
                                                   camtest::quoted(file) + " -af volumedetect -f null - 2>&1");
    const size_t at = r.out.find("mean_volume:");
    return at == std::string::npos ? -100.0 : std::strtod(r.out.c_str() + at + 12, nullptr);
}

class merge_scenario : public testing::Test {
protected:
    camtest::camera_result start(const std::string& run, const std::string& name, const std::string& script,
                                 const char* seconds)
    {
        const fs::path path = tmp / (name + ".txt");
        std::ofstream(path) << script;
        const std::vector<std::string> args = {"--for",     seconds,      "--scene",  camtest::STILL_SCENE,
                                               "--cmdline", BOOT_OPTIONS, "--script", path.string()};
        camtest::camera_result r = camtest::camera_run_in(run, args);
        std::ofstream(tmp / (name + ".log")) << r.log;
        EXPECT_EQ(r.status, 0) << name << ": " << r.stderr_text;
        return r;
    }
    std::string read(const std::string& png, const char* lang) const
    {
        return camtest::screen_text((tmp / png).string(), DIALOG_TITLE_BOX, camtest::OSD_WHITE_TEXT, lang,
                                    (tmp / ("ocr_" + png)).string());
    }
    std::vector<std::string> clips(const std::string& run, const std::string& out) const
    {
        return camtest::list_clips(run + "/sd.img", (tmp / out).string());
    }
    // The card's root and clip folder hold nothing of an edit (its journal, its working files).
    static void expect_no_edit_files(const std::string& run)
    {
        const std::string image = test_support::card_mtools_image(run + "/sd.img");
        const camtest::command_result r =
            camtest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + camtest::quoted(image) + " ::/ ::/DCIM/100MEDIA");
        EXPECT_TRUE(r.ok);
        for (const char* left : {"JNL", "edt", "EDT", ".idx", ".IDX"})
            EXPECT_EQ(r.out.find(left), std::string::npos) << r.out;
    }
    const test_support::temp_dir tmp{"merge_scenario", test_support::temp_dir::keep::on_failure};
};

TEST_F(merge_scenario, two_clips_merged_by_keys_and_a_cut_merge_undone_at_the_next_start)
{
    const std::string recorded = (tmp / "recorded").string();
    start(recorded, "record", RECORD, RECORD_FOR);
    const std::vector<std::string> sources = clips(recorded, "sources");
    ASSERT_EQ(sources.size(), 2u);
    std::vector<camtest::clip_report> src;
    for (const std::string& f : sources)
        src.push_back(camtest::check_clip(f));
    const double sum = src[0].video_duration + src[1].video_duration;
    ASSERT_GT(src[0].video_duration, 8.0);
    ASSERT_GT(src[1].video_duration, 8.0);
    // One GOP of the camera's clips: from one key picture to the next.
    const camtest::sync_report sync = camtest::check_sync(sources[0]);
    ASSERT_GE(sync.sync_samples.size(), 2u) << sync.error;
    const double gop_s = (sync.sync_samples[1] - sync.sync_samples[0]) * src[0].video_duration / sync.samples;

    // The merge by keys.
    const std::string merged_run = (tmp / "merged").string();
    ASSERT_EQ(test_support::copy_folder(recorded, merged_run), "");
    const camtest::camera_result m = start(merged_run, "merge", std::string(MERGE) + FINISH, MERGE_FOR);
    EXPECT_TRUE(camtest::in_order(m.log, {"switch_to(): curapp = 27, newapp = 31",
                                          "app_change_mode(): currapp = 31, newapp = 35", STARTED, DONE,
                                          "switch_to(): curapp = 31, newapp = 27"}));
    const std::string question = read("question.png", "eng");
    EXPECT_LE(camtest::edit_distance(question, shown("MERGE_Q", "ru")), 2u) << question;
    const std::string progress = read("progress.png", "rus");
    EXPECT_LE(camtest::edit_distance(progress, shown("PROCESSING", "ru")), 2u) << progress;
    const std::string result = read("result.png", "eng");
    EXPECT_LE(camtest::edit_distance(result, shown("EDIT_DONE", "ru")), 2u) << result;
    // One clip fewer: the first, now both.
    const std::vector<std::string> after = clips(merged_run, "merged");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(fs::path(after[0]).filename(), fs::path(sources[0]).filename());
    const camtest::clip_report merged = camtest::check_clip(after[0]);
    EXPECT_TRUE(merged.problems.empty()) << testing::PrintToString(merged.problems);
    EXPECT_EQ(merged.decode_errors, "");
    EXPECT_NEAR(merged.video_duration, sum, gop_s) << "one GOP: " << gop_s << " s";
    EXPECT_NEAR(merged.audio_duration, merged.video_duration, AAC_FRAME_S + 0.001);
    // The second clip's sound (the microphone's tone) is there after the join.
    EXPECT_GT(mean_volume(after[0], src[0].video_duration + 1), -30.0);
    EXPECT_EQ(camtest::check_card(merged_run + "/sd.img"), "");
    expect_no_edit_files(merged_run);

    // The same merge cut off by a power loss while it moves the clusters.
    const std::string cut_run = (tmp / "cut").string();
    ASSERT_EQ(test_support::copy_folder(recorded, cut_run), "");
    const camtest::camera_result c = start(cut_run, "cut", std::string(MERGE) + CUT, MERGE_FOR);
    EXPECT_NE(c.log.find(STARTED), std::string::npos);
    EXPECT_EQ(c.log.find(DONE), std::string::npos) << "the merge ended before the cut";
    const camtest::camera_result next = start(cut_run, "restart", RESTART, MERGE_FOR);
    EXPECT_TRUE(camtest::in_order(next.log, {"ISO_EDIT journal: the edit was", "Thumbnail Movie: page 1 of 1 drawn"}))
        << "the journal settled before the browser listed the clips";
    const std::vector<std::string> left = clips(cut_run, "left");
    if (left.size() == 2) {
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(file_bytes(left[i]) == file_bytes(sources[i])) << left[i] << " is not as it was recorded";
    } else {
        ASSERT_EQ(left.size(), 1u);
        const camtest::clip_report done = camtest::check_clip(left[0]);
        EXPECT_TRUE(done.problems.empty()) << testing::PrintToString(done.problems);
        EXPECT_NEAR(done.video_duration, sum, gop_s);
    }
    EXPECT_EQ(camtest::check_card(cut_run + "/sd.img"), "");
    expect_no_edit_files(cut_run);
}

} // namespace
