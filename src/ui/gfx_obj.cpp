/*
 * Keeps which GUI objects are shown on which layer of a channel, draws them into a work buffer of
 * the layout's size and sends the changed part on to the OSD buffer. Show, hide and the setters
 * only mark a dirty rectangle and the lowest layer and slot to redraw from; gobj_update renders
 * from there, copies or scales the result and clears the marks. With deferred drawing off, each
 * mark runs gobj_update at once. The state is one static struct, and objects can be found only
 * after gobj_set_layouts has stored the table and selected a layout.
 */
#include "src/ui/gfx_obj.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/ui/display.h"
#include "src/ui/gfx_res.h"
#include "src/ui/gfx_text.h"

namespace {

constexpr int CHANNELS = 2;

// Slot order is drawing order, so a later slot covers an earlier one. A slot holds an object id or
// -1 for a hole, and used counts the slots up to the last one taken, holes included. No loop reads
// past used except to fill the slots.
struct layer_t {
    uint8_t visible = 1;
    int32_t slot[GOBJ_SLOTS];
    int32_t used = 0, holes = 0, live = 0;
};

// A layout of -1 means none is selected, and obj() then finds nothing. The work buffer holds the
// finished picture between updates, which is what allows a redraw to start in the middle of the
// stack.
struct channel_t {
    int layout = -1;
    layer_t layers[GOBJ_LAYERS];
    // Right and bottom are inclusive, so -1 against 0 is the empty rectangle.
    gfx_rect_t dirty{0, 0, -1, -1};
    // The lowest layer and slot to redraw from. The start values lie past the last ones, so the
    // first mark replaces them.
    int restart_layer = GOBJ_LAYERS, restart_pos = GOBJ_SLOTS;
    // Counts the marks since the last update; gobj_update does nothing while it is 0.
    int flagged = 0;
    void* work_block = nullptr;
    gfx_surface_t work{};
    gfx_surface_t osd_set[2]{}; // the OSD buffer's first and second row sets
    int drawing = 0;            // the set drawn into
    const gfx_surface_t& osd() const { return osd_set[drawing]; }
};

// The saved lists get their -1 marks in gobj_reset, so that has to run before a list that was
// never saved is restored: static storage starts as zeros, which would read as object id 0.
struct state_t {
    int count = 0;
    const gobj_layout_t* table = nullptr;
    channel_t ch[CHANNELS];
    bool deferred = true, two_colour = true;
    int key = 0xff, angle = 0, xoff = 0, yoff = 0;
    uint8_t background = 0;
    bool double_on = false;
    bool on_seen[CHANNELS] = {}; // each output's on-state as the display reported it at the last update
    void* stage_block = nullptr; // staging buffer 4 of class 1 and 2 content
    gfx_surface_t stage{};
    // Each list's ids ended by -1; a full list of 128 still has its end mark.
    int32_t saved[GOBJ_SAVED_LISTS][GOBJ_SLOTS + 1];
};

state_t g;

bool valid_channel(int c) { return c >= 0 && c < CHANNELS; }

// A layout is an array of object pointers ended by null, with no stored length. The walk from 0 up
// to id stops at that end, so an id past it gives null instead of a read beyond the array. Object
// 0 is the root, which carries the layout's size, font height and fallback character. The channel
// must already be checked.
gobj_obj_t* obj(int channel, int id)
{
    const channel_t& c = g.ch[channel];
    if (c.layout < 0 || id < 0)
        return nullptr;
    gobj_layout_t l = g.table[c.layout];
    for (int i = 0; i <= id; ++i)
        if (!l[i])
            return nullptr;
    return l[id];
}

// The object of an id in one layout; null past the layout's end.
gobj_obj_t* layout_obj(int layout, int id)
{
    if (layout < 0 || layout >= g.count || id < 0 || !g.table[layout])
        return nullptr;
    gobj_layout_t l = g.table[layout];
    for (int i = 0; i <= id; ++i)
        if (!l[i])
            return nullptr;
    return l[id];
}

// The type word packs kind (bits 12-15), layer (8-10), style (4-7) and sub-type (0-3): 0x1234 is
// kind 1, layer 2, style 3, sub-type 4.
int layer_of(const gobj_obj_t* o) { return (o->type >> 8) & 7; }
// Both channels can show the same object structure, so each has its own bit in the state word.
uint32_t shown_bit(int channel) { return channel == 0 ? GOBJ_STATE_SHOWN0 : GOBJ_STATE_SHOWN1; }

bool valid_list(int list) { return list >= 0 && list < GOBJ_SAVED_LISTS; }

bool is_file_bitmap(const gobj_obj_t* o)
{
    return (o->type >> 12) == GOBJ_KIND_BITMAP && ((o->type & 0xf) == GFX_SRC_DIR || (o->type & 0xf) == GFX_SRC_ROM);
}

// Edges are inclusive: x 10 with w 5 gives left 10 and right 14. A width or height of 0 gives an
// empty rectangle.
gfx_rect_t rect_of(const gobj_obj_t* o) { return {o->x, o->y, o->x + o->w - 1, o->y + o->h - 1}; }

// Closes the holes without changing the order, since that order decides what covers what: slots 4,
// -1, 7, -1 become 4, 7 and used drops from 4 to 2.
void compact(channel_t& c)
{
    for (layer_t& l : c.layers) {
        int n = 0;
        for (int i = 0; i < l.used; ++i)
            if (l.slot[i] >= 0)
                l.slot[n++] = l.slot[i];
        for (int i = n; i < GOBJ_SLOTS; ++i)
            l.slot[i] = -1;
        l.used = n;
        l.holes = 0;
    }
}

// Records that r must be redrawn from the given layer and slot upwards. Without a work buffer, or
// with r wholly outside it, nothing is recorded.
void invalidate(int channel, gfx_rect_t r, int layer, int pos)
{
    channel_t& c = g.ch[channel];
    if (!c.work.data)
        return;
    r = gfx_rect_clip(r, c.work.area());
    if (gfx_rect_empty(r))
        return;
    ++c.flagged;
    c.dirty = gfx_rect_union(c.dirty, r);
    // The starting point only moves down, layer first and then slot. With layer 2 slot 5 pending,
    // a mark at layer 1 slot 9 replaces it, while one at layer 2 slot 7 changes nothing because
    // the pending redraw covers it.
    if (layer < c.restart_layer || (layer == c.restart_layer && pos < c.restart_pos)) {
        c.restart_layer = layer;
        c.restart_pos = pos;
    }
    // The render happens inside this call, so callers must have finished changing slots and state
    // bits before they mark anything.
    if (!g.deferred)
        gobj_update();
}

void redraw_obj(int channel, int id, int layer, int pos)
{
    const gobj_obj_t* o = obj(channel, id);
    if (o && o->w && o->h)
        invalidate(channel, rect_of(o), layer, pos);
}

// The root object's size is the layout's size, so this marks the whole picture.
void redraw_all(int channel, int layer, int pos)
{
    const gobj_obj_t* root = obj(channel, 0);
    if (root)
        invalidate(channel, {0, 0, root->w - 1, root->h - 1}, layer, pos);
}

// Width of the OSD buffer of output 0 (the limit of a staged one-line text).
int channel_osd_width(int) { return g.ch[0].osd().width; }

// The staging buffer at the channel's layout size; false (nothing drawn) without memory.
bool take_stage(int w, int h)
{
    // The buffer only grows: a smaller layout reuses it, and its width and pitch may then exceed
    // what was asked for.
    if (g.stage.data && g.stage.width >= w && g.stage.height >= h)
        return true;
    void* p = nullptr;
    // The new block is taken before the old one is released, so a failed allocation leaves the
    // previous staging buffer usable. The size tests come first, so a negative size never reaches
    // the unsigned product.
    if (w <= 0 || h <= 0 || mw_mpl_get(1, &p, nullptr, uint32_t(w) * uint32_t(h)) < 0) {
        printk("Graphics: no staging buffer of %d x %d", w, h);
        return false;
    }
    if (g.stage_block)
        mw_mpl_rel(1, g.stage_block);
    g.stage_block = p;
    g.stage = {static_cast<uint8_t*>(p), w, h, w};
    return true;
}

// The staging buffer's area (sx, sy, sw x sh) scaled into dst at the rectangle d, the key colour
// left out; answers the rectangle written, cut at 0 and to dst.
gfx_rect_t unstage(const gfx_surface_t& dst, int sx, int sy, int sw, int sh, const gfx_rect_t& d)
{
    sw = std::min(sw, g.stage.width - sx);
    sh = std::min(sh, g.stage.height - sy);
    const int dx = std::max(0, d.left), dy = std::max(0, d.top);
    const int dw = d.right - d.left + 1, dh = d.bottom - d.top + 1;
    // A source one pixel wide or high is not scaled at all; the empty rectangle tells the caller
    // that nothing was written.
    if (sw <= 1 || sh <= 1 || dw <= 0 || dh <= 0 || dx >= dst.width || dy >= dst.height)
        return {0, 0, -1, -1};
    const gfx_surface_t src{g.stage.row(sy) + sx, sw, sh, g.stage.pitch};
    // The target surface is cut at the edge of dst, but the request still carries the full dw x
    // dh, so the scale factor is the same for an object that hangs over the right or bottom edge.
    gfx_surface_t to{dst.row(dy) + dx, std::min(dw, dst.width - dx), std::min(dh, dst.height - dy), dst.pitch};
    const gfx_scale_req_t r{&src, {0, 0, sw - 1, sh - 1}, sw, sh, &to, dw, dh, 0, 0, 0, g.key, true};
    const gfx_rect_t out = gobj_scale(r);
    if (gfx_rect_empty(out))
        return out;
    // The scaler answered relative to the sub-surface that starts at dx, dy; the sum brings the
    // rectangle back to dst coordinates.
    return gfx_rect_clip({out.left + dx, out.top + dy, out.right + dx, out.bottom + dy}, dst.area());
}

// Class 2 content, or class 1 while double buffering (the scaler is always on here), is drawn at
// its own size into the staging buffer and scaled into the object.
bool staged(const gobj_obj_t* o)
{
    // The class is the top byte of the class word; the two low bytes are the percentages used by
    // gobj_place_content.
    const uint32_t cls = o->class_word >> 24;
    return cls == 2 || (cls == 1 && g.double_on);
}

void draw_staged(int channel, gfx_canvas_t& cv, gobj_obj_t* o)
{
    const int kind = o->type >> 12, sub = o->type & 0xf;
    const gobj_obj_t* root = obj(channel, 0);
    // The staging buffer is as large as the layout, so content can be drawn in it at the object's
    // own x and y and clipped with layout coordinates.
    if (!root || !take_stage(root->w, root->h))
        return;
    gfx_canvas_t sc{g.stage, gfx_rect_clip(cv.clip, g.stage.area()), cv.lut};
    const uint8_t key = uint8_t(g.key);
    const bool cls2 = (o->class_word >> 24) == 2;
    int cw = 0, ch = 0;
    if (kind == GOBJ_KIND_STRING) {
        // The staging buffer is shared by all staged objects. Filling the area with the key colour
        // first wipes what an earlier object left, and unstage leaves out the pixels that still
        // hold the key.
        gfx_canvas_t all{g.stage, g.stage.area()};
        gdraw_fill_rect(all, o->x, o->x + o->w - 1, o->y, o->y + o->h - 1, key);
        const uint8_t text = uint8_t(o->colour), outline = g.two_colour ? uint8_t(o->colour >> 8) : text;
        const char16_t* t = gobj_prepare_text(channel, o->param, int(root->param), char16_t(root->colour));
        const gfx_page_t* page = gfx_page(gfx_chain_first(channel));
        if (!t || !page)
            return;
        ch = page->height;
        int count = 0;
        if (cls2) {
            // One line, as wide as the OSD allows from the object's left.
            const int limit = channel_osd_width(channel) - o->x;
            // Returns the text's width in cw, which later becomes the width of the source area to
            // be scaled.
            gobj_text_break(channel, t, limit, &cw, &count);
            gfx_canvas_t k{g.stage, gfx_rect_clip({o->x, o->y, o->x + o->w - 1, o->y + ch - 1}, sc.clip), cv.lut};
            gobj_draw_glyphs(k, channel, o->x, o->y, t, count, outline, text, g.key);
        } else {
            gobj_text_break(channel, t, o->w - 5, &cw, &count);
            gobj_draw_text_box(sc, channel, rect_of(o), t, 0, outline, text, g.key);
        }
    } else {
        const gfx_bitmap_t* b = gobj_bitmap_of(g.ch[channel].layout, o->param, sub);
        if (!b)
            return;
        cw = b->width;
        ch = b->height;
        // The area is the bitmap's own size, not the object's, because the bitmap is decoded
        // unscaled here.
        const gfx_rect_t bx{o->x, o->y, o->x + cw - 1, o->y + ch - 1};
        gfx_canvas_t all{g.stage, g.stage.area()};
        gdraw_fill_rect(all, bx.left, bx.right, bx.top, bx.bottom, key);
        gfx_canvas_t k{g.stage, gfx_rect_clip(bx, sc.clip), cv.lut};
        gobj_decode_bitmap(k, o->x, o->y, *b);
    }
    // Class 2 is stretched over the whole object; class 1 keeps to its percentages and is aligned
    // by the style.
    const gfx_rect_t to = cls2 ? rect_of(o) : gobj_place_content(*o, cw, ch);
    const gfx_rect_t r = unstage(cv.s, o->x, o->y, cw, ch, to);
    // The scaled content can reach past the area being redrawn. Widening the dirty rectangle makes
    // gobj_update send those pixels to the OSD as well.
    if (!gfx_rect_empty(r))
        g.ch[channel].dirty = gfx_rect_union(g.ch[channel].dirty, r);
}

// Draws one object by its kind, either directly or through the staging buffer; an unknown kind
// draws nothing. Object size and visibility are not tested here, render does that.
void draw_object(int channel, gfx_canvas_t& cv, gobj_obj_t* o)
{
    const int kind = o->type >> 12, style = (o->type >> 4) & 0xf, sub = o->type & 0xf;
    const gfx_rect_t box = rect_of(o);
    if ((kind == GOBJ_KIND_STRING || kind == GOBJ_KIND_BITMAP) && staged(o)) {
        draw_staged(channel, cv, o);
        return;
    }
    if (kind == GOBJ_KIND_STRING) {
        // The low byte is the text colour and the high byte the outline: 0x0f02 gives text 2 with
        // outline 15, or 2 for both when two-colour text is off.
        const uint8_t text = uint8_t(o->colour), outline = g.two_colour ? uint8_t(o->colour >> 8) : text;
        // The font the channel has selected: the layout's, or the one a blending draw chose.
        const gobj_obj_t* root = obj(channel, 0);
        const gfx_page_t* page = gfx_page(gfx_chain_first(channel));
        const int height = page ? int(page->height) : root ? int(root->param) : 0;
        const char16_t* t = gobj_prepare_text(channel, o->param, height, root ? char16_t(root->colour) : u'?');
        // Text is clipped to the object's box as well as to the redrawn area, so a long string
        // cannot spill over its neighbours.
        gfx_canvas_t k{cv.s, gfx_rect_clip(cv.clip, box), cv.lut};
        gobj_draw_text_box(k, channel, box, t, style, outline, text, g.key);
    } else if (kind == GOBJ_KIND_BITMAP) {
        // A bitmap that cannot be had (a failed allocation included) draws nothing.
        const gfx_bitmap_t* b = gobj_bitmap_of(g.ch[channel].layout, o->param, sub);
        if (!b)
            return;
        gfx_canvas_t k{cv.s, gfx_rect_clip(cv.clip, box), cv.lut};
        gobj_decode_bitmap(k, o->x, o->y, *b);
    } else if (kind == GOBJ_KIND_SHAPE) {
        // The shape's look sits in bits 4-7 of the state word, next to the run-time bits, so only
        // those are passed on.
        const gfx_shape_t s{o->x, o->y, o->w, o->h, sub, o->colour, o->state & 0xf0, o->param, o->class_word};
        gobj_draw_shape(cv, s);
    }
}

// Redraws the dirty part of the work buffer from the restart point to the top layer. Whatever lies
// below that point is not drawn again: its pixels in the work buffer must still be right.
void render(int channel)
{
    channel_t& c = g.ch[channel];
    gfx_canvas_t cv{c.work, gfx_rect_clip(c.work.area(), c.dirty)};
    if (gfx_rect_empty(cv.clip))
        return;
    // The background is filled only when everything is redrawn from the bottom; after a partial
    // start it would wipe the lower objects.
    if (c.restart_layer == 0 && c.restart_pos == 0)
        gdraw_fill_rect(cv, cv.clip.left, cv.clip.right, cv.clip.top, cv.clip.bottom, g.background);
    for (int l = std::min(c.restart_layer, GOBJ_LAYERS); l < GOBJ_LAYERS; ++l) {
        const layer_t& layer = c.layers[l];
        if (!layer.visible)
            continue;
        // The start slot counts for the first layer only; the layers above are drawn from slot 0,
        // as they may cover what has just changed.
        for (int i = l == c.restart_layer ? c.restart_pos : 0; i < layer.used; ++i) {
            // A slot can name an id that the current layout does not have, since slots survive a
            // change of layout; it is skipped just like a hole.
            gobj_obj_t* o = layer.slot[i] >= 0 ? obj(channel, layer.slot[i]) : nullptr;
            if (!o || !o->w || !o->h)
                continue;
            const gfx_rect_t r = gfx_rect_clip(rect_of(o), cv.clip);
            if (!gfx_rect_empty(r))
                draw_object(channel, cv, o);
        }
    }
    // Closing the holes moves slots, so it waits until restart_pos has been used; gobj_update then
    // resets that mark.
    compact(c);
}

// Makes the work buffer exactly w x h. A buffer of the right size is kept with its picture; a new
// one starts in the background colour.
bool take_work(channel_t& c, int w, int h)
{
    if (c.work.data && c.work.width == w && c.work.height == h)
        return true;
    if (c.work_block)
        mw_mpl_rel(1, c.work_block);
    // The old block is already released here, so after a failed allocation the channel has no work
    // buffer, and marking, showing and updating do nothing until a later call succeeds.
    c.work_block = nullptr;
    c.work = {};
    void* p = nullptr;
    if (w <= 0 || h <= 0 || mw_mpl_get(1, &p, nullptr, uint32_t(w) * uint32_t(h)) < 0) {
        printk("Graphics: no work buffer of %d x %d", w, h);
        return false;
    }
    c.work_block = p;
    c.work = {static_cast<uint8_t*>(p), w, h, w};
    std::memset(p, g.background, size_t(w) * size_t(h));
    return true;
}

// Changes only the bits in the objects of the current layout and leaves the slots alone. A layout
// change uses it to clear the bits under the old layout and set them under the new one for the
// same ids.
void set_shown_bits(int channel, bool on)
{
    for (const layer_t& l : g.ch[channel].layers)
        for (int i = 0; i < l.used; ++i)
            if (gobj_obj_t* o = l.slot[i] >= 0 ? obj(channel, l.slot[i]) : nullptr)
                o->state = on ? o->state | shown_bit(channel) : o->state & ~shown_bit(channel);
}

} // namespace

// The blocks go back to the pool before the state is overwritten, as the only pointers to them are
// in it.
void gobj_reset()
{
    for (channel_t& c : g.ch)
        if (c.work_block)
            mw_mpl_rel(1, c.work_block);
    if (g.stage_block)
        mw_mpl_rel(1, g.stage_block);
    g = state_t{};
    for (channel_t& c : g.ch)
        for (layer_t& l : c.layers)
            std::fill(std::begin(l.slot), std::end(l.slot), -1);
    for (auto& list : g.saved)
        std::fill(std::begin(list), std::end(list), -1);
}

// Stores the options without redrawing, so they show with the next drawing. Turning deferred off
// does not flush pending marks either; the next mark does.
void gobj_set_options(bool deferred, bool two_colour, int key, int angle, int xoff, int yoff)
{
    g.deferred = deferred;
    g.two_colour = two_colour;
    g.key = key;
    g.angle = angle;
    g.xoff = xoff;
    g.yoff = yoff;
}

// The table is kept by pointer, so it and its objects must outlive their use here. A null layout
// or root is accepted in the table, but layout 0 must have a root for the final selection to
// succeed.
int gobj_set_layouts(int count, const gobj_layout_t* table)
{
    if (count < 0 || (count > 0 && !table))
        return -1;
    // All layouts are checked before anything is stored, so a refused table leaves the current one
    // in place.
    for (int i = 0; i < count; ++i) {
        const gobj_obj_t* root = table[i] ? table[i][0] : nullptr;
        if (root && root->h > GOBJ_MAX_ROWS) {
            printk("Graphics: layout %d of %d rows is past the %d-row buffers", i, int(root->h), GOBJ_MAX_ROWS);
            return -1;
        }
    }
    g.count = count;
    g.table = table;
    return count > 0 ? gobj_set_layout(0, 0) : 0;
}

int gobj_set_layout(int channel, int index)
{
    if (!valid_channel(channel) || index < 0 || index >= g.count || !g.table[index] || !g.table[index][0])
        return -1;
    channel_t& c = g.ch[channel];
    const bool had = c.layout >= 0;
    // The shown bits live in the objects, so they must be cleared while the old layout can still
    // be looked up, and set again after the index has changed.
    if (had)
        set_shown_bits(channel, false);
    c.layout = index;
    const gobj_obj_t* root = g.table[index][0];
    gobj_font_find_glyph(channel, int(root->param), char16_t(root->colour));
    set_shown_bits(channel, true);
    if (!take_work(c, root->w, root->h))
        return -1;
    // Slots keep their ids across the change, so the objects with the same ids are drawn in the
    // new layout. On the first selection there is nothing older to replace.
    if (had)
        redraw_all(channel, 0, 0);
    return 0;
}

void gobj_set_output(int channel, const gfx_surface_t& first, const gfx_surface_t* second, int drawing)
{
    if (!valid_channel(channel))
        return;
    // Only the surface descriptions are copied; the pixels stay with the caller and are never
    // released here. Without a second surface, set 1 is emptied and set 0 is drawn into.
    channel_t& c = g.ch[channel];
    c.osd_set[0] = first;
    c.osd_set[1] = second ? *second : gfx_surface_t{};
    c.drawing = second && drawing == 1 ? 1 : 0;
}

// The flag alone does not flip buffers: gobj_update also needs a second row set.
void gobj_set_double(bool on) { g.double_on = on; }

int gobj_draw_to_set(int channel, int set, bool copy)
{
    if (!valid_channel(channel) || set < 0 || set > 1)
        return -1;
    channel_t& c = g.ch[channel];
    if (!c.osd_set[set].data)
        return -1;
    const gfx_surface_t &to = c.osd_set[set], &from = c.osd_set[1 - set];
    // An update writes only the changed area, so the set about to be drawn into needs the rest of
    // the picture from the other one. The copy is limited to the size both have in common.
    if (copy && from.data && from.data != to.data) {
        const int w = std::min(to.width, from.width), h = std::min(to.height, from.height);
        for (int y = 0; y < h; ++y)
            std::memcpy(to.row(y), from.row(y), size_t(w));
    }
    c.drawing = set;
    return 0;
}

int gobj_drawing_set(int channel) { return valid_channel(channel) ? g.ch[channel].drawing : -1; }

bool gobj_has_second_set(int channel) { return valid_channel(channel) && g.ch[channel].osd_set[1].data; }

gobj_obj_t* gobj_layout_obj(int layout, int id) { return layout_obj(layout, id); }

int gobj_layout_count() { return g.count; }

int gobj_current_layout(int channel) { return valid_channel(channel) ? g.ch[channel].layout : -1; }

// Changes the index and nothing else: no shown bits, font, work buffer or redraw. Use
// gobj_set_layout to put a layout on screen; -1 deselects.
void gobj_use_layout(int channel, int index)
{
    if (valid_channel(channel) && index >= -1 && index < g.count)
        g.ch[channel].layout = index;
}

void gobj_select_layout_font(int channel)
{
    if (!valid_channel(channel))
        return;
    if (const gobj_obj_t* root = obj(channel, 0))
        gobj_font_find_glyph(channel, int(root->param), char16_t(root->colour));
}

// Draws straight into the caller's canvas whether or not the object is shown, and marks nothing,
// except that staged content widens the channel's dirty rectangle.
void gobj_draw_object(int channel, gfx_canvas_t& cv, gobj_obj_t* o)
{
    if (valid_channel(channel) && o)
        draw_object(channel, cv, o);
}

gfx_rect_t gobj_place_content(const gobj_obj_t& o, int cw, int ch)
{
    const int px = int((o.class_word >> 8) & 0xff), py = int(o.class_word & 0xff);
    // The percentages scale the content's own size: 200 wide at 50 gives 100. A result of 0, as
    // with a percentage of 0, falls back to the unscaled size.
    int w = cw * px / 100, h = ch * py / 100;
    if (w == 0)
        w = cw;
    if (h == 0)
        h = ch;
    // Styles 10-12 align right, 7-9 centre and the others left; 6, 9 and 12 sit at the bottom, 5,
    // 8 and 11 at the top and the rest in the middle. Content 100 wide with style 9 in an object
    // at x 100, 300 wide, starts at x 200.
    const int style = (o.type >> 4) & 0xf;
    int x = o.x, y = o.y + (o.h - h) / 2;
    if (style >= 10 && style <= 12)
        x = o.x + o.w - w;
    else if (style >= 7 && style <= 9)
        x = o.x + (o.w - w) / 2;
    if (style == 6 || style == 9 || style == 12)
        y = o.y + o.h - h;
    else if (style == 5 || style == 8 || style == 11)
        y = o.y;
    return {x, y, x + w - 1, y + h - 1};
}

// Takes one height per layout, indexed like the layout table, so the array needs as many entries
// as there are layouts, those without a root included.
int gobj_set_font_heights(const uint32_t* heights)
{
    if (!heights)
        return -1;
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* root = layout_obj(i, 0))
            root->param = heights[i];
    // The new height has no effect until the font is looked up again, so each channel with a
    // layout reselects its font and redraws everything.
    for (int ch = 0; ch < CHANNELS; ++ch) {
        const gobj_obj_t* root = obj(ch, 0);
        if (!root)
            continue;
        gobj_font_find_glyph(ch, int(root->param), char16_t(root->colour));
        redraw_all(ch, 0, 0);
    }
    return 0;
}

int gobj_move_out(int channel, int id, const uint16_t* a, const uint16_t* b, bool resize, int W, int H, bool flip)
{
    if (!valid_channel(channel) || !a || !b)
        return -1;
    const gobj_obj_t* root = obj(channel, 0);
    const gobj_obj_t* o = obj(channel, id);
    if (!root || !o || W <= 0 || H <= 0)
        return 0;
    // Factors from output to layout size with 20 fraction bits: a layout 720 wide on an output
    // 1440 wide gives 524288, and 100 * 524288 >> 20 is 50. The signed shift holds sizes below
    // 2048.
    const uint32_t fx = uint32_t((int32_t(root->w) << 20) / W), fy = uint32_t((int32_t(root->h) << 20) / H);
    const bool shown = o->state & shown_bit(channel);
    // Hiding marks the old area before the geometry changes, and showing marks the new one. The
    // object comes back in the last slot of its layer, so it then covers its neighbours there.
    if (shown)
        gobj_hide(channel, id);
    for (int i = 0; i < g.count; ++i) {
        gobj_obj_t* c = layout_obj(i, id);
        if (!c)
            continue;
        if (resize) {
            c->w = uint16_t((fx * a[i]) >> 20);
            c->h = uint16_t((fy * b[i]) >> 20);
        } else {
            const uint32_t x = flip ? uint32_t(W - a[i] - c->w) : a[i];
            c->x = uint16_t((fx * x) >> 20);
            c->y = uint16_t((fy * b[i]) >> 20);
        }
    }
    if (shown)
        gobj_show(channel, id);
    return 0;
}

// For a valid channel the pointer is never null, but its data is while no work buffer exists. It
// refers to live state and changes with the layout.
const gfx_surface_t* gobj_work(int channel) { return valid_channel(channel) ? &g.ch[channel].work : nullptr; }

// Channel and layer are used as given, so the caller must pass both in range.
int gobj_layer_used(int channel, int layer) { return g.ch[channel].layers[layer].used; }

// Puts an object in the last slot of its layer, on top of the others there. An object already
// shown keeps its place and is only redrawn. An unknown id, or a channel without a work buffer,
// answers 0 with nothing done.
int gobj_show(int channel, int id)
{
    if (!valid_channel(channel))
        return -1;
    gobj_obj_t* o = obj(channel, id);
    if (!o || !g.ch[channel].work.data)
        return 0;
    channel_t& c = g.ch[channel];
    const int l = layer_of(o);
    layer_t& layer = c.layers[l];
    int pos = -1;
    if (o->state & shown_bit(channel)) {
        for (int i = 0; i < layer.used; ++i)
            if (layer.slot[i] == id) {
                pos = i;
                break;
            }
    } else {
        // A full slot table is closed up first; a layer of 128 live objects takes no more.
        if (layer.used >= GOBJ_SLOTS)
            compact(c);
        if (layer.used >= GOBJ_SLOTS) {
            printk("Graphics: layer %d of channel %d is full, object %d not shown", l, channel, id);
            return -1;
        }
        o->state |= shown_bit(channel);
        pos = layer.used;
        layer.slot[layer.used++] = id;
        ++layer.live;
        if (!g.deferred && layer.used >= GOBJ_SLOTS - 1)
            compact(c);
    }
    // On a hidden layer the object is entered but nothing is marked; gobj_show_layer redraws the
    // layer later.
    if (layer.visible && pos >= 0)
        redraw_obj(channel, id, l, pos);
    return 0;
}

// Slot and state bit are cleared before the redraw, because with deferred drawing off the picture
// is rendered inside that call and must no longer contain the object.
int gobj_hide(int channel, int id)
{
    if (!valid_channel(channel))
        return -1;
    gobj_obj_t* o = obj(channel, id);
    if (!o || !(o->state & shown_bit(channel)))
        return 0;
    layer_t& layer = g.ch[channel].layers[layer_of(o)];
    for (int i = 0; i < layer.used; ++i)
        if (layer.slot[i] == id) {
            layer.slot[i] = -1;
            break;
        }
    o->state &= ~shown_bit(channel);
    --layer.live;
    ++layer.holes;
    if (!g.deferred && layer.holes > GOBJ_SLOTS)
        compact(g.ch[channel]);
    // Starts at the bottom of the stack, since the background and all objects below have to
    // reappear where this one was.
    redraw_obj(channel, id, 0, 0);
    // Style 3 gives the bitmap back with the object, unless a saved list will show it again.
    if (((o->type >> 4) & 0xf) == 3 && is_file_bitmap(o) && !(o->state & GOBJ_STATE_SAVED))
        gobj_release_bitmap(g.ch[channel].layout, o->param);
    return 0;
}

int gobj_hide_all(int channel)
{
    if (!valid_channel(channel))
        return -1;
    // The bits have to go first: they are found through the slots that are emptied next.
    set_shown_bits(channel, false);
    for (layer_t& l : g.ch[channel].layers) {
        std::fill(std::begin(l.slot), std::end(l.slot), -1);
        l.used = l.holes = l.live = 0;
    }
    redraw_all(channel, 0, 0);
    return 0;
}

int gobj_hide_layer(int channel, int layer)
{
    if (!valid_channel(channel) || layer < 0 || layer >= GOBJ_LAYERS || !g.ch[channel].layers[layer].visible)
        return -1;
    // The objects keep their slots and shown bits, so gobj_show_layer brings back the same
    // picture. Hiding a layer that is already hidden answers -1.
    g.ch[channel].layers[layer].visible = 0;
    redraw_all(channel, 0, 0);
    return 0;
}

int gobj_show_layer(int channel, int layer)
{
    if (!valid_channel(channel) || layer < 0 || layer >= GOBJ_LAYERS || g.ch[channel].layers[layer].visible)
        return -1;
    g.ch[channel].layers[layer].visible = 1;
    // A layer that reappears only adds pixels on top of the layers below, so the redraw can start
    // at this layer instead of at the background.
    redraw_all(channel, layer, 0);
    return 0;
}

int gobj_clear_layer(int channel, int layer)
{
    if (!valid_channel(channel) || layer < 0 || layer >= GOBJ_LAYERS)
        return -1;
    layer_t& l = g.ch[channel].layers[layer];
    // Runs backwards because, with deferred drawing off, gobj_hide renders and closes up the
    // slots: the objects still to be hidden can only move to lower positions, which the loop has
    // yet to reach. Going through gobj_hide also gives back style 3 bitmaps, which gobj_hide_all
    // does not do.
    for (int i = l.used - 1; i >= 0; --i)
        if (l.slot[i] >= 0)
            gobj_hide(channel, l.slot[i]);
    l.visible = 1;
    l.used = l.live = l.holes = 0;
    redraw_all(channel, 0, 0);
    return 0;
}

// Stores the shown ids layer by layer in slot order, so showing them again in list order restores
// what covers what. The lists are shared by both channels.
int gobj_save_list(int channel, int list)
{
    if (!valid_channel(channel) || !valid_list(list))
        return -1;
    // Collected in a local array first, so a channel with too many objects leaves the saved list
    // untouched.
    int32_t ids[GOBJ_SLOTS + 1];
    int n = 0;
    for (const layer_t& l : g.ch[channel].layers)
        for (int i = 0; i < l.used; ++i) {
            if (l.slot[i] < 0)
                continue;
            if (n == GOBJ_SLOTS) {
                printk("Graphics: channel %d shows more than %d objects, saved list %d not changed", channel, GOBJ_SLOTS,
                       list);
                return -1;
            }
            ids[n++] = l.slot[i];
        }
    ids[n] = -1;
    std::copy_n(ids, n + 1, g.saved[list]);
    // The mark keeps gobj_hide from releasing the bitmap of an object that a list will bring back.
    for (int i = 0; i < n; ++i)
        if (gobj_obj_t* o = obj(channel, ids[i]))
            o->state |= GOBJ_STATE_SAVED;
    return 0;
}

int gobj_restore_list(int channel, int list)
{
    if (!valid_channel(channel) || !valid_list(list))
        return -1;
    gobj_hide_all(channel);
    // The list is only read, so it can be restored more than once. Ids missing from the current
    // layout are passed over by gobj_show.
    for (int i = 0; i < GOBJ_SLOTS && g.saved[list][i] >= 0; ++i)
        gobj_show(channel, g.saved[list][i]);
    return 0;
}

int gobj_reset_lists(int channel)
{
    if (!valid_channel(channel))
        return -1;
    if (!g.ch[channel].work.data)
        return 0;
    gobj_hide_all(channel);
    // A first entry of -1 is enough to empty a list, since gobj_restore_list stops there.
    for (auto& list : g.saved)
        list[0] = -1;
    // The shape style shares the state word: it is the object's look, not run-time state.
    for (int id = 0; gobj_obj_t* o = obj(channel, id); ++id) {
        o->state &= GOBJ_STATE_STYLE;
        if (is_file_bitmap(o))
            gobj_release_bitmap(g.ch[channel].layout, o->param);
    }
    return 0;
}

const int32_t* gobj_saved_list(int list) { return valid_list(list) ? g.saved[list] : nullptr; }

int gobj_redraw_channel(int channel)
{
    if (!valid_channel(channel) || g.ch[channel].layout < 0)
        return -1;
    redraw_all(channel, 0, 0);
    return 0;
}

// Searches in the reverse of the drawing order, so the first match is the topmost object. The
// whole rectangle counts, whatever is drawn inside it: x 10 with w 5 matches 10 to 14. Answers -1
// when nothing is hit.
int gobj_hit_test(int channel, int x, int y)
{
    if (!valid_channel(channel))
        return -1;
    for (int l = GOBJ_LAYERS - 1; l >= 0; --l) {
        const layer_t& layer = g.ch[channel].layers[l];
        if (!layer.visible)
            continue;
        for (int i = layer.used - 1; i >= 0; --i) {
            const gobj_obj_t* o = layer.slot[i] >= 0 ? obj(channel, layer.slot[i]) : nullptr;
            if (o && x >= o->x && x < o->x + o->w && y >= o->y && y < o->y + o->h)
                return layer.slot[i];
        }
    }
    return -1;
}

// Writes the value into the object of every layout, so it stays the same when the layout changes.
// An id that no layout has is ignored and still answers 0.
int gobj_set_param(int id, uint32_t param)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = layout_obj(i, id))
            o->param = param;
    const gobj_obj_t* o = obj(0, id);
    // Redraws from the bottom because the new content may leave pixels free that the old one
    // covered.
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

int gobj_set_colour(int id, uint16_t colour)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = layout_obj(i, id))
            if ((o->type >> 12) != GOBJ_KIND_BITMAP)
                o->colour = colour;
    const gobj_obj_t* o = obj(0, id);
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

// Takes one pair of values per layout, in layout units: a and b are the new width and height with
// resize, otherwise x and y.
int gobj_move(int channel, int id, const uint16_t* a, const uint16_t* b, bool resize)
{
    if (!valid_channel(channel) || !a || !b)
        return -1;
    const gobj_obj_t* o = obj(channel, id);
    if (!o)
        return 0;
    const bool shown = o->state & shown_bit(channel);
    // Hidden under its old geometry and shown under the new one, so both areas are redrawn; the
    // object ends up in the last slot of its layer.
    if (shown)
        gobj_hide(channel, id);
    for (int i = 0; i < g.count; ++i) {
        gobj_obj_t* c = layout_obj(i, id);
        if (!c)
            continue;
        (resize ? c->w : c->x) = a[i];
        (resize ? c->h : c->y) = b[i];
    }
    if (shown)
        gobj_show(channel, id);
    return 0;
}

// Replaces bits 4-7 of the type and leaves kind, layer and sub-type alone: 0x1234 with style 9
// becomes 0x1294.
int gobj_set_style(int id, uint32_t style)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = layout_obj(i, id))
            o->type = uint16_t((o->type & ~0xf0u) | ((style & 0xf) << 4));
    const gobj_obj_t* o = obj(0, id);
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

int gobj_set_class(int id, uint32_t class_word)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = layout_obj(i, id))
            o->class_word = class_word;
    const gobj_obj_t* o = obj(0, id);
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

// Uses saved list 0 as its scratch list, so whatever a caller had stored there is replaced.
int gobj_set_background(uint8_t colour)
{
    g.background = colour;
    // The shown objects go through saved list 0 and come back over the new colour. A channel
    // too full for the list keeps its objects shown and is only redrawn.
    if (gobj_save_list(0, 0) < 0) {
        redraw_all(0, 0, 0);
        return 0;
    }
    gobj_hide_all(0);
    redraw_all(0, 0, 0);
    return gobj_restore_list(0, 0);
}

namespace {

// Shows the buffer just drawn, waits until the display has taken it and draws into the other
// one from now on, starting from a copy of what was just drawn.
void flip(channel_t& c, const gfx_rect_t& drawn)
{
    if (mw_registry().display)
        mw_display_cmd(DISP_FLIP_OSD, 0, 0);
    VMP_system_cmd(MW_SYS_WAIT_LINE1, 2, 50);
    // Switches between set 0 and set 1; from here on, from is the set just shown and to is the one
    // drawn next.
    c.drawing ^= 1;
    const gfx_surface_t &from = c.osd_set[c.drawing ^ 1], &to = c.osd_set[c.drawing];
    gfx_rect_t r = gfx_rect_clip(drawn, to.area());
    // Widens the rectangle to whole groups of four pixels: left 13 becomes 12 and right 18 becomes
    // 19. The right edge is then limited to the narrower of the two sets.
    r.left &= ~3;
    r.right = std::min(r.right | 3, std::min(to.width, from.width) - 1);
    r.bottom = std::min(r.bottom, from.height - 1);
    if (r.right - r.left + 1 <= 1)
        return;
    for (int y = r.top; y <= r.bottom; ++y)
        std::memcpy(to.row(y) + r.left, from.row(y) + r.left, size_t(r.right - r.left + 1));
}

} // namespace

// Whether the display reports the output on. An OSD attached without a display module (a bench,
// a bare test) has nothing that could turn it off: it counts as on.
bool output_on(int vout)
{
    if (!mw_registry().display)
        return true;
    // Any answer other than 1 counts as off.
    return mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(vout), DISP_LAYER_OUTPUT) == 1;
}

int gobj_update()
{
    // Only channel 0 is rendered and sent out. Both outputs are still asked for their state, since
    // either one coming on can require a full resend.
    channel_t& c = g.ch[0];
    // An output switched on since the last update shows nothing of what was drawn before: with
    // nothing changed, the whole buffer goes out again. Output 0 gets no scaling while it is off,
    // so whatever changed meanwhile reached only the work buffer: when it comes back on, the
    // whole buffer goes out too, not only what changed since.
    bool switched_on = false;
    bool on[CHANNELS] = {};
    for (int v = 0; v < CHANNELS; ++v) {
        on[v] = output_on(v);
        switched_on = switched_on || (on[v] && !g.on_seen[v]);
    }
    const bool back_on = on[0] && !g.on_seen[0];
    for (int v = 0; v < CHANNELS; ++v)
        g.on_seen[v] = on[v];
    // Pending changes are sent as they are when only output 1 came on; the full area is marked if
    // nothing was pending or output 0 itself is back.
    if (c.work.data && switched_on && (gfx_rect_empty(c.dirty) || back_on)) {
        c.dirty = c.work.area();
        c.flagged = std::max(c.flagged, 1);
    }
    if (!c.work.data || gfx_rect_empty(c.dirty) || c.flagged == 0) {
        c.flagged = 0;
        return 0;
    }
    // Must come before the dirty rectangle is used for the output, because staged content can
    // widen it. It runs with the output off too, which keeps the work buffer up to date.
    render(0);
    gfx_rect_t drawn{0, 0, -1, -1};
    if (c.osd().data && on[0]) {
        const gfx_surface_t& w = c.work;
        // At 90 or 270 degrees the picture's width runs along the OSD's height, so the target size
        // is swapped: a 720 x 576 OSD takes a 576 x 720 picture. No key colour is given, as the
        // OSD needs every pixel of the area, unlike in unstage.
        const bool turned = g.angle == 90 || g.angle == 270;
        gfx_surface_t osd = c.osd();
        const gfx_scale_req_t r{&w, c.dirty, w.width, w.height, &osd, turned ? osd.height : osd.width,
                                turned ? osd.width : osd.height, g.angle, g.xoff, g.yoff, -1, false};
        // With equal sizes and no rotation the rows are copied directly, without the scaler.
        if (g.angle == 0 && osd.width == w.width && osd.height == w.height) {
            drawn = gfx_rect_clip(c.dirty, osd.area());
            for (int y = drawn.top; y <= drawn.bottom; ++y)
                std::memcpy(osd.row(y) + drawn.left, w.row(y) + drawn.left, size_t(drawn.right - drawn.left + 1));
        } else {
            drawn = gobj_scale(r);
        }
        if (g.double_on && c.osd_set[1].data)
            flip(c, drawn);
    }
    // Cleared even if nothing went out because output 0 is off; the full resend when it comes back
    // on makes up for that.
    c.dirty = {0, 0, -1, -1};
    c.flagged = 0;
    c.restart_layer = GOBJ_LAYERS;
    c.restart_pos = GOBJ_SLOTS;
    return 0;
}
