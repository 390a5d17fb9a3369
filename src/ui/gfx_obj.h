// GUI objects of the graphics module: layouts (one geometry per OSD resolution), eight layers of
// display lists per channel, the tracking of what changed and the update that draws it.
#pragma once

#include <cstdint>

#include "src/ui/gfx_draw.h"

// A GUI object as the application's tables hold it; the module changes fields in place.
struct gobj_obj_t {
    uint16_t type;   // kind << 12 | layer << 8 | style << 4 | sub-kind
    uint16_t colour; // outline (high byte), fill or text (low byte)
    uint32_t param;  // string id, bitmap id or line width
    uint16_t x, y, w, h;
    uint32_t state;  // run-time bits below; bits 4-7 shape style
    uint32_t class_word;
};

// Run-time bits of the state word. Bit 3 marks an object held in a saved list; channel 1's shown
// bit lives above the shape style so that the two never share a bit.
inline constexpr uint32_t GOBJ_STATE_SHOWN0 = 1u << 2;
inline constexpr uint32_t GOBJ_STATE_SAVED = 1u << 3;
inline constexpr uint32_t GOBJ_STATE_SHOWN1 = 1u << 8;
inline constexpr uint32_t GOBJ_STATE_STYLE = 0xf0;

inline constexpr int GOBJ_KIND_STRING = 2, GOBJ_KIND_BITMAP = 4, GOBJ_KIND_SHAPE = 8;
inline constexpr int GOBJ_LAYERS = 8;
inline constexpr int GOBJ_SLOTS = 128;
inline constexpr int GOBJ_SAVED_LISTS = 6;

// A layout: object pointers ending with null; object 0 the root (its w x h the layout size).
using gobj_layout_t = gobj_obj_t* const*;

void gobj_reset();
int gobj_set_layouts(int count, const gobj_layout_t* table);
int gobj_set_layout(int channel, int index);
int gobj_show(int channel, int id);
int gobj_hide(int channel, int id);
int gobj_hide_all(int channel);
int gobj_hide_layer(int channel, int layer);
int gobj_show_layer(int channel, int layer);
int gobj_clear_layer(int channel, int layer);
int gobj_hit_test(int channel, int x, int y);
// Saved lists (0-5, shared by the channels): the ids of every layer in drawing order, each object
// marked as held, so that hiding it keeps its bitmap loaded. A channel showing more objects than
// a list holds is refused (-1) and the list stays as it was. Restore hides everything and shows
// the list's ids in order. Reset hides everything, empties the six lists, clears the run-time
// bits of every object of the channel's layout and gives back their bitmaps.
int gobj_save_list(int channel, int list);
int gobj_restore_list(int channel, int list);
int gobj_reset_lists(int channel);
// The ids of a saved list, ended by -1 (null for a list past the six).
const int32_t* gobj_saved_list(int list);
// Invalidates the channel's whole layout area from layer 0.
int gobj_redraw_channel(int channel);
// Changes an object of that id in every layout and redraws it.
int gobj_set_param(int id, uint32_t param);
int gobj_set_colour(int id, uint16_t colour);
// Moves (x, y) or resizes (w, h) the object in every layout i to a[i], b[i]; hidden and shown
// again around the change when it is shown.
int gobj_move(int channel, int id, const uint16_t* a, const uint16_t* b, bool resize);
// Style bits 4-7 of the type word, or the class word, of the object in every layout.
int gobj_set_style(int id, uint32_t style);
int gobj_set_class(int id, uint32_t class_word);
int gobj_set_background(uint8_t colour);
// Draws what changed and brings it to the OSD.
int gobj_update();

// The OSD buffers of the channel's output: the first and, with double buffering, the second
// (null without); drawing goes to set drawing (0 or 1). The layout itself is drawn into the
// channel's work buffer (2 for channel 0).
void gobj_set_output(int channel, const gfx_surface_t& first, const gfx_surface_t* second = nullptr, int drawing = 0);
const gfx_surface_t* gobj_work(int channel);
// Module switches the drawing consults.
void gobj_set_options(bool deferred, bool two_colour, int key, int angle, int xoff, int yoff);
// Double buffering of the OSD: each update that drew ends with a flip of the display's buffers.
void gobj_set_double(bool on);
// The OSD buffer set drawing goes to (0 the first, 1 the second); a set without a buffer is
// refused (-1). With copy, the whole OSD area is copied from the other set first.
int gobj_draw_to_set(int channel, int set, bool copy);
int gobj_drawing_set(int channel);
bool gobj_has_second_set(int channel);

// Layouts seen by the blending and the module: the object of an id in layout index (null past
// the layout's end), the layout count, and a channel's current layout switched without redraw.
gobj_obj_t* gobj_layout_obj(int layout, int id);
int gobj_layout_count();
int gobj_current_layout(int channel);
void gobj_use_layout(int channel, int index);
// The channel's font selected again from its layout's root (after a width measure or a blending
// draw chose another).
void gobj_select_layout_font(int channel);
// The draw-object step into a canvas (text and bitmaps through its lut).
void gobj_draw_object(int channel, gfx_canvas_t& cv, gobj_obj_t* o);

// Each layout's root takes word i as its font height; the channel re-selects its font and is
// redrawn.
int gobj_set_font_heights(const uint32_t* heights);
// Move or resize with values in output coordinates of an output of W x H (flip: the x axis is
// mirrored).
int gobj_move_out(int channel, int id, const uint16_t* a, const uint16_t* b, bool resize, int W, int H, bool flip);

// Where class 1 content of cw x ch goes inside the object: percent size, aligned by style.
gfx_rect_t gobj_place_content(const gobj_obj_t& o, int cw, int ch);

// Layouts taller than the drawing buffers' row tables are refused.
inline constexpr int GOBJ_MAX_ROWS = 1440;
// Used slots of a layer (for the compaction checks).
int gobj_layer_used(int channel, int layer);
