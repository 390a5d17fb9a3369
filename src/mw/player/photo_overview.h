// The photo pipe's overview while a photo is zoomed: where the kept copy of the whole picture is
// pasted into the picture VOUT 0 shows, which part of it the zoomed window shows, and the two
// frames drawn around them into that picture's planes (luma, then chroma interleaved Cb, Cr).
#pragma once

#include <cstdint>

struct photo_rect_t {
    int32_t x, y, w, h;
    bool operator==(const photo_rect_t&) const = default;
};

struct photo_overview_in_t {
    photo_rect_t kept;        // the copy's place and size in the OSD layer's resolution
    int32_t osd_x, osd_y;     // VOUT 0's OSD layer window origin
    uint32_t pos_mode;        // 1 at the origin, 2 twice the kept place, other: the kept place
    int32_t pic_w;            // the picture's width (the right edge trimmed by 16 of it)
    uint32_t rotation;        // 1 and 2 the quarter turns
    uint32_t zoom;            // percent
    int32_t src_w, src_h;     // VOUT 0's fitting record's source size
    uint32_t scale_x, scale_y; // the rescale record's, 16.16
    int32_t cx, cy;           // the rescale record's centre
    int32_t shown_w, shown_h; // the rescale record's shown size
};

struct photo_overview_t {
    int32_t dst_x, dst_y;        // where the copy is pasted
    int32_t copy_cols, copy_rows; // how much of the copy is pasted
    photo_rect_t overview;       // the pasted copy
    photo_rect_t visible;        // the part the zoomed window shows, inside the overview
};

photo_overview_t photo_overview_calc(const photo_overview_in_t& in);

// A picture's planes as the DSP's rescaled picture has them: luma pitch x height bytes, the
// interleaved chroma pitch x height bytes (one chroma row a luma row).
struct photo_yuv_t {
    uint8_t* y;
    uint8_t* uv;
    int32_t pitch;
    int32_t w, h;
};
struct photo_colour_t {
    uint8_t y, cb, cr;
};

// The frames' line width: the frame byte from 2 on; 0 on an output other than the LCD: the shown
// picture's width / 256 made even; never below 2.
int32_t photo_frame_thickness(uint8_t byte, bool lcd, int32_t picture_w);
// One line of a frame: horizontal ones cover rows y0 .. y0 + t - 1 from x0 to x1, vertical ones
// columns x0 .. x0 + t - 1 from y0 to y1; cut at the picture's edges.
void photo_draw_line(const photo_yuv_t& pic, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t t,
                     photo_colour_t colour);
// The four lines around r.
void photo_draw_frame(const photo_yuv_t& pic, const photo_rect_t& r, int32_t t, photo_colour_t colour);
