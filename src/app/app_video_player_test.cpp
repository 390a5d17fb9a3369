// The video player's rules: the trick-play interval the player asks for at each speed, the speed
// steps within the file's range, the pan step for a picture and the frame rate the output mode is
// chosen by. The applet itself runs in the whole-camera playback scenario. Every playback applet
// refuses a message while it is not active, with its own name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_edit_picker.h"
#include "src/app/app_list_page.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_plist_player.h"
#include "src/app/app_sound_player.h"
#include "src/app/app_video_player.h"
#include "src/comsvc/printk.h"
#include "tests/support/core_log_lines.h"

namespace app_video_player_test {

TEST(video_player_rules, trick_interval_by_speed)
{
    struct Case {
        const char* name;
        uint32_t speed;
        uint32_t want;
    };
    // a = 4, b = 16, c = 32.
    const Case cases[] = {
        {"half speed", 128, 1},
        {"normal", 256, 1},
        {"2x divides a", 512, 2},
        {"3x does not divide a", 768, 4},
        {"6x at 3a/2", 1536, 4},
        {"7x below b/2", 1792, 16},
        {"8x at b/2", 2048, 32},
        {"15x below c/2", 3840, 32},
        {"16x at c/2", 4096, 32},
        {"17x rounds up", 4352, 64},
        {"64x", 16384, 128},
    };
    for (const Case& c : cases)
        EXPECT_EQ(video_player_trick_interval(4, 16, 32, c.speed), c.want) << c.name;
    // A c of 0 or 1 (no half) never divides by zero.
    EXPECT_EQ(video_player_trick_interval(1, 1, 1, 16384), 1u);
    EXPECT_EQ(video_player_trick_interval(0, 0, 0, 16384), 0u);
}

TEST(video_player_rules, speed_steps_stay_within_the_files_range)
{
    struct Case {
        const char* name;
        int32_t speed;
        bool faster, high_speed;
        int32_t want;
    };
    const Case cases[] = {
        {"normal doubled", 256, true, false, 512},
        {"normal halved", 256, false, false, 128},
        {"fastest stays", 1024, true, false, 1024},
        {"high-speed file goes on", 1024, true, true, 2048},
        {"high-speed fastest stays", 16384, true, true, 16384},
        {"slowest stays", 4, false, false, 4},
        {"8 halved to the slowest", 8, false, true, 4},
        {"a pause (0) restarts at normal", 0, true, false, 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(video_player_speed_step(c.speed, c.faster, c.high_speed), c.want) << c.name;
    // From normal speed, doubling reaches 1024 in two steps and no further; halving reaches 4 in six.
    int32_t s = PLAY_SPEED_NORMAL;
    for (int i = 0; i < 10; ++i)
        s = video_player_speed_step(s, true, false);
    EXPECT_EQ(s, PLAY_SPEED_MAX);
    for (int i = 0; i < 20; ++i)
        s = video_player_speed_step(s, false, false);
    EXPECT_EQ(s, PLAY_SPEED_MIN);
}

TEST(video_player_rules, pan_step_and_output_rate)
{
    EXPECT_EQ(video_player_pan_step(480), 16);
    EXPECT_EQ(video_player_pan_step(720), 24);
    EXPECT_EQ(video_player_pan_step(1080), 36);
    EXPECT_EQ(video_player_pan_step(0), 0);
    struct Case {
        const char* name;
        uint32_t w, h, scan;
        double fps;
        uint32_t want;
    };
    const Case cases[] = {
        {"1080i at 29.97 counts as 59", 1920, 1080, 2, 29.97, 59},
        {"1080i at 25 counts as 50", 1920, 1080, 2, 25.0, 50},
        {"1080p at 29.97 stays 30", 1920, 1080, 1, 29.97, 30},
        {"720i at 25 stays", 1280, 720, 2, 25.0, 25},
    };
    for (const Case& c : cases)
        EXPECT_EQ(video_player_output_rate(c.w, c.h, c.scan, c.fps), c.want) << c.name;
}

} // namespace app_video_player_test

#include "src/app/app_image_player.h"

namespace app_image_player_test {

TEST(image_player_rules, rotation_steps_and_zoom_limits)
{
    struct Case {
        uint32_t orientation;
        int32_t step;
    };
    for (const Case c : {Case{1, 0}, Case{3, 2}, Case{6, 1}, Case{8, 3}, Case{0, 0}, Case{2, 0}, Case{9, 0}}) {
        EXPECT_EQ(image_player_rotation_step(c.orientation), c.step) << c.orientation;
        // The orientation written for a step reads back as that step.
        if (c.step != 0 || c.orientation == 1) {
            EXPECT_EQ(image_player_rotation_step(IPLAY_EXIF_ORIENTATION[c.step]), c.step);
        }
    }
    int32_t zoom = IPLAY_ZOOM_MIN;
    for (int i = 0; i < 100; ++i)
        zoom = image_player_zoom_step(zoom, 1);
    EXPECT_EQ(zoom, 800);
    EXPECT_EQ(image_player_zoom_step(110, 2), 100);
    EXPECT_EQ(image_player_zoom_step(100, 2), 100);
    EXPECT_EQ(image_player_zoom_step(790, 1), 800);
}

// A message to a playback applet that is not active: -1, and the refusal in the applet's own words.
TEST(playback_applets, a_message_to_an_applet_not_active_is_refused_in_its_own_words)
{
    struct Case {
        int32_t applet;
        const char* says;
    };
    const Case cases[] = {
        {APP_MEDIA_PLAYER, "Video Player"},     {APP_VIDEO_PLAYER, "Video Player"},
        {APP_IMAGE_PLAYER, "Image Player"},     {APP_PLIST_PLAYER, "Video Player"},
        {APP_EDIT_PLAYER, "Video Player"},      {APP_THUMBNAILS, "Thumbnail Movie"},
        {APP_EDIT_PICKER, "Thumbnail Movie"},   {APP_PLIST_BROWSER, "Thumbnail Movie"},
        {APP_ADV_THUMBNAILS, "Thumbnail Movie"}, {APP_AUDIO_LIST, "Thumbnail Movie"},
        {APP_SOUND_LIST, "Thumbnail Movie"},    {APP_LIST_PROTECT, "Thumbnail Movie"},
        {APP_SOUND_PLAYER, "Sound Player"},     {APP_AUDIO_PLAYER, "Sound Player"},
    };
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        app_applet_table_reset();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.applet);
            applet_t& a = *app_applet_table[c.applet];
            ASSERT_EQ(a.flags & APPLET_ACTIVE, 0u);
            EXPECT_EQ(a.on_message(0xfffe0011u), -1);
            const std::vector<std::string> last = core_log_tail(1);
            ASSERT_EQ(last.size(), 1u);
            EXPECT_EQ(last[0], std::string(c.says) + " handles message for other application!");
        }
    });
}

} // namespace app_image_player_test
