/*
 * Breaks UTF-16 text into lines, measures it, and paints glyph runs and run-length coded bitmaps
 * into a canvas. The text box drives the rest: for each line it asks gobj_text_break where the
 * line ends, then hands that many characters to gobj_draw_glyphs with the clip narrowed to the
 * line. Measuring and drawing both look glyphs up with gfx_glyph. No state is kept here between
 * calls; the caller moves on by the index the break answers.
 */
#include "src/ui/gfx_text.h"

#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"

namespace {

// A character without a glyph counts as zero wide, which matches the drawing loop: it skips such a
// character without moving x.
int glyph_width(int channel, char16_t ch)
{
    int x0 = 0, w = 0;
    return gfx_glyph(channel, ch, &x0, &w) ? w : 0;
}

bool breakable(char16_t ch) { return ch == u' ' || ch == u',' || ch == u'-'; }

} // namespace

// Adds up glyph widths until the text ends, a line break comes or the limit is reached,
// remembering the last place a break was allowed. With glyphs 8 wide and a limit of 30, "ab cd"
// reaches 24 after the space, the c would make 32, so the line is 3 characters, 24 wide, and the
// next starts at index 3.
int gobj_text_break(int channel, const char16_t* text, int limit, int* width, int* count)
{
    int sum = 0, sum_at_cand = 0, cand = -1;
    for (int i = 0;; ++i) {
        const char16_t ch = text[i];
        if (ch == 0) {
            *width = sum;
            *count = i;
            return -1;
        }
        // The break characters are in neither width nor count. CR LF is one break. A CR that ends
        // the text answers the terminator's index, an LF there answers -1; the text box loop stops
        // on both.
        if (ch == u'\r' || ch == u'\n') {
            *width = sum;
            *count = i;
            if (ch == u'\r')
                return text[i + 1] == u'\n' ? i + 2 : i + 1;
            return text[i + 1] == 0 ? -1 : i + 1;
        }
        const int w = glyph_width(channel, ch);
        // The limit is exclusive: with glyphs 10 wide and a limit of 30 only two fit.
        if (sum + w >= limit) {
            if (cand >= 0) {
                *width = sum_at_cand;
                *count = cand;
                return cand;
            }
            // A first glyph too wide for the limit is taken anyway, so the answer is never 0 and a
            // caller looping on it moves forward.
            if (i == 0) {
                *width = w;
                *count = 1;
                return text[1] ? 1 : -1;
            }
            *width = sum;
            *count = i;
            return i;
        }
        sum += w;
        // The break lies after the character, so a space, comma or hyphen stays on its line and
        // counts in the width.
        if (breakable(ch)) {
            cand = i + 1;
            sum_at_cand = sum;
        }
    }
}

int gobj_draw_glyphs(gfx_canvas_t& c, int channel, int x, int y, const char16_t* text, int count, uint8_t outline,
                     uint8_t text_colour, int key)
{
    // The surface's area bounds the rows and columns written below, even when the canvas clip
    // reaches further.
    const gfx_rect_t clip = gfx_rect_clip(c.clip, c.s.area());
    for (int i = 0; i < count && text[i] && x <= clip.right; ++i) {
        int x0 = 0, gw = 0;
        const gfx_page_t* p = gfx_glyph(channel, text[i], &x0, &gw);
        if (!p)
            continue;
        if (p->bpp != 2)
            continue;
        const int top = std::max(clip.top, y), bottom = std::min(clip.bottom, y + int(p->height) - 1);
        for (int r = top; r <= bottom; ++r) {
            const uint8_t* src = p->rows + size_t(r - y) * p->pitch;
            uint8_t* dst = c.s.row(r);
            for (int k = 0; k < gw; ++k) {
                const int px = x + k;
                if (px < clip.left || px > clip.right)
                    continue;
                const int col = x0 + k;
                // Four pixels share a byte, the leftmost in the top bits: column 5 is byte 1
                // shifted right by 4.
                const int v = (src[col / 4] >> (6 - 2 * (col % 4))) & 3;
                // Values 0 and 3 leave the pixel alone. The key is compared before c.out maps the
                // colour, and a negative key matches nothing.
                const int colour = v == 1 ? text_colour : v == 2 ? outline : -1;
                if (colour >= 0 && colour != key)
                    dst[px] = c.out(uint8_t(colour));
            }
        }
        x += gw;
    }
    return x;
}

void gobj_decode_bitmap(gfx_canvas_t& c, int x, int y, const gfx_bitmap_t& b)
{
    if (!(b.flags & GFX_BMP_RLE))
        return;
    const gfx_rect_t clip = gfx_rect_clip(c.clip, c.s.area());
    const bool keyed = b.flags & GFX_BMP_TRANSPARENT;
    const std::span<const uint8_t> d = b.data;
    size_t at = 0;
    for (int row = 0; row < b.height && at < d.size(); ++row) {
        const int py = y + row;
        // Rows above the clip are still decoded, since the data has no row index to skip by.
        const bool draw = py >= clip.top && py <= clip.bottom;
        uint8_t* dst = draw ? c.s.row(py) : nullptr;
        int col = 0;
        while (col < b.width && at < d.size()) {
            const uint8_t ctl = d[at++];
            // A run is cut at the end of its row and at the end of the data.
            const int n = std::min<int>((ctl & 0x7f) + 1, b.width - col);
            if (ctl & 0x80) {
                // The literal's full coded length is consumed even where the row cuts it, or the
                // next control byte would be misread. With 2 columns left, 0x84 draws 2 pixels and
                // moves on 5 bytes.
                const int have = int(std::min<size_t>(size_t((ctl & 0x7f) + 1), d.size() - at));
                for (int k = 0; k < std::min(n, have) && draw; ++k) {
                    const uint8_t v = d[at + size_t(k)];
                    const int px = x + col + k;
                    if (px >= clip.left && px <= clip.right && !(keyed && v == b.transparent))
                        dst[px] = c.out(v);
                }
                at += size_t(have);
            } else {
                if (at >= d.size())
                    break;
                const uint8_t v = d[at++];
                if (draw && !(keyed && v == b.transparent)) {
                    const int l = std::max(clip.left, x + col), r = std::min(clip.right, x + col + n - 1);
                    if (l <= r)
                        std::memset(dst + l, c.out(v), size_t(r - l + 1));
                }
            }
            col += n;
        }
        if (py > clip.bottom)
            break;
    }
}

int gobj_draw_text_box(gfx_canvas_t& c, int channel, const gfx_rect_t& box, const char16_t* text, int style,
                       uint8_t outline, uint8_t text_colour, int key)
{
    const int first = gfx_chain_first(channel);
    const gfx_page_t* page = gfx_page(first);
    if (!page || !text)
        return 0;
    const int lh = page->height;
    int lines = 0;
    gfx_rect_t line{box.left, box.top, box.right, box.top + lh - 1};
    // Five columns are held back: a box 100 wide gives a limit of 95, so a broken line is at most
    // 94 wide unless a single glyph is wider.
    const int limit = box.right - box.left + 1 - 5;
    // Only lines that fit whole are taken: rows 0 to 49 with a height of 20 give tops 0 and 20,
    // not 40.
    while (text && *text && line.top <= box.bottom - lh + 1) {
        int width = 0, count = 0;
        const int next = gobj_text_break(channel, text, limit, &width, &count);
        const gfx_rect_t clip = gfx_rect_clip(line, c.clip);
        // A line outside the canvas clip is neither drawn nor counted, but the text and the
        // position still move past it.
        if (!gfx_rect_empty(clip)) {
            int x = line.left;
            const int bw = line.right - line.left + 1;
            if (style >= 10 && style <= 12)
                x = line.right - width + 1;
            else if (style >= 7 && style <= 9)
                x = line.left + (bw - width) / 2;
            gfx_canvas_t k{c.s, clip, c.lut};
            gobj_draw_glyphs(k, channel, x, line.top, text, count, outline, text_colour, key);
            ++lines;
        }
        text = next < 0 ? nullptr : text + next;
        line.top += lh;
        line.bottom += lh;
    }
    return lines;
}

// Width of a string's first line at a font height.
int gobj_string_width(uint32_t id, int height)
{
    const char16_t* text = gfx_string(id);
    char16_t first = text && *text ? text[0] : u'?';
    int font = -1;
    for (int i = 0; i < gfx_font_count(); ++i) {
        const gfx_font_t* f = gfx_font(i);
        if (f->height == height && first >= f->first_char && first <= f->last_char) {
            font = i;
            break;
        }
    }
    if (font < 0) {
        printk("WARNING: Cannot get string width by given font height %d", height);
        return -1;
    }
    gobj_font_find_glyph(0, height, first);
    const char16_t* t = gobj_prepare_text(0, id, height, first);
    int width = 0, count = 0;
    gobj_text_break(0, t, 1920, &width, &count);
    return width;
}

