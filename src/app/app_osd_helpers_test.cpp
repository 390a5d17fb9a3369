// The OSD helpers of the menus and players: the time label and the encoder page's value texts,
// the thumbnail frames, the bars, the zoom window and the moving marker as the graphics module
// holds them; and the mode helpers against the image pipeline and the sensor commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_image_player.h"
#include "src/app/app_media_player.h"
#include "src/app/app_osd.h"
#include "src/app/app_osd_card_fixture.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_test_util.h"
#include "src/app/app_video_player.h"
#include "src/fio/ff_names.h"
#include "src/fio/fs_test_util.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/i2c/idc.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_resource.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_obj.h"
#include "src/ui/gfx_res.h"

namespace {

// ---- texts -----------------------------------------------------------------------------------

TEST(app_osd_labels, time_label_in_each_time_setup_format)
{
    rtc_tm_t t{};
    t.year = 2026, t.mon = 2, t.mday = 5, t.hour = 9, t.min = 7;
    struct Case {
        uint8_t pref_byte2;
        uint32_t language;
        const char* want;
    };
    for (const Case& c : {Case{0, 0, "2026/03/05 09:07"}, Case{0, 1, "2026/03/05 09:07"}, Case{0, 2, "5.3.2026 09:07"},
                          Case{1, 0, "3.5.2026 09:07"}, Case{1, 2, "3.5.2026 09:07"}})
        EXPECT_EQ(app_osd_time_label_text(t, c.pref_byte2, c.language), c.want) << int(c.pref_byte2) << "/" << c.language;
}

TEST(app_osd_labels, encoder_page_value_texts_by_group_field_and_value)
{
    struct Case {
        uint8_t kind;
        int32_t value;
        uint32_t field;
        const char* want;
    };
    const Case cases[] = {
        {0, 0, 0, "ADV"},   {0, 1, 0, "SIM"},   {0, 8, 1, "  8"},   {0, 24, 2, " 24"},
        {1, 0, 0, "QLTY"},  {1, 1, 0, "MANU"},  {1, 1, 1, "CBR"},   {1, 2, 1, "PCBR"},
        {1, 3, 1, "VBR"},   {1, 125, 2, "12.5"}, {1, 300, 2, "30.0"}, {1, 7, 2, "0.7"},
        {1, 40, 3, " 40"},  {2, -6, 0, " -6"},  {2, 2, 2, "  2"},   {3, 0, 0, "Yes"},
        {3, 255, 0, ""},    {3, 110, 5, "110"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app_menu_bitrate_text(c.kind, c.value, c.field), c.want)
            << "kind " << int(c.kind) << " field " << c.field << " value " << c.value;
}

// ---- geometry --------------------------------------------------------------------------------

TEST(app_osd_bars, level_over_max_gives_the_bar_length_in_each_layout)
{
    struct Case {
        int32_t level, max;
        osd_triple_t level_bar;
        int32_t volume_bar;
    };
    const Case cases[] = {
        {0, 8, {0, 0, 0}, 0},        {4, 8, {120, 120, 240}, 100}, {8, 8, {240, 240, 480}, 200},
        {1, 3, {80, 80, 160}, 66},   {12, 8, {240, 240, 480}, 200}, {-2, 8, {0, 0, 0}, 0},
        {5, 0, {0, 0, 0}, 0},        {5, -4, {0, 0, 0}, 0},        {0x7fffffff, 1, {240, 240, 480}, 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app_osd_level_bar_lengths(c.level, c.max), c.level_bar) << c.level << "/" << c.max;
        EXPECT_EQ(app_osd_bar_length(c.level, c.max, OSD_VOLUME_BAR_FULL), c.volume_bar) << c.level << "/" << c.max;
    }
}

// ---- on the graphics module ------------------------------------------------------------------

// The graphics module with the built resources from a card and the OSD layout, inside a task.
class app_osd_helpers : public osd_resource_card {
protected:
    static void start()
    {
        static std::vector<uint8_t> osd(size_t(OSD_LAYOUT_W) * OSD_LAYOUT_H);
        static std::array<uint8_t, 768> rgb = APP_OSD_RGB;
        static std::array<uint8_t, 256> alpha = APP_OSD_ALPHA;
        bring_up_graphics({{osd.data(), OSD_LAYOUT_W, OSD_LAYOUT_H, OSD_LAYOUT_W}, rgb.data(), alpha.data()});
        app_test::reset_app_state();
        ASSERT_EQ(mw_graphics_cmd(GFX_SET_LANGUAGE, 0, 0), 0);
    }
};

const gobj_obj_t& obj(uint32_t id)
{
    static const gobj_obj_t none{};
    const gobj_obj_t* o = gobj_layout_obj(0, int(id));
    return o ? *o : none;
}
bool shown(uint32_t id) { return obj(id).state & 4u; }
std::u16string text(uint32_t id)
{
    const char16_t* s = gfx_string(id);
    return s ? std::u16string(s) : u"(none)";
}
struct box {
    int x, y, w, h;
    bool operator==(const box&) const = default;
};
box box_of(uint32_t id) { return {obj(id).x, obj(id).y, obj(id).w, obj(id).h}; }
std::ostream& operator<<(std::ostream& o, const box& b) { return o << b.x << "," << b.y << " " << b.w << "x" << b.h; }

TEST_F(app_osd_helpers, labels_reach_their_strings)
{
    sim::run_in_task([&] {
        start();
        rtc_tm_t t{};
        t.year = 2031, t.mon = 11, t.mday = 24, t.hour = 23, t.min = 59;
        struct Case {
            uint8_t pref_byte2, language;
            const char16_t* want;
        };
        for (const Case& c : {Case{0, 0, u"2031/12/24 23:59"}, Case{0, 2, u"24.12.2031 23:59"}, Case{1, 0, u"12.24.2031 23:59"}}) {
            sys_status.pref_byte2 = c.pref_byte2;
            app_pref_live()->language = c.language;
            EXPECT_EQ(app_osd_set_time_label(t), 0x6du);
            EXPECT_EQ(text(0x6d), c.want);
        }
        // The page's group decides the text; each field has its own string.
        app_menu_set_bitrate_kind(1);
        EXPECT_EQ(app_menu_set_bitrate_text(2, 1), 395u);
        EXPECT_EQ(app_menu_set_bitrate_text(155, 2), 396u);
        EXPECT_EQ(app_menu_set_bitrate_text(9, 17), 411u);
        EXPECT_EQ(text(395), u"PCBR");
        EXPECT_EQ(text(396), u"15.5");
        EXPECT_EQ(text(411), u"  9");
        app_menu_set_bitrate_kind(3);
        EXPECT_EQ(app_menu_set_bitrate_text(0, 0), 394u);
        EXPECT_EQ(text(394), u"Yes");
        // Past the value strings: nothing is written.
        EXPECT_EQ(app_menu_set_bitrate_text(7, 18), 0u);
        EXPECT_EQ(app_menu_set_bitrate_text(7, 0xffffffffu), 0u);
        EXPECT_EQ(text(411), u"  9");
    });
}

TEST_F(app_osd_helpers, thumbnail_frames_are_placed_and_shown_at_most_six)
{
    const app_thumb_pos_t pos[9] = {{0, 0}, {120, 0}, {240, 0}, {0, 100}, {120, 100}, {240, 100}, {5, 5}, {6, 6}, {7, 7}};
    // (2 (x + 60), y + 60) and the mirrored corner (460 - that, 235 - that), whichever comes first.
    const box want[6] = {{120, 60, 220, 115}, {100, 60, 260, 115}, {-1, 60, 0, 115},
                         {120, 75, 220, 85},  {100, 75, 260, 85},  {-1, 75, 0, 85}};
    sim::run_in_task([&] {
        start();
        for (uint32_t n : {1u, 3u, 6u, 9u}) {
            ASSERT_EQ(app_osd_layout_install(GFX_SRC_DIR), 0); // the objects as the layout has them
            const box untouched = box_of(OSD_OBJ_THUMB_FRAME);
            app_osd_place_thumb_frames(pos, n);
            app_osd_show_thumb_frames(n);
            for (uint32_t i = 0; i < OSD_THUMB_FRAMES; ++i) {
                const bool used = i < n;
                box w = want[i];
                if (w.x < 0) { // x 600: the corner (-140) comes first, cut at the screen's edge
                    w.x = 0, w.w = 600;
                }
                EXPECT_EQ(box_of(OSD_OBJ_THUMB_FRAME + i), used ? w : untouched) << "n " << n << " frame " << i;
                EXPECT_EQ(shown(OSD_OBJ_THUMB_FRAME + i), used) << "n " << n << " frame " << i;
                EXPECT_EQ(shown(OSD_OBJ_THUMB_MARK + i), used) << "n " << n << " mark " << i;
            }
            // Nothing past the six pairs moves or shows: the marks' objects keep their place.
            for (uint32_t i = 0; i < OSD_THUMB_FRAMES; ++i)
                EXPECT_EQ(box_of(OSD_OBJ_THUMB_MARK + i), (box{0, 0, 32, 32})) << "n " << n;
            EXPECT_FALSE(shown(55)) << "n " << n;
            app_osd_hide_thumb_frames();
            for (uint32_t id = OSD_OBJ_THUMB_FRAME; id < OSD_OBJ_THUMB_MARK + OSD_THUMB_FRAMES; ++id)
                EXPECT_FALSE(shown(id)) << "n " << n << " object " << id;
        }
    });
}

TEST_F(app_osd_helpers, bars_take_their_length_and_show)
{
    sim::run_in_task([&] {
        start();
        const box level0 = box_of(OSD_OBJ_LEVEL_BAR), volume0 = box_of(OSD_OBJ_VOLUME_BAR);
        app_osd_show_level_icons();
        EXPECT_TRUE(shown(OSD_OBJ_LEVEL_ICON));
        EXPECT_TRUE(shown(OSD_OBJ_LEVEL_BAR));
        EXPECT_FALSE(shown(OSD_OBJ_VOLUME_ICON));
        app_osd_show_volume_icons();
        EXPECT_TRUE(shown(OSD_OBJ_VOLUME_ICON));
        EXPECT_TRUE(shown(OSD_OBJ_VOLUME_BAR));
        struct Case {
            int32_t level, max, level_w, volume_w;
        };
        for (const Case& c : {Case{3, 4, 180, 150}, Case{9, 4, 240, 200}, Case{3, 0, 0, 0}, Case{-1, 4, 0, 0}}) {
            app_osd_draw_level_bar(c.level, c.max);
            app_osd_draw_volume_level(c.level, c.max);
            // The length changes; the bar stays where it was, as high as it was.
            EXPECT_EQ(box_of(OSD_OBJ_LEVEL_BAR), (box{level0.x, level0.y, c.level_w, level0.h})) << c.level << "/" << c.max;
            EXPECT_EQ(box_of(OSD_OBJ_VOLUME_BAR), (box{volume0.x, volume0.y, c.volume_w, volume0.h})) << c.level << "/" << c.max;
            EXPECT_TRUE(shown(OSD_OBJ_LEVEL_BAR));
        }
    });
}

TEST_F(app_osd_helpers, zoom_window_hidden_at_100_and_placed_from_the_rectangle_above)
{
    const box nav{OSD_ZOOM_NAV_X, OSD_ZOOM_NAV_Y, OSD_ZOOM_NAV_W, OSD_ZOOM_NAV_H};
    struct Case {
        const char* name;
        app_zoom_rect_t rect;
        uint32_t percent;
        bool shown;
        box part;
    };
    const Case cases[] = {
        {"100 hides", {0, 0, 960, 540, 1920, 1080}, 100, false, {}},
        {"50 hides", {0, 0, 960, 540, 1920, 1080}, 50, false, {}},
        {"left top half", {0, 0, 960, 540, 1920, 1080}, 200, true, {560, 300, 64, 48}},
        {"right bottom quarter", {1440, 810, 480, 270, 1920, 1080}, 400, true, {560 + 96, 300 + 72, 32, 24}},
        {"a rectangle past the picture stays in the frame", {1900, 1000, 960, 540, 1920, 1080}, 200, true,
         {560 + 64, 300 + 48, 64, 48}},
        {"no rectangle: the centred part", {0, 0, 0, 0, 0, 0}, 400, true, {560 + 48, 300 + 36, 32, 24}},
        {"a tiny part keeps a pixel", {10, 10, 1, 1, 1920, 1080}, 1000, true, {560, 300, 1, 1}},
    };
    sim::run_in_task([&] {
        start();
        for (const Case& c : cases) {
            app_osd_set_zoom_window(300);
            app_osd_set_zoom_rect(c.rect);
            app_osd_set_zoom_window(c.percent);
            EXPECT_EQ(shown(OSD_OBJ_ZOOM_NAV), c.shown) << c.name;
            EXPECT_EQ(shown(OSD_OBJ_ZOOM_PART), c.shown) << c.name;
            if (c.shown) {
                EXPECT_EQ(box_of(OSD_OBJ_ZOOM_NAV), nav) << c.name;
                EXPECT_EQ(box_of(OSD_OBJ_ZOOM_PART), c.part) << c.name;
            }
        }
    });
}

// The media player's rows by mode over a screen where an emergency clip's mark was just shown:
// the mark (bitmap 132 on object 114 over object 115) only for a clip named EMG_ in mode 1, the
// status line on object 4, the photo rows of mode 3 and their removal in mode 4.
TEST_F(app_osd_helpers, media_player_rows_by_mode_and_the_emergency_mark_only_on_an_emergency_clip)
{
    constexpr uint32_t OBJECTS[] = {4, 37, 60, 63, MPLAY_OBJ_MARK, MPLAY_OBJ_MARK_BACK};
    struct Case {
        const char* name;
        const char16_t* file;
        std::vector<int32_t> modes;
        const char* shown; // one character per object above: 1 shown, 0 hidden, - not looked at
    };
    const Case cases[] = {
        {"emergency clip", u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4", {1}, "1--111"},
        {"plain clip", u"D:\\DCIM\\100MEDIA\\TAVO0003.MP4", {1}, "1--100"},
        {"EMG without its underscore", u"D:\\DCIM\\100MEDIA\\EMG0004.MP4", {1}, "1--100"},
        {"reset", u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4", {0}, "0---00"},
        {"hide", u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4", {2}, "0---00"},
        {"photo", u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4", {3}, "111100"},
        {"photo left", u"D:\\DCIM\\100MEDIA\\EMG_0002.MP4", {3, 4}, "000000"},
    };
    const auto name_into = [](const char16_t* file) {
        char16_t* out = video_player_ctx().cur_name;
        std::fill_n(out, VMP_PATH_UNITS, u'\0');
        std::copy_n(file, std::char_traits<char16_t>::length(file), out);
    };
    sim::run_in_task([&] {
        start();
        image_player_ctx().zoom = 200;
        for (const Case& c : cases) {
            name_into(u"D:\\DCIM\\100MEDIA\\EMG_0001.MP4");
            ASSERT_EQ(media_player_osd(1), 0);
            ASSERT_TRUE(shown(MPLAY_OBJ_MARK_BACK) && shown(MPLAY_OBJ_MARK)) << "the mark to take down";
            name_into(c.file);
            for (int32_t m : c.modes)
                EXPECT_EQ(media_player_osd(m), 0) << c.name;
            std::string got;
            for (size_t i = 0; i < std::size(OBJECTS); ++i)
                got += c.shown[i] == '-' ? '-' : shown(OBJECTS[i]) ? '1' : '0';
            EXPECT_EQ(got, c.shown) << c.name;
            if (shown(MPLAY_OBJ_MARK))
                EXPECT_EQ(obj(MPLAY_OBJ_MARK).param, MPLAY_BMP_EMERGENCY) << c.name;
            if (c.modes.back() == 3) {
                EXPECT_EQ(obj(37).param, 87u) << c.name;
                EXPECT_EQ(text(obj(OSD_OBJ_ZOOM_RATIO).param), u"x2.0") << c.name;
            }
        }
        // The hosted video player's OSD calls reach these rows only while the media player is
        // on the applet chain, whichever applet is current (the menu is while a player comes
        // back from it).
        applet_t& media = *app_applet_table[APP_MEDIA_PLAYER];
        const uint32_t was = media.flags;
        const int32_t was_current = app_cur_index;
        name_into(u"D:\\DCIM\\100MEDIA\\EMG_0001.MP4");
        media_player_osd(0);
        media.flags &= ~APPLET_ACTIVE;
        app_cur_index = APP_VIDEO_PLAYER;
        video_player_osd(1);
        EXPECT_FALSE(shown(MPLAY_OBJ_MARK_BACK)) << "the video player on its own";
        media.flags |= APPLET_ACTIVE;
        app_cur_index = APP_MENU;
        video_player_osd(1);
        EXPECT_TRUE(shown(MPLAY_OBJ_MARK_BACK)) << "hosted by the media player, back from the menu";
        video_player_osd(0);
        EXPECT_FALSE(shown(MPLAY_OBJ_MARK_BACK)) << "hosted, reset";
        media.flags = was;
        app_cur_index = was_current;
    });
}

// A movie in the media player back from the menu: its zoom undone only when the output changed
// while the menu was open (either saved display byte differs) and the movie was zoomed, the
// factor shown anew then; the movie's rows come back either way (the status row of object 4).
TEST_F(app_osd_helpers, media_player_movie_back_from_the_menu_undoes_the_zoom_only_after_an_output_change)
{
    struct Case {
        const char* name;
        bool output_changed, zoomed;
        int32_t want_zoom;
        const char16_t* want_factor;
    };
    const Case cases[] = {
        {"output changed while zoomed", true, true, 100, u" "},
        {"output kept", false, true, 200, u"x2.0"},
        {"output changed, not zoomed", true, false, 200, u"x2.0"},
    };
    sim::run_in_task([&] {
        start();
        applet_t& media = *app_applet_table[APP_MEDIA_PLAYER];
        applet_t& video = *app_applet_table[APP_VIDEO_PLAYER];
        const uint32_t media_was = media.flags, video_was = video.flags;
        const int32_t current_was = app_cur_index;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            media.flags |= APPLET_ACTIVE | APPLET_RUNNING;
            video.flags |= APPLET_ACTIVE | APPLET_RUNNING;
            video.flags2 = c.zoomed ? VPLAY2_ZOOMED | VPLAY2_PAN : 0;
            media_player_kind().cur = APP_PLAY_KIND_MOVIE;
            video_player_ctx().zoom = 200;
            app_osd_set_zoom_ratio(200);
            video_player_ctx().menu_disp_a = sys_status.vout;
            video_player_ctx().menu_disp_b = sys_status.disp_mode + (c.output_changed ? 1u : 0u);
            VMP_gfx_hide_obj(4);
            app_cur_index = APP_MENU;
            EXPECT_EQ(media_player_start(), 0);
            EXPECT_EQ(video_player_ctx().zoom, c.want_zoom);
            EXPECT_EQ((video.flags2 & (VPLAY2_ZOOMED | VPLAY2_PAN)) != 0, c.zoomed && !c.output_changed);
            EXPECT_EQ(text(obj(OSD_OBJ_ZOOM_RATIO).param), c.want_factor);
            EXPECT_TRUE(shown(4)) << "the movie's status row";
        }
        media_player_kind() = media_kind_t{};
        media.flags = media_was;
        video.flags = video_was;
        video.flags2 = 0;
        video_player_ctx().zoom = 100;
        app_cur_index = current_was;
    });
}

TEST_F(app_osd_helpers, the_marker_steps_and_moves_between_start_and_end)
{
    struct Case {
        int32_t a, b;
        osd_triple_t step, move;
    };
    // Start (60, 60, 160), end (660, 660, 1760), the move's end less (10, 5, 15).
    const Case cases[] = {
        {4, 0, {60, 60, 160}, {60, 60, 160}},    {4, 1, {210, 210, 560}, {207, 208, 556}},
        {4, 4, {660, 660, 1760}, {650, 655, 1745}}, {0, 0, {60, 60, 160}, {60, 60, 160}},
        {0, 1, {660, 660, 1760}, {650, 655, 1745}}, {3, 1, {260, 260, 693}, {256, 258, 688}},
        {4, 9, {660, 660, 1760}, {650, 655, 1745}}, {4, -2, {60, 60, 160}, {60, 60, 160}},
    };
    sim::run_in_task([&] {
        start();
        app_osd_marker_setup();
        EXPECT_EQ(box_of(OSD_OBJ_MARKER).x, 60);
        EXPECT_EQ(obj(OSD_OBJ_MARKER).param, 0x75u);
        EXPECT_EQ(obj(OSD_OBJ_MARKER_LEFT).param, OSD_BMP_NONE);
        EXPECT_EQ(obj(OSD_OBJ_MARKER_RIGHT).param, OSD_BMP_NONE);
        EXPECT_EQ(box_of(OSD_OBJ_MARKER_BAR).x, 60);
        EXPECT_EQ(box_of(OSD_OBJ_MARKER_BAR).w, 600);
        EXPECT_EQ(app_osd_marker_pos(), (osd_triple_t{0, 0, 0}));
        const int row = box_of(OSD_OBJ_MARKER).y;
        for (const Case& c : cases) {
            const int before = box_of(OSD_OBJ_MARKER).x;
            EXPECT_EQ(app_osd_anim_step(c.a, c.b), c.step) << c.a << "," << c.b;
            EXPECT_EQ(box_of(OSD_OBJ_MARKER).x, before) << "a step does not move it";
            EXPECT_EQ(app_osd_anim_move(c.a, c.b), c.move) << c.a << "," << c.b;
            EXPECT_EQ(box_of(OSD_OBJ_MARKER).x, c.move[0]) << c.a << "," << c.b;
            EXPECT_EQ(box_of(OSD_OBJ_MARKER).y, row);
        }
        // The side marks beside the current position, then the span back to the start.
        app_osd_anim_move(4, 1);
        app_osd_marker_place_330();
        app_osd_marker_place_331();
        EXPECT_EQ(box_of(OSD_OBJ_MARKER_LEFT).x, 207 - 3);
        EXPECT_EQ(box_of(OSD_OBJ_MARKER_RIGHT).x, 207 + 3);
        EXPECT_EQ(obj(OSD_OBJ_MARKER_LEFT).param, 164u);
        EXPECT_EQ(obj(OSD_OBJ_MARKER_RIGHT).param, 164u);
        app_osd_marker_span();
        EXPECT_EQ(box_of(OSD_OBJ_MARKER_RIGHT), (box{60, row, 207 - 60, 10}));
    });
}

// ---- mode helpers ------------------------------------------------------------------------------

// The neutral matrices reach the pipeline's own records for the flags given, and only those.
TEST(app_mode_input, identity_matrices_reach_the_image_pipeline)
{
    const img_rgb2rgb_t other{{900, 1, 2, 3, 900, 4, 5, 6, 900}};
    const img_rgb2yuv_t other_yuv{{263, 516, 100, -152, -298, 450, 450, -377, -73}, 16, 128, 128};
    const int16_t id[9] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
    auto is_identity = [&](const int16_t* m) { return std::equal(m, m + 9, id); };
    struct Case {
        uint32_t a, b, c;
    };
    iav_fixture::run_booted([&] {
        mw_registry_clear();
        img_mgr_reset();
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, reinterpret_cast<mw_arg_t>(&img_sensor_ops), 0), 0);
        img_state_t& s = img_state();
        s.cur_kind = IMG_KIND_VIDEO;
        for (const Case& c : {Case{1, 0, 0}, Case{0, 1, 0}, Case{0, 0, 1}, Case{1, 1, 1}, Case{0, 0, 0}}) {
            s.rgb2rgb_video = s.rgb2rgb_still = other;
            img_cb_set_rgb2yuv(0, other_yuv);
            ASSERT_EQ(app_set_identity_matrices(c.a, c.b, c.c), 0);
            dly_tsk(50);
            EXPECT_EQ(is_identity(s.rgb2rgb_video.m), c.a != 0) << c.a << c.b << c.c;
            EXPECT_EQ(is_identity(s.rgb2rgb_still.m), c.b != 0) << c.a << c.b << c.c;
            // The YUV matrix as given (the picture adjustment works on top of it).
            EXPECT_EQ(is_identity(img_cb_rgb2yuv(0).m), c.c != 0) << c.a << c.b << c.c;
        }
    }, {.settle_ms = 0});
}

// The digital zoom stops, the input gets 100 ms of simulated time, then the video input is set
// for the current resolution.
TEST(app_mode_input, input_mode_stops_the_zoom_and_waits_before_the_input)
{
    static uint32_t stop_at = 0, input_at = 0;
    sim::run_in_task([&] {
        using namespace mwapi_test;
        setup(F_SENSOR | F_RECORDER);
        app_test::reset_app_state();
        sys_status.sensor_mode = 1;
        stop_at = input_at = 0;
        g_hook[0xb60008a6u] = [](mw_arg_t, mw_arg_t) { stop_at = app_test::now_ms(); };
        g_hook[0xb6000889u] = [](mw_arg_t, mw_arg_t) { input_at = app_test::now_ms(); };
        const uint32_t t0 = app_test::now_ms();
        app_apply_input_mode();
        std::vector<mw_cmd_t> sensor;
        for (const seen_t& s : g_seen)
            if (mw_cmd_module(s.code) == 0xb6)
                sensor.push_back(s.code);
        ASSERT_FALSE(sensor.empty());
        EXPECT_EQ(sensor.front(), 0xb60008a6u);
        EXPECT_EQ(stop_at, t0);
        EXPECT_GE(input_at, stop_at + 100);
        EXPECT_LE(input_at, stop_at + 110);
    });
}

TEST(app_mode_input, mode_defaults_take_word_zero_and_choose_the_sound_output)
{
    for (uint32_t argument : {0u, 1u}) {
        app_test::with_board([&](sim::board&) {
            idc_init();
            app_mode_table[0] = 7;
            sys_status.sensor_mode = 3;
            sys_status.sensor_submode = 2;
            sys_status.disp_default = 19;
            sys_status.disp_wanted = 5;
            sys_status.hdmi_plugin_flag = 1;
            app_init_mode_defaults(argument);
            EXPECT_EQ(sys_status.sensor_mode, argument == 0 ? 7 : 3);
            EXPECT_EQ(sys_status.sensor_submode, argument == 0 ? 0 : 2);
            EXPECT_EQ(sys_status.disp_wanted, argument == 0 ? 0 : 5);
            EXPECT_EQ(sys_status.disp_default, 19);
            // HDMI plugged: the handler ran and moved the output there.
            EXPECT_EQ(sys_status.vout, 2);
            EXPECT_EQ(sys_status.aout_select, 1);
            EXPECT_TRUE(mw_printed("av_jack_audio_handler():  VMP_select_audio_output(8)", 40));
        });
    }
}

TEST(app_mode_input, mode_menu_pictures_and_a_refusal_without_a_player)
{
    EXPECT_EQ(app_mode_menu_jpeg_path(7), u"Z:\\mode_menu07.jpg");
    EXPECT_EQ(app_mode_menu_jpeg_path(12), u"Z:\\mode_menu12.jpg");
    EXPECT_EQ(app_mode_menu_jpeg_path(0), u"Z:\\mode_menu00.jpg");
    EXPECT_EQ(app_mode_menu_jpeg_path(4000000000u), u"Z:\\mode_menu4000000000.jpg");
    // The players come later: the picture is refused, no pipe is asked to open anything.
    sim::run_in_task([&] {
        using namespace mwapi_test;
        setup(F_PLAYER);
        EXPECT_EQ(app_show_mode_menu_jpeg(1), -1);
        EXPECT_TRUE(seen_of(MW_MOD_PLAYER).empty());
    });
}

// The player reads the picture's header in the calling task, by the name as the task's file calls
// take it: a task of 8-bit names (the application's) must still have the UTF-16 name read as
// such, and keeps its own mode afterwards.
TEST(app_mode_input, mode_menu_picture_is_read_by_its_utf16_name_from_an_8_bit_task)
{
    static std::vector<std::pair<bool, std::u16string>> asked;
    asked.clear();
    sim::run_in_task([&] {
        using namespace mwapi_test;
        setup(F_PLAYER);
        ASSERT_EQ(mw_format_cmd(0xb3000103u, 0, 0), 0); // the format cache the photo's record goes in
        // The photo pipe asked which format reads the file: the point where the header is read.
        g_hook[0xc000021bu] = [](mw_arg_t, mw_arg_t words) {
            const auto* name = reinterpret_cast<const char16_t* const*>(words)[0];
            asked.emplace_back(ff_wide(), name);
        };
        ff_set_own_unicode_mode(FF_MODE_NONE);
        EXPECT_EQ(app_show_mode_menu_jpeg(3), -1); // no format takes it here: nothing shown
        EXPECT_EQ(ff_get_unicode_mode(), FF_MODE_NONE);
    });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].first) << "the name was read as 8-bit";
    EXPECT_EQ(asked[0].second, u"Z:\\mode_menu03.jpg");
}

} // namespace
