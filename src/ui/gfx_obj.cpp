#include "src/ui/gfx_obj.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"
#include "src/ui/gfx_res.h"
#include "src/ui/gfx_text.h"

namespace {

constexpr int CHANNELS = 2;

struct layer_t {
    uint8_t visible = 1;
    int32_t slot[GOBJ_SLOTS];
    int32_t used = 0, holes = 0, live = 0;
};

struct channel_t {
    int layout = -1;
    layer_t layers[GOBJ_LAYERS];
    gfx_rect_t dirty{0, 0, -1, -1};
    int restart_layer = GOBJ_LAYERS, restart_pos = GOBJ_SLOTS;
    int flagged = 0;
    void* work_block = nullptr;
    gfx_surface_t work{};
    gfx_surface_t osd{};
};

struct state_t {
    int count = 0;
    const gobj_layout_t* table = nullptr;
    channel_t ch[CHANNELS];
    bool deferred = true, two_colour = true;
    int key = 0xff, angle = 0, xoff = 0, yoff = 0;
    uint8_t background = 0;
};

state_t g;

bool valid_channel(int c) { return c >= 0 && c < CHANNELS; }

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

int layer_of(const gobj_obj_t* o) { return (o->type >> 8) & 7; }
uint32_t shown_bit(int channel) { return 1u << (2 + channel); }

gfx_rect_t rect_of(const gobj_obj_t* o) { return {o->x, o->y, o->x + o->w - 1, o->y + o->h - 1}; }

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
    if (layer < c.restart_layer || (layer == c.restart_layer && pos < c.restart_pos)) {
        c.restart_layer = layer;
        c.restart_pos = pos;
    }
    if (!g.deferred)
        gobj_update();
}

void redraw_obj(int channel, int id, int layer, int pos)
{
    const gobj_obj_t* o = obj(channel, id);
    if (o && o->w && o->h)
        invalidate(channel, rect_of(o), layer, pos);
}

void redraw_all(int channel, int layer, int pos)
{
    const gobj_obj_t* root = obj(channel, 0);
    if (root)
        invalidate(channel, {0, 0, root->w - 1, root->h - 1}, layer, pos);
}

void draw_object(int channel, gfx_canvas_t& cv, gobj_obj_t* o)
{
    const int kind = o->type >> 12, style = (o->type >> 4) & 0xf, sub = o->type & 0xf;
    const gfx_rect_t box = rect_of(o);
    if (kind == GOBJ_KIND_STRING) {
        const uint8_t text = uint8_t(o->colour), outline = g.two_colour ? uint8_t(o->colour >> 8) : text;
        const gobj_obj_t* root = obj(channel, 0);
        const int height = root ? int(root->param) : 0;
        const char16_t* t = gobj_prepare_text(channel, o->param, height, root ? char16_t(root->colour) : u'?');
        gfx_canvas_t k{cv.s, gfx_rect_clip(cv.clip, box)};
        gobj_draw_text_box(k, channel, box, t, style, outline, text, g.key);
    } else if (kind == GOBJ_KIND_BITMAP) {
        // A bitmap that cannot be had (a failed allocation included) draws nothing.
        const gfx_bitmap_t* b = gobj_bitmap_of(g.ch[channel].layout, o->param, sub);
        if (!b)
            return;
        gfx_canvas_t k{cv.s, gfx_rect_clip(cv.clip, box)};
        gobj_decode_bitmap(k, o->x, o->y, *b);
    } else if (kind == GOBJ_KIND_SHAPE) {
        const gfx_shape_t s{o->x, o->y, o->w, o->h, sub, o->colour, o->state & 0xf0, o->param, o->class_word};
        gobj_draw_shape(cv, s);
    }
}

void render(int channel)
{
    channel_t& c = g.ch[channel];
    gfx_canvas_t cv{c.work, gfx_rect_clip(c.work.area(), c.dirty)};
    if (gfx_rect_empty(cv.clip))
        return;
    if (c.restart_layer == 0 && c.restart_pos == 0)
        gdraw_fill_rect(cv, cv.clip.left, cv.clip.right, cv.clip.top, cv.clip.bottom, g.background);
    for (int l = std::min(c.restart_layer, GOBJ_LAYERS); l < GOBJ_LAYERS; ++l) {
        const layer_t& layer = c.layers[l];
        if (!layer.visible)
            continue;
        for (int i = l == c.restart_layer ? c.restart_pos : 0; i < layer.used; ++i) {
            gobj_obj_t* o = layer.slot[i] >= 0 ? obj(channel, layer.slot[i]) : nullptr;
            if (!o || !o->w || !o->h)
                continue;
            const gfx_rect_t r = gfx_rect_clip(rect_of(o), cv.clip);
            if (!gfx_rect_empty(r))
                draw_object(channel, cv, o);
        }
    }
    compact(c);
}

bool take_work(channel_t& c, int w, int h)
{
    if (c.work.data && c.work.width == w && c.work.height == h)
        return true;
    if (c.work_block)
        mw_mpl_rel(1, c.work_block);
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

void set_shown_bits(int channel, bool on)
{
    for (const layer_t& l : g.ch[channel].layers)
        for (int i = 0; i < l.used; ++i)
            if (gobj_obj_t* o = l.slot[i] >= 0 ? obj(channel, l.slot[i]) : nullptr)
                o->state = on ? o->state | shown_bit(channel) : o->state & ~shown_bit(channel);
}

} // namespace

void gobj_reset()
{
    for (channel_t& c : g.ch)
        if (c.work_block)
            mw_mpl_rel(1, c.work_block);
    g = state_t{};
    for (channel_t& c : g.ch)
        for (layer_t& l : c.layers)
            std::fill(std::begin(l.slot), std::end(l.slot), -1);
}

void gobj_set_options(bool deferred, bool two_colour, int key, int angle, int xoff, int yoff)
{
    g.deferred = deferred;
    g.two_colour = two_colour;
    g.key = key;
    g.angle = angle;
    g.xoff = xoff;
    g.yoff = yoff;
}

int gobj_set_layouts(int count, const gobj_layout_t* table)
{
    if (count < 0 || (count > 0 && !table))
        return -1;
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
    if (had)
        set_shown_bits(channel, false);
    c.layout = index;
    const gobj_obj_t* root = g.table[index][0];
    gobj_font_find_glyph(channel, int(root->param), char16_t(root->colour));
    set_shown_bits(channel, true);
    if (!take_work(c, root->w, root->h))
        return -1;
    if (had)
        redraw_all(channel, 0, 0);
    return 0;
}

void gobj_set_output(int channel, const gfx_surface_t& osd)
{
    if (valid_channel(channel))
        g.ch[channel].osd = osd;
}

const gfx_surface_t* gobj_work(int channel) { return valid_channel(channel) ? &g.ch[channel].work : nullptr; }

int gobj_layer_used(int channel, int layer) { return g.ch[channel].layers[layer].used; }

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
    if (layer.visible && pos >= 0)
        redraw_obj(channel, id, l, pos);
    return 0;
}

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
    redraw_obj(channel, id, 0, 0);
    if (((o->type >> 4) & 0xf) == 3 && (o->type >> 12) == GOBJ_KIND_BITMAP && ((o->type & 0xf) == 3 || (o->type & 0xf) == 4))
        gobj_release_bitmap(g.ch[channel].layout, o->param);
    return 0;
}

int gobj_hide_all(int channel)
{
    if (!valid_channel(channel))
        return -1;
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
    g.ch[channel].layers[layer].visible = 0;
    redraw_all(channel, 0, 0);
    return 0;
}

int gobj_show_layer(int channel, int layer)
{
    if (!valid_channel(channel) || layer < 0 || layer >= GOBJ_LAYERS || g.ch[channel].layers[layer].visible)
        return -1;
    g.ch[channel].layers[layer].visible = 1;
    redraw_all(channel, layer, 0);
    return 0;
}

int gobj_clear_layer(int channel, int layer)
{
    if (!valid_channel(channel) || layer < 0 || layer >= GOBJ_LAYERS)
        return -1;
    layer_t& l = g.ch[channel].layers[layer];
    for (int i = l.used - 1; i >= 0; --i)
        if (l.slot[i] >= 0)
            gobj_hide(channel, l.slot[i]);
    l.visible = 1;
    l.used = l.live = l.holes = 0;
    redraw_all(channel, 0, 0);
    return 0;
}

int gobj_redraw_channel(int channel)
{
    if (!valid_channel(channel) || g.ch[channel].layout < 0)
        return -1;
    redraw_all(channel, 0, 0);
    return 0;
}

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

int gobj_set_param(int id, uint32_t param)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = id >= 0 ? g.table[i][id] : nullptr)
            o->param = param;
    const gobj_obj_t* o = obj(0, id);
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

int gobj_set_colour(int id, uint16_t colour)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = id >= 0 ? g.table[i][id] : nullptr)
            if ((o->type >> 12) != GOBJ_KIND_BITMAP)
                o->colour = colour;
    const gobj_obj_t* o = obj(0, id);
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

int gobj_move(int channel, int id, const uint16_t* a, const uint16_t* b, bool resize)
{
    if (!valid_channel(channel) || !a || !b)
        return -1;
    const gobj_obj_t* o = obj(channel, id);
    if (!o)
        return 0;
    const bool shown = o->state & shown_bit(channel);
    if (shown)
        gobj_hide(channel, id);
    for (int i = 0; i < g.count; ++i) {
        gobj_obj_t* c = g.table[i][id];
        if (!c)
            continue;
        (resize ? c->w : c->x) = a[i];
        (resize ? c->h : c->y) = b[i];
    }
    if (shown)
        gobj_show(channel, id);
    return 0;
}

int gobj_set_style(int id, uint32_t style)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = id >= 0 ? g.table[i][id] : nullptr)
            o->type = uint16_t((o->type & ~0xf0u) | ((style & 0xf) << 4));
    const gobj_obj_t* o = obj(0, id);
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

int gobj_set_class(int id, uint32_t class_word)
{
    for (int i = 0; i < g.count; ++i)
        if (gobj_obj_t* o = id >= 0 ? g.table[i][id] : nullptr)
            o->class_word = class_word;
    const gobj_obj_t* o = obj(0, id);
    if (o && (o->state & shown_bit(0)))
        redraw_obj(0, id, 0, 0);
    return 0;
}

int gobj_set_background(uint8_t colour)
{
    g.background = colour;
    redraw_all(0, 0, 0);
    return 0;
}

int gobj_update()
{
    channel_t& c = g.ch[0];
    if (!c.work.data || gfx_rect_empty(c.dirty) || c.flagged == 0) {
        c.flagged = 0;
        return 0;
    }
    render(0);
    if (c.osd.data) {
        const gfx_surface_t& w = c.work;
        const bool turned = g.angle == 90 || g.angle == 270;
        gfx_surface_t osd = c.osd;
        const gfx_scale_req_t r{&w, c.dirty, w.width, w.height, &osd, turned ? osd.height : osd.width,
                                turned ? osd.width : osd.height, g.angle, g.xoff, g.yoff, -1, false};
        if (g.angle == 0 && osd.width == w.width && osd.height == w.height) {
            const gfx_rect_t d = gfx_rect_clip(c.dirty, osd.area());
            for (int y = d.top; y <= d.bottom; ++y)
                std::memcpy(osd.row(y) + d.left, w.row(y) + d.left, size_t(d.right - d.left + 1));
        } else {
            gobj_scale(r);
        }
    }
    c.dirty = {0, 0, -1, -1};
    c.flagged = 0;
    c.restart_layer = GOBJ_LAYERS;
    c.restart_pos = GOBJ_SLOTS;
    return 0;
}
