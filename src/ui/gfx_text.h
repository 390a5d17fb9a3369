// Text and bitmap content: line breaking, glyph runs from the 2-bit fonts, and run-length coded
// bitmaps, drawn into a canvas inside its clip rectangle.
#pragma once

#include <cstdint>

#include "src/ui/gfx_draw.h"
#include "src/ui/gfx_res.h"

// Where the next line of text starts (an index into text), or -1 when there is none; *width
// answers the width of the line's characters and *count how many of them belong to it.
int gobj_text_break(int channel, const char16_t* text, int limit, int* width, int* count);

// One run of glyphs at (x, y); pixel value 1 takes text, 2 outline; a colour equal to the key is
// not drawn. Answers the x after the run.
int gobj_draw_glyphs(gfx_canvas_t& c, int channel, int x, int y, const char16_t* text, int count, uint8_t outline,
                     uint8_t text_colour, int key);

// A bitmap at (x, y). Runs are held to their row and to the data, whatever the bitmap says.
void gobj_decode_bitmap(gfx_canvas_t& c, int x, int y, const gfx_bitmap_t& b);

// A string object's lines in the rectangle, aligned by style (bits 4-7 of the type word):
// horizontally 10-12 right, 7-9 centred, else left. Answers the lines drawn.
int gobj_draw_text_box(gfx_canvas_t& c, int channel, const gfx_rect_t& box, const char16_t* text, int style,
                       uint8_t outline, uint8_t text_colour, int key);

// Width in pixels of a string's first line at a font height (the font of that height that holds
// its first character); -1 with a warning when there is none.
int gobj_string_width(uint32_t id, int height);
