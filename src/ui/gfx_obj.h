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
    uint32_t state;  // bit 2 + channel shown; bits 4-7 shape style
    uint32_t class_word;
};

inline constexpr int GOBJ_KIND_STRING = 2, GOBJ_KIND_BITMAP = 4, GOBJ_KIND_SHAPE = 8;
inline constexpr int GOBJ_LAYERS = 8;
inline constexpr int GOBJ_SLOTS = 128;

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

// The OSD buffer output 0 shows and the buffer the layout is drawn into (work buffer 2).
void gobj_set_output(int channel, const gfx_surface_t& osd);
const gfx_surface_t* gobj_work(int channel);
// Module switches the drawing consults.
void gobj_set_options(bool deferred, bool two_colour, int key, int angle, int xoff, int yoff);
// Used slots of a layer (for the compaction checks).
int gobj_layer_used(int channel, int layer);
