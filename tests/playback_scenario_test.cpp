// Playback as a driver meets it, in one run of the car recorder in front of the still chart: two
// clips recorded with the record key, then the play key opens the last one and plays it with its
// sound; the up key pauses it (the picture holds), the previous key steps back to the first clip
// in DCF order, OK plays it to its end, and the end of the file (repeat preference "play one")
// brings the recorder back. Then the playback mode: the thumbnail browser shows both clips on one
// page, each tile the clip's first picture, the highlight on the newest; left moves it to the
// first clip, the delete key asks "Delete this file?" and "Yes" takes the clip off the card; OK
// opens the one left in the player, OK plays it, and its end returns to the browser. The screens
// are read by tesseract and compared by ImageMagick, the clips and the speaker by ffprobe and
// ffmpeg, the card by mtools. Three short starts follow on the same card: its clip made read-only
// ("The file is Read-only!", the clip stays), the card write-protected ("Card Protected"; with two
// photos and two more clips put on it, its Video and Multi-files pages each tile against the
// file's own picture as ffmpeg and exiftool make it), and the two photos, shown by the image
// player, the newest turned a quarter and the turn saved into its EXIF orientation (exiftool).
// (The camera's own boot options choose the filmstrip for the playback mode; these runs boot
// without that option. A second case boots with them: the filmstrip's storage choice, browse and
// delete on the card, then the internal drive.) Last, a sound file put in the AUDIO folder plays
// from the browser's Audio tab in the sound player.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_icon.h"
#include "tests/support/screen_text.h"

namespace {

namespace fs = std::filesystem;

// The recorder starts by itself about 17 s after power-on; the record key on the remote stops it
// at 24 (the first clip), starts it at 27 and stops it at 33 (the second). The play key at 36.
// MODE twice from the recorder reaches the thumbnail browser, as boot options without advthm
// make it the playback mode's applet.
constexpr const char* SCRIPT = "0 mic tone 1000 -12\n"
                               "24 ir 0x00100028\n"
                               "27 ir 0x00100028\n"
                               "33 ir 0x00100028\n"
                               "36 ir 0x00100040\n"          // play: the last clip
                               "39.5 ir 0x00100068\n"        // up: pause
                               "40.2 snapshot lcd paused_a.png\n"
                               "40.8 snapshot lcd paused_b.png\n"
                               "41 ir 0x00100080\n"          // previous: the first clip, paused
                               "43 ir 0x001000f0\n"          // OK: play it
                               "46 snapshot lcd playing.png\n"
                               "56 key press MODE\n"         // the photo capturer
                               "56.3 key release MODE\n"
                               "57.5 key press MODE\n"       // playback: the thumbnail browser
                               "57.8 key release MODE\n"
                               "60 snapshot lcd thumbs.png\n"
                               "61 ir 0x00100080\n"          // left: the first clip
                               "62 snapshot lcd left.png\n"
                               "62.5 ir 0x00100040\n"        // right: the newest again
                               "63 type \"t del\\r\"\n"
                               "64 snapshot lcd question.png\n"
                               "65 ir 0x00100080\n"          // "No" -> "Yes"
                               "66 ir 0x001000f0\n"
                               "69 snapshot lcd deleted.png\n"
                               "70 ir 0x001000f0\n"          // open: the player, paused
                               "72 ir 0x001000f0\n";         // play
constexpr const char* RUN_FOR = "86";
// Two more starts on the same card: its one clip made read-only, then the card write-protected.
constexpr const char* READ_ONLY_SCRIPT = "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                                         "10 type \"t del\\r\"\n"
                                         "11 ir 0x00100080\n" // "Yes"
                                         "12 ir 0x001000f0\n"
                                         "13 snapshot lcd read_only.png\n"
                                         "14 ir 0x001000f0\n";
// The write-protected start also browses the card of three clips and two photos: the Video tab's
// page, then the Multi-files tab's (up to the tabs, left), back to the Video tab's grid for the
// delete.
constexpr const char* PROTECTED_SCRIPT = "0 card protect on\n"
                                         "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                                         "8 snapshot lcd video_tab.png\n"
                                         "8.5 ir 0x00100068\n"
                                         "9 ir 0x00100080\n"
                                         "11 snapshot lcd multi_tab.png\n"
                                         "11.5 ir 0x00100040\n"
                                         "12 ir 0x001000b0\n"
                                         "12.5 type \"t del\\r\"\n"
                                         "12.8 snapshot lcd protected.png\n";
constexpr const char* SHORT_RUN_FOR = "15";
// Two photos put on the card: the browser's Photo tab (up to the tabs, left), down to the grid,
// OK opens the image player on the newest; next shows the other; the record key turns it a
// quarter, OK asks to save, "Yes" writes the orientation into the file.
constexpr const char* PHOTO_SCRIPT = "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                                     "8 ir 0x00100068\n"
                                     "8.5 ir 0x00100080\n"
                                     "9 ir 0x00100080\n" // past "Multi-files"
                                     "9.5 ir 0x001000b0\n"
                                     "10.5 ir 0x001000f0\n"
                                     "12 snapshot lcd photo.png\n"
                                     "12.5 ir 0x00100040\n"
                                     "14.5 ir 0x00100028\n"
                                     "16 snapshot lcd turned.png\n"
                                     "16.5 ir 0x001000f0\n"
                                     "17 snapshot lcd save_q.png\n"
                                     "17.5 ir 0x00100068\n"
                                     "18 ir 0x001000f0\n";
constexpr const char* PHOTO_RUN_FOR = "20";
// Then "All" of the Photo tab's delete question, and "Yes" to "Delete all files?".
constexpr const char* DELETE_ALL_SCRIPT = "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                                          "8 ir 0x00100068\n"
                                          "8.5 ir 0x00100080\n"
                                          "9 ir 0x00100080\n" // past "Multi-files"
                                          "9.5 ir 0x001000b0\n"
                                          "10.5 type \"t del\\r\"\n"
                                          "11.5 ir 0x00100080\n"
                                          "12 ir 0x00100080\n" // "All"
                                          "12.5 ir 0x001000f0\n"
                                          "13 snapshot lcd delete_all.png\n"
                                          "13.5 ir 0x00100080\n" // "Yes"
                                          "14 ir 0x001000f0\n";
// A sound file in the AUDIO folder (after random bytes under a track's name): the browser's Audio
// tab (up to the tabs, left past the tabs without files), down to the grid, OK opens the sound
// player on the newest, OK plays it, and its end returns to the browser.
constexpr const char* AUDIO_SCRIPT = "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                                     "8 ir 0x00100068\n"
                                     "8.5 ir 0x00100080\n"
                                     "9 ir 0x00100080\n" // past "Multi-files"
                                     "9.5 ir 0x001000b0\n"
                                     "10.5 ir 0x001000f0\n"
                                     "12 ir 0x001000f0\n";
constexpr const char* AUDIO_RUN_FOR = "18";
constexpr const char* PHOTO_NAMES[] = {"12160900_0005.JPG", "12160901_0006.JPG"};
constexpr const char* MORE_CLIPS[] = {"12160904_0007.MP4", "12160905_0008.MP4"};
constexpr const char* STRAY_NAMES[] = {"12160902_0003.MP4", "12160903_0004.JPG"};
// The blinking message line.
constexpr const char* MESSAGE_LINE_BOX = "720x30+120+140";
// The browser's tab title, top left.
constexpr const char* TAB_TITLE_BOX = "400x30+60+0";
constexpr const char* BOOT_OPTIONS = "mmc8=disable demoapp=cardv_type demoapp=dcf_type_cardv webcam=uvc";

// The camera's own boot options send the playback mode to the filmstrip, which first asks for the
// storage: OK takes "Card" (the cursor's first place) and the strip shows the newest of two clips;
// next has nowhere to go, previous and next walk the two; OK opens the newest in the player, OK
// plays it and its end returns to the strip without asking again; delete asks and "Yes" takes
// the clip off the card.
constexpr const char* FILMSTRIP_SCRIPT = "24 ir 0x00100028\n"
                                         "27 ir 0x00100028\n"
                                         "33 ir 0x00100028\n"
                                         "38 type \"t app hmi 0xfffeff0a\\r\"\n"
                                         "41 snapshot lcd storage.png\n"
                                         "42 ir 0x001000f0\n"
                                         "45 snapshot lcd strip.png\n"
                                         "45.5 ir 0x00100068\n" // up: the next file (none)
                                         "46 ir 0x001000b0\n"   // down: the previous
                                         "47 ir 0x00100068\n"   // up: the newest again
                                         "47.5 ir 0x001000f0\n" // open
                                         "49 ir 0x001000f0\n"   // play
                                         "62 type \"t del\\r\"\n"
                                         "62.5 ir 0x00100080\n" // "No" -> "Yes"
                                         "63 ir 0x001000f0\n";
constexpr const char* FILMSTRIP_RUN_FOR = "65";
// "Nand" (down moves the cursor there) browses the internal drive, which holds no files.
constexpr const char* FILMSTRIP_NAND_SCRIPT = "4 type \"t app hmi 0xfffeff0a\\r\"\n"
                                              "7 ir 0x001000b0\n"
                                              "8 ir 0x001000f0\n";
constexpr const char* FILMSTRIP_NAND_RUN_FOR = "11";
// The storage selector's title; the current file's name and place under the strip.
constexpr const char* STORAGE_TITLE_BOX = "490x26+235+60";
constexpr const char* STRIP_NAME_BOX = "200x24+130+130";
constexpr const char* STRIP_PLACE_BOX = "230x24+600+130";
// Its three icons between them, each a 32 x 32 bitmap on the OSD, 32 x 16 on the panel: the
// file's kind, the preview's state and the emergency mark.
constexpr const char* STRIP_KIND_BOX = "32x16+450+135";
constexpr const char* STRIP_PREVIEW_BOX = "32x16+490+135";
constexpr const char* STRIP_EMERGENCY_BOX = "32x16+530+135";
// The bitmaps an icon of the strip may show.
constexpr const char* STRIP_ICONS[] = {"movie.png", "photo.png", "play.png", "pause.png", "emergency.png", "blank.png"};

// Where the play time and the length stand on the panel (960 x 240).
constexpr const char* PLAY_TIME_BOX = "130x24+180+5";
constexpr const char* TOTAL_TIME_BOX = "120x24+330+5";
// The picture below the time line.
constexpr const char* PICTURE_BOX = "960x200+0+40";
// The dialog's title; the page's two tiles (320 x 120 on the panel) and, inside each, a part
// clear of the frames and the tab title; a frame's outline at the tile's top.
constexpr const char* DIALOG_TITLE_BOX = "490x26+235+60";
constexpr int TILE_W = 320, TILE_H = 120;
constexpr const char* TILE_PART = "90x60+10+40";
std::string frame_edge_box(int tile) { return "60x1+" + std::to_string(tile * TILE_W + 150) + "+2"; }

std::string total_text(double seconds)
{
    const int s = int(seconds);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0:%02d:%02d", s / 60, s % 60);
    return buf;
}

// tesseract reads the OSD font's 0 as O now and then.
std::string digits(std::string s)
{
    std::replace(s.begin(), s.end(), 'O', '0');
    std::replace(s.begin(), s.end(), 'o', '0');
    return s;
}

double mean_volume(const std::string& file, double from)
{
    const camtest::command_result r = camtest::run("ffmpeg -hide_banner -nostats -ss " + std::to_string(from) + " -i " +
                                                   camtest::quoted(file) + " -af volumedetect -f null - 2>&1");
    const size_t at = r.out.find("mean_volume:");
    return at == std::string::npos ? 0.0 : std::strtod(r.out.c_str() + at + 12, nullptr);
}

double audio_seconds(const std::string& file)
{
    const camtest::command_result r = camtest::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                   camtest::quoted(file));
    return std::strtod(r.out.c_str(), nullptr);
}

class playback_scenario : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("playback_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    std::string read(const std::string& shot, const std::string& box, const char* lang = "eng") const
    {
        return camtest::screen_text((dir / shot).string(), box, camtest::OSD_WHITE_TEXT, lang,
                                    (dir / ("ocr_" + shot)).string());
    }
    std::string png(const char* name) const { return camtest::quoted((dir / name).string()); }
    // ImageMagick's normalised RMSE of a tile's clear part against a clip's first picture scaled
    // to the tile.
    double tile_rmse(const char* shot, int tile, const std::string& clip) const
    {
        const std::string first = (dir / ("first_" + std::to_string(tile) + ".png")).string();
        camtest::run("ffmpeg -v error -y -i " + camtest::quoted(clip) + " -frames:v 1 -vf scale=" + std::to_string(TILE_W) +
                     ":" + std::to_string(TILE_H) + " " + camtest::quoted(first));
        const std::string at = "+" + std::to_string(tile * TILE_W);
        const camtest::command_result r =
            camtest::run("compare -metric RMSE \\( " + png(shot) + " -crop " + std::to_string(TILE_W) + "x" +
                         std::to_string(TILE_H) + at + "+0 +repage -crop " + TILE_PART + " \\) \\( " +
                         camtest::quoted(first) + " -crop " + TILE_PART + " \\) null: 2>&1; true");
        const size_t open = r.out.find('(');
        return open == std::string::npos ? 1.0 : std::strtod(r.out.c_str() + open + 1, nullptr);
    }
    // The resource bitmap an OSD icon's place on the panel shows.
    std::string icon_at(const char* shot, const char* box) const
    {
        return camtest::screen_icon((dir / shot).string(), box, OSD_BITMAPS_DIR, STRIP_ICONS, dir);
    }
    // The mean of the red channel on a frame's top edge: the highlight is orange, the others grey.
    double edge_red(const char* shot, int tile) const
    {
        const camtest::command_result r = camtest::run("convert " + png(shot) + " -crop " + frame_edge_box(tile) +
                                                       " +repage -format '%[fx:mean.r-mean.b]' info:");
        return std::strtod(r.out.c_str(), nullptr);
    }
};

TEST_F(playback_scenario, play_key_players_and_thumbnail_browser_on_a_recorded_card)
{
    const std::string run_dir = (dir / "run").string();
    {
        std::ofstream(dir / "keys.txt") << SCRIPT;
    }
    const std::string speaker = (dir / "speaker.wav").string();
    const camtest::camera_result r =
        camtest::camera_run_in(run_dir, {"--for", RUN_FOR, "--scene", camtest::STILL_SCENE, "--speaker", speaker,
                                         "--cmdline", BOOT_OPTIONS, "--script", (dir / "keys.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::ofstream(dir / "camera.log") << r.log;

    // Two clips were recorded; the browser deleted the newest, which the play key had opened.
    const std::string folder = "Start playing D:\\DCIM\\100MEDIA\\";
    const size_t opened = r.log.find(folder);
    ASSERT_NE(opened, std::string::npos);
    const std::string last = r.log.substr(opened + folder.size(), r.log.find_first_of("\r\n", opened) - opened - folder.size());
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "clips").string());
    ASSERT_EQ(clips.size(), 1u) << "one clip left of two";
    const std::string first = fs::path(clips[0]).filename().string();
    EXPECT_LT(first, last);

    // The last clip first; the previous key reaches the first clip; its end returns to the recorder.
    EXPECT_TRUE(camtest::in_order(r.log, {"switch_to(): curapp = 15, newapp = 22", folder + last,
                                          "application receives user command 0xFFFE0000", folder + first,
                                          "switch_to(): curapp = 22, newapp = 15"}));

    // Paused: the picture holds (below the time line, whose last tick may still land after the
    // key); the length is the last clip's.
    const auto picture = [&](const char* png) {
        return camtest::quoted((dir / png).string()) + "[" + PICTURE_BOX + "]";
    };
    const camtest::command_result same =
        camtest::run("compare -metric AE " + picture("paused_a.png") + " " + picture("paused_b.png") + " null: 2>&1");
    EXPECT_EQ(std::strtol(same.out.c_str(), nullptr, 10), 0) << same.out;
    const camtest::clip_report a = camtest::check_clip(clips[0]);
    // Playing the first clip: its length, and a play time that has moved on from 0.
    EXPECT_LE(camtest::edit_distance(read("playing.png", TOTAL_TIME_BOX), total_text(a.duration)), 1u);
    const std::string played = digits(read("playing.png", PLAY_TIME_BOX));
    EXPECT_NE(played, "0:00:00/");
    EXPECT_EQ(played.size(), 8u) << played;
    // The play key's clip had played for seconds when the up key paused it.
    const std::string paused = digits(read("paused_a.png", PLAY_TIME_BOX));
    EXPECT_NE(paused, "0:00:00/");
    EXPECT_EQ(paused.size(), 8u) << paused;

    // The browser: one page of both clips, each tile a clip's first picture (the chart, which
    // both show), the newest highlighted; left highlights the first.
    EXPECT_LT(tile_rmse("thumbs.png", 0, clips[0]), 0.08);
    EXPECT_LT(tile_rmse("thumbs.png", 1, clips[0]), 0.08);
    EXPECT_GT(edge_red("thumbs.png", 1), 0.3);
    EXPECT_LT(edge_red("thumbs.png", 0), 0.1);
    EXPECT_GT(edge_red("left.png", 0), 0.3);
    EXPECT_LT(edge_red("left.png", 1), 0.1);
    const std::string question = read("question.png", DIALOG_TITLE_BOX, "rus");
    EXPECT_LE(camtest::edit_distance(question, camtest::osd_string(OSD_STRINGS_TSV, "DELETE_FILE_Q", "ru")), 1u)
        << question;
    // "Yes" took the newest clip off the card (above); the page shows the one left and nothing
    // where the other stood.
    EXPECT_LT(tile_rmse("deleted.png", 0, clips[0]), 0.08);
    EXPECT_GT(tile_rmse("deleted.png", 1, clips[0]), 0.2);
    // The clip left plays from the browser and its end returns there.
    EXPECT_TRUE(camtest::in_order(r.log, {"switch_to(): curapp = 22, newapp = 15", "switch_to(): curapp = 15, newapp = 20",
                                          "switch_to(): curapp = 20, newapp = 27", "switch_to(): curapp = 27, newapp = 22",
                                          folder + first, "switch_to(): curapp = 22, newapp = 27"}));

    // A read-only clip: "The file is Read-only!" and it stays; a write-protected card: "Card
    // Protected" and nothing asked or deleted.
    const std::string image = test_support::card_mtools_image(run_dir + "/sd.img");
    const std::string on_card = "::DCIM/100MEDIA/" + first;
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + camtest::quoted(image) + " +r " + on_card).ok);
    const auto again = [&](const char* name, const char* script) {
        std::ofstream(dir / name) << script;
        return camtest::camera_run_in(run_dir, {"--for", SHORT_RUN_FOR, "--scene", camtest::STILL_SCENE, "--cmdline",
                                                BOOT_OPTIONS, "--script", (dir / name).string()});
    };
    const camtest::camera_result ro = again("read_only.txt", READ_ONLY_SCRIPT);
    ASSERT_EQ(ro.status, 0) << ro.stderr_text;
    const std::string ro_text = read("read_only.png", DIALOG_TITLE_BOX, "rus");
    EXPECT_LE(camtest::edit_distance(ro_text, camtest::osd_string(OSD_STRINGS_TSV, "READ_ONLY", "ru")), 1u) << ro_text;

    // Two photos, each its own picture (the bars, then the bars mirrored) with the same picture
    // small as its EXIF thumbnail, and two more clips (copies of the one left under later numbers).
    const std::string photo = (dir / "photo.jpg").string(), mirrored = (dir / "mirrored.jpg").string();
    for (const auto& [file, filter] : {std::pair{photo, "null"}, std::pair{mirrored, "hflip"}}) {
        const std::string thumb = file + ".thm.jpg";
        ASSERT_TRUE(camtest::run("ffmpeg -v error -y -f lavfi -i smptebars=size=640x480 -frames:v 1 -q:v 3 -vf " +
                                 std::string(filter) + " " + camtest::quoted(file) +
                                 " && ffmpeg -v error -y -f lavfi -i smptebars=size=160x120 -frames:v 1 -vf " +
                                 std::string(filter) + " " + camtest::quoted(thumb) +
                                 " && exiftool -q -overwrite_original -Orientation#=1 '-ThumbnailImage<=" + thumb + "' " +
                                 camtest::quoted(file)).ok);
    }
    const std::string photo_of[] = {photo, mirrored}; // PHOTO_NAMES' pictures
    for (size_t i = 0; i < std::size(PHOTO_NAMES); ++i)
        ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(image) + " " + camtest::quoted(photo_of[i]) +
                                 " ::DCIM/100MEDIA/" + PHOTO_NAMES[i]).ok);
    for (const char* name : MORE_CLIPS)
        ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(image) + " " + camtest::quoted(clips[0]) +
                                 " ::DCIM/100MEDIA/" + name).ok);

    const camtest::camera_result wp = again("protected.txt", PROTECTED_SCRIPT);
    ASSERT_EQ(wp.status, 0) << wp.stderr_text;
    const std::string wp_text =
        camtest::screen_text((dir / "protected.png").string(), MESSAGE_LINE_BOX, camtest::OSD_YELLOW_TEXT, "rus",
                             (dir / "ocr_protected.png").string());
    EXPECT_LE(camtest::edit_distance(wp_text, camtest::osd_string(OSD_STRINGS_TSV, "CARD_PROTECTED", "ru")), 1u) << wp_text;
    const camtest::command_result attr =
        camtest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + camtest::quoted(image) + " " + on_card);
    EXPECT_NE(attr.out.find(" R "), std::string::npos) << attr.out;

    // The browse of three clips and two photos, each tile against what a PC makes of its file:
    // a clip's first picture (ffmpeg) over the whole tile, a photo's EXIF thumbnail (exiftool,
    // scaled by ffmpeg) kept 4:3 in the middle of its tile; the files in DCF order, the Video tab
    // the clips alone, Multi-files all five, the tile after the last one dark. Each tile is most
    // like its own file's picture.
    const std::string clip_first = (dir / "clip_first.png").string();
    ASSERT_TRUE(camtest::run("ffmpeg -v error -y -i " + camtest::quoted(clips[0]) + " -frames:v 1 " +
                             camtest::quoted(clip_first)).ok);
    std::string exif_thumb[std::size(PHOTO_NAMES)];
    for (size_t i = 0; i < std::size(PHOTO_NAMES); ++i) {
        exif_thumb[i] = (dir / ("exif_thumb_" + std::to_string(i) + ".jpg")).string();
        ASSERT_TRUE(camtest::run("exiftool -b -ThumbnailImage " + camtest::quoted(photo_of[i]) + " > " +
                                 camtest::quoted(exif_thumb[i])).ok);
    }
    struct reference {
        const std::string& file;
        std::string filters; // the picture brought to the tile, 320 x 120
        double least;        // the likeness a tile of it reaches at least
    };
    const reference CLIP{clip_first, "scale=" + std::to_string(TILE_W) + ":" + std::to_string(TILE_H), 0.85};
    const reference PHOTO{exif_thumb[0], "scale=240:" + std::to_string(TILE_H) + ",pad=" + std::to_string(TILE_W) + ":" +
                                             std::to_string(TILE_H) + ":40:0", 0.95};
    const reference MIRRORED{exif_thumb[1], PHOTO.filters, 0.95};
    const reference* const all_refs[] = {&CLIP, &PHOTO, &MIRRORED};
    // Inside a tile, clear of its frame, the tab title and the page counter.
    const auto inside = [](int tile) {
        return "crop=300:70:" + std::to_string(tile % 3 * TILE_W + 10) + ":" + std::to_string(tile / 3 * TILE_H + 28);
    };
    const std::string inside_ref = "crop=300:70:10:28";
    struct page_case {
        const char* shot;
        std::vector<const reference*> tiles; // in DCF order; the next tile stays dark
    };
    const page_case pages[] = {
        {"video_tab.png", {&CLIP, &CLIP, &CLIP}},
        {"multi_tab.png", {&CLIP, &PHOTO, &MIRRORED, &CLIP, &CLIP}},
    };
    for (const page_case& page : pages) {
        const std::string shot = (dir / page.shot).string();
        for (size_t t = 0; t <= page.tiles.size(); ++t) {
            SCOPED_TRACE(std::string(page.shot) + " tile " + std::to_string(t));
            const auto likeness = [&](const reference& ref) {
                return camtest::picture_ssim(shot, inside(int(t)), ref.file, ref.filters + "," + inside_ref);
            };
            if (t == page.tiles.size()) {
                EXPECT_LT(likeness(CLIP), 0.1) << "no file: a dark tile";
                continue;
            }
            const reference& own = *page.tiles[t];
            const double own_likeness = likeness(own);
            EXPECT_GE(own_likeness, own.least);
            for (const reference* other : all_refs)
                if (other != &own)
                    EXPECT_GT(own_likeness - likeness(*other), 0.3) << "another file's picture";
        }
    }
    // The card as it was: one clip.
    for (const char* name : MORE_CLIPS)
        ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + camtest::quoted(image) + " ::DCIM/100MEDIA/" + name).ok);

    // The image player: the photo on the whole screen against the file scaled to it, the other
    // photo next, the quarter turn saved into the file's EXIF orientation.
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + camtest::quoted(image) + " -r " + on_card).ok);
    // Stray files of random bytes under the names of a clip and a photo: the browser and the
    // image player pass over them.
    const std::string noise = (dir / "noise.bin").string();
    ASSERT_TRUE(camtest::run("head -c 20000 /dev/urandom > " + camtest::quoted(noise)).ok);
    for (const char* name : STRAY_NAMES)
        ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(image) + " " + camtest::quoted(noise) +
                                 " ::DCIM/100MEDIA/" + name).ok);
    std::ofstream(dir / "photo.txt") << PHOTO_SCRIPT;
    const camtest::camera_result ph = camtest::camera_run_in(
        run_dir, {"--for", PHOTO_RUN_FOR, "--scene", camtest::STILL_SCENE, "--cmdline", BOOT_OPTIONS, "--script",
                  (dir / "photo.txt").string()});
    ASSERT_EQ(ph.status, 0) << ph.stderr_text;
    EXPECT_TRUE(camtest::in_order(ph.log, {"switch_to(): curapp = 27, newapp = 23", folder + PHOTO_NAMES[1],
                                           folder + PHOTO_NAMES[0]}));
    // The stray clip was met (and refused by the demuxer) on the way.
    EXPECT_NE(ph.log.find(std::string("D:\\DCIM\\100MEDIA\\") + STRAY_NAMES[0] + " is not valid"), std::string::npos);
    // The photo keeps its 4:3 shape on the 16:9 panel: 720 of its 960 columns, bars either side.
    const camtest::command_result shown = camtest::run(
        "compare -metric RMSE \\( " + png("photo.png") + " -crop 720x200+120+40 +repage \\) \\( " + camtest::quoted(mirrored) +
        " -resize 720x240! -crop 720x200+0+40 +repage \\) null: 2>&1; true");
    const size_t open = shown.out.find('(');
    EXPECT_LT(open == std::string::npos ? 1.0 : std::strtod(shown.out.c_str() + open + 1, nullptr), 0.08) << shown.out;
    // The quarter turn on the screen before it is saved: the photo turned clockwise (ffmpeg's
    // transpose), upright 3:4 in the middle 400 columns, black either side.
    const std::string clockwise = (dir / "clockwise.png").string();
    ASSERT_TRUE(camtest::run("ffmpeg -v error -y -i " + camtest::quoted(photo) + " -vf transpose=clock " +
                             camtest::quoted(clockwise)).ok);
    const camtest::command_result turned_shown = camtest::run(
        "compare -metric RMSE \\( " + png("turned.png") + " -crop 380x200+290+20 +repage \\) \\( " +
        camtest::quoted(clockwise) + " -resize 400x240! -crop 380x200+10+20 +repage \\) null: 2>&1; true");
    const size_t turned_open = turned_shown.out.find('(');
    EXPECT_LT(turned_open == std::string::npos ? 1.0 : std::strtod(turned_shown.out.c_str() + turned_open + 1, nullptr), 0.1)
        << turned_shown.out;
    const camtest::command_result sides = camtest::run("convert " + png("turned.png") +
                                                       " \\( -clone 0 -crop 260x240+0+0 \\) \\( -clone 0 -crop 260x240+700+0 \\)"
                                                       " -delete 0 -append -format '%[fx:maxima]' info:");
    EXPECT_LT(std::strtod(sides.out.c_str(), nullptr), 0.1) << "the sides stay black: " << sides.out;
    const std::string save_text = read("save_q.png", DIALOG_TITLE_BOX, "rus");
    EXPECT_LE(camtest::edit_distance(save_text, camtest::osd_string(OSD_STRINGS_TSV, "SAVE_ROTATION_Q", "ru")), 2u) << save_text;
    const std::string turned = (dir / "turned.jpg").string();
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(image) + " ::DCIM/100MEDIA/" +
                             PHOTO_NAMES[0] + " " + camtest::quoted(turned)).ok);
    EXPECT_EQ(camtest::run("exiftool -s3 -n -Orientation " + camtest::quoted(turned)).out, "6\n");
    // The file still decodes.
    EXPECT_TRUE(camtest::run("ffmpeg -v error -xerror -i " + camtest::quoted(turned) + " -f null - 2>&1").ok);

    // "All" on the Photo tab takes every photo (the stray one too) and leaves the clip.
    std::ofstream(dir / "delete_all.txt") << DELETE_ALL_SCRIPT;
    const camtest::camera_result da = camtest::camera_run_in(
        run_dir, {"--for", SHORT_RUN_FOR, "--scene", camtest::STILL_SCENE, "--cmdline", BOOT_OPTIONS, "--script",
                  (dir / "delete_all.txt").string()});
    ASSERT_EQ(da.status, 0) << da.stderr_text;
    const std::string all_text = read("delete_all.png", DIALOG_TITLE_BOX, "rus");
    EXPECT_LE(camtest::edit_distance(all_text, camtest::osd_string(OSD_STRINGS_TSV, "DELETE_ALL_Q", "ru")), 1u) << all_text;
    const camtest::command_result listing =
        camtest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + camtest::quoted(image) + " ::DCIM/100MEDIA");
    EXPECT_EQ(listing.out.find(".JPG"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find(first), std::string::npos) << listing.out;

    // The Audio tab opens the sound player; its track plays on the speaker as loud as ffmpeg
    // finds the file, and its end (play one) returns to the browser.
    const std::string tone = (dir / "tone.wav").string();
    ASSERT_TRUE(camtest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -af volume=-12dB -ac 2 " +
                             camtest::quoted(tone)).ok);
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + camtest::quoted(image) + " ::AUDIO && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                             camtest::quoted(image) + " " + camtest::quoted(noise) + " ::AUDIO/NOISE.MP3 && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                             camtest::quoted(image) + " " + camtest::quoted(tone) + " ::AUDIO/TONE.WAV").ok);
    std::ofstream(dir / "audio.txt") << AUDIO_SCRIPT;
    const std::string speaker_audio = (dir / "speaker_audio.wav").string();
    const camtest::camera_result au = camtest::camera_run_in(
        run_dir, {"--for", AUDIO_RUN_FOR, "--scene", camtest::STILL_SCENE, "--speaker", speaker_audio, "--cmdline", BOOT_OPTIONS,
                  "--script", (dir / "audio.txt").string()});
    ASSERT_EQ(au.status, 0) << au.stderr_text;
    EXPECT_TRUE(camtest::in_order(au.log, {"switch_to(): curapp = 27, newapp = 26", "switch_to(): curapp = 26, newapp = 27"}))
        << au.log.substr(au.log.size() > 3000 ? au.log.size() - 3000 : 0);
    // The speaker keeps what the output played: the keys' beeps, then the whole track.
    const double heard = audio_seconds(speaker_audio);
    EXPECT_GE(heard, 2.0);
    EXPECT_NEAR(mean_volume(speaker_audio, heard - 1.8), mean_volume(tone, 0.0), 3.0);
    fs::remove(speaker_audio);

    const std::string part = (dir / "part.img").string();
    ASSERT_TRUE(test_support::card_partition_copy(run_dir + "/sd.img", part));
    const camtest::command_result fsck = camtest::run("fsck.fat -n " + camtest::quoted(part) + " 2>&1");
    EXPECT_TRUE(fsck.ok) << fsck.out;
    fs::remove(part);

    // The speaker played the clips' sound: as loud as ffmpeg finds the first clip, and at least as
    // long as it (after the key's beep).
    ASSERT_TRUE(fs::exists(speaker));
    EXPECT_GE(audio_seconds(speaker), a.audio_duration - 0.5);
    EXPECT_NEAR(mean_volume(speaker, 1.0), mean_volume(clips[0], 0.0), 3.0);
}

// The text play lists come up with the camera: a list file in MISC (an empty list, as the camera
// writes one) is found by the start-up's scan, and the thumbnail browser offers its Playlist tab.
TEST_F(playback_scenario, a_play_list_on_the_card_gives_the_browser_its_playlist_tab)
{
    const std::string run_dir = (dir / "run").string();
    const camtest::camera_result made = camtest::camera_run_in(run_dir, {"--for", "0.01", "--card-size", "1G"});
    ASSERT_EQ(made.status, 0) << made.stderr_text;
    const std::string image = test_support::card_mtools_image(run_dir + "/sd.img");
    const std::u16string text = u"#2026-12-17|00000000|00000000|0000|00000000|00000000|0000|00000000|00000000|"
                                u"0000000000000000|0000|\r\n";
    const fs::path list = dir / "pList0001.pls";
    {
        std::ofstream out(list, std::ios::binary);
        for (char16_t c : text)
            out.put(char(c & 0xff)).put(char(c >> 8));
    }
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + camtest::quoted(image) + " ::MISC && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                             camtest::quoted(image) + " " + camtest::quoted(list.string()) + " ::MISC/pList0001.pls").ok);
    // (A fresh flash: the internal drive's first format holds the card back for seconds.)
    std::ofstream(dir / "tabs.txt") << "14 type \"t app hmi 0xfffeff0a\\r\"\n"
                                       "18 ir 0x00100068\n" // up to the tab row, on "Video"
                                       "18.5 ir 0x00100080\n" // left: "Photo"
                                       "19 ir 0x00100080\n"   // left, past "Audio" without files
                                       "19.5 snapshot lcd tabs.png\n";
    const camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--for", "20", "--scene", camtest::STILL_SCENE, "--cmdline", BOOT_OPTIONS, "--script", (dir / "tabs.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::ofstream(dir / "camera.log") << r.log;
    const std::string tab = read("tabs.png", TAB_TITLE_BOX, "rus");
    EXPECT_LE(camtest::edit_distance(tab, camtest::osd_string(OSD_STRINGS_TSV, "TAB_PLAYLIST", "ru")), 1u) << tab;
    // The scan named its folder in full: no stray folder of the drive letter's first byte.
    const camtest::command_result root = camtest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + camtest::quoted(image) + " ::/");
    EXPECT_EQ(root.out.find("::/D/\n"), std::string::npos) << root.out;
}

TEST_F(playback_scenario, filmstrip_asks_the_storage_and_browses_the_chosen_drive)
{
    const std::string run_dir = (dir / "run").string();
    std::ofstream(dir / "strip.txt") << FILMSTRIP_SCRIPT;
    const camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--for", FILMSTRIP_RUN_FOR, "--scene", camtest::STILL_SCENE, "--script", (dir / "strip.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::ofstream(dir / "camera.log") << r.log;
    const std::string title = read("storage.png", STORAGE_TITLE_BOX, "rus");
    EXPECT_LE(camtest::edit_distance(title, camtest::osd_string(OSD_STRINGS_TSV, "STORAGE_OPTION", "ru")), 1u) << title;
    // The newest of the card's two clips, previous and next between them (never past the
    // newest), the player and back; the delete question's "Yes" removes the newest.
    EXPECT_TRUE(camtest::in_order(r.log, {"switch_to(): curapp = 15, newapp = 33", "Storage option: Card",
                                          "___________select msg = 0xfffe0011", "Filmstrip: file 2 of 2",
                                          "Filmstrip: file 1 of 2", "Filmstrip: file 2 of 2",
                                          "switch_to(): curapp = 33, newapp = 21", "Start playing D:\\DCIM\\100MEDIA\\",
                                          "switch_to(): curapp = 21, newapp = 33", "Filmstrip: file 2 of 2",
                                          "Filmstrip: file 1 of 1"}));
    const size_t asked = r.log.find("Storage option: Card");
    EXPECT_EQ(r.log.find("Storage option", asked + 1), std::string::npos) << "asked once a run";
    EXPECT_EQ(r.log.find("Filmstrip: file 3"), std::string::npos);
    EXPECT_EQ(r.log.find("Card removed: D"), std::string::npos);
    const std::string folder = "Start playing D:\\DCIM\\100MEDIA\\";
    const size_t opened = r.log.find(folder);
    ASSERT_NE(opened, std::string::npos);
    const std::string played = r.log.substr(opened + folder.size(), r.log.find_first_of("\r\n", opened) - opened - folder.size());
    const std::vector<std::string> clips = camtest::list_clips(run_dir + "/sd.img", (dir / "clips").string());
    ASSERT_EQ(clips.size(), 1u) << "one clip left of two";
    EXPECT_LT(fs::path(clips[0]).filename().string(), played) << "the newest was played and deleted";
    // The strip where its layout puts it on the panel: the newest clip in the middle window (320 x
    // 80 at 320, 40), the other left of it (148 x 40 at 164, 60; the clip's 16:9 picture 37 rows in
    // it), the windows of the slots without a file dark; under the row the current file's name
    // (its folder and number) and its place in the list.
    const std::string strip = (dir / "strip.png").string(), first_picture = (dir / "strip_first.png").string();
    ASSERT_TRUE(camtest::run("ffmpeg -v error -y -i " + camtest::quoted(clips[0]) + " -frames:v 1 " +
                             camtest::quoted(first_picture)).ok);
    EXPECT_GE(camtest::picture_ssim(strip, "crop=300:70:330:45", first_picture, "scale=320:80,crop=300:70:10:5"), 0.85)
        << "the current file in the middle";
    EXPECT_GE(camtest::picture_ssim(strip, "crop=136:28:170:65", first_picture, "scale=148:37,crop=136:28:6:4"), 0.7)
        << "the file before it on its left";
    for (const char* empty : {"148x40+8+60", "148x40+648+60", "148x40+804+60"}) {
        const camtest::command_result dark =
            camtest::run("convert " + png("strip.png") + " -crop " + empty + " +repage -format '%[fx:maxima]' info:");
        EXPECT_LT(std::strtod(dark.out.c_str(), nullptr), 0.1) << empty << ": a slot without a file";
    }
    EXPECT_LE(camtest::edit_distance(digits(read("strip.png", STRIP_NAME_BOX)), "100-" + played.substr(9, 4)), 1u);
    EXPECT_LE(camtest::edit_distance(digits(read("strip.png", STRIP_PLACE_BOX)), "[00002/00002]"), 1u);
    // Beside them the clip's icons: a playable movie, its preview running, no emergency mark.
    EXPECT_EQ(icon_at("strip.png", STRIP_KIND_BOX), "movie.png");
    EXPECT_EQ(icon_at("strip.png", STRIP_PREVIEW_BOX), "play.png");
    EXPECT_EQ(icon_at("strip.png", STRIP_EMERGENCY_BOX), "blank.png");

    // Another start: "Nand" takes the card out of the browse and the internal drive in.
    std::ofstream(dir / "nand.txt") << FILMSTRIP_NAND_SCRIPT;
    const camtest::camera_result n = camtest::camera_run_in(
        run_dir, {"--for", FILMSTRIP_NAND_RUN_FOR, "--scene", camtest::STILL_SCENE, "--script", (dir / "nand.txt").string()});
    ASSERT_EQ(n.status, 0) << n.stderr_text;
    EXPECT_TRUE(camtest::in_order(n.log, {"Storage option: Nand", "___________select msg = 0xfffe0011", "Card removed: D",
                                          "Card inserted: A"}));
}

} // namespace
