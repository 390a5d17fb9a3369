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
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_osd_ocr.h"
#include "src/app/app_screen_test_util.h"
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
#include "src/peripheral/vout/vout_dev.h"
#include "src/comsvc/app_msg.h"
#include "src/ui/display.h"
#include "src/ui/gfx_blend.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"
#include "tests/support/screen_text.h"
#include "src/ui/gfx_text.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- texts -----------------------------------------------------------------------------------

TEST(app_osd_text, times_counters_and_the_zoom_ratio)
{
    struct Case {
        const char* name;
        std::string got, want;
    };
    // The got column is filled while the table is built, so the calls have all run before the
    // first check. Rows past a field's width show that high digits are dropped: 123 hours keep 23,
    // 12 hours on the play clock keep 2, counter 12345 keeps 2345, and zoom 1000 (ten times) keeps
    // only the units digit, giving x0.0. Zoom 100 gives a single space, not an empty text.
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
    // Language 2 puts the day first; 0 and 1 put the year first. Hour 0 reads as 12 AM, 12 stays
    // 12 PM and 13 becomes 01 PM. Single digits are accepted on input and padded on output. A
    // missing time, an hour of 25 or an empty text must give -1 with both outputs empty.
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
        // Fresh strings for each row, so a text left by the row before cannot satisfy a failing
        // row that expects empty output.
        std::string date, time;
        EXPECT_EQ(app_osd_clock_texts(c.text, std::strlen(c.text), c.language, &date, &time), c.result) << c.text;
        EXPECT_EQ(date, c.date) << c.text;
        EXPECT_EQ(time, c.time) << c.text;
    }
    // The length bounds the text: a cut text has no time.
    std::string date, time;
    // Ten characters cover exactly 2013:03:05, so the parser must stop there although the rest of
    // the literal, with a valid time, follows in memory.
    EXPECT_EQ(app_osd_clock_texts("2013:03:05 13:40", 10, 0, &date, &time), -1);
}

TEST(app_osd_text, resolutions_warnings_and_setting_bitmaps)
{
    struct Res {
        int32_t w, h, rate, result;
        const char* text;
    };
    // Rate codes 1 and -1 add no suffix, while 3 and 59 both read as 60P. Code 25 has no name here
    // and yields "unknownP", still with result 0. A width or height that is not positive is the
    // failing case: -1 and an empty text.
    for (const Res& r : {Res{1920, 1080, 1, 0, "1920x1080"}, Res{1280, 720, 3, 0, "1280x720 60P"},
                         Res{1280, 720, 59, 0, "1280x720 60P"}, Res{640, 480, 25, 0, "640x480 unknownP"},
                         Res{1920, 1080, -1, 0, "1920x1080"}, Res{0, 1080, 1, -1, ""}, Res{1920, -1, 1, -1, ""}}) {
        char out[32] = {};
        EXPECT_EQ(app_format_resolution(r.w, r.h, r.rate, out, sizeof out), r.result) << r.w << "x" << r.h;
        EXPECT_STREQ(out, r.text) << r.w << "x" << r.h;
    }
    // Six bytes hold five characters and the terminator. Cutting the text is not an error, so the
    // result stays 0 and a caller cannot learn from it that the text was shortened.
    char tiny[6] = {};
    EXPECT_EQ(app_format_resolution(1920, 1080, 1, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "1920x"); // cut, never past its room
    // A null output with a non-zero room must be refused, not written to.
    EXPECT_EQ(app_format_resolution(1920, 1080, 1, nullptr, 8), -1);

    struct Warn {
        uint32_t kind, string;
    };
    // Kinds 15 and 20 share string 38 with kind 0, which makes 38 the answer for kinds without a
    // text of their own. A new kind that is not added to the mapping would show that string.
    for (const Warn& w : {Warn{0, 38}, Warn{1, 446}, Warn{2, 43}, Warn{5, 451}, Warn{6, 457}, Warn{7, 47},
                          Warn{8, 46}, Warn{10, 251}, Warn{11, 45}, Warn{14, 456}, Warn{15, 38}, Warn{20, 38}})
        EXPECT_EQ(app_osd_warning_string(w.kind), w.string) << w.kind;

    struct Size {
        int32_t w, h;
        uint32_t bitmap;
    };
    // Width and height must both match: 1280 gives bitmap 2 with 720, 1 with 1024 and the fallback
    // 138 with 600. The same holds for 720 with 480 or 576, and for 2592 with 1728 or 1944.
    for (const Size& s : {Size{1920, 1080, 15}, Size{1280, 720, 2}, Size{1280, 1024, 1}, Size{720, 480, 67},
                          Size{720, 576, 68}, Size{2592, 1728, 25}, Size{2592, 1944, 26}, Size{3664, 2752, 54},
                          Size{1280, 600, 138}, Size{1000, 1000, 138}})
        EXPECT_EQ(app_osd_size_bitmap(s.w, s.h), s.bitmap) << s.w << "x" << s.h;
    struct Rate {
        uint32_t kind;
        int32_t code;
        uint32_t bitmap;
    };
    // The kind selects between bitmap sets, so code 30 gives 0x22 for kind 1 and 0x40 for kind 2.
    // Two different misses are pinned down: code 7 falls back to 0x8a, while code 120 of kind 1
    // gives 0.
    for (const Rate& r : {Rate{1, 30, 0x22}, Rate{2, 30, 0x40}, Rate{1, 60, 0x41}, Rate{2, 3, 0x40}, Rate{1, 15, 0x07},
                          Rate{2, 15, 0x8a}, Rate{1, 25, 0x1c}, Rate{2, 50, 0x3d}, Rate{1, 120, 0}, Rate{1, 7, 0x8a}})
        EXPECT_EQ(app_osd_rate_bitmap(r.kind, r.code), r.bitmap) << r.kind << "/" << r.code;
}

TEST(app_osd_text, play_speed_icons_names_and_file_labels)
{
    struct Speed {
        uint32_t direction, kind, speed, bitmap;
    };
    // Speeds of kind 0 count in 256ths: 256 is single speed, 512 double and 128 half. Values
    // between the steps (3 * 256, 100), the value past the top step (128 * 256) and 0 have no icon
    // and give 0. Kinds 1 and 2 get an icon with speed 0, and for kind 2 the direction picks 197
    // or 198. Kind 3 has none.
    for (const Speed& c : {Speed{0, 1, 0, 176}, Speed{1, 2, 0, 198}, Speed{0, 2, 0, 197}, Speed{0, 0, 256, 177},
                           Speed{0, 0, 512, 171}, Speed{0, 0, 64 * 256, 174}, Speed{1, 0, 256, 178},
                           Speed{1, 0, 16 * 256, 191}, Speed{0, 0, 128, 186}, Speed{0, 0, 4, 189},
                           Speed{1, 0, 64, 182}, Speed{0, 0, 3 * 256, 0}, Speed{0, 0, 128 * 256, 0},
                           Speed{0, 0, 0, 0}, Speed{0, 0, 100, 0}, Speed{0, 3, 256, 0}})
        EXPECT_EQ(app_osd_play_speed_bitmap(c.direction, c.kind, c.speed), c.bitmap)
            << c.direction << "/" << c.kind << "/" << c.speed;

    struct Name {
        const char16_t* path;
        const char16_t* name;
    };
    // Directories are dropped first. A base name of up to eight characters stays; LONGERNAME has
    // ten, so seven are kept and a tilde takes the eighth place. The extension is cut to three
    // letters, .WAVE to .WAV, and a name without a dot passes unchanged.
    for (const Name& c : {Name{u"D:\\DCIM\\100MEDIA\\FILE0001.JPG", u"FILE0001.JPG"},
                          Name{u"D:\\DCIM\\100MEDIA\\LONGERNAME.MP4", u"LONGERN~.MP4"},
                          Name{u"D:\\MISC\\NOEXT", u"NOEXT"}, Name{u"ABC.WAVE", u"ABC.WAV"}})
        EXPECT_EQ(app_osd_short_name(c.path), c.name);

    struct Label {
        const char* name;
        const char16_t* path;
        uint8_t fs;
        int32_t applet;
        bool adv;
        uint32_t kind;
        int32_t result;
        const char16_t* label;
    };
    // Labels are cut from the path by position, not parsed. FILE0042 in 100MEDIA gives 100-0042
    // for applet 29, but the thumbnail applet takes its three characters from DCIM and expects
    // DCI-0003. A file system or media kind without a label gives 0 and an empty text, whereas a
    // path with no dot, or with too few characters before it, gives -1. D:\A.WAV has four there
    // where nine are needed.
    const Label labels[] = {
        {"DCF applet 40", u"100MEDIA\\FILE0001.JPG", 0, 40, false, 3, 0, u"100-0001"},
        {"DCF applet 29, full path", u"D:\\DCIM\\100MEDIA\\FILE0042.MP4", 0, 29, false, 3, 0, u"100-0042"},
        {"DCF sound list", u"D:\\AUDIO\\SOUND0007.WAV", 0, 21, false, 1, 0, u"SOUND0007"},
        {"DCF thumbnails", u"D:\\DCIM\\100MEDIA\\FILE0003.MP4", 0, 27, false, 3, 0, u"DCI-0003"},
        {"DCF play list", u"D:\\PLIST\\LIST0005.TXT", 0, 27, false, 0, 0, u"0005"},
        {"AVCHD applet 29", u"D:\\AVCHD\\BDMV\\STREAM\\00012.MTS", 1, 29, false, 3, 0, u"00012"},
        {"AVCHD play list", u"D:\\AVCHD\\PLAYLIST\\00001.MPL", 1, 27, false, 0, 0, u"0001"},
        {"other file system", u"D:\\X\\FILE0001.JPG", 2, 40, false, 3, 0, u""},
        {"media kind past the lists", u"D:\\X\\FILE0001.JPG", 0, 27, false, 6, 0, u""},
        {"no dot", u"D:\\DCIM\\100MEDIA\\FILE0001", 0, 40, false, 3, -1, u""},
        {"too short for its label", u"A.JPG", 0, 40, false, 3, -1, u""},
        {"too short for nine", u"D:\\A.WAV", 0, 28, false, 1, -1, u""},
    };
    for (const Label& c : labels) {
        // Starting from a non-empty text proves that the function clears its output in the failing
        // and label-less rows too.
        std::u16string got = u"x";
        EXPECT_EQ(app_osd_file_label(c.path, c.fs, c.applet, c.adv, c.kind, &got), c.result) << c.name;
        EXPECT_EQ(got, c.label) << c.name;
    }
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
    // Main and seconds are separate texts because the seconds have a blending area of their own.
    // In modes 2 and 3 the main text therefore ends with a colon and the seconds continue it. Mode
    // 1 has no time and so no seconds; mode 0 and the unknown mode 7 leave both empty. Months here
    // count from 1, unlike those of rtc_tm_t further down.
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
        // Both outputs start filled, so an expected empty text shows that stamp_texts cleared it
        // and did not merely leave it alone.
        std::string main = "x", seconds = "x";
        stamp_texts(c.mode, c.language, c.clock, &main, &seconds);
        EXPECT_EQ(main, c.main) << c.name;
        EXPECT_EQ(seconds, c.seconds) << c.name;
    }
}

TEST(app_stamp_layout, frames_margins_and_scaling_put_the_text_at_the_bottom_right)
{
    profile_install_default();
    // The rows below change the live preferences in place, since stamp_layout takes the video
    // resolution from there and not as an argument.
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
    // Position is frame minus margin minus drawn size: 1920 - 128 - 30 = 1762 and 1080 - 72 - 25 =
    // 983. The area is six pixels wider than the measured text. Frames of 640 and 1440 squeeze the
    // width to three quarters (200 to 150, 400 to 300), unless the second stream goes out on HDMI
    // or TV, where the frame becomes 1920 wide and nothing is squeezed. Photos scale a 54 pixel
    // font: at 26/54 a width of 540 becomes 260.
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
        // All of these are shared state that outlives a row, so each row sets the full group;
        // leaving one out would let the output or photo size of an earlier row decide the frame.
        p.video_resolution = c.resolution;
        sys_status.photo_size_index = c.photo;
        sys_status.vout = c.vout;
        sys_status.tv_kind = c.tv_kind;
        // A zeroed area means the frame size checked below must come from stamp_layout itself.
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
    // For kind 5 the frame is an input: the caller has to fill it before the call, and the layout
    // must not replace it.
    keep.frame_w = 800, keep.frame_h = 600;
    stamp_layout(5, &keep, STAMP_STR_DATE, 0, 100);
    EXPECT_EQ(keep.frame_w, 800);
    EXPECT_EQ(keep.frame_h, 600);
    // sys_status is global, so the output selection is put back for whatever test runs next in
    // this process.
    sys_status.vout = 0;
    sys_status.tv_kind = 0;
}

// ---- on the screen ---------------------------------------------------------------------------

// The palette built into the application is the one the resources were made for.
TEST(app_osd_palette, is_the_resources_palette)
{
    uint8_t rgb[768] = {}, alpha[256] = {};
    // Both arrays are compared over their full length, 768 colour bytes and 256 alpha bytes.
    // Resources rebuilt with another palette fail here until the built-in copy is renewed as well.
    read_palette(rgb, alpha);
    EXPECT_EQ(std::memcmp(rgb, APP_OSD_RGB.data(), sizeof rgb), 0);
    EXPECT_EQ(std::memcmp(alpha, APP_OSD_ALPHA.data(), sizeof alpha), 0);
}

// A card with the built resources; inside the task: storage, the display module with the OSD
// palette, the graphics module with the card's resources and the OSD layout, an OSD buffer of
// the layout's size, the message queue and the application timers.
class app_osd_screen : public osd_resource_card {
protected:
    // Call this first inside the simulated task, before touching preferences, applet flags or OSD
    // operations: it selects the language and resets the applet table, timers and queue that they
    // depend on.
    static void start(uint8_t language)
    {
        static uint8_t rgb[768], alpha[256];
        // Static storage keeps these buffers alive after start returns, since their addresses are
        // handed to the display and graphics set-up and drawing goes on in the test body. They are
        // shared by all calls in the process, so the pixels are not cleared between cases.
        static image osd(OSD_LAYOUT_W, OSD_LAYOUT_H);
        read_palette(rgb, alpha);
        bring_up_graphics({{osd.px.data(), osd.w, osd.h, osd.w}, rgb, alpha});
        app_pref_live()->language = language;
        // The language goes to both the preferences and the graphics module, because operations
        // read the one and string lookup uses the other. A failed assertion returns from start
        // only; the calling test body goes on.
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, language, 0), 0);
        hmsg_queue_init();
        app_timer_init();
        app_applet_table_reset();
    }
};

// Looks for the blink handler among those of timer slot 2, the slot the tests drive with
// app_timer_dispatch(2). Registration is separate from visibility: a blinking warning is hidden on
// half of its ticks and still registered.
bool blink_registered()
{
    for (app_timer_fn f : app_timer_slot(2).handler)
        if (f == app_osd_blink_icon)
            return true;
    return false;
}

TEST_F(app_osd_screen, warnings_take_their_texts_and_blink_as_their_mode_says)
{
    struct Case {
        const char* name;
        uint32_t kind, blink;
        uint32_t string;
        int ticks;             // ticks given
        bool registered_after; // still blinking after them
        uint32_t applet_flags;
    };
    // Only blink modes 1 and 2 register the handler. Mode 1 ends by itself, on tick eleven and not
    // on ten; mode 2 still runs after fifteen. Mode 3 behaves like 0 and stays steady. With applet
    // flag 0x40 the handler remains registered, yet the warning stays lit on each tick.
    const Case cases[] = {
        {"card full stops after the eleventh tick", 8, 1, 46, 11, false, 0},
        {"ten ticks are not enough", 8, 1, 46, 10, true, 0},
        {"mode 2 keeps blinking", 11, 2, 45, 15, true, 0},
        {"unknown kind, steady", 20, 0, 38, 0, false, 0},
        {"steady for other modes", 6, 3, 457, 0, false, 0},
        {"an applet that keeps it steady", 7, 2, 47, 4, true, 0x40},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start(0);
            // This has to follow start, which resets the applet table. The flag is removed again
            // at the end of the case.
            app_cur_applet().flags |= c.applet_flags;
            app_osd_show_warning(c.kind, c.blink);
            EXPECT_EQ(param(OSD_OBJ_WARNING), c.string) << c.name;
            EXPECT_TRUE(shown(OSD_OBJ_WARNING)) << c.name;
            std::string seen;
            // Each tick leaves one mark, plus for visible and minus for hidden, so the whole
            // rhythm can be compared as a single string.
            for (int t = 1; t <= c.ticks; ++t) {
                app_timer_dispatch(2);
                seen += shown(OSD_OBJ_WARNING) ? '+' : '-';
            }
            EXPECT_EQ(blink_registered(), c.registered_after) << c.name;
            if (c.applet_flags) {
                EXPECT_EQ(seen, std::string(size_t(c.ticks), '+')) << c.name;
            } else if (c.ticks > 0) {
                // The warning begins visible, so the first tick hides it and odd ticks are the
                // dark ones. Eleven ticks give -+-+-+-+-+-, which means mode 1 ends with the
                // warning hidden.
                std::string want;
                for (int t = 1; t <= c.ticks; ++t)
                    want += t % 2 ? '-' : '+';
                EXPECT_EQ(seen, want) << c.name;
            }
            if (c.ticks == 0) {
                EXPECT_FALSE(blink_registered()) << c.name;
            }
            // Taken away: not blinking and hidden.
            app_osd_hide_blink_icon();
            EXPECT_FALSE(blink_registered()) << c.name;
            EXPECT_FALSE(shown(OSD_OBJ_WARNING)) << c.name;
            app_cur_applet().flags &= ~c.applet_flags;
        });
    }
}

TEST_F(app_osd_screen, the_message_box_comes_back_with_the_card_message_that_applies)
{
    struct Case {
        const char* name;
        int8_t card_state, card_busy;
        uint32_t string; // 0: the box stays closed
    };
    // The two card fields are read together: state 1 gives string 3 with busy 0, string 5 with
    // busy -3 and no message with 0x0c. State 0 means no card, and -1 with busy -2 an invalid one.
    const Case cases[] = {
        {"no card", 0, 0, 2},       {"invalid card", -1, -2, 4}, {"not formatted", 1, 0, 3},
        {"invalid format", 1, -3, 5}, {"ready FAT32", 1, 0x0c, 0},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            start(0);
            app_osd_show_msg_box(19);
            EXPECT_TRUE(shown(OSD_OBJ_MSG_BOX)) << c.name;
            EXPECT_EQ(param(OSD_OBJ_MSG_TEXT), 19u) << c.name;
            // Closing only takes the box and its text away. It is app_osd_hide_msg_box below that
            // goes on to look at the card and may open the box again with another text.
            app_osd_close_msg_box();
            EXPECT_FALSE(shown(OSD_OBJ_MSG_BOX) || shown(OSD_OBJ_MSG_TEXT)) << c.name;
            // The recorded time is put up before the card state changes, so the last check of the
            // case can tell whether hiding the box took it away. It must be gone with state 0 and
            // stay for the others, the invalid card included.
            app_osd_set_rec_time(5);
            app_osd_show_rec_time();
            sys_status.card_state = c.card_state;
            sys_status.card_busy = c.card_busy;
            app_osd_hide_msg_box();
            EXPECT_EQ(shown(OSD_OBJ_MSG_BOX), c.string != 0) << c.name;
            EXPECT_EQ(shown(OSD_OBJ_MSG_TEXT), c.string != 0) << c.name;
            if (c.string) {
                EXPECT_EQ(param(OSD_OBJ_MSG_TEXT), c.string) << c.name;
            }
            EXPECT_EQ(shown(OSD_OBJ_REC_TIME), c.card_state != 0) << c.name;
        });
    }
}

// What the operations write, read off the drawn OSD by tesseract in the language shown.
TEST_F(app_osd_screen, texts_read_back_from_the_drawn_osd)
{
    struct Case {
        const char* name;
        uint8_t language;
        // A plain function pointer is enough, as the operations in the table capture nothing; they
        // run later, inside the task, once start has set up the modules.
        void (*op)();
        uint32_t object;
        const char* lang;
        const char* want;
    };
    // Each row draws through the real operation and reads back one object. The length 16 covers
    // all of 2045:12:31 13:40, whose time must appear as 01:40PM. The resolution row passes object
    // id 4 directly and depends on the video resolution preference set before the operation runs.
    const Case cases[] = {
        {"card full, Russian", 2, [] { app_osd_show_warning(WARN_CARD_FULL, 0); }, OSD_OBJ_WARNING, "rus", "Карта заполнена"},
        {"card initializing, Russian", 2, [] { app_osd_show_warning(WARN_CARD_INITIALIZING, 2); }, OSD_OBJ_WARNING, "rus",
         "Инициализация карты"},
        {"card protected, English", 0, [] { app_osd_show_warning(WARN_CARD_PROTECTED, 1); }, OSD_OBJ_WARNING, "eng",
         "Card Protected"},
        {"recorded time", 2, [] { app_osd_set_rec_time(3725), app_osd_show_rec_time(); }, OSD_OBJ_REC_TIME, "eng",
         "01:02:05"},
        {"counter", 2, [] { app_osd_set_counter(1234), app_osd_show_counter(); }, OSD_OBJ_COUNTER, "eng", "1234"},
        {"clock date, day first", 2, [] { app_osd_show_clock_text("2045:12:31 13:40", 16); }, OSD_OBJ_DATE, "eng",
         "31/12/2045"},
        {"clock time", 2, [] { app_osd_show_clock_text("2045:12:31 13:40", 16); }, OSD_OBJ_TIME, "eng", "01:40PM"},
        {"resolution", 2, [] { app_osd_set_resolution_text(4); }, 4, "eng", "1920x1080"},
    };
    test_support::temp_dir dir("app_osd_ocr");
    for (const Case& c : cases) {
        std::string got;
        bool visible = false;
        // Results leave the task through captured variables and are checked after it ends. The
        // starting values, an empty text and false, make a task that stops early fail those
        // checks.
        sim::run_in_task([&] {
            start(c.language);
            // Display mode 3 shows date and time together; with a lower mode one of the two clock
            // rows would find its object hidden.
            app_pref_live()->datetime_display = 3;
            app_pref_live()->mode = 1;
            app_pref_live()->video_resolution = 2;
            profile_install_default();
            c.op();
            visible = shown(c.object);
            // The colour field packs a pair of indexes. The low byte is the text's, and passing it
            // to ocr keeps the outline pixels out of the picture.
            const uint8_t text = uint8_t(gobj_layout_obj(0, int(c.object))->colour & 0xff);
            got = ocr(crop(c.object), text, c.lang, dir);
        });
        EXPECT_TRUE(visible) << c.name;
        // One wrong character is allowed for a misreading by tesseract. A real error of one
        // character would pass as well, so exact contents belong in the text tables above.
        EXPECT_LE(camtest::edit_distance(got, c.want), 1u) << c.name << ": read \"" << got << "\"";
    }
}

// The date/time display mode of the preferences picks what the clock shows.
TEST_F(app_osd_screen, the_clock_shows_what_the_display_mode_asks_for)
{
    // The mode works as two bits: 1 is the date and 2 the time, so 3 shows both and 0 neither.
    for (uint8_t mode : {0, 1, 2, 3}) {
        sim::run_in_task([&] {
            start(0);
            app_pref_live()->datetime_display = mode;
            app_osd_set_date_time("2013/03/05", "14:07:09");
            EXPECT_EQ(shown(OSD_OBJ_DATE), mode == 1 || mode == 3) << int(mode);
            EXPECT_EQ(shown(OSD_OBJ_TIME), mode == 2 || mode == 3) << int(mode);
            // The strings are stored in every mode, hidden or not, and exactly as given: no
            // reordering and no change to twelve-hour form on this path.
            EXPECT_EQ(std::u16string(gfx_string(OSD_STR_DATE)), u"2013/03/05") << int(mode);
            EXPECT_EQ(std::u16string(gfx_string(OSD_STR_TIME)), u"14:07:09") << int(mode);
        });
    }
}

// The display button steps the detail level: the recorded time (group 2) goes at level 1, the
// date (group 1) at level 2, the warning line (group 6) stays, and level 0 brings all back.
TEST_F(app_osd_screen, the_display_levels_show_and_hide_their_groups)
{
    // Counts drawn pixels instead of asking for the object's visible flag, since what matters is
    // whether its group reaches the picture. Index 0 counts as empty, and up to 20 other pixels
    // are tolerated so that a neighbour reaching into the box does not count as text.
    auto lit = [](uint32_t id) {
        const image i = crop(id);
        size_t n = 0;
        for (uint8_t v : i.px)
            n += v != 0;
        return n > 20;
    };
    sim::run_in_task([&] {
        start(0);
        app_pref_live()->datetime_display = 3;
        app_osd_set_rec_time(61);
        app_osd_show_rec_time();
        app_osd_set_date_time("2013/03/05", "14:07:09");
        app_osd_show_warning(WARN_CARD_FULL, 0);
        struct Step {
            uint8_t level;
            bool rec_time, date, warning;
        };
        // Starting from the last level makes the first step wrap round: 2 to 0, then 1, 2 and 0
        // again. The final step proves that hidden groups return without their operations being
        // called again.
        sys_status.osd_level = 2;
        for (const Step& s : {Step{0, true, true, true}, Step{1, false, true, true}, Step{2, false, false, true},
                              Step{0, true, true, true}}) {
            app_osd_cycle_display_mode();
            EXPECT_EQ(sys_status.osd_level, s.level);
            EXPECT_EQ(lit(OSD_OBJ_REC_TIME), s.rec_time) << int(s.level);
            EXPECT_EQ(lit(OSD_OBJ_DATE), s.date) << int(s.level);
            EXPECT_EQ(lit(OSD_OBJ_WARNING), s.warning) << int(s.level);
        }
    });
}

// The microphone icon is the resource bitmap itself on the screen while sound is off, and gone
// while it is on.
TEST_F(app_osd_screen, the_microphone_icon_is_its_bitmap_while_sound_is_off)
{
    test_support::temp_dir dir("app_osd_mic");
    for (uint8_t audio : {0, 1}) {
        // An image has no default constructor, so one-pixel ones stand here until the task
        // replaces them.
        image drawn(1, 1), want(1, 1);
        sim::run_in_task([&] {
            start(2);
            app_pref_live()->audio_record = audio;
            app_osd_update_mic_icon();
            EXPECT_EQ(shown(OSD_OBJ_MIC), audio == 0);
            // The bitmap is assigned even while sound is on; only visibility differs between the
            // two passes.
            EXPECT_EQ(param(OSD_OBJ_MIC), OSD_BMP_MIC_OFF);
            drawn = crop(OSD_OBJ_MIC);
            const gfx_bitmap_t* b = gobj_bitmap_of(0, OSD_BMP_MIC_OFF, GFX_SRC_DIR);
            // On failure this leaves the lambda, not the test, so the comparison after the task
            // still runs with the one-pixel image.
            ASSERT_NE(b, nullptr);
            // A new image is all zeros, which is already the expected picture for sound on: an
            // empty box. Only for sound off is the bitmap decoded into it.
            want = image(drawn.w, drawn.h);
            if (audio == 0) {
                // The second group of numbers is the clip rectangle with inclusive corners, hence
                // width and height less one.
                gfx_canvas_t cv{{want.px.data(), want.w, want.h, want.w}, {0, 0, want.w - 1, want.h - 1}};
                gobj_decode_bitmap(cv, 0, 0, *b);
            }
        });
        write_pgm(dir.file("drawn.pgm"), drawn);
        write_pgm(dir.file("want.pgm"), want);
        // ImageMagick's AE metric counts the differing pixels and prints to the error stream,
        // which is why that stream is redirected. The expected 0 means that every colour index
        // matches.
        const std::string ae =
            fstest::run("compare -metric AE " + dir.file("drawn.pgm") + " " + dir.file("want.pgm") + " null: 2>&1");
        EXPECT_EQ(first_line(ae), "0") << "audio_record " << int(audio);
        size_t lit = 0;
        for (uint8_t v : want.px)
            lit += v != 0;
        // Guards the comparison against passing on two blank pictures: with sound off the icon
        // itself must have more than 100 pixels set.
        EXPECT_EQ(lit > 100, audio == 0) << "audio_record " << int(audio);
    }
}

// ---- the date stamp in its blending areas ------------------------------------------------------

// The text of an area's current buffer: drawn pixels (alpha) whose luma is the text colour's
// rather than the outline's, as white on black for tesseract.
image area_text(int area, int w, int h, uint8_t text_luma, uint8_t outline_luma)
{
    // An area that is absent or not valid gives a blank image, so a layer that was not drawn shows
    // up as a failed reading and not as a crash.
    const gb_area_t* a = gblend_area(area);
    image out(w, h);
    if (!a || !a->valid)
        return out;
    const int k = a->current;
    // The midpoint separates the two colours. With a text luma of 200 and an outline of 40 the cut
    // is 120 and brighter pixels are text; for dark text on a light outline the comparison turns
    // round.
    const uint8_t cut = uint8_t((int(text_luma) + int(outline_luma)) / 2);
    const bool text_brighter = text_luma > outline_luma;
    for (int y = 0; y < h && y < a->height; ++y)
        for (int x = 0; x < w && x < a->width; ++x) {
            // The area's rows are a->width apart while the output's are w apart, so the two
            // indexes must be computed separately. Anything requested beyond the area stays 0.
            const size_t at = size_t(y) * size_t(a->width) + size_t(x);
            const bool text = a->alpha[k][at] != 0 && ((a->luma[k][at] > cut) == text_brighter);
            // Text is marked with 1, the index the callers pass to ocr as the text colour.
            out.px[size_t(y) * size_t(w) + size_t(x)] = text ? 1 : 0;
        }
    return out;
}

// Takes the luma from the display module's own converted palette, the first of the entry's
// components, so it must run after start has brought the display up.
uint8_t palette_luma(int index)
{
    disp_osd_buf_t rec{};
    mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&rec));
    return rec.ycc[index][0];
}

TEST_F(app_osd_screen, the_stamp_draws_the_clocks_own_date_into_its_areas)
{
    struct Case {
        const char* name;
        uint8_t mode, language;
        rtc_tm_t clock; // sec, min, hour, mday, mon (0-11), year
        int32_t layers;
        const char* date;
        const char* seconds;
        bool gps = false;
        int32_t call = 1;
        uint32_t targets = 1; // registered blend targets, bit (mode - 1)
    };
    const rtc_tm_t march45{9, 7, 14, 5, 2, 2045, 0, 0, 0};
    // Months count from 0, so 2 is March and 11 December. The date line is one layer, seconds add
    // one in the modes with a time, and the GPS line adds one: brand gives 2, date alone 1, GPS
    // with date 2. Call 2 is the photo, where GPS is left out and, with mode 0, nothing is drawn
    // and no target registered.
    const Case cases[] = {
        {"2045, brand, day first", 3, 2, {58, 59, 23, 31, 11, 2045, 0, 0, 0}, 2, "MIRVOS V7 31/12/2045 23:59:", "58"},
        {"2026, year first", 3, 0, {9, 7, 14, 5, 2, 2026, 0, 0, 0}, 2, "MIRVOS V7 2026/03/05 14:07:", "09"},
        {"date only", 1, 2, march45, 1, "05/03/2045", ""},
        {"none", 0, 2, march45, 0, "", "", false, 1, 0},
        {"GPS line alone", 0, 2, march45, 1, "", "", true},
        {"GPS line above the date", 1, 2, march45, 2, "05/03/2045", "", true},
        {"a photo never stamps the GPS line", 0, 2, march45, 0, "", "", true, 2, 0},
    };
    test_support::temp_dir dir("app_stamp_ocr");
    for (const Case& c : cases) {
        std::string date, seconds, gps;
        int32_t layers = -1;
        stamp_area_t d{}, s{};
        sim::run_in_task([&] {
            start(c.language);
            profile_install_default();
            rtc_init();
            // The clock is set before stamp_setup, which draws from it; the other order would
            // stamp an earlier time.
            rtc_set_time(&c.clock);
            app_pref_t& p = *app_pref_live();
            p.stamp_mode = c.mode;
            p.video_system = 0;
            p.video_resolution = 1; // 1920 x 1080
            p.gps_on = c.gps;
            p.photo_size = 0;
            sys_status.photo_size_index = 3;
            // Drops what the case before left in the stamp module, so the layers and targets
            // counted below belong to this setup alone.
            stamp_forget();
            // The source has two spaces before 60, while the expected reading further down has
            // one, because tesseract does not keep the width of a gap.
            stamp_set_gps_text_source([] { return "N022.5000 E113.9000  60 km/h"; });
            // Both requests are raised by hand to see which ones the setup takes. The date's is
            // cleared in every row, even with mode 0; the GPS one stays pending unless the GPS
            // line is really laid out.
            sys_status.date_relayout = 1;
            sys_status.gps_relayout = 1;
            layers = stamp_setup(c.call);
            EXPECT_EQ(sys_status.date_relayout, 0) << c.name;
            EXPECT_EQ(sys_status.gps_relayout, c.gps && c.call != 2 ? 0 : 1) << c.name;
            EXPECT_EQ(stamp_registered_targets(), c.targets) << c.name;
            // Area 0 holds the GPS line, 1 the date and brand, 2 the seconds. The areas are copied
            // here so that their geometry can be checked after the task.
            d = stamp_area(1);
            s = stamp_area(2);
            const uint8_t text = palette_luma(31), outline = palette_luma(20);
            if (c.gps && c.call != 2) {
                const stamp_area_t& g = stamp_area(0);
                gps = ocr(area_text(0, g.draw_w, g.draw_h, text, outline), 1, "eng", dir);
                // One text line above the date line, at the same right margin.
                EXPECT_EQ(g.x + g.draw_w, 1920 - 128) << c.name;
            }
            // The date is read only when there are more layers than the GPS line accounts for;
            // otherwise area 1 was not drawn in this case.
            if (c.layers > (c.gps ? 1 : 0) && c.mode != 0) {
                date = ocr(area_text(1, d.draw_w, d.draw_h, text, outline), 1, "eng", dir);
                if (c.mode >= 2)
                    seconds = ocr(area_text(2, s.draw_w, s.draw_h, text, outline), 1, "eng", dir);
            }
        });
        EXPECT_EQ(layers, c.layers) << c.name;
        if (c.gps && c.call != 2) {
            EXPECT_LE(camtest::edit_distance(gps, "N022.5000 E113.9000 60 km/h"), 1u) << c.name << ": read \"" << gps << "\"";
        }
        if (c.mode != 0) {
            EXPECT_LE(camtest::edit_distance(date, c.date), 1u) << c.name << ": read \"" << date << "\"";
        }
        if (c.mode >= 2) {
            // Modes 2 and 3 are the ones with a time. The seconds are just two digits, so the one
            // allowed misreading is half the text; the position checks below are exact.
            EXPECT_LE(camtest::edit_distance(seconds, c.seconds), 1u) << c.name << ": read \"" << seconds << "\"";
            // The seconds end 128 pixels from the right edge and 72 from the bottom of a
            // 1920 x 1080 frame; the date ends where they begin.
            EXPECT_EQ(1920 - s.x - s.draw_w, 128) << c.name;
            EXPECT_EQ(1080 - s.y - s.draw_h, 72) << c.name;
            EXPECT_EQ(d.x + d.draw_w, s.x) << c.name;
            EXPECT_EQ(d.y, s.y) << c.name;
        }
    }
}

} // namespace
