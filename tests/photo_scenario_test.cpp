// The still camera as a user meets it: the car recorder's clip stopped with the record key, MODE
// opens the photo capturer, and the record key, its full shutter, takes a photo, twice; then AEB
// mode set to 3 photos in the menu, and the record key takes the bracketed burst. The card then
// holds the clip and five JPEG files that exiftool validates, taken at the camera's clock, of the
// size the photo-size table gives the preference, with a thumbnail, each decoded whole by djpeg
// and showing the scene (not a black picture); the burst's three step through their exposures in
// the bracketing's order; the card passes fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/app/app_profile.h"
#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The clock set at the start; the record key stops the clip the car recorder started by itself,
// MODE opens the photo capturer, and the record key takes a photo at 33 s and at 38 s. Then the
// menu's photo tab (Quality, Photo size, Capture, AEB mode): AEB mode from Off to 3 photos; the
// menu key walks the image, setup and GPS tabs and closes the menu (it is taken once a second);
// the record key takes the burst at 58 s.
constexpr const char* SCRIPT = "0 rtc set 2026-12-15T10:00:00\n"
                               "25 ir 0x00100028\n"
                               "28 key press MODE\n28.3 key release MODE\n"
                               "33 ir 0x00100028\n"
                               "38 ir 0x00100028\n"
                               "41 key press MENU\n41.2 key release MENU\n"
                               "42.5 key press DOWN\n42.7 key release DOWN\n"
                               "43.1 key press DOWN\n43.3 key release DOWN\n"
                               "43.7 key press DOWN\n43.9 key release DOWN\n"
                               "44.5 ir 0x001000f0\n"
                               "45.5 key press DOWN\n45.7 key release DOWN\n"
                               "46.5 ir 0x001000f0\n"
                               "48 key press MENU\n48.2 key release MENU\n"
                               "50 key press MENU\n50.2 key release MENU\n"
                               "52 key press MENU\n52.2 key release MENU\n"
                               "54 key press MENU\n54.2 key release MENU\n"
                               "58 ir 0x00100028\n";
// The pictures' shutter times: two single photos and the bracketed three.
constexpr int SHOT_SECONDS[] = {33, 38, 58, 58, 58};
constexpr size_t BURST_FROM = 2;
// The burst's three take the bracketing's offsets in order: +1, 0 and -1 EV on the gain index,
// whose larger values are less gain, so each picture is brighter than the one before by about an
// EV (less the tone curve's compression): a clear step, well beyond the coder's noise.
constexpr double BURST_STEP = 1.15;
// A picture of the lit chart, not a black or a white one (ImageMagick's mean, 0 to 1).
constexpr double MEAN_LOW = 0.15, MEAN_HIGH = 0.85;
// The preference's photo size at its default (4) is the table's fourth entry.
constexpr uint32_t PHOTO_SIZE_INDEX = 3;

std::string out(const std::string& cmd) { return camtest::run(cmd + " 2>&1").out; }

// Seconds since midnight of an EXIF date "YYYY:MM:DD HH:MM:SS" on 2026-12-15; -1 otherwise.
int seconds_of(const std::string& date)
{
    int h = 0, m = 0, s = 0;
    if (std::sscanf(date.c_str(), "2026:12:15 %d:%d:%d", &h, &m, &s) != 3)
        return -1;
    return (h * 60 + m) * 60 + s;
}

size_t count_of(const std::string& log, const std::string& what)
{
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(photo_scenario, mode_then_the_record_key_takes_photos_a_pc_reads)
{
    const test_support::temp_dir dir("photo_scenario");
    const fs::path script = dir / "script.txt";
    std::ofstream(script) << SCRIPT;
    const camtest::camera_result r = camtest::camera_run_in(
        (dir / "run").string(), {"--for", "63", "--scene", camtest::STILL_SCENE, "--script", script.string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"app_change_mode(): currapp = 15, newapp = 20", "boot to photo preview",
                                          "write time elapsed", "write time elapsed",
                                          "app_change_mode(): currapp = 3, newapp = 20", "write time elapsed"}));
    // Each capture is taken by the sensor's still sequence: the still mode, the picture (or the
    // burst's three), the preview's mode back, once a capture; the 3A has measured the still's
    // white balance before it.
    EXPECT_TRUE(camtest::in_order(r.log, {"[OV2710]:set_sensor_mode : 14", "Consumption time is",
                                          "[OV2710]:set_sensor_mode : 14", "Consumption time is",
                                          "[OV2710]:set_sensor_mode : 14", "Consumption time is"}));
    EXPECT_EQ(count_of(r.log, "Consumption time is"), 3u);
    EXPECT_EQ(count_of(r.log, "still capture aborted"), 0u);
    EXPECT_EQ(count_of(r.log, "Set wb gain zero"), 0u);
    EXPECT_EQ(count_of(r.log, "----------- AWB : "), 3u);

    const std::string card = (dir / "run" / "sd.img").string();
    const fs::path copy = dir / "card";
    fs::create_directories(copy);
    ASSERT_TRUE(camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i " +
                             camtest::quoted(test_support::card_mtools_image(card)) + " ::DCIM " +
                             camtest::quoted(copy.string()) + " 2>&1")
                    .ok);
    std::vector<std::string> photos, clips;
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".JPG")
            photos.push_back(e.path().string());
        else if (ext == ".MP4")
            clips.push_back(e.path().string());
    }
    std::sort(photos.begin(), photos.end());
    EXPECT_EQ(clips.size(), 1u) << "the car recorder's clip stays";
    ASSERT_EQ(photos.size(), std::size(SHOT_SECONDS));

    profile_install_default();
    const profile_photo_size_t& size = profile_call_photo_sizes()[PHOTO_SIZE_INDEX];
    const std::string want_size = std::to_string(size.width) + " " + std::to_string(size.height) + "\n";
    std::vector<double> means; // each picture's mean level
    for (size_t i = 0; i < photos.size(); ++i) {
        SCOPED_TRACE(photos[i]);
        const std::string p = camtest::quoted(photos[i]);
        EXPECT_EQ(out("exiftool -validate -warning -a " + p), "Validate                        : OK\n");
        EXPECT_EQ(out("djpeg -pnm " + p + " | head -c 20 | head -n 2 | tail -n 1"), want_size);
        const int taken = seconds_of(out("exiftool -s3 -DateTimeOriginal " + p));
        EXPECT_LE(std::abs(taken - (10 * 3600 + SHOT_SECONDS[i])), 1) << "DateTimeOriginal against the clock";
        EXPECT_EQ(out("exiftool -b -ThumbnailImage " + p + " | djpeg -pnm | head -c 3"), "P6\n");
        // The still sequence noted the shot's exposure for its EXIF entry: a time the sensor took.
        const std::string exposure = out("exiftool -s3 -ExposureTime " + p);
        int num = 0, den = 0;
        EXPECT_EQ(std::sscanf(exposure.c_str(), "%d/%d", &num, &den), 2) << exposure;
        EXPECT_EQ(num, 1);
        EXPECT_GE(den, 30);
        means.push_back(std::atof(out("identify -format '%[fx:mean]' " + p).c_str()));
        EXPECT_GT(means.back(), MEAN_LOW) << "a dark picture";
        EXPECT_LT(means.back(), MEAN_HIGH) << "a washed-out picture";
    }
    for (size_t i = BURST_FROM + 1; i < means.size(); ++i)
        EXPECT_GT(means[i], means[i - 1] * BURST_STEP) << "the burst's picture " << i - BURST_FROM << " after the one before";
    EXPECT_EQ(camtest::check_card(card), "");
}
