// Drawing into 8-bit OSD buffers: the primitives and shape objects, and the OSD scaler with its
// rotation. A buffer is addressed through its pitch, so no row table limits its height.
#pragma once

#include <cstdint>
#include <span>

struct gfx_rect_t {
    int left, top, right, bottom; // both ends inclusive
};

inline bool gfx_rect_empty(const gfx_rect_t& r) { return r.right < r.left || r.bottom < r.top; }
gfx_rect_t gfx_rect_clip(const gfx_rect_t& r, const gfx_rect_t& to);
gfx_rect_t gfx_rect_union(const gfx_rect_t& a, const gfx_rect_t& b);

// One 8-bit drawing buffer.
struct gfx_surface_t {
    uint8_t* data;
    int width, height, pitch;
    uint8_t* row(int y) const { return data + std::ptrdiff_t(y) * pitch; }
    gfx_rect_t area() const { return {0, 0, width - 1, height - 1}; }
};

// The drawing target and clip rectangle of the primitives. Text and bitmaps write every colour
// index through lut when one is given (the planes of a blending area); the key colour test is
// made on the index itself.
struct gfx_canvas_t {
    gfx_surface_t s;
    gfx_rect_t clip;
    const uint8_t* lut = nullptr;
    uint8_t out(uint8_t colour) const { return lut ? lut[colour] : colour; }
};

// Colour record: line (outline) colour, fill colour, fill on.
struct gfx_colours_t {
    uint8_t line, fill;
    bool fill_on;
};

// sin(0..90 degrees) x 1024, rounded.
int gfx_sin1024(int degrees);
int gfx_cos1024(int degrees);

void gdraw_hband(gfx_canvas_t& c, int x0, int x1, int y, int n, uint8_t colour);
void gdraw_vband(gfx_canvas_t& c, int y0, int y1, int x, int n, uint8_t colour);
void gdraw_fill_rect(gfx_canvas_t& c, int x0, int x1, int y0, int y1, uint8_t colour);
// Bordered rectangle; r is left shrunk to the interior. 0, or -1 with the messages when a border
// does not fit.
int gdraw_rect(gfx_canvas_t& c, gfx_rect_t& r, const gfx_colours_t& col, uint32_t width_word);
void gdraw_round_rect(gfx_canvas_t& c, const gfx_rect_t& r, const gfx_colours_t& col, int w, int radius);
void gdraw_arc(gfx_canvas_t& c, int cx, int cy, int radius, int start, int end, const gfx_colours_t& col, int w);
void gdraw_sector(gfx_canvas_t& c, int cx, int cy, int radius, int start, int end, uint8_t colour);
void gdraw_ellipse(gfx_canvas_t& c, const gfx_rect_t& r, const gfx_colours_t& col, int w);

// A shape object: rectangle, sub-kind (1-7), colour word, state style bits, line width and class
// word, as the object record holds them.
struct gfx_shape_t {
    int x, y, w, h;
    int kind;
    uint16_t colour;
    uint32_t style; // state bits 4-7
    uint32_t param;
    uint32_t class_word;
};
void gobj_draw_shape(gfx_canvas_t& c, const gfx_shape_t& s);

// ---- scaler -------------------------------------------------------------------------------------
inline constexpr int GFX_MAX_REPEAT_COLS = 1920;
inline constexpr int GFX_MAX_REPEAT_ROWS = 1440;

// Repeat table from s source to d destination pixels (counts has s entries); answers the
// destination length it gives, or -1 when s is beyond the table or not above 0.
int gfx_repeat_table(int s, int d, std::span<uint16_t> counts);

// The point turned by angle (0, 90, 180, 270) about the origin; -1 (and the point unchanged) for
// other angles.
int gobj_rotate_point(int* x, int* y, int angle);

// Rotation offsets by anchor mode (1-9) for a W x H buffer whose rotated extent is rw x rh.
void gobj_rotation_offsets(int angle, int mode, int w, int h, int rw, int rh, int* xoff, int* yoff);

struct gfx_scale_req_t {
    const gfx_surface_t* src;
    gfx_rect_t src_rect;   // the rectangle to bring over
    int src_w, src_h;      // the source's layout size
    gfx_surface_t* dst;
    int dst_w, dst_h;      // the destination size to reach
    int angle;             // 0, 90, 180, 270
    int xoff, yoff;        // rotation offsets
    int transparent;       // key colour not written by the repeat-table method (-1 none)
    bool given;            // true: repeat-table method even without rotation (mode 1)
};
// Scales (and turns) the source rectangle into the destination, everything cut to the
// destination buffer; answers the destination rectangle written (empty when nothing).
gfx_rect_t gobj_scale(const gfx_scale_req_t& r);
