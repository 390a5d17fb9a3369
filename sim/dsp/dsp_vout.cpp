#include "sim/dsp/dsp_vout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace sim {
namespace {

uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// BT.601 limited range to RGB, 16-bit fixed point.
void to_rgb(ycc p, uint8_t* out)
{
    const int c = (int(p.y) - 16) * 76309, d = int(p.cb) - 128, e = int(p.cr) - 128;
    out[0] = clamp8((c + 104597 * e + 32768) >> 16);
    out[1] = clamp8((c - 25675 * d - 53279 * e + 32768) >> 16);
    out[2] = clamp8((c + 132201 * d + 32768) >> 16);
}

} // namespace

ycc vout_blend(ycc video, uint32_t e, unsigned level)
{
    const int a = int((e >> 28) & 0xf) * int(std::min(level, 15u)); // 0..225
    auto mix = [a](int osd, int vid) { return uint8_t((osd * a + vid * (225 - a) + 112) / 225); };
    return {mix(int((e >> 16) & 0xff), video.y), mix(int((e >> 8) & 0xff), video.cb), mix(int(e & 0xff), video.cr)};
}

bool vout_default_picture(std::span<const uint8_t> y, std::span<const uint8_t> uv, int pitch, int lines, int w, int h,
                          dsp_picture& out)
{
    if (pitch < 2 || pitch > 8192 || lines < 0 || lines > 4096 || w < 2 || h < 2 || w > 4096 || h > 4096)
        return false;
    const size_t need = vout_default_bytes(pitch, lines, h);
    if (y.size() < need || uv.size() < need)
        return false;
    const int rows = lines ? lines : h;
    out.resize(std::min(w, pitch), h);
    for (int r = 0; r < out.h; ++r) {
        const uint8_t* src = y.data() + size_t(r % rows) * size_t(pitch);
        std::copy(src, src + out.w, out.y.begin() + std::ptrdiff_t(size_t(r) * size_t(out.w)));
    }
    const int cw = out.w / 2;
    for (int r = 0; r < out.h / 2; ++r) {
        const uint8_t* src = uv.data() + size_t((2 * r) % rows) * size_t(pitch);
        for (int x = 0; x < cw; ++x) {
            out.u[size_t(r) * size_t(cw) + size_t(x)] = src[2 * x];
            out.v[size_t(r) * size_t(cw) + size_t(x)] = src[2 * x + 1];
        }
    }
    return true;
}

namespace {

struct window {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    bool contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// A window word pair in output pixels (relative to the active area's start).
window window_of(uint32_t start, uint32_t end, uint32_t active)
{
    const int ax = int(active & 0xfff), ay = int((active >> 16) & 0xfff);
    return {int(start & 0x7ff) - ax, int((start >> 16) & 0xfff) - ay, int(end & 0x7ff) - ax,
            int((end >> 16) & 0xfff) - ay};
}

ycc word_ycc(uint32_t w) { return {uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)}; }

// The picture pixel a layer pixel shows under a rescale record (each output pixel's centre taken
// back through the zoom to the picture, clamped to its edges); false outside the record's window.
bool rescaled(const vout_rescale& r, const dsp_picture& v, int lx, int ly, int& sx, int& sy)
{
    if (lx < r.win_x || ly < r.win_y || lx >= r.win_x + r.win_w || ly >= r.win_y + r.win_h)
        return false;
    // The pixel's place from the window's centre, turned back into the picture's orientation.
    const double ox = lx - r.win_x + 0.5 - r.win_w / 2.0, oy = ly - r.win_y + 0.5 - r.win_h / 2.0;
    double px = ox, py = oy;
    switch (r.rotation) {
    case 1: px = oy, py = -ox; break;  // a quarter turn clockwise
    case 2: px = -oy, py = ox; break;  // a quarter turn counter-clockwise
    case 3: px = -ox, py = -oy; break; // a half turn
    case 4: px = -ox; break;           // mirrored
    default: break;
    }
    const double dx = px * 65536.0 / r.zoom_x;
    const double dy = py * 65536.0 / r.zoom_y;
    sx = std::clamp(int(std::floor(r.centre_x + dx)), 0, v.w - 1);
    sy = std::clamp(int(std::floor(r.centre_y + dy)), 0, v.h - 1);
    return true;
}

} // namespace

std::pair<int, int> vout_video_size(const vout_layers& in)
{
    if (in.video_end == 0)
        return {in.out_w, in.out_h};
    const window vw = window_of(in.video_start, in.video_end, in.active_start);
    return {std::max(vw.x1 - vw.x0 + 1, 1), std::max(vw.y1 - vw.y0 + 1, 1)};
}

void vout_render_rescaled(const vout_rescale& r, const dsp_picture& v, int w, int h, int pitch, uint8_t* y,
                          uint8_t* uv)
{
    for (int ly = 0; ly < h; ++ly) {
        uint8_t* yr = y + size_t(ly) * size_t(pitch);
        uint8_t* cr = uv + size_t(ly) * size_t(pitch);
        for (int lx = 0; lx < w; ++lx) {
            int sx = 0, sy = 0;
            const bool in = v.w >= 2 && v.h >= 2 && rescaled(r, v, lx, ly, sx, sy);
            yr[lx] = in ? v.y[size_t(sy) * size_t(v.w) + size_t(sx)] : 16;
            // Each pair of pixels keeps the chroma of its first.
            if (lx % 2 == 0) {
                const size_t c = size_t(sy / 2) * size_t(v.w / 2) + size_t(sx / 2);
                cr[lx] = in ? v.u[c] : 128;
                if (lx + 1 < pitch)
                    cr[lx + 1] = in ? v.v[c] : 128;
            }
        }
    }
}

void vout_compose(const vout_layers& in, screen_frame& out)
{
    const int w = in.out_w, h = in.out_h;
    out.w = w;
    out.h = h;
    if (w <= 0 || h <= 0) {
        out.rgb.clear();
        return;
    }
    // Every pixel is written below: the frame kept from the last composition is not cleared.
    out.rgb.resize(size_t(w) * size_t(h) * 3);
    const dsp_picture* v = in.video && in.video->w >= 2 && in.video->h >= 2 ? in.video : nullptr;
    // The video's window: the whole output unless the registers place it.
    const bool video_placed = in.video_end != 0;
    const window vw = video_placed ? window_of(in.video_start, in.video_end, in.active_start) : window{0, 0, w - 1, h - 1};
    const bool video_on = !video_placed || (in.video_start & VIDEO_WINDOW_ENABLE);
    const int vw_w = std::max(vw.x1 - vw.x0 + 1, 1), vw_h = std::max(vw.y1 - vw.y0 + 1, 1);
    const ycc background = word_ycc(in.background);
    const ycc black{16, 128, 128};
    const vout_rescale* rs = in.rescale && in.rescale->usable() ? in.rescale : nullptr;

    // Where each output column and row falls in the video and in each plane is worked out once a
    // frame, not once a pixel: -1 where it falls outside.
    const auto columns = [w](std::vector<int>& at, auto of) {
        at.resize(size_t(w));
        for (int x = 0; x < w; ++x)
            at[size_t(x)] = of(x);
    };
    struct plane_map {
        bool on = false;
        unsigned level = 0;
        std::vector<int> px; // the plane's column under each output column
        int vz = 1;
        window win;
        bool placed = false;
    };
    std::array<plane_map, 2> planes;
    std::vector<int> video_x;
    for (size_t k = 0; k < 2; ++k) {
        const vout_osd_plane& p = in.osd[k];
        plane_map& m = planes[k];
        m.on = in.clut && (p.config & OSD_ENABLE) && p.w > 0 && p.h > 0 && p.pitch >= p.w &&
               p.pixels.size() >= size_t(p.pitch) * size_t(p.h);
        // A level of 0 weighs every OSD pixel at nothing: the video shows as it is.
        m.level = std::min((p.config >> 8) & 0xf, 15u);
        if (!m.on || m.level == 0) {
            m.on = false;
            continue;
        }
        m.placed = p.end != 0;
        if (m.placed) {
            m.win = window_of(p.start, p.end, in.active_start);
            const int hz = int(p.config & 0xf) + 1;
            m.vz = int((p.config >> 4) & 0xf) + 1;
            columns(m.px, [&](int x) {
                if (x < m.win.x0 || x > m.win.x1)
                    return -1;
                const int px = (x - m.win.x0) / hz;
                return px < p.w ? px : -1;
            });
        } else {
            columns(m.px, [&](int x) { return x * p.w / w; });
        }
    }
    const bool scaled_video = v && !rs && video_on;
    if (scaled_video)
        columns(video_x, [&](int x) { return x < vw.x0 || x > vw.x1 ? -1 : (x - vw.x0) * v->w / vw_w; });
    const bool cursor_on = in.cursor && in.cursor_colors && (in.overlay & CURSOR_ENABLE);
    const window cw = cursor_on ? window_of(in.overlay, in.overlay + (CURSOR_SIZE - 1) * 0x10001u, in.active_start)
                                : window{};

    for (int y = 0; y < h; ++y) {
        uint8_t* row = out.rgb.data() + size_t(y) * size_t(w) * 3;
        // The row's video: the background outside the window or with the video off.
        const bool video_row = !(video_placed && (y < vw.y0 || y > vw.y1)) && video_on;
        const int sy = scaled_video && video_row ? (y - vw.y0) * v->h / vw_h : 0;
        const uint8_t* vy = scaled_video ? v->y.data() + size_t(sy) * size_t(v->w) : nullptr;
        const uint8_t* vu = scaled_video ? v->u.data() + size_t(sy / 2) * size_t(v->w / 2) : nullptr;
        const uint8_t* vv = scaled_video ? v->v.data() + size_t(sy / 2) * size_t(v->w / 2) : nullptr;
        // Each plane's row under this output row, null where the row misses the plane.
        std::array<const uint8_t*, 2> osd_row{};
        for (size_t k = 0; k < 2; ++k) {
            const plane_map& m = planes[k];
            if (!m.on)
                continue;
            const vout_osd_plane& pl = in.osd[k];
            int py;
            if (m.placed) {
                if (y < m.win.y0 || y > m.win.y1)
                    continue;
                py = (y - m.win.y0) / m.vz;
                if (py >= pl.h)
                    continue;
            } else {
                py = y * pl.h / h;
            }
            osd_row[k] = pl.pixels.data() + size_t(py) * size_t(pl.pitch);
        }
        const bool cursor_row = cursor_on && y >= cw.y0 && y <= cw.y1;
        // Neighbouring pixels are often one colour: the last one's RGB is kept.
        ycc last{};
        uint8_t last_rgb[3] = {};
        bool have_last = false;
        for (int x = 0; x < w; ++x) {
            ycc p = background;
            if (!video_row || (video_placed && (x < vw.x0 || x > vw.x1))) {
                p = background;
            } else if (scaled_video) {
                const int sx = video_x[size_t(x)];
                p = {vy[sx], vu[sx / 2], vv[sx / 2]};
            } else if (v) {
                int sx = 0, sy_r = 0;
                if (!rescaled(*rs, *v, x - vw.x0, y - vw.y0, sx, sy_r))
                    p = black;
                else
                    p = {v->y[size_t(sy_r) * size_t(v->w) + size_t(sx)],
                         v->u[size_t(sy_r / 2) * size_t(v->w / 2) + size_t(sx / 2)],
                         v->v[size_t(sy_r / 2) * size_t(v->w / 2) + size_t(sx / 2)]};
            } else {
                p = video_placed ? background : black;
            }
            for (size_t k = 0; k < 2; ++k) {
                if (!osd_row[k])
                    continue;
                const int px = planes[k].px[size_t(x)];
                if (px < 0)
                    continue;
                const uint32_t e = in.clut[osd_row[k][px]];
                // A clear entry leaves the video as it is (the blend's weight is 0).
                if (e >> 28)
                    p = vout_blend(p, e, planes[k].level);
            }
            if (cursor_row && x >= cw.x0 && x <= cw.x1) {
                const int i = (y - cw.y0) * CURSOR_SIZE + (x - cw.x0);
                const unsigned px = (in.cursor[i / 8] >> (14 - 2 * (i % 8))) & 3;
                p = vout_blend(p, in.cursor_colors[px], 15);
            }
            uint8_t* o = row + 3 * x;
            if (!have_last || p.y != last.y || p.cb != last.cb || p.cr != last.cr) {
                to_rgb(p, last_rgb);
                last = p, have_last = true;
            }
            o[0] = last_rgb[0], o[1] = last_rgb[1], o[2] = last_rgb[2];
        }
    }
}

} // namespace sim
