// The still camera as a user meets it: the car recorder's clip stopped with the record key, MODE
// opens the photo capturer, and the record key, its full shutter, takes a photo, twice. The card
// then holds the clip and two JPEG files that exiftool validates, taken at the camera's clock,
// of the size the photo-size table gives the preference, with a thumbnail, each decoded whole
// by djpeg; the card passes fsck.fat.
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
// MODE opens the photo capturer, and the record key takes a photo at 33 s and at 38 s.
constexpr const char* SCRIPT = "0 rtc set 2026-12-15T10:00:00\n"
                               "25 ir 0x00100028\n"
                               "28 key press MODE\n28.3 key release MODE\n"
                               "33 ir 0x00100028\n"
                               "38 ir 0x00100028\n";
constexpr int SHOT_SECONDS[] = {33, 38};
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
        (dir / "run").string(), {"--for", "42", "--scene", camtest::STILL_SCENE, "--script", script.string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_TRUE(camtest::in_order(r.log, {"app_change_mode(): currapp = 15, newapp = 20", "boot to photo preview",
                                          "write time elapsed", "write time elapsed"}));
    // Each photo is taken by the sensor's still sequence: the still mode, the picture, the
    // preview's mode back, once a photo.
    EXPECT_TRUE(camtest::in_order(r.log, {"[OV2710]:set_sensor_mode : 14", "Consumption time is",
                                          "[OV2710]:set_sensor_mode : 14", "Consumption time is"}));
    EXPECT_EQ(count_of(r.log, "Consumption time is"), std::size(SHOT_SECONDS));
    EXPECT_EQ(count_of(r.log, "still capture aborted"), 0u);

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
    }
    EXPECT_EQ(camtest::check_card(card), "");
}
