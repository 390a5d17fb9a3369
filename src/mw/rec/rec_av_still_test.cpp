// The still capture's pure parts: the input status as the geometry reads it, the capture window
// and main size of a still, the screen-nail's visible height, and the skip counters of a
// one-picture capture.
#include <gtest/gtest.h>

#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_still.h"

TEST(rec_av_still, the_input_status_is_read_where_its_record_holds_each_field)
{
    uint8_t b[64] = {};
    b[0] = 2, b[1] = 1;                 // scan type, interlaced
    b[2] = 3, b[5] = 2, b[6] = 0x1b;    // rate, aspect, sensor: not the sizes
    b[8] = 0x80, b[9] = 0x07;           // 1920
    b[10] = 0x1c, b[11] = 0x02;         // 540
    b[12] = 0x00, b[13] = 0x05;         // 1280
    b[14] = 0xd0, b[15] = 0x02;         // 720
    b[24] = 0x11, b[25] = 0x22, b[26] = 0x33, b[27] = 0x44;
    const rec_still_input_t in = rec_still_input_of(b);
    EXPECT_EQ(in.scan, 2);
    EXPECT_EQ(in.interlaced, 1);
    EXPECT_EQ(in.width, 1920);
    EXPECT_EQ(in.height, 540);
    EXPECT_EQ(in.second_w, 1280);
    EXPECT_EQ(in.second_h, 720);
    EXPECT_EQ(in.readout_mode, 0x44332211u);
}

TEST(rec_av_still, the_capture_window_and_main_size_of_a_still)
{
    struct row {
        const char* name;
        uint32_t which;
        rec_still_input_t in;
        uint16_t main_w, main_h;   // as set before the capture (0: none)
        uint16_t cap_w, cap_h;     // the capture window
        uint16_t want_w, want_h;   // the main picture
        uint8_t cls;
        int16_t off_x;             // the fit's offsets (none when there is no input to fit into)
    };
    const row ROWS[] = {
        {"first size, 4:3 still", 0, {0, 0, 1920, 1080, 1280, 720, 7}, 640, 480, 1920, 1080, 640, 480, REC_ASPECT_4_3, 0},
        {"second size", 1, {0, 0, 1920, 1080, 1280, 720, 7}, 1280, 720, 1280, 720, 1280, 720, REC_ASPECT_16_9, 0},
        {"input unknown: nothing fitted", 0, {}, 640, 480, 0, 0, 640, 480, REC_ASPECT_4_3, 5},
        {"no still size: the input's", 0, {0, 0, 1920, 1080, 0, 0, 0}, 0, 0, 1920, 1080, 1920, 1080, REC_ASPECT_16_9, 0},
        {"interlaced input: the height doubled", 0, {1, 1, 720, 240, 0, 0, 0}, 720, 480, 720, 480, 720, 480,
         REC_ASPECT_3_2, 0},
    };
    for (const row& r : ROWS) {
        SCOPED_TRACE(r.name);
        rec_still_rec_t s{};
        s.main_w = r.main_w, s.main_h = r.main_h;
        s.offset_x = 5;
        s.zoom_x = s.zoom_y = 7;
        const uint8_t cls = rec_still_geometry_for(&s, r.which, r.in);
        EXPECT_EQ(cls, r.cls);
        EXPECT_EQ(s.capture_w, r.cap_w);
        EXPECT_EQ(s.capture_h, r.cap_h);
        EXPECT_EQ(s.main_w, r.want_w);
        EXPECT_EQ(s.main_h, r.want_h);
        const bool fitted = r.cap_w != 0;
        EXPECT_EQ(s.out_w, fitted ? r.want_w : 0);
        EXPECT_EQ(s.out_h, fitted ? r.want_h : 0);
        EXPECT_EQ(s.center_x, uint32_t(r.which ? r.in.second_w : r.in.width) << 15) << "the centre of the input";
        EXPECT_EQ(s.zoom_x, fitted ? REC_ZOOM_ONE : 7u);
        EXPECT_EQ(s.sensor_readout_mode, r.in.readout_mode);
        EXPECT_EQ(s.input_format, r.in.scan);
        EXPECT_EQ(s.offset_x, r.off_x);
    }
}

TEST(rec_av_still, the_screen_nails_visible_height_by_aspect_class)
{
    struct row {
        uint8_t cls;
        uint16_t scr_w, scr_h, want;
    };
    const row ROWS[] = {
        {REC_ASPECT_4_3, 640, 480, 480},   // 3/4 of the width: the record's own height
        {REC_ASPECT_16_9, 640, 480, 360},  // 9/16
        {REC_ASPECT_3_2, 720, 480, 480},   // 2/3
        {REC_ASPECT_16_9, 640, 368, 368},  // 360 rounded up to 16 is the record's height
        {REC_ASPECT_16_9, 640, 200, 200},  // a smaller record's height stays
        {REC_ASPECT_4_3, 0, 0, 0},         // no screen-nail
    };
    for (const row& r : ROWS) {
        SCOPED_TRACE(::testing::Message() << int(r.cls) << " " << r.scr_w << "x" << r.scr_h);
        EXPECT_EQ(rec_still_visible_height(r.cls, r.scr_w, r.scr_h), r.want);
    }
}

// A photo's screen-nail is as wide as the quick view but never wider than the picture, in the
// picture's shape, even-sized; too small a picture or no preview gives none.
TEST(rec_av_still, a_photos_screen_nail_size)
{
    struct row {
        uint16_t preview_w, main_w, main_h, want_w, want_h;
    };
    const row ROWS[] = {
        {720, 640, 480, 640, 480},    // the picture is narrower than the preview
        {320, 640, 480, 320, 240},
        {960, 2560, 1440, 960, 540},
        {321, 640, 360, 320, 180},    // odd widths go down to even
        {720, 3648, 2432, 720, 480},  // 3:2
        {8, 640, 480, 0, 0},          // no preview to speak of
        {720, 0, 0, 0, 0},            // no picture
        {720, 640, 14, 0, 0},         // a sliver: too low to code
    };
    for (const row& r : ROWS) {
        SCOPED_TRACE(::testing::Message() << r.preview_w << " " << r.main_w << "x" << r.main_h);
        const rec_size_t s = rec_photo_screennail_size(r.preview_w, r.main_w, r.main_h);
        EXPECT_EQ(s.width, r.want_w);
        EXPECT_EQ(s.height, r.want_h);
    }
}

TEST(rec_av_still, the_skip_counters_of_a_one_picture_capture)
{
    struct row {
        uint8_t raw_mode;
        uint32_t count;
        rec_av_raw_counters_t want;
    };
    const row ROWS[] = {
        {0, 1, {0, 0, 0}}, {1, 1, {1, 0, 0}}, {2, 1, {1, 0, 0}}, {3, 1, {2, 0, 1}},
        {4, 1, {2, 0, 1}}, {5, 1, {0, 0, 0}}, {3, 2, {0, 0, 0}}, // a burst skips nothing
    };
    for (const row& r : ROWS) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(r.raw_mode) << " count " << r.count);
        const rec_av_raw_counters_t c = rec_av_raw_counters_for(r.raw_mode, r.count);
        EXPECT_EQ(c.a, r.want.a);
        EXPECT_EQ(c.b, r.want.b);
        EXPECT_EQ(c.c, r.want.c);
    }
}
