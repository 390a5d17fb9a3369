/*
 * Paints 8-bit indexed buffers and scales one into another. Shape records are decoded by
 * gobj_draw_shape, which picks a primitive from the kind and splits the packed colour, width and
 * class words. Writes are cut to the buffer; gdraw_fill_rect and put also honour c.clip, while
 * gdraw_hband and gdraw_sector do not. For scaling, gobj_scale chooses between scale_period and
 * scale_repeat, which both turn the size ratio into a table of how often a source pixel is
 * repeated. Those tables are static, so two scaling calls must not overlap in time.
 */
#include "src/ui/gfx_draw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "src/comsvc/printk.h"

namespace {

constexpr std::array<int16_t, 91> SIN1024 = [] {
    // sin(k degrees) x 1024 rounded; a constexpr Taylor series keeps the table exact to the
    // rounding without a run-time start-up step.
    std::array<int16_t, 91> t{};
    for (int k = 0; k <= 90; ++k) {
        const double x = k * 3.14159265358979323846 / 180.0;
        double term = x, sum = x;
        for (int n = 1; n < 12; ++n) {
            term *= -x * x / ((2 * n) * (2 * n + 1));
            sum += term;
        }
        t[k] = int16_t(sum * 1024 + 0.5);
    }
    return t;
}();
static_assert(SIN1024[0] == 0 && SIN1024[1] == 18 && SIN1024[2] == 36 && SIN1024[90] == 1024);

int norm_angle(int a)
{
    // The remainder takes the sign of a, so -90 stays -90 here and needs the added turn to become
    // 270. A full 360 becomes 0.
    a %= 360;
    return a < 0 ? a + 360 : a;
}

void put(gfx_canvas_t& c, int x, int y, uint8_t colour)
{
    if (x >= c.clip.left && x <= c.clip.right && y >= c.clip.top && y <= c.clip.bottom && x >= 0 && y >= 0 &&
        x < c.s.width && y < c.s.height)
        c.s.row(y)[x] = colour;
}

// A point relative to the centre (y up) lies in the sweep from start to end (counter-clockwise).
bool in_sweep(int dx, int dy_up, int start, int end)
{
    if (dx == 0 && dy_up == 0)
        return true;
    int sweep = end - start;
    // A sweep may pass through 0 degrees. From 270 to 90 the difference is -180, corrected to 180;
    // a point at 0 is then 90 past the start and inside, one at 180 is 270 past it and outside.
    // One correction is enough because the callers normalise both angles first.
    if (sweep < 0)
        sweep += 360;
    if (sweep == 0)
        return false;
    // Angle of the point in whole degrees, measured like the start and end.
    int a = int(std::floor(std::atan2(double(dy_up), double(dx)) * 180.0 / 3.14159265358979323846 + 0.5));
    a = norm_angle(a);
    int rel = a - start;
    if (rel < 0)
        rel += 360;
    return rel <= sweep;
}

} // namespace

// Folds the angle into the first quadrant and sets the sign by half turn: 150 reads entry 30 and
// gives 512, 210 reads entry 30 and gives -512.
int gfx_sin1024(int degrees)
{
    const int a = norm_angle(degrees);
    if (a <= 90)
        return SIN1024[a];
    if (a <= 180)
        return SIN1024[180 - a];
    if (a <= 270)
        return -SIN1024[a - 180];
    return -SIN1024[360 - a];
}

int gfx_cos1024(int degrees) { return gfx_sin1024(degrees + 90); }

// Rectangles that do not meet give a result with right below left or bottom below top, which
// gfx_rect_empty recognises. Callers must test for that before using the width in a copy.
gfx_rect_t gfx_rect_clip(const gfx_rect_t& r, const gfx_rect_t& to)
{
    return {std::max(r.left, to.left), std::max(r.top, to.top), std::min(r.right, to.right),
            std::min(r.bottom, to.bottom)};
}

gfx_rect_t gfx_rect_union(const gfx_rect_t& a, const gfx_rect_t& b)
{
    // An empty operand is dropped before taking minima and maxima, since its inverted edges would
    // otherwise stretch the result.
    if (gfx_rect_empty(a))
        return b;
    if (gfx_rect_empty(b))
        return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// Bands are drawn where the caller has clipped already; they are still held inside the buffer.
void gdraw_hband(gfx_canvas_t& c, int x0, int x1, int y, int n, uint8_t colour)
{
    const gfx_rect_t r = gfx_rect_clip({x0, y, x1, y + n - 1}, c.s.area());
    for (int row = r.top; row <= r.bottom; ++row)
        if (r.left <= r.right)
            std::memset(c.s.row(row) + r.left, colour, size_t(r.right - r.left + 1));
}

void gdraw_vband(gfx_canvas_t& c, int y0, int y1, int x, int n, uint8_t colour) { gdraw_hband(c, x, x + n - 1, y0, y1 - y0 + 1, colour); }

void gdraw_fill_rect(gfx_canvas_t& c, int x0, int x1, int y0, int y1, uint8_t colour)
{
    if (x0 > x1)
        std::swap(x0, x1);
    if (y0 > y1)
        std::swap(y0, y1);
    // Both ends are in order by now, so an inverted rectangle can only come from clipping. The
    // test inside the loop matters then: a negative width cast to size_t would make memset run far
    // past the row.
    const gfx_rect_t r = gfx_rect_clip(gfx_rect_clip({x0, y0, x1, y1}, c.clip), c.s.area());
    for (int row = r.top; row <= r.bottom; ++row)
        if (r.left <= r.right)
            std::memset(c.s.row(row) + r.left, colour, size_t(r.right - r.left + 1));
}

// The low half of width_word is the thickness of the vertical lines, the high half that of the
// horizontal ones, and a zero high half means the same for both: 0x00020003 gives 3 and 2,
// 0x00000003 gives 3 and 3. A zero low half draws no border and goes straight to the fill.
int gdraw_rect(gfx_canvas_t& c, gfx_rect_t& r, const gfx_colours_t& col, uint32_t width_word)
{
    const int wv = int(width_word & 0xffff);
    const int wh = (width_word >> 16) ? int(width_word >> 16) : wv;
    if (wv != 0) {
        // Both fit tests come before the first pixel is written, so a refusal leaves the buffer
        // and r as they were. With rows 0 to 9 a thickness of 9 passes and 10 is refused.
        if (r.top + wh - 1 >= r.bottom) {
            printk("ERR: Horizontal line width is too large to draw a too small rectangle.");
            printk("ERR: Rectangle info: (top,bottom,width) = (%d,%d,%d)", r.top, r.bottom, wh);
            return -1;
        }
        if (r.left + wv - 1 >= r.right) {
            printk("ERR: Vertical line width is too large to draw a too small rectangle.");
            printk("ERR: Rectangle info: (left,right,width) = (%d,%d,%d)", r.left, r.right, wv);
            return -1;
        }
        gdraw_fill_rect(c, r.left, r.right, r.top, r.top + wh - 1, col.line);
        r.top += wh;
        gdraw_fill_rect(c, r.left, r.right, r.bottom - wh + 1, r.bottom, col.line);
        r.bottom -= wh;
        // The horizontal lines may already have used up the rows. Without this test
        // gdraw_fill_rect would swap the inverted ends and paint rows between them.
        if (r.top <= r.bottom) {
            gdraw_fill_rect(c, r.left, r.left + wv - 1, r.top, r.bottom, col.line);
            gdraw_fill_rect(c, r.right - wv + 1, r.right, r.top, r.bottom, col.line);
        }
        r.left += wv;
        r.right -= wv;
    }
    if (col.fill_on && r.left <= r.right && r.top <= r.bottom)
        gdraw_fill_rect(c, r.left, r.right, r.top, r.bottom, col.fill);
    return 0;
}

void gdraw_sector(gfx_canvas_t& c, int cx, int cy, int radius, int start, int end, uint8_t colour)
{
    if (radius < 1)
        return;
    start = norm_angle(start);
    end = norm_angle(end);
    // Filled inside the target buffer only, like the span table it stands for.
    const gfx_rect_t box = gfx_rect_clip({cx - radius, cy - radius, cx + radius, cy + radius}, c.s.area());
    const long r2 = long(radius) * radius + radius; // the rasterised circle's half-pixel rim
    for (int y = box.top; y <= box.bottom; ++y)
        for (int x = box.left; x <= box.right; ++x) {
            // Rows grow downwards while angles are measured with y up, hence the negated dy. With
            // radius 3 the limit is 12, so offset (3,1) at 10 is painted and (3,2) at 13 is not.
            const long dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy <= r2 && in_sweep(int(dx), int(-dy), start, end))
                c.s.row(y)[x] = colour;
        }
}

void gdraw_arc(gfx_canvas_t& c, int cx, int cy, int radius, int start, int end, const gfx_colours_t& col, int w)
{
    start = norm_angle(start);
    end = norm_angle(end);
    if (radius - w / 2 < 1)
        radius = 1;
    if (col.fill_on)
        gdraw_sector(c, cx, cy, radius, start, end, col.fill);
    if (w <= 0)
        return;
    // The rings of radius .. radius + w - 1, each a circle one pixel wide.
    const long in = (2L * radius - 1) * (2L * radius - 1);
    // Distances are doubled so that the half-pixel ring edges stay whole numbers. Radius 5 with w
    // 2 accepts d4 from 81 up to but not including 169: an offset of 5 gives 100 and 6 gives 144,
    // both drawn, while 7 gives 196 and is left out.
    const long out = (2L * (radius + w) - 1) * (2L * (radius + w) - 1);
    const int r = radius + w;
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x) {
            const long dx = x - cx, dy = y - cy, d4 = 4 * (dx * dx + dy * dy);
            if (d4 >= in && d4 < out && in_sweep(int(dx), int(-dy), start, end))
                put(c, x, y, col.line);
        }
}

void gdraw_round_rect(gfx_canvas_t& c, const gfx_rect_t& r, const gfx_colours_t& col, int w, int radius)
{
    // These are the centres of the four corner arcs, set in by radius plus line width. When they
    // do not leave a core of positive size between them, nothing is drawn.
    const int ix0 = r.left + radius + w, iy0 = r.top + radius + w;
    const int ix1 = r.right - radius - w, iy1 = r.bottom - radius - w;
    if (!(ix0 < ix1 && iy0 < iy1))
        return;
    gdraw_arc(c, ix1, iy0, radius, 0, 90, col, w);
    gdraw_arc(c, ix0, iy0, radius, 90, 180, col, w);
    gdraw_arc(c, ix0, iy1, radius, 180, 270, col, w);
    // The end angle 360 is normalised to 0 inside gdraw_arc, and in_sweep turns the resulting -270
    // back into a 90 degree sweep.
    gdraw_arc(c, ix1, iy1, radius, 270, 360, col, w);
    if (w > 0) {
        gfx_canvas_t k = c;
        gdraw_fill_rect(k, ix0, ix1, r.top, r.top + w - 1, col.line);
        gdraw_fill_rect(k, ix0, ix1, r.bottom - w, r.bottom - 1, col.line);
        gdraw_fill_rect(k, r.left, r.left + w - 1, iy0, iy1, col.line);
        gdraw_fill_rect(k, r.right - w, r.right - 1, iy0, iy1, col.line);
    }
    if (col.fill_on) {
        gdraw_fill_rect(c, r.left + w, ix0, iy0, iy1, col.fill);
        gdraw_fill_rect(c, ix0, ix1, r.top + w, r.bottom - w, col.fill);
        gdraw_fill_rect(c, ix1, r.right - w, iy0, iy1, col.fill);
    }
}

namespace {

// Half the width of the ellipse of semi-axes a, b on the row dy away from the centre.
int ellipse_half(int a, int b, int dy)
{
    if (b <= 0 || std::abs(dy) > b)
        return -1;
    // Solves the ellipse equation for x on this row. For a = 10, b = 5, dy = 3 the term is 0.64,
    // its root 0.8 and the half width 8. The callers read -1 as a row outside the ellipse, which
    // differs from 0, a single pixel.
    const double t = 1.0 - double(dy) * dy / (double(b) * b);
    return int(std::floor(a * std::sqrt(std::max(0.0, t)) + 0.5));
}

} // namespace

void gdraw_ellipse(gfx_canvas_t& c, const gfx_rect_t& rect, const gfx_colours_t& col, int w)
{
    int a = (rect.right - rect.left) / 2, b = (rect.bottom - rect.top) / 2;
    const int cx = (rect.left + rect.right) / 2, cy = (rect.top + rect.bottom) / 2;
    if (a <= 1 || b <= 1)
        return;
    const int ia = std::max(0, a - w), ib = std::max(0, b - w);
    for (int dy = -b; dy <= b; ++dy) {
        const int outer = ellipse_half(a, b, dy);
        // The outline is what lies between the outer ellipse and one smaller by w. With a = 10, b
        // = 5, w = 2 the inner axes are 8 and 3, so row 4 has no interior and is line across,
        // while row 0 has line at offsets 9 and 10 on both sides. Without a line the fill reaches
        // the outer edge.
        const int inner = w > 0 ? ellipse_half(ia, ib, dy) : outer;
        if (col.fill_on && inner >= 0) {
            const int l = cx - inner, rr = cx + inner;
            gfx_canvas_t k = c;
            gdraw_fill_rect(k, l, rr, cy + dy, cy + dy, col.fill);
        }
        if (w > 0)
            for (int dx = -outer; dx <= outer; ++dx)
                if (inner < 0 || std::abs(dx) > inner)
                    put(c, cx + dx, cy + dy, col.line);
    }
}

void gobj_draw_shape(gfx_canvas_t& c, const gfx_shape_t& s)
{
    if (s.w == 0 || s.h == 0)
        return;
    gfx_colours_t col{};
    if (s.style == 0x10)
        col = {uint8_t(s.colour), uint8_t(s.colour), true};
    else
        col = {uint8_t(s.colour >> 8), uint8_t(s.colour), s.style != 0x20};
    gfx_rect_t r{s.x, s.y, s.x + s.w - 1, s.y + s.h - 1};
    const int lw = int(s.param & 0xffff);
    const int cls = int(s.class_word >> 24);
    const int rad = ((r.bottom - r.top) - 2 * lw) / 2;
    switch (s.kind) {
    case 1:
        // This kind gets the whole param word, because gdraw_rect can take a separate horizontal
        // thickness from its high half. The other kinds use just the low half in lw.
        gdraw_rect(c, r, col, s.param);
        break;
    case 2:
    case 3:
    case 4: {
        // Kind 2 has both ends round, kind 3 the left one and kind 4 the right one. The right arc
        // runs from 270 to 90 through 0, and a square end gets a vertical band instead.
        const bool left_round = s.kind != 4, right_round = s.kind != 3;
        if (left_round)
            gdraw_arc(c, r.left + rad + lw, r.top + lw + rad, rad, 90, 270, col, lw);
        if (right_round)
            gdraw_arc(c, r.right - rad - lw, r.top + lw + rad, rad, 270, 90, col, lw);
        const int x0 = left_round ? r.left + rad : r.left, x1 = right_round ? r.right - rad : r.right;
        gdraw_hband(c, x0, x1, r.top, lw, col.line);
        gdraw_hband(c, x0, x1, r.bottom - lw, lw, col.line);
        if (!right_round)
            gdraw_vband(c, r.top + lw, r.bottom - lw, r.right - lw, lw, col.line);
        if (!left_round)
            gdraw_vband(c, r.top + lw, r.bottom - lw, r.left, lw, col.line);
        gfx_rect_t in{left_round ? r.left + rad : r.left + lw, r.top + lw, right_round ? r.right - rad : r.right - lw,
                      r.bottom - lw};
        if (col.fill_on)
            gdraw_rect(c, in, col, 0);
        break;
    }
    case 5:
        gdraw_ellipse(c, r, col, lw);
        break;
    case 6:
        if (cls == 3 && (s.class_word & 0xffffff))
            gdraw_round_rect(c, r, col, lw, int(s.class_word & 0xffffff));
        break;
    case 7:
        // The class word packs class 4 in its top byte, then twelve bits each of start and end
        // angle: 0x0405a0b4 is a sector from 90 to 180 degrees.
        if (cls == 4 && rad > 0)
            gdraw_sector(c, (r.left + r.right) / 2, (r.top + r.bottom) / 2, rad, int((s.class_word >> 12) & 0xfff),
                         int(s.class_word & 0xfff), col.fill);
        break;
    default:
        break;
    }
}

// ---- scaler ---------------------------------------------------------------------------------------

int gfx_repeat_table(int s, int d, std::span<uint16_t> counts)
{
    if (s <= 0 || d < 0 || size_t(s) > counts.size())
        return -1;
    std::fill_n(counts.begin(), s, uint16_t(1));
    if (d == s)
        return s;
    int terms[20];
    int nterms = 0;
    // The difference is spread as steps: a term t adds a repeat at each t-th source pixel, or
    // takes one away when negative. Going from 100 to 125 gives the single term 4, hence 25 extra
    // pixels.
    const int diff = d - s;
    if (s % diff == 0) {
        terms[nterms++] = s / diff;
    } else {
        int c = diff;
        while (nterms < 19) {
            int step = c > 0 ? 1 : -1, n = s;
            while (std::abs(c) <= n) {
                n /= 2;
                step *= 2;
            }
            terms[nterms++] = step;
            // The halving stopped with n below the size of c, so c keeps its sign and cannot reach
            // 0, which the remainder test below relies on.
            c = c >= 0 ? c - n : c + n;
            if (s % c == 0)
                break;
        }
        terms[nterms++] = s / c;
    }
    for (int k = 0; k < nterms; ++k) {
        const int t = terms[k], at = std::abs(t);
        for (int i = 0; i < s; i += at) {
            if (t > 0) {
                ++counts[i];
            } else {
                // A pixel already dropped by an earlier term cannot be dropped again, so the next
                // one still counted goes. This also keeps the unsigned counts from wrapping below
                // 0.
                for (int j = i; j < s; ++j)
                    if (counts[j]) {
                        --counts[j];
                        break;
                    }
            }
        }
    }
    // The steps only approximate an uneven ratio, so the real length is added up: 10 to 13 uses
    // terms 4 and 10, which add 3 and 1 and give 14.
    int sum = 0;
    for (int i = 0; i < s; ++i)
        sum += counts[i];
    return sum;
}

int gobj_rotate_point(int* x, int* y, int angle)
{
    const int px = *x, py = *y;
    switch (angle) {
    case 0:
        return 0;
    case 90:
        *x = -py;
        *y = px;
        return 0;
    case 180:
        *x = -px;
        *y = -py;
        return 0;
    case 270:
        *x = py;
        *y = -px;
        return 0;
    default:
        return -1;
    }
}

void gobj_rotation_offsets(int angle, int mode, int w, int h, int rw, int rh, int* xoff, int* yoff)
{
    if (mode < 1 || mode > 9)
        return;
    const int col = (mode - 1) / 3, row = (mode - 1) % 3; // 1-3, 4-6, 7-9 / 1,4,7 ...
    switch (angle) {
    case 0:
        *xoff = *yoff = 0;
        break;
    case 90:
        *xoff = col == 0 ? rw : col == 1 ? (rw + w) / 2 : w;
        *yoff = row == 0 ? 0 : row == 1 ? (h - rh) / 2 : h - rh;
        break;
    case 180:
        *xoff = w;
        *yoff = h;
        break;
    case 270:
        *xoff = col == 0 ? 0 : col == 1 ? (w - rw) / 2 : w - rw;
        *yoff = row == 0 ? rh : row == 1 ? rh - (rh - h) / 2 : h;
        break;
    default:
        break;
    }
}

namespace {

struct period_axis {
    int s, d;                       // reduced lengths of one period
    std::array<uint16_t, 1920> cnt; // counts of one period
};

bool make_period(int s, int d, period_axis& p)
{
    if (s <= 0 || d <= 0)
        return false;
    // Reducing by the common divisor gives the shortest repeating pattern: 1280 to 1920 becomes 2
    // to 3 with counts 1, 2, and 1920 to 1280 becomes 3 to 2 with counts 1, 1, 0. In each case the
    // counts add up to p.d, which makes destination positions exact at period borders.
    const int g = std::gcd(s, d);
    p.s = s / g;
    p.d = d / g;
    if (p.s > int(p.cnt.size()))
        return false;
    std::fill_n(p.cnt.begin(), p.s, uint16_t(0));
    switch (p.d - p.s) {
    case -1: // the last of each period dropped
        std::fill_n(p.cnt.begin(), p.s - 1, uint16_t(1));
        break;
    case 0:
        std::fill_n(p.cnt.begin(), p.s, uint16_t(1));
        break;
    case 1: // the last of each period doubled
        std::fill_n(p.cnt.begin(), p.s, uint16_t(1));
        p.cnt[p.s - 1] = 2;
        break;
    default:
        for (int u = 0; u < p.d; ++u)
            ++p.cnt[size_t((uint32_t(p.s) * uint32_t(u)) / uint32_t(p.d))];
        break;
    }
    return true;
}

gfx_rect_t scale_period(const gfx_scale_req_t& r)
{
    static period_axis px, py;
    if (!make_period(r.src_w, r.dst_w, px) || !make_period(r.src_h, r.dst_h, py))
        return {0, 0, -1, -1};
    const gfx_rect_t src_area = gfx_rect_clip({0, 0, r.src_w - 1, r.src_h - 1}, r.src->area());
    gfx_rect_t in = gfx_rect_clip(r.src_rect, src_area);
    if (gfx_rect_empty(in))
        return {0, 0, -1, -1};
    // Whole periods only.
    auto widen = [](int lo, int hi, int period, int limit, int* start, int* len) {
        *start = lo / period * period;
        // A partial update must start on a period border to repeat the same pixels as a full one.
        // With period 3, columns 4 to 7 start at 3 and grow to a length of 6, unless the source
        // ends sooner.
        const int l = hi - *start + 1;
        *len = std::min((l + period - 1) / period * period, limit - *start);
    };
    int sx, sw, sy, sh;
    widen(in.left, in.right, px.s, src_area.right + 1, &sx, &sw);
    widen(in.top, in.bottom, py.s, src_area.bottom + 1, &sy, &sh);
    const int dx0 = int(int64_t(px.d) * sx / px.s), dy0 = int(int64_t(py.d) * sy / py.s);
    const int dw = int(int64_t(px.d) * sw / px.s), dh = int(int64_t(py.d) * sh / py.s);
    const gfx_rect_t out = gfx_rect_clip({dx0, dy0, dx0 + dw - 1, dy0 + dh - 1}, r.dst->area());
    if (gfx_rect_empty(out))
        return out;
    int dy = dy0;
    for (int y = sy; y < sy + sh && dy <= out.bottom; ++y) {
        const int ny = py.cnt[size_t(y % py.s)];
        if (ny == 0)
            continue;
        uint8_t* first = nullptr;
        for (int k = 0; k < ny; ++k, ++dy) {
            if (dy < out.top || dy > out.bottom)
                continue;
            uint8_t* drow = r.dst->row(dy);
            // Later copies of a source row are taken from the first one drawn instead of being
            // expanded again. Rows above the output still advance dy through the loop header.
            if (first) {
                std::memcpy(drow + out.left, first + out.left, size_t(out.right - out.left + 1));
                continue;
            }
            const uint8_t* srow = r.src->row(y);
            int dx = dx0;
            for (int x = sx; x < sx + sw && dx <= out.right; ++x) {
                const int nx = px.cnt[size_t(x % px.s)];
                for (int j = 0; j < nx; ++j, ++dx)
                    if (dx >= out.left && dx <= out.right)
                        drow[dx] = srow[x];
            }
            first = drow;
        }
    }
    return out;
}

gfx_rect_t scale_repeat(const gfx_scale_req_t& r)
{
    static std::array<uint16_t, GFX_MAX_REPEAT_COLS> cx;
    static std::array<uint16_t, GFX_MAX_REPEAT_ROWS> cy;
    const bool turned = r.angle == 90 || r.angle == 270;
    // At a quarter turn source columns run along destination rows, so the target sizes swap before
    // the tables are built.
    const int tw = turned ? r.dst_h : r.dst_w, th = turned ? r.dst_w : r.dst_h;
    // A source beyond the tables is refused rather than written past them.
    if (gfx_repeat_table(r.src_w, tw, cx) < 0 || gfx_repeat_table(r.src_h, th, cy) < 0)
        return {0, 0, -1, -1};
    const gfx_rect_t in = gfx_rect_clip(gfx_rect_clip(r.src_rect, {0, 0, r.src_w - 1, r.src_h - 1}), r.src->area());
    if (gfx_rect_empty(in))
        return {0, 0, -1, -1};
    int ox = 0, oy = 0;
    for (int i = 0; i < in.left; ++i)
        ox += cx[size_t(i)];
    for (int i = 0; i < in.top; ++i)
        oy += cy[size_t(i)];
    // Turning maps row 0 to coordinate 0 and later rows to negative ones, so an offset of 720 has
    // to put row 0 on pixel 719. A zero offset stays zero.
    const int xo = r.xoff ? r.xoff - 1 : 0, yo = r.yoff ? r.yoff - 1 : 0;
    auto place = [&](int x, int y, int* px, int* py) {
        gobj_rotate_point(&x, &y, r.angle);
        *px = x + (r.angle ? xo : 0);
        *py = y + (r.angle ? yo : 0);
    };
    int dy = oy, used_w = 0;
    for (int y = in.top; y <= in.bottom; ++y) {
        const uint8_t* srow = r.src->row(y);
        for (int k = 0; k < cy[size_t(y)]; ++k, ++dy) {
            int dx = ox;
            for (int x = in.left; x <= in.right; ++x) {
                const uint8_t v = srow[x];
                for (int j = 0; j < cx[size_t(x)]; ++j, ++dx) {
                    if (int(v) == r.transparent)
                        continue;
                    int px, py;
                    place(dx, dy, &px, &py);
                    if (px >= 0 && py >= 0 && px < r.dst->width && py < r.dst->height)
                        r.dst->row(py)[px] = v;
                }
            }
            used_w = dx - ox;
        }
    }
    // Turning can exchange the corners, so both are placed and then sorted into a rectangle for
    // the caller.
    int x0, y0, x1, y1;
    place(ox, oy, &x0, &y0);
    place(ox + used_w - 1, dy - 1, &x1, &y1);
    gfx_rect_t out{std::max(0, std::min(x0, x1)), std::max(0, std::min(y0, y1)), std::max(x0, x1), std::max(y0, y1)};
    return gfx_rect_clip(out, r.dst->area());
}

} // namespace

gfx_rect_t gobj_scale(const gfx_scale_req_t& r)
{
    const int sw = r.src_rect.right - r.src_rect.left + 1, sh = r.src_rect.bottom - r.src_rect.top + 1;
    if (sw <= 1 || sh <= 1 || !r.src || !r.dst)
        return {0, 0, -1, -1};
    // The period method copies each index as it is; a request that needs the transparent key has
    // to set given or an angle.
    if (r.angle == 0 && !r.given)
        return scale_period(r);
    return scale_repeat(r);
}
