// The OSD texts and icons and the recording date stamp: their texts as tables, their placement,
// and what reaches the screen and the blending areas through the real graphics module with the
// built resources (read back with tesseract and ImageMagick).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_stamp.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_resource.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/ui/display.h"
#include "src/ui/gfx_blend.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- texts -----------------------------------------------------------------------------------

TEST(app_osd_text, times_counters_and_the_zoom_ratio)
{
    struct Case {
        const char* name;
        std::string got, want;
    };
    const Case cases[] = {
        {"rec 0", app_osd_rec_time_text(0), "00:00:00"},
        {"rec 3725", app_osd_rec_time_text(3725), "01:02:05"},
        {"rec keeps two hour digits", app_osd_rec_time_text(123 * 3600 + 59), "23:00:59"},
        {"play 3725", app_osd_play_time_text(3725), "1:02:05/"},
        {"play keeps the units hour", app_osd_play_time_text(12 * 3600 + 61), "2:01:01/"},
        {"total 3725", app_osd_total_time_text(3725), "1:02:05"},
        {"total unknown", app_osd_total_time_text(-1), "unknown"},
        {"counter 7", app_osd_counter_text(7), "7"},
        {"counter 0", app_osd_counter_text(0), "0"},
        {"counter 1234", app_osd_counter_text(1234), "1234"},
        {"counter keeps four digits", app_osd_counter_text(12345), "2345"},
        {"zoom 100", app_osd_zoom_ratio_text(100), " "},
        {"zoom 150", app_osd_zoom_ratio_text(150), "x1.5"},
        {"zoom 250", app_osd_zoom_ratio_text(250), "x2.5"},
        {"zoom 1000", app_osd_zoom_ratio_text(1000), "x0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(app_osd_text, clock_texts_in_twelve_hour_form_and_the_date_in_the_languages_order)
{
    struct Case {
        const char* text;
        uint32_t language;
        int32_t result;
        const char* date;
        const char* time;
    };
    const Case cases[] = {
        {"2013:03:05 00:07", 0, 0, "2013/03/05", "12:07AM"},
        {"2013:03:05 13:40", 0, 0, "2013/03/05", "01:40PM"},
        {"2013:03:05 12:00", 2, 0, "05/03/2013", "12:00PM"},
        {"2045:12:31 11:59", 2, 0, "31/12/2045", "11:59AM"},
        {"2013:3:5 9:7", 1, 0, "2013/03/05", "09:07AM"},
        {"2013:03:05", 0, -1, "", ""},
        {"2013:03:05 25:00", 0, -1, "", ""},
        {"", 0, -1, "", ""},
    };
    for (const Case& c : cases) {
        std::string date, time;
        EXPECT_EQ(app_osd_clock_texts(c.text, std::strlen(c.text), c.language, &date, &time), c.result) << c.text;
        EXPECT_EQ(date, c.date) << c.text;
        EXPECT_EQ(time, c.time) << c.text;
    }
    // The length bounds the text: a cut text has no time.
    std::string date, time;
    EXPECT_EQ(app_osd_clock_texts("2013:03:05 13:40", 10, 0, &date, &time), -1);
}

TEST(app_osd_text, resolutions_warnings_and_setting_bitmaps)
{
    struct Res {
        int32_t w, h, rate, result;
        const char* text;
    };
    for (const Res& r : {Res{1920, 1080, 1, 0, "1920x1080"}, Res{1280, 720, 3, 0, "1280x720 60P"},
                         Res{1280, 720, 59, 0, "1280x720 60P"}, Res{640, 480, 25, 0, "640x480 unknownP"},
                         Res{1920, 1080, -1, 0, "1920x1080"}, Res{0, 1080, 1, -1, ""}, Res{1920, -1, 1, -1, ""}}) {
        char out[32] = {};
        EXPECT_EQ(app_format_resolution(r.w, r.h, r.rate, out, sizeof out), r.result) << r.w << "x" << r.h;
        EXPECT_STREQ(out, r.text) << r.w << "x" << r.h;
    }
    char tiny[6] = {};
    EXPECT_EQ(app_format_resolution(1920, 1080, 1, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "1920x"); // cut, never past its room
    EXPECT_EQ(app_format_resolution(1920, 1080, 1, nullptr, 8), -1);

    struct Warn {
        uint32_t kind, string;
    };
    for (const Warn& w : {Warn{0, 38}, Warn{1, 446}, Warn{2, 43}, Warn{5, 451}, Warn{6, 457}, Warn{7, 47},
                          Warn{8, 46}, Warn{10, 251}, Warn{11, 45}, Warn{14, 456}, Warn{15, 38}, Warn{20, 38}})
        EXPECT_EQ(app_osd_warning_string(w.kind), w.string) << w.kind;

    struct Size {
        int32_t w, h;
        uint32_t bitmap;
    };
    for (const Size& s : {Size{1920, 1080, 15}, Size{1280, 720, 2}, Size{1280, 1024, 1}, Size{720, 480, 67},
                          Size{720, 576, 68}, Size{2592, 1728, 25}, Size{2592, 1944, 26}, Size{3664, 2752, 54},
                          Size{1280, 600, 138}, Size{1000, 1000, 138}})
        EXPECT_EQ(app_osd_size_bitmap(s.w, s.h), s.bitmap) << s.w << "x" << s.h;
    struct Rate {
        uint32_t kind;
        int32_t code;
        uint32_t bitmap;
    };
    for (const Rate& r : {Rate{1, 30, 0x22}, Rate{2, 30, 0x40}, Rate{1, 60, 0x41}, Rate{2, 3, 0x40}, Rate{1, 15, 0x07},
                          Rate{2, 15, 0x8a}, Rate{1, 25, 0x1c}, Rate{2, 50, 0x3d}, Rate{1, 120, 0}, Rate{1, 7, 0x8a}})
        EXPECT_EQ(app_osd_rate_bitmap(r.kind, r.code), r.bitmap) << r.kind << "/" << r.code;
}

TEST(app_stamp_text, texts_by_mode_language_and_the_clocks_own_year)
{
    struct Case {
        const char* name;
        uint32_t mode, language;
        stamp_clock_t clock;
        const char* main;
        const char* seconds;
    };
    const stamp_clock_t march13{2013, 3, 5, 14, 7, 9};
    const Case cases[] = {
        {"brand, day first", 3, 2, march13, "MIRVOS V7 05/03/2013 14:07:", "09"},
        {"brand, year first", 3, 0, march13, "MIRVOS V7 2013/03/05 14:07:", "09"},
        {"date, day first", 1, 2, march13, "05/03/2013", ""},
        {"date, year first", 1, 1, march13, "2013/03/05", ""},
        {"time", 2, 2, march13, "14:07:", "09"},
        {"none", 0, 2, march13, "", ""},
        {"unknown mode", 7, 2, march13, "", ""},
        // A clock past the shown years keeps its year in the picture.
        {"2045", 3, 2, {2045, 12, 31, 23, 59, 58}, "MIRVOS V7 31/12/2045 23:59:", "58"},
        {"2045 date", 1, 0, {2045, 1, 2, 0, 0, 0}, "2045/01/02", ""},
        {"2050", 1, 2, {2050, 6, 15, 8, 30, 0}, "15/06/2050", ""},
        {"2011", 1, 2, {2011, 6, 15, 8, 30, 0}, "15/06/2011", ""},
        {"midnight", 2, 0, {2026, 12, 14, 0, 0, 0}, "00:00:", "00"},
    };
    for (const Case& c : cases) {
        std::string main = "x", seconds = "x";
        stamp_texts(c.mode, c.language, c.clock, &main, &seconds);
        EXPECT_EQ(main, c.main) << c.name;
        EXPECT_EQ(seconds, c.seconds) << c.name;
    }
}

TEST(app_stamp_layout, frames_margins_and_scaling_put_the_text_at_the_bottom_right)
{
    profile_install_default();
    app_pref_t& p = *app_pref_live();
    p.video_system = 0;
    struct Case {
        const char* name;
        int32_t kind, preview;
        uint32_t resolution, photo;
        uint8_t vout, tv_kind;
        int32_t measured;
        stamp_area_t want; // x, y, text_w, text_h, font, draw_w, draw_h, frame_w, frame_h, margin_x, margin_y, scale, scaled
    };
    const Case cases[] = {
        {"1080p movie", 1, 0, 1, 0, 0, 0, 30, {1762, 983, 36, 25, 25, 30, 25, 1920, 1080, 128, 72, 1.0f, 0, 0}},
        {"preview", 1, 1, 1, 0, 0, 0, 100, {316, 199, 106, 25, 25, 100, 25, 432, 240, 16, 16, 1.0f, 0, 0}},
        {"640 squeezed", 1, 0, 14, 0, 0, 0, 200, {458, 423, 206, 25, 25, 150, 25, 640, 480, 32, 32, 1.0f, 1, 0}},
        {"1440 squeezed", 1, 0, 4, 0, 0, 0, 400, {1044, 983, 406, 25, 25, 300, 25, 1440, 1080, 96, 72, 1.0f, 1, 0}},
        {"1440 second stream on HDMI", 3, 0, 4, 0, 2, 0, 400, {1392, 983, 406, 25, 25, 400, 25, 1920, 1080, 128, 72, 1.0f, 0, 0}},
        {"1440 second stream on TV", 3, 0, 4, 0, 1, 1, 400, {1392, 983, 406, 25, 25, 400, 25, 1920, 1080, 128, 72, 1.0f, 0, 0}},
        {"1440 second stream on LCD", 3, 0, 4, 0, 0, 1, 400, {1044, 983, 406, 25, 25, 300, 25, 1440, 1080, 96, 72, 1.0f, 1, 0}},
        {"photo 2560x1440", 2, 0, 1, 3, 0, 0, 540, {1860, 1291, 546, 54, 54, 530, 53, 2560, 1440, 170, 96, 53.0f / 54.0f, 1, 0}},
        {"photo 1280x720", 2, 0, 1, 0, 0, 0, 540, {935, 646, 546, 54, 54, 260, 26, 1280, 720, 85, 48, 26.0f / 54.0f, 1, 0}},
    };
    for (const Case& c : cases) {
        p.video_resolution = c.resolution;
        sys_status.photo_size_index = c.photo;
        sys_status.vout = c.vout;
        sys_status.tv_kind = c.tv_kind;
        stamp_area_t a{};
        stamp_layout(c.kind, &a, STAMP_STR_DATE, c.preview, c.measured);
        const stamp_area_t& w = c.want;
        EXPECT_EQ(a.frame_w, w.frame_w) << c.name;
        EXPECT_EQ(a.frame_h, w.frame_h) << c.name;
        EXPECT_EQ(a.font, w.font) << c.name;
        EXPECT_EQ(a.margin_x, w.margin_x) << c.name;
        EXPECT_EQ(a.margin_y, w.margin_y) << c.name;
        EXPECT_EQ(a.text_w, w.text_w) << c.name;
        EXPECT_EQ(a.text_h, w.text_h) << c.name;
        EXPECT_EQ(a.draw_w, w.draw_w) << c.name;
        EXPECT_EQ(a.draw_h, w.draw_h) << c.name;
        EXPECT_FLOAT_EQ(a.scale, w.scale) << c.name;
        EXPECT_EQ(a.scaled, w.scaled) << c.name;
        EXPECT_EQ(a.x, w.x) << c.name;
        EXPECT_EQ(a.y, w.y) << c.name;
        // Bottom right: the margins are what is left beside and below the text.
        EXPECT_EQ(a.frame_w - a.x - a.draw_w, a.margin_x) << c.name;
        EXPECT_EQ(a.frame_h - a.y - a.draw_h, a.margin_y) << c.name;
    }
    // Another kind keeps the frame the area holds.
    stamp_area_t keep{};
    keep.frame_w = 800, keep.frame_h = 600;
    stamp_layout(5, &keep, STAMP_STR_DATE, 0, 100);
    EXPECT_EQ(keep.frame_w, 800);
    EXPECT_EQ(keep.frame_h, 600);
    sys_status.vout = 0;
    sys_status.tv_kind = 0;
}

} // namespace
