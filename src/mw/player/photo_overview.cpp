// The overview's arithmetic runs in the picture's own terms: the copy is as much smaller than the
// shown picture as the OSD layer is than the video layer, so the visible part is the shown size
// over the picture's size on the output, carried onto the copy.
#include "src/mw/player/photo_overview.h"

#include <algorithm>
#include <utility>

namespace {

constexpr double SCALE_ONE = 65536.0;
constexpr int32_t TRIM_PIXELS = 16;
constexpr uint32_t ZOOM_NONE = 100;
constexpr int32_t MIN_THICKNESS = 2;

bool quarter_turn(uint32_t rotation) { return rotation == 1 || rotation == 2; }
int32_t even(int32_t v) { return v & ~1; }

} // namespace

photo_overview_t photo_overview_calc(const photo_overview_in_t& in)
{
    photo_overview_t out{};
    int32_t dx = in.kept.x, dy = in.kept.y;
    if (in.pos_mode == 1)
        dx = dy = 0;
    else if (in.pos_mode == 2)
        dx *= 2, dy *= 2;
    out.dst_x = even(in.osd_x + dx);
    out.dst_y = in.osd_y + dy;
    // The picture's right (for a quarter turn its bottom) 16 columns are the decoder's padding.
    const double f = in.pic_w > TRIM_PIXELS ? 1.0 - double(TRIM_PIXELS) / in.pic_w : 1.0;
    const bool turned = quarter_turn(in.rotation);
    out.copy_cols = turned ? in.kept.w : int32_t(in.kept.w * f);
    out.copy_rows = turned ? int32_t(in.kept.h * f) : in.kept.h;
    photo_rect_t& ov = out.overview;
    ov = {out.dst_x, out.dst_y, in.kept.w, in.kept.h};
    const auto trim = [&] {
        if (turned)
            ov.h = int32_t(ov.h * f);
        else
            ov.w = int32_t(ov.w * f);
    };
    if (in.zoom == ZOOM_NONE) {
        trim();
        out.visible = ov;
        return out;
    }
    // In the picture's turned frame for the quarter turns.
    double sx = in.scale_x / SCALE_ONE, sy = in.scale_y / SCALE_ONE;
    double src_w = in.src_w, src_h = in.src_h, cx = in.cx, cy = in.cy, sw = in.shown_w, sh = in.shown_h;
    double ow = ov.w, oh = ov.h;
    if (turned) {
        std::swap(sx, sy);
        std::swap(src_w, src_h);
        std::swap(cx, cy);
        std::swap(sw, sh);
        std::swap(ow, oh);
    }
    const double pw = src_w * sx, ph = src_h * sy;
    int32_t vw = 0, vh = 0, ox = 0, oy = 0;
    if (pw > 0 && ph > 0) {
        vw = int32_t(ow * sw / pw);
        vh = int32_t(oh * sh / ph);
        ox = int32_t((cx * sx - sw / 2) * ow / pw);
        oy = int32_t((cy * sy - sh / 2) * oh / ph);
    }
    if (turned) {
        std::swap(vw, vh);
        std::swap(ox, oy);
    }
    trim();
    photo_rect_t& vis = out.visible;
    vis.w = vw;
    vis.h = vh;
    switch (in.rotation) {
    case 1: vis.x = ov.x + ov.w - vw - ox, vis.y = ov.y + oy; break;
    case 2: vis.x = ov.x + ox, vis.y = ov.y + ov.h - vh - oy; break;
    case 3: vis.x = ov.x + ov.w - vw - ox, vis.y = ov.y + ov.h - vh - oy; break;
    default: vis.x = ov.x + ox, vis.y = ov.y + oy; break;
    }
    // Kept inside the overview.
    vis.x = std::max(vis.x, ov.x);
    vis.y = std::max(vis.y, ov.y);
    vis.w = std::max(0, std::min(vis.w, ov.x + ov.w - vis.x));
    vis.h = std::max(0, std::min(vis.h, ov.y + ov.h - vis.y));
    return out;
}

int32_t photo_frame_thickness(uint8_t byte, bool lcd, int32_t picture_w)
{
    int32_t t = byte;
    if (byte == 0 && !lcd)
        t = even(picture_w / 256);
    return std::max(t, MIN_THICKNESS);
}

void photo_draw_line(const photo_yuv_t& pic, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t t,
                     photo_colour_t colour)
{
    if (!pic.y || !pic.uv || t <= 0)
        return;
    const bool horizontal = y0 == y1;
    int32_t left = std::min(x0, x1), right = std::max(x0, x1), top = std::min(y0, y1), bottom = std::max(y0, y1);
    if (horizontal)
        bottom = top + t - 1;
    else
        right = left + t - 1;
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, std::min(pic.w, pic.pitch) - 1);
    bottom = std::min(bottom, pic.h - 1);
    for (int32_t r = top; r <= bottom; ++r) {
        uint8_t* luma = pic.y + size_t(r) * size_t(pic.pitch);
        uint8_t* chroma = pic.uv + size_t(r) * size_t(pic.pitch);
        for (int32_t c = left; c <= right; ++c) {
            luma[c] = colour.y;
            // Interleaved chroma: Cb at even bytes, Cr at odd ones, so a line from an odd x
            // writes its first pair Cr, Cb.
            chroma[c] = (c & 1) ? colour.cr : colour.cb;
        }
    }
}

void photo_draw_frame(const photo_yuv_t& pic, const photo_rect_t& r, int32_t t, photo_colour_t colour)
{
    photo_draw_line(pic, r.x, r.y, r.x, r.y + r.h, t, colour);
    photo_draw_line(pic, r.x + r.w - t + 1, r.y, r.x + r.w - t + 1, r.y + r.h, t, colour);
    photo_draw_line(pic, r.x, r.y, r.x + r.w, r.y, t, colour);
    photo_draw_line(pic, r.x, r.y + r.h - t + 1, r.x + r.w, r.y + r.h - t + 1, t, colour);
}
