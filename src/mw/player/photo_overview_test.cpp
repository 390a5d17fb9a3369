// The overview of a zoomed photo: where the copy goes by position mode, the right (or bottom)
// trim, the visible part at zoom under each turn and kept inside the overview, the frames' width
// and the frames drawn into a small picture's planes.
#include "src/mw/player/photo_overview.h"

#include <gtest/gtest.h>

#include <vector>

namespace photo_overview_test {

// A 240 x 135 copy of a 1920 x 1080 photo at (100, 50) of a 960 x 540 OSD layer; the photo shown
// at half scale, the zoomed window 480 x 270 around the centre given.
photo_overview_in_t copy_of_1080p(uint32_t rotation, uint32_t zoom, int32_t cx, int32_t cy)
{
    // Starting from zeros leaves osd_x, osd_y and pos_mode at 0; the table test sets those three
    // for each case.
    photo_overview_in_t in{};
    in.kept = {100, 50, 240, 135};
    in.pic_w = 1920;
    in.rotation = rotation;
    // Only compared with 100 by photo_overview_calc, which then skips the window arithmetic. Above
    // that, the size of the visible part comes from scale_x, scale_y and the shown size, not from
    // this percentage.
    in.zoom = zoom;
    in.src_w = 1920;
    in.src_h = 1080;
    // 0x8000 / 65536 is 0.5, so the whole photo would span 960 x 540 on the output.
    in.scale_x = in.scale_y = 0x8000;
    in.cx = cx;
    in.cy = cy;
    in.shown_w = 480;
    in.shown_h = 270;
    return in;
}

TEST(photo_overview, places_and_visible_parts)
{
    struct Case {
        const char* name;
        photo_overview_in_t in;
        int32_t osd_x, osd_y;
        uint32_t pos_mode;
        int32_t dst_x, dst_y, cols, rows;
        photo_rect_t overview, visible;
    };
    // At zoom 200 around (960, 540) the offset in x is (960 * 0.5 - 240) * 240 / 960 = 60, and in
    // y 33.75 cut to 33; the size is 120 x 67.5, cut to 67. The plain view so starts at (160, 83),
    // while the half turn counts from the far corner: 100 + 238 - 120 - 60 = 158 and 50 + 135 - 67
    // - 33 = 85. With centre 1919 the offset is 179, so x is 279 and only 338 - 279 = 59 columns
    // remain.
    const Case cases[] = {
        // f = 1 - 16 / 1920: 240 columns paste 238.
        {"zoom 100: the visible part is the overview", copy_of_1080p(0, 100, 960, 540), 0, 0, 0, 100, 50, 238, 135,
         {100, 50, 238, 135}, {100, 50, 238, 135}},
        {"position mode 1: at the OSD origin, made even", copy_of_1080p(0, 100, 960, 540), 7, 3, 1, 6, 3, 238, 135,
         {6, 3, 238, 135}, {6, 3, 238, 135}},
        {"position mode 2: twice the kept place", copy_of_1080p(0, 100, 960, 540), 0, 0, 2, 200, 100, 238, 135,
         {200, 100, 238, 135}, {200, 100, 238, 135}},
        {"quarter turn: the bottom trimmed", copy_of_1080p(1, 100, 960, 540), 0, 0, 0, 100, 50, 240, 133,
         {100, 50, 240, 133}, {100, 50, 240, 133}},
        // 480 x 270 of 960 x 540 on the output: half the copy, a quarter in from its corner.
        {"zoom 200 at the centre", copy_of_1080p(0, 200, 960, 540), 0, 0, 0, 100, 50, 238, 135, {100, 50, 238, 135},
         {160, 83, 120, 67}},
        {"zoom 200, half turn: from the far corner", copy_of_1080p(3, 200, 960, 540), 0, 0, 0, 100, 50, 238, 135,
         {100, 50, 238, 135}, {158, 85, 120, 67}},
        {"zoom 200, quarter turn", copy_of_1080p(1, 200, 960, 540), 0, 0, 0, 100, 50, 240, 133, {100, 50, 240, 133},
         {160, 83, 120, 67}},
        {"zoom 200 at the right edge: cut at the overview", copy_of_1080p(0, 200, 1919, 540), 0, 0, 0, 100, 50, 238,
         135, {100, 50, 238, 135}, {279, 83, 59, 67}},
    };
    for (const Case& c : cases) {
        photo_overview_in_t in = c.in;
        in.osd_x = c.osd_x;
        in.osd_y = c.osd_y;
        in.pos_mode = c.pos_mode;
        const photo_overview_t out = photo_overview_calc(in);
        EXPECT_EQ(out.dst_x, c.dst_x) << c.name;
        EXPECT_EQ(out.dst_y, c.dst_y) << c.name;
        EXPECT_EQ(out.copy_cols, c.cols) << c.name;
        EXPECT_EQ(out.copy_rows, c.rows) << c.name;
        EXPECT_EQ(out.overview, c.overview) << c.name;
        EXPECT_EQ(out.visible, c.visible) << c.name;
    }
}

TEST(photo_overview, frame_thickness)
{
    struct Case {
        uint8_t byte;
        bool lcd;
        int32_t width, want;
    };
    // Only the width derived from the picture is made even: 1920 / 256 = 7 gives 6, and 300 / 256
    // = 1 gives 0, raised to 2. A byte of 5 stays odd, and on the LCD a byte of 0 goes straight to
    // the minimum.
    for (const Case c : {Case{1, true, 960, 2}, Case{0, true, 1920, 2}, Case{0, false, 1920, 6},
                         Case{0, false, 960, 2}, Case{0, false, 300, 2}, Case{5, false, 1920, 5}, Case{3, true, 960, 3}})
        EXPECT_EQ(photo_frame_thickness(c.byte, c.lcd, c.width), c.want)
            << int(c.byte) << (c.lcd ? " LCD " : " TV ") << c.width;
}

// A 64 x 32 picture (pitch 64) with guard bytes after both planes.
struct small_picture {
    // GUARD equals one row at this pitch, so a write to row 32, just below the picture, lands in
    // the guard.
    static constexpr int32_t W = 64, H = 32, GUARD = 64;
    // The parentheses select the count and value constructor; braces would be read as a list of
    // elements.
    std::vector<uint8_t> y = std::vector<uint8_t>(W * H + GUARD, 0x10);
    std::vector<uint8_t> uv = std::vector<uint8_t>(W * H + GUARD, 0x80);
    // The pointers refer to this object's vectors, so they hold only while it lives and the
    // vectors are not resized.
    photo_yuv_t planes() { return {y.data(), uv.data(), W, W, H}; }
    uint8_t luma(int32_t x, int32_t r) const { return y[size_t(r * W + x)]; }
    // Same index as luma, since the chroma plane has one row for each luma row.
    uint8_t chroma(int32_t x, int32_t r) const { return uv[size_t(r * W + x)]; }
};

TEST(photo_overview, frames_are_drawn_into_both_planes_and_cut_at_the_edges)
{
    // All three values differ from each other and from the fills 0x10 and 0x80, so a swapped or
    // missing write shows.
    constexpr photo_colour_t C{200, 50, 150};
    small_picture p;
    // The far edges are inclusive: the frame covers columns 10 to 30 and rows 5 to 15. Its right
    // line starts at 10 + 20 - 2 + 1 = 29 and its bottom line at row 14.
    photo_draw_frame(p.planes(), {10, 5, 20, 10}, 2, C);
    struct Dot {
        int32_t x, r;
        uint8_t luma;
    };
    for (const Dot d : {Dot{10, 5, 200}, Dot{30, 5, 200}, Dot{31, 5, 0x10}, Dot{20, 6, 200}, Dot{20, 7, 0x10},
                        Dot{11, 9, 200}, Dot{12, 9, 0x10}, Dot{28, 9, 0x10}, Dot{29, 9, 200}, Dot{30, 9, 200},
                        Dot{31, 9, 0x10}, Dot{20, 13, 0x10}, Dot{20, 14, 200}, Dot{20, 15, 200}, Dot{10, 15, 200},
                        Dot{20, 16, 0x10}, Dot{9, 10, 0x10}, Dot{10, 4, 0x10}})
        EXPECT_EQ(p.luma(d.x, d.r), d.luma) << d.x << "," << d.r;
    EXPECT_EQ(p.chroma(10, 5), 50) << "Cb at an even byte";
    EXPECT_EQ(p.chroma(11, 5), 150) << "Cr at an odd one";
    // Column 12 at row 9 lies in the hollow of the frame, so its chroma keeps the fill.
    EXPECT_EQ(p.chroma(12, 9), 0x80);

    small_picture odd;
    // Covers columns 11 and 12; the chroma byte is chosen by the column's parity, not by the
    // distance from the line's start.
    photo_draw_line(odd.planes(), 11, 20, 11, 25, 2, C);
    EXPECT_EQ(odd.chroma(11, 20), 150) << "a line from an odd x starts Cr, Cb";
    EXPECT_EQ(odd.chroma(12, 20), 50);
    EXPECT_EQ(odd.luma(13, 22), 0x10);

    small_picture cut;
    // The right line would start at column 77 and the bottom one at row 47, so both vanish; the
    // top line is cut at column 63.
    photo_draw_frame(cut.planes(), {50, 20, 30, 30}, 4, C);
    // The right line falls on columns 2 to 4 and the bottom one on rows 2 to 4. The left and top
    // lines end at -6 and draw nothing, which leaves (0, 0) untouched.
    photo_draw_frame(cut.planes(), {-8, -8, 12, 12}, 3, C);
    EXPECT_EQ(cut.luma(63, 20), 200);
    EXPECT_EQ(cut.luma(2, 0), 200) << "the right line of a frame reaching past the top left";
    EXPECT_EQ(cut.luma(0, 2), 200) << "its bottom line";
    EXPECT_EQ(cut.luma(0, 0), 0x10);
    for (int32_t i = 0; i < small_picture::GUARD; ++i) {
        EXPECT_EQ(cut.y[size_t(small_picture::W * small_picture::H + i)], 0x10) << "luma guard " << i;
        EXPECT_EQ(cut.uv[size_t(small_picture::W * small_picture::H + i)], 0x80) << "chroma guard " << i;
    }
}

} // namespace photo_overview_test
