// The player library: window fitting, colour-conversion packing, classifying names, and the
// DSP-owned mark.
#include "src/mw/player/plyr_api.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/mw/mw_register.h"

namespace plyr_api_test {

// In the letterbox row, 16:9 across 640 pixels is 360 lines, so y is (480 - 360) / 2 = 60. With
// crop and a clock above 180 MHz the picture fills 640x480 at a zoom of 4/3, which is 341 (0x155)
// in 8.8. At 150 MHz the zoom stays 1.0 and the width is 864, the next multiple of 16 above 480 *
// 16 / 9 = 853.3.
TEST(plyr_api, window_fitting_table)
{
    struct Case {
        const char* name;
        plyr_vout_window_t in;
        uint32_t rotation;
        int crop;
        uint32_t hz;
        uint16_t w, h;
        int16_t x, y;
        uint32_t zoom;
    };
    // The four result fields start at 0. Source aspect 3 has no named type, so that row gets its
    // 16:9 from the 1920x1080 size.
    const Case cases[] = {
        {"same ratio fills", {0, 2, 2, 0, 0, 960, 540, 0, 0, 0, 0}, 0, 0, 0, 960, 540, 0, 0, 0x100},
        {"16:9 in 4:3 letterbox", {0, 2, 1, 0, 0, 640, 480, 0, 0, 0, 0}, 0, 0, 0, 640, 360, 0, 60, 0x100},
        {"16:9 in 4:3 crop fast core", {0, 2, 1, 0, 0, 640, 480, 0, 0, 0, 0}, 0, 1, 216000000, 640, 480, 0, 0, 0x155},
        {"16:9 in 4:3 crop slow core", {0, 2, 1, 0, 0, 640, 480, 0, 0, 0, 0}, 0, 1, 150000000, 864, 480, 0, 0, 0x100},
        {"crop refused on a TV mode word", {1, 2, 1, 0, 0, 640, 480, 0, 0, 0, 0}, 0, 1, 216000000, 640, 360, 0, 60, 0x100},
        {"4:3 in 16:9 pillarbox", {0, 1, 2, 0, 0, 960, 540, 0, 0, 0, 0}, 0, 0, 0, 720, 540, 120, 0, 0x100},
        {"source sizes give the ratio", {0, 3, 2, 1920, 1080, 960, 540, 0, 0, 0, 0}, 0, 0, 0, 960, 540, 0, 0, 0x100},
        {"output same as source", {0, 1, 0, 0, 0, 640, 480, 0, 0, 0, 0}, 0, 0, 0, 640, 480, 0, 0, 0x100},
        {"rotated to 16 pixels", {0, 1, 1, 0, 0, 250, 199, 0, 0, 0, 0}, 0x1000, 0, 0, 256, 192, 0, 0, 0x100},
    };
    for (const Case& c : cases) {
        plyr_api_set_core_hz(c.hz);
        // The fit writes its results into the record it is given, so it works on a copy of the
        // constant row.
        plyr_vout_window_t r = c.in;
        uint32_t zoom = 0;
        // The rotation cases fit a rotated source into a rotated output: the ratios agree.
        EXPECT_EQ(plyr_calc_vout_window(&r, c.rotation, c.rotation ? 1 : 0, c.crop, &zoom), 0);
        EXPECT_EQ(r.pic_w, c.w) << c.name;
        EXPECT_EQ(r.pic_h, c.h) << c.name;
        EXPECT_EQ(r.x, c.x) << c.name;
        EXPECT_EQ(r.y, c.y) << c.name;
        EXPECT_EQ(zoom, c.zoom) << c.name;
    }
    // The chosen clock outlives the test; 0 goes back to reading the clock block.
    plyr_api_set_core_hz(0);
}

// Negative values come out in two's complement cut to the field's width: 13 bits for the matrix
// (-1 is 0x1fff), 11 for the first offset (-19 is 2029) and 9 for the second (-2 is 510).
TEST(plyr_api, colour_conversion_fields_take_the_dsps_widths)
{
    const plyr_csc_t rec{{1192, -1, 0, 0, 1024, -100, 0, 0, 1024}, {-19, -2, 128}};
    uint16_t f[12];
    plyr_csc_fields(rec, f);
    EXPECT_EQ(f[0], 1192);
    EXPECT_EQ(f[1], 0x1fff);
    EXPECT_EQ(f[5], 0x2000 - 100);
    EXPECT_EQ(f[9], 0x800 - 19);
    EXPECT_EQ(f[10], 0x200 - 2);
    EXPECT_EQ(f[11], 128);
}

TEST(plyr_api, media_kinds_by_extension)
{
    sim::run_in_task([] {
        comsvc_init();
        mw_register_all();
        struct Case {
            const char16_t* name;
            int kind;
        };
        const Case cases[] = {
            {u"A:\\DCIM\\100MEDIA\\MOV_0001.MP4", PLYR_KIND_MOVIE}, {u"a.mp4", PLYR_KIND_MOVIE},
            {u"clip.m", PLYR_KIND_MOVIE}, {u"b.MOV", PLYR_KIND_MOVIE},  {u"c.mts", PLYR_KIND_MOVIE},
            {u"p.JPG", PLYR_KIND_PHOTO},  {u"s.wav", PLYR_KIND_SOUND}, {u"s.Mp3", PLYR_KIND_SOUND},
            {u"l.mpl", PLYR_KIND_PLIST},  {u"l.pls", PLYR_KIND_PLIST}, {u"noext", PLYR_KIND_OTHER},
            {u"x.txt", PLYR_KIND_OTHER},  {u"dir.d\\x.bin", PLYR_KIND_OTHER},
        };
        // A failure prints the length of the name, since a narrow stream has no text output for
        // char16_t strings.
        for (const Case& c : cases)
            EXPECT_EQ(plyr_get_media_kind(c.name), c.kind) << std::u16string(c.name).size();
        EXPECT_EQ(plyr_get_media_kind(nullptr), PLYR_KIND_OTHER);
    });
}

// The mark outlives a test, so the reset comes first. It is a flag and not a count: one release
// clears it after two calls that set it.
TEST(plyr_api, dsp_owned_mark_waits_once)
{
    sim::run_in_task([] {
        comsvc_init();
        plyr_api_reset();
        EXPECT_FALSE(plyr_dsp_owned());
        plyr_wait_dsp_idle_once();
        EXPECT_TRUE(plyr_dsp_owned());
        plyr_wait_dsp_idle_once();
        EXPECT_TRUE(plyr_dsp_owned());
        plyr_release_dsp();
        EXPECT_FALSE(plyr_dsp_owned());
    });
}

} // namespace plyr_api_test
