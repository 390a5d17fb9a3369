// The movie's rescale on each output: computed from that output's own fit and layer, the record
// the DSP gets being HDMI's own when HDMI is in use (with or without the LCD), the pan centre
// kept inside what can be shown, and the largest zoom.
#include <gtest/gtest.h>

#include "src/mw/mw_test_util.h"
#include "src/mw/player/plyr_video_vout.h"
#include "src/ui/display.h"

namespace plyr_video_vout_test {

// Checks the output calculations on hand-built inputs, without opening a movie or querying a
// display. Expected values are exact integers, so they also pin the truncation and the rounding to
// four pixels and to even columns. The rescale record is the common thread: it is compared field
// by field, used to tell the outputs apart, and fed into the media summary, so a change in
// pv_rescale_calc shows up in several tests. Messages are checked through mw_printed.
bool same(const dsp_rescale_postproc_t& a, const dsp_rescale_postproc_t& b)
{
    return a.input_center_x == b.input_center_x && a.input_center_y == b.input_center_y &&
           a.display_win_offset_x == b.display_win_offset_x && a.display_win_offset_y == b.display_win_offset_y &&
           a.display_win_width == b.display_win_width && a.display_win_height == b.display_win_height &&
           a.zoom_factor_x == b.zoom_factor_x && a.zoom_factor_y == b.zoom_factor_y && a.apply_yuv == b.apply_yuv;
}

TEST(plyr_video_vout, each_output_is_rescaled_from_its_own_fit)
{
    struct Case {
        const char* name;
        pv_rescale_in_t in;
        // Expected centre, window offset and window size; rx and ry below are 16.16 ratios, so
        // 0x8000 is one half.
        uint16_t cx, cy, off_x, off_y, w, h;
        uint32_t rx, ry;
    };
    // In the last case the half extents are 480 and 270. The right limit is 1920 - 480 - 17 =
    // 1423, made even as 1424, and the bottom limit is 1080 - 270 - 1 = 809.
    const Case cases[] = {
        {"1080p on a 960x540 LCD", {960, 540, 960, 540, 1920, 1080, 100, 0x100, 960, 540, 1, 1},
         960, 540, 0, 0, 960, 540, 0x8000, 0x8000},
        {"1080p on 1080p HDMI", {1920, 1080, 1920, 1080, 1920, 1080, 100, 0x100, 960, 540, 1, 1},
         960, 540, 0, 0, 1920, 1080, 0x10000, 0x10000},
        // The shown width in whole groups of four pixels moves the ratio off 1.5.
        {"720p on 1080p HDMI", {1920, 1080, 1920, 1080, 1280, 720, 100, 0x100, 640, 360, 1, 1},
         640, 360, 0, 0, 1920, 1080, 0x18099, 0x18099},
        {"a narrower picture centred", {960, 1080, 1920, 1080, 1920, 1080, 100, 0x100, 960, 540, 1, 1},
         960, 540, 480, 0, 960, 1080, 0x8000, 0x10000},
        {"the same aligned left", {960, 1080, 1920, 1080, 1920, 1080, 100, 0x100, 960, 540, 0, 1},
         960, 540, 0, 0, 960, 1080, 0x8000, 0x10000},
        // At 200 % a pan to the right edge stops 17 pixels inside the half width shown.
        {"zoom 200 panned right", {960, 540, 960, 540, 1920, 1080, 200, 0x100, 1900, 1000, 1, 1},
         1424, 809, 0, 0, 960, 540, 0x10000, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t cx = 0, cy = 0;
        const dsp_rescale_postproc_t r = pv_rescale_calc(c.in, &cx, &cy);
        EXPECT_EQ(r.input_center_x, c.cx);
        EXPECT_EQ(r.input_center_y, c.cy);
        // The centre handed back must equal the one in the record, since the controller keeps it
        // as the pan position.
        EXPECT_EQ(cx, c.cx);
        EXPECT_EQ(cy, c.cy);
        EXPECT_EQ(r.display_win_offset_x, c.off_x);
        EXPECT_EQ(r.display_win_offset_y, c.off_y);
        EXPECT_EQ(r.display_win_width, c.w);
        EXPECT_EQ(r.display_win_height, c.h);
        EXPECT_EQ(r.zoom_factor_x, c.rx);
        EXPECT_EQ(r.zoom_factor_y, c.ry);
        EXPECT_EQ(r.apply_yuv, 1);
    }
}

// Covers the choice between the two records for HDMI alone, both outputs, and the LCD alone.
TEST(plyr_video_vout, hdmi_gets_its_own_record_alone_and_beside_the_lcd)
{
    const pv_rescale_in_t lcd{960, 540, 960, 540, 1920, 1080, 100, 0x100, 960, 540, 1, 1};
    const pv_rescale_in_t hdmi{1920, 1080, 1920, 1080, 1920, 1080, 100, 0x100, 960, 540, 1, 1};
    const dsp_rescale_postproc_t hdmi_alone = pv_rescale_calc(hdmi);
    // HDMI alone: the LCD's slot was never computed.
    const dsp_rescale_postproc_t only[2] = {dsp_rescale_postproc_t{}, hdmi_alone};
    // Slot 0 is all zero here, so picking it by mistake would give an empty window.
    EXPECT_TRUE(same(pv_rescale_pick(only, true), hdmi_alone));
    EXPECT_EQ(pv_rescale_pick(only, true).display_win_width, 1920);
    // Both: HDMI's own, not the LCD's size and ratios.
    const dsp_rescale_postproc_t both[2] = {pv_rescale_calc(lcd), pv_rescale_calc(hdmi)};
    EXPECT_TRUE(same(pv_rescale_pick(both, true), hdmi_alone));
    // Guards the comparison above: if the two records were equal, picking the wrong one would go
    // unnoticed.
    EXPECT_FALSE(same(pv_rescale_pick(both, true), both[0]));
    // The LCD alone.
    EXPECT_TRUE(same(pv_rescale_pick(both, false), both[0]));
}

TEST(plyr_video_vout, the_largest_zoom_keeps_eight_times_and_136_pixels)
{
    // A window of 960 x 540: a 1080p movie, a VGA one.
    EXPECT_EQ(plyr_video_max_zoom(960, 540, 1920, 1080), 794u);
    // The four limits are 533, 711, 470 and 352; the last, 100 * 480 / 136, is the smallest.
    EXPECT_EQ(plyr_video_max_zoom(960, 540, 640, 480), 352u);
    // A window without size must not reach the divisions and answers 100.
    EXPECT_EQ(plyr_video_max_zoom(0, 0, 960, 540), 100u);
}

TEST(plyr_video_vout, a_proposed_pan_and_zoom_answers_the_edges_it_passes_or_minus_2)
{
    struct Case {
        const char* name;
        uint32_t zoom;
        int32_t dx, dy;
        int want;
        const char* line; // the message of the answer, or null
    };
    // At 200 the centre may lie in columns 480 to 1423 and rows 270 to 809. Moving by 1000 gives
    // column 1960, by -1000 column -40, by 600 row 1140 and by -600 row -60. At 1500 the ratio is
    // 7.5 and 960 / 7.5 leaves 128 pixels, under 136; at 1700 the ratio is 8.5.
    const Case cases[] = {
        {"centred at 200", 200, 0, 0, 0, nullptr},
        {"to the right edge at 200", 200, 1000, 0, 1, "PLYR_VIDEO: center x exceeds max cx"},
        {"to the left edge", 200, -1000, 0, 2, "PLYR_VIDEO: center x is below min cx"},
        {"to the bottom", 200, 0, 600, 4, "PLYR_VIDEO: center y exceeds max cy"},
        {"to the top left", 200, -1000, -600, 10, "PLYR_VIDEO: center y is below min cy"},
        {"the largest zoom", 794, 0, 0, 0, nullptr},
        {"fewer than 136 pixels across", 1500, 0, 0, -2, "PLYR_VIDEO: zoom factor 1500 exceeds max zoom factor 794"},
        {"above eight times", 1700, 0, 0, -2, "PLYR_VIDEO: zoom factor 1700 exceeds max zoom factor 794"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1080p on a 960x540 LCD, centred.
        const pv_rescale_in_t in{960, 540, 960, 540, 1920, 1080, c.zoom, 0x100, 960, 540, 1, 1};
        EXPECT_EQ(plyr_video_check_zoom(in, c.dx, c.dy), c.want);
        // Cases with a null line check the answer alone, not that nothing was printed.
        if (c.line) {
            EXPECT_TRUE(mw_printed(c.line));
        }
    }
}

TEST(plyr_video_vout, an_ntsc_movie_on_a_pal_layer_is_fitted_into_a_smaller_window_centred)
{
    struct Case {
        const char* name;
        uint32_t src_w, src_h;
        uint16_t layer_w, layer_h;
        pv_fit_window_t want;
    };
    // Only the first case meets the whole condition: 720 / 1.2 = 600 and 576 / 1.2 = 480, leaving
    // 120 and 96 to halve. Each of the others breaks one part of it (layer height, movie size,
    // layer width) and must get the full layer at offset 0.
    const Case cases[] = {
        {"720x480 on 720x576", 720, 480, 720, 576, {600, 480, 60, 48}},
        {"720x480 on 720x480", 720, 480, 720, 480, {720, 480, 0, 0}},
        {"1080p on 720x576", 1920, 1080, 720, 576, {720, 576, 0, 0}},
        {"720x480 on a 960 wide LCD", 720, 480, 960, 240, {960, 240, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pv_fit_window_t f = pv_fit_window(c.src_w, c.src_h, c.layer_w, c.layer_h);
        EXPECT_EQ(f.w, c.want.w);
        EXPECT_EQ(f.h, c.want.h);
        EXPECT_EQ(f.dx, c.want.dx);
        EXPECT_EQ(f.dy, c.want.dy);
    }
    EXPECT_TRUE(mw_printed("NTSC to PAL, scaler tweak"));
}

TEST(plyr_video_vout, each_output_takes_the_colour_conversion_of_its_range)
{
    // A nonzero first word leaves the choice to the output type and the movie's range; the matrix
    // words that follow are then ignored.
    constexpr uint32_t AUTO[13] = {1, 0x400, 0, 0, 0, 0x400, 0, 0, 0, 0x400, 0, 0x80, 0x80};
    // The first word 0 selects these values. They all differ, so a word copied to the wrong place
    // would show in the elements checked.
    constexpr uint32_t OWN[13] = {0, 1000, 1, 2, 3, 1001, 4, 5, 6, 1002, 7, 8, 9};
    struct Case {
        const char* name;
        // A reference to the whole array keeps its length of 13 in the type, as pv_csc_choice
        // requires.
        const uint32_t (&scaling)[13];
        uint32_t out_type;
        uint8_t domain;
        // Expected matrix[0], matrix[4] and offset[0].
        int32_t m0, m4, o0;
    };
    const Case cases[] = {
        {"TV range on the LCD", AUTO, DISP_DEV_LCD, 0, 1192, 1024, -19},
        {"PC range on HDMI", AUTO, DISP_DEV_HDMI, 1, 880, 1024, 16},
        {"PC range on the LCD", AUTO, DISP_DEV_LCD, 1, 1024, 1024, 0},
        {"TV range on HDMI", AUTO, DISP_DEV_HDMI, 0, 1024, 1024, 0},
        {"the application's own", OWN, DISP_DEV_LCD, 0, 1000, 1001, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const plyr_csc_t r = pv_csc_choice(c.scaling, c.out_type, c.domain);
        EXPECT_EQ(r.matrix[0], c.m0);
        EXPECT_EQ(r.matrix[4], c.m4);
        // Elements whose expected value depends only on the first word: word 9 or the identity's
        // 1024 here, and word 11 or 128 for the second offset.
        EXPECT_EQ(r.matrix[8], c.scaling[0] == 0 ? int32_t(c.scaling[9]) : 1024);
        EXPECT_EQ(r.offset[0], c.o0);
        EXPECT_EQ(r.offset[1], c.scaling[0] == 0 ? 8 : 128);
    }
}

TEST(plyr_video_vout, the_media_summary_places_the_movie_and_its_visible_part_in_osd_terms)
{
    // A 960 x 540 video layer under a 480 x 270 OSD layer at (8, 4).
    disp_vout_dev_t dev{};
    // Layer 0 is the video and layer 1 the OSD, each as x, y, w, h. The OSD is half the size, so
    // video pixels are halved and then moved by (8, 4). The display's own offset stays 0, which
    // leaves the margins to the record.
    dev.layer_win[0] = {0, 0, 960, 540};
    dev.layer_win[1] = {8, 4, 480, 270};
    struct Case {
        const char* name;
        pv_rescale_in_t in;
        uint32_t layout;
        uint32_t want[8];
    };
    // At 200 the whole picture is 1920 x 1080 output pixels, a factor of 0.25 to the OSD area: x
    // is 8 + (960 - 480) * 0.25 = 128, and y is 4 + 67 = 71 after 67.5 is cut. For 4:3 the width
    // is 480 - 2 * 59 = 362, and x is 8 plus one, none or two margins of 59.
    const Case cases[] = {
        {"1080p fitted", {960, 540, 960, 540, 1920, 1080, 100, 0x100, 960, 540, 1, 1}, 0,
         {8, 4, 480, 270, 8, 4, 480, 270}},
        // A quarter of the picture visible, in its middle.
        {"1080p at 200", {960, 540, 960, 540, 1920, 1080, 200, 0x100, 960, 540, 1, 1}, 0,
         {8, 4, 480, 270, 128, 71, 240, 135}},
        // 4:3 in the 16:9 layer, 721 pixels shown at 119: 59 OSD pixels of margin each side, placed
        // by the layout word.
        {"4:3 centred", {720, 540, 960, 540, 640, 480, 100, 0x100, 320, 240, 1, 1}, 0,
         {67, 4, 362, 270, 67, 4, 362, 270}},
        {"4:3, layout 1", {720, 540, 960, 540, 640, 480, 100, 0x100, 320, 240, 1, 1}, 1,
         {8, 4, 362, 270, 8, 4, 362, 270}},
        {"4:3, layout 2", {720, 540, 960, 540, 640, 480, 100, 0x100, 320, 240, 1, 1}, 2,
         {126, 4, 362, 270, 126, 4, 362, 270}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record comes from the real calculation, so its rounding, such as 721 shown pixels
        // instead of 720, is part of the expected summary.
        const dsp_rescale_postproc_t rec = pv_rescale_calc(c.in);
        uint32_t out[8]{};
        pv_window_summary(dev, rec, c.in, c.layout, out);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(out[i], c.want[i]) << "word " << i;
    }
}

} // namespace plyr_video_vout_test
