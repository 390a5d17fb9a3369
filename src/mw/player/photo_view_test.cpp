// The photo player's view arithmetic: windows at fit, zoom, shrink and rotation, the pan limits at
// every edge and under every rotation, the fade's steps and the capture's small picture.
#include "src/mw/player/photo_view.h"

#include <gtest/gtest.h>

namespace photo_view_test {

// A 640 x 480 picture on a 720 x 480 video layer, fitted to 640 x 480.
photo_view_in_t vga_on_720()
{
    photo_view_in_t in{};
    in.vout = 0;
    in.pic_w = 640;
    in.pic_h = 480;
    in.zoom = 100;
    in.aspect = 256;
    in.fit_zoom = 256;
    in.rotation = PHOTO_ROT_NONE;
    in.shrink = true;
    in.layer_w = 720;
    in.layer_h = 480;
    in.fit_w = 640;
    in.fit_h = 480;
    in.h_align = 1;
    in.v_align = 1;
    return in;
}

TEST(photo_view, windows)
{
    struct Case {
        const char* name;
        uint32_t zoom, rotation;
        bool shrink;
        uint16_t fit_w, fit_h;
        uint8_t h_align;
        uint32_t vout;
        int32_t cx, cy;                 // centre given
        int32_t want_cx, want_cy;       // centre after the clamp
        uint16_t shown_w, shown_h, off_x, off_y;
        uint32_t scale_x, scale_y;
    };
    const Case cases[] = {
        {"fit", 100, 0, true, 640, 480, 1, 0, 320, 240, 320, 240, 640, 480, 40, 0, 0x10000, 0x10000},
        {"fit_left", 100, 0, true, 640, 480, 0, 0, 320, 240, 320, 240, 640, 480, 0, 0, 0x10000, 0x10000},
        {"fit_right", 100, 0, true, 640, 480, 2, 0, 320, 240, 320, 240, 640, 480, 80, 0, 0x10000, 0x10000},
        // VOUT 1 gets no offsets.
        {"fit_vout1", 100, 0, true, 640, 480, 1, 1, 320, 240, 320, 240, 640, 480, 0, 0, 0x10000, 0x10000},
        {"zoom200", 200, 0, true, 640, 480, 1, 0, 320, 240, 320, 240, 720, 480, 0, 0, 0x20000, 0x20000},
        // Centre near the right and bottom edges: pulled in, the right side 16 pixels inside.
        {"zoom200_corner", 200, 0, true, 640, 480, 1, 0, 639, 479, 442, 359, 720, 480, 0, 0, 0x20000, 0x20000},
        {"zoom200_origin", 200, 0, true, 640, 480, 1, 0, 0, 0, 180, 120, 720, 480, 0, 0, 0x20000, 0x20000},
        {"zoom50_shrink", 50, 0, true, 640, 480, 1, 0, 320, 240, 320, 240, 320, 240, 200, 120, 0x8000, 0x8000},
        // Without shrinking the window stays whole and the half extents pass the picture's own.
        {"zoom50_whole", 50, 0, false, 640, 480, 1, 0, 320, 240, 640, 480, 640, 480, 40, 0, 0x8000, 0x8000},
        // A quarter turn: the 480-wide upright picture is fitted 360 x 480 and shown 352 x 480.
        {"quarter", 100, 1, true, 360, 480, 1, 0, 320, 240, 320, 240, 352, 480, 184, 0, 0xc000, 0xc000},
        {"quarter_b", 100, 2, true, 360, 480, 1, 0, 320, 240, 320, 240, 352, 480, 184, 0, 0xc000, 0xc000},
        {"half", 100, 3, true, 640, 480, 1, 0, 320, 240, 320, 240, 640, 480, 40, 0, 0x10000, 0x10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        photo_view_in_t in = vga_on_720();
        in.zoom = c.zoom;
        in.rotation = c.rotation;
        in.shrink = c.shrink;
        in.fit_w = c.fit_w;
        in.fit_h = c.fit_h;
        in.h_align = c.h_align;
        in.vout = c.vout;
        int32_t cx = c.cx, cy = c.cy;
        dsp_rescale_postproc_t rec{};
        rec.pip_enable = 9;
        const photo_shown_t shown = photo_calc_window(in, cx, cy, rec);
        EXPECT_EQ(cx, c.want_cx);
        EXPECT_EQ(cy, c.want_cy);
        EXPECT_EQ(cx % 2, 0);
        EXPECT_EQ(shown.w, c.shown_w);
        EXPECT_EQ(shown.h, c.shown_h);
        EXPECT_EQ(rec.input_center_x, c.want_cx);
        EXPECT_EQ(rec.input_center_y, c.want_cy);
        EXPECT_EQ(rec.display_win_width, c.shown_w);
        EXPECT_EQ(rec.display_win_height, c.shown_h);
        EXPECT_EQ(rec.display_win_offset_x, c.off_x);
        EXPECT_EQ(rec.display_win_offset_y, c.off_y);
        EXPECT_EQ(rec.zoom_factor_x, c.scale_x);
        EXPECT_EQ(rec.zoom_factor_y, c.scale_y);
        EXPECT_EQ(rec.apply_yuv, 1);
        EXPECT_EQ(rec.pip_enable, 0);
    }
}

TEST(photo_view, pixel_aspect_and_fitting_zoom_scale_x_only)
{
    photo_view_in_t in = vga_on_720();
    in.aspect = 512;   // pixels twice as wide
    in.fit_zoom = 128; // the fitting zoomed out by half
    int32_t cx = 320, cy = 240;
    dsp_rescale_postproc_t rec{};
    photo_calc_window(in, cx, cy, rec);
    EXPECT_EQ(rec.zoom_factor_x, 0x10000u);
    EXPECT_EQ(rec.zoom_factor_y, 0x10000u);
    in.aspect = 256;
    photo_calc_window(in, cx, cy, rec);
    EXPECT_EQ(rec.zoom_factor_x, 0x8000u);
    EXPECT_EQ(rec.zoom_factor_y, 0x10000u);
}

TEST(photo_view, empty_picture_shows_nothing)
{
    photo_view_in_t in = vga_on_720();
    in.pic_w = 0;
    in.pic_h = 0;
    int32_t cx = 0, cy = 0;
    dsp_rescale_postproc_t rec{};
    const photo_shown_t shown = photo_calc_window(in, cx, cy, rec);
    EXPECT_EQ(shown.w, 0);
    EXPECT_EQ(shown.h, 0);
    EXPECT_EQ(rec.zoom_factor_x, 0u);
}

TEST(photo_view, pan_vector_under_each_rotation)
{
    struct Case {
        uint32_t code;
        int32_t mx, my;
    };
    const Case cases[] = {{0, 3, 5}, {1, 5, -3}, {2, -5, 3}, {3, -3, -5}, {4, -3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const photo_move_t m = photo_pan_to_centre(c.code, 3, 5);
        EXPECT_EQ(m.x, c.mx);
        EXPECT_EQ(m.y, c.my);
        const photo_move_t back = photo_centre_to_pan(c.code, m.x, m.y);
        EXPECT_EQ(back.x, 3);
        EXPECT_EQ(back.y, 5);
    }
}

TEST(photo_view, pan_limits)
{
    // At zoom 200 the 640 x 480 picture shows a 360 x 240 part: hx 180, hy 120; the centre x may
    // go from 180 to 640 - 180 - 17 = 443, the centre y from 120 to 359.
    struct Case {
        const char* name;
        uint32_t rotation;
        int32_t cx, cy, dx, dy;
        int32_t want_dx, want_dy;
        uint32_t bits;
    };
    const Case cases[] = {
        {"inside", 0, 320, 240, 20, -20, 20, -20, 0},
        {"right_cut", 0, 320, 240, 500, 0, 122, 0, 0},
        {"right_edge", 0, 442, 240, 10, 0, 0, 0, 1},
        {"left_edge", 0, 180, 240, -10, 0, 0, 0, 2},
        {"bottom_near", 0, 320, 357, 0, 10, 0, 1, 0},
        {"bottom_odd_room", 0, 320, 358, 0, 10, 0, 0, 4},
        {"bottom_at", 0, 320, 359, 0, 10, 0, 0, 4},
        {"top_edge", 0, 320, 120, 0, -5, 0, 0, 8},
        {"corner", 0, 180, 120, -4, -4, 0, 0, 10},
        // A quarter turn: an output move right moves the centre up (y - dx).
        {"quarter_top", 1, 320, 120, 10, 0, 0, 0, 1},
        {"quarter_free", 1, 320, 240, 10, 0, 10, 0, 0},
        // A mirror: an output move right moves the centre left.
        {"mirror_left", 4, 180, 240, 10, 0, 0, 0, 1},
        {"half_bottom", 3, 320, 359, 0, -10, 0, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        photo_view_in_t in = vga_on_720();
        in.rotation = c.rotation;
        photo_pan_req_t req{c.dx, c.dy, 200};
        EXPECT_EQ(photo_pan_limit(in, c.cx, c.cy, req), c.bits);
        EXPECT_EQ(req.dx, c.want_dx);
        EXPECT_EQ(req.dy, c.want_dy);
        EXPECT_EQ(req.zoom, 200u);
    }
}

TEST(photo_view, pan_cut_lands_on_even_centre_within_the_right_margin)
{
    photo_view_in_t in = vga_on_720();
    for (int32_t dx = 100; dx < 200; ++dx) {
        photo_pan_req_t req{dx, 0, 200};
        photo_pan_limit(in, 320, 240, req);
        const int32_t cx = 320 + req.dx;
        EXPECT_LE(cx + 180, 640 - 17) << dx;
        if (req.dx != dx) {
            EXPECT_EQ(cx % 2, 0) << dx;
        }
    }
}

TEST(photo_view, fade_steps)
{
    struct Case {
        uint32_t amount, time, code;
        photo_fade_t want;
    };
    const Case cases[] = {
        {255, 1000, 0, {255, 8, 29}},  // 29.97 frames a second
        {255, 1000, 1, {255, 4, 59}},  // 59.94
        {255, 1000, 25, {255, 10, 25}},
        {10, 1000, 1, {10, 1, 59}},    // a step of at least 1
        {255, 0, 0, {255, 255, 1}},    // shorter than one frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        const photo_fade_t f = photo_fade_steps(c.amount, c.time, c.code);
        EXPECT_EQ(f.amount, c.want.amount);
        EXPECT_EQ(f.step, c.want.step);
        EXPECT_EQ(f.steps, c.want.steps);
    }
}

TEST(photo_view, capture_thumb_box)
{
    struct Case {
        uint32_t w, h;
        uint16_t x, y;
    };
    const Case cases[] = {{640, 480, 0, 0}, {1920, 1080, 0, 15}, {480, 640, 35, 0}, {0, 480, 0, 0}};
    for (const Case& c : cases) {
        const photo_thumb_box_t b = photo_capture_thumb_box(c.w, c.h);
        EXPECT_EQ(b.x, c.x) << c.w << "x" << c.h;
        EXPECT_EQ(b.y, c.y) << c.w << "x" << c.h;
    }
}

TEST(photo_view, alignment_and_shrink_words)
{
    struct Case {
        uint32_t word;
        uint8_t h, v;
    };
    const Case cases[] = {{0, 1, 1}, {0x1, 2, 1}, {0x2, 0, 1}, {0x10, 1, 2}, {0x20, 1, 0}, {0x21, 2, 0}};
    for (const Case& c : cases) {
        const photo_align_t a = photo_align_from_word(c.word);
        EXPECT_EQ(a.h, c.h) << c.word;
        EXPECT_EQ(a.v, c.v) << c.word;
    }
    EXPECT_EQ(photo_shrink_from_word(0), 0);
    EXPECT_EQ(photo_shrink_from_word(1), 1);
    EXPECT_EQ(photo_shrink_from_word(2), 0);
}

} // namespace photo_view_test
