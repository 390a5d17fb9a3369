// The filmstrip's window: the current file in the middle slot, its neighbours around it and the
// slots past either end of the list left empty.
#include <gtest/gtest.h>

#include <string_view>

#include "src/app/app_disp.h"
#include "src/app/app_filmstrip.h"

namespace app_filmstrip_test {

TEST(filmstrip_window, current_file_in_the_middle)
{
    using W = std::array<int32_t, FILMSTRIP_SLOTS>;
    struct Case {
        const char* name;
        int32_t total, pos;
        W want;
    };
    const Case cases[] = {
        {"no files", 0, 0, {-1, -1, -1, -1, -1}},
        {"one file", 1, 0, {-1, -1, 0, -1, -1}},
        {"two files, the last", 2, 1, {-1, 0, 1, -1, -1}},
        {"two files, the first", 2, 0, {-1, -1, 0, 1, -1}},
        {"five files, the middle", 5, 2, {0, 1, 2, 3, 4}},
        {"61 files, the last", 61, 60, {58, 59, 60, -1, -1}},
        {"61 files, the second", 61, 1, {-1, 0, 1, 2, 3}},
        {"a position past the end", 3, 3, {-1, -1, -1, -1, -1}},
        {"a negative position", 3, -1, {-1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filmstrip_window(c.total, c.pos), c.want) << c.name;
}

TEST(filmstrip_window, emergency_clips_by_name)
{
    struct Case {
        const char16_t* name;
        bool want;
    };
    const Case cases[] = {
        {u"D:\\DCIM\\100MEDIA\\EMG_0001.MP4", true}, {u"D:\\DCIM\\100MEDIA\\12162309_0001.MP4", false},
        {u"A:\\EVENT\\X_EMG_2.MP4", true},           {u"D:\\DCIM\\100MEDIA\\EMG0001.MP4", false},
        {u"", false},                                  {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filmstrip_is_emergency(c.name), c.want) << (c.name ? std::u16string_view(c.name).size() : 0);
}

// The three icons beside the current file's name: the kind (233 a playable movie, 87 a photo, 138
// blank), the preview's state only for a playable movie (177 on, 176 off) and the emergency mark.
TEST(filmstrip_window, icons_of_the_current_file)
{
    constexpr uint32_t MOVIE = 233, PHOTO = 87, BLANK = 138, ON = 177, OFF = 176, EMG = 132;
    struct Case {
        const char* name;
        int32_t kind;
        bool preview_off;
        const char16_t* path;
        filmstrip_icons_t want;
    };
    const Case cases[] = {
        {"a movie, preview on", FILMSTRIP_MOVIE, false, u"D:\\DCIM\\100MEDIA\\12162309_0001.MP4", {MOVIE, ON, BLANK}},
        {"a movie, preview off", FILMSTRIP_MOVIE, true, u"D:\\DCIM\\100MEDIA\\12162309_0001.MP4", {MOVIE, OFF, BLANK}},
        {"an emergency clip", FILMSTRIP_MOVIE, false, u"D:\\DCIM\\100MEDIA\\1216EMG_0002.MP4", {MOVIE, ON, EMG}},
        {"a photo", FILMSTRIP_PHOTO, false, u"D:\\DCIM\\100MEDIA\\DSC_0003.JPG", {PHOTO, BLANK, BLANK}},
        {"a photo, preview off", FILMSTRIP_PHOTO, true, u"D:\\DCIM\\100MEDIA\\DSC_0003.JPG", {PHOTO, BLANK, BLANK}},
        {"a movie the decoder cannot play", FILMSTRIP_OTHER, false, u"D:\\DCIM\\100MEDIA\\EMG_0004.MP4", {BLANK, BLANK, EMG}},
        {"no file", FILMSTRIP_OTHER, false, u"", {BLANK, BLANK, BLANK}},
    };
    for (const Case& c : cases) {
        const filmstrip_icons_t got = filmstrip_icons(c.kind, c.preview_off, c.path);
        EXPECT_EQ(got.kind, c.want.kind) << c.name;
        EXPECT_EQ(got.preview, c.want.preview) << c.name;
        EXPECT_EQ(got.emergency, c.want.emergency) << c.name;
    }
}

// The strip's windows on the thumbnail grid, and in pixels on the 960 x 240 panel as the display
// gets them: a row left to right with room between, the middle one the largest and centred, the
// right two the left two mirrored, the frame around the middle one.
TEST(filmstrip_window, five_windows_in_a_row_mirrored_about_the_middle)
{
    const std::array<disp_win_t, FILMSTRIP_SLOTS> w = filmstrip_cells();
    const auto px = [](uint16_t v, int size) { return int(v) * size / APP_THUMB_GRID; };
    struct Want {
        int x, y, w, h; // on the panel, before the display evens them
    };
    const Want want[FILMSTRIP_SLOTS] = {{8, 60, 148, 40}, {164, 60, 148, 40}, {319, 40, 320, 80}, {647, 60, 148, 40},
                                        {803, 60, 148, 40}};
    for (int i = 0; i < FILMSTRIP_SLOTS; ++i) {
        const disp_win_t& c = w[size_t(i)];
        EXPECT_EQ(px(c.x, 960), want[i].x) << i;
        EXPECT_EQ(px(c.y, 240), want[i].y) << i;
        EXPECT_EQ(px(c.w, 960), want[i].w) << i;
        EXPECT_EQ(px(c.h, 240), want[i].h) << i;
        EXPECT_LE(c.x + c.w, APP_THUMB_GRID) << i;
        if (i > 0)
            EXPECT_GT(c.x, w[size_t(i - 1)].x + w[size_t(i - 1)].w) << i << ": apart from the one before";
        const disp_win_t& m = w[size_t(FILMSTRIP_SLOTS - 1 - i)];
        EXPECT_EQ(c.x + c.w + m.x, APP_THUMB_GRID) << i << ": mirrored";
        EXPECT_EQ(c.y, m.y) << i;
        EXPECT_EQ(c.w, m.w) << i;
    }
    const disp_win_t f = filmstrip_frame(), mid = w[FILMSTRIP_MIDDLE];
    EXPECT_LT(f.x, mid.x);
    EXPECT_LT(f.y, mid.y);
    EXPECT_EQ(f.x + f.w - (mid.x + mid.w), mid.x - f.x);
    EXPECT_EQ(f.y + f.h - (mid.y + mid.h), mid.y - f.y);
}

} // namespace app_filmstrip_test
