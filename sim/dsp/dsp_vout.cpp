#include "sim/dsp/dsp_vout.h"

#include <algorithm>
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

void vout_compose(const vout_layers& in, screen_frame& out)
{
    const int w = in.out_w, h = in.out_h;
    out.w = w;
    out.h = h;
    out.rgb.assign(size_t(w) * size_t(h) * 3, 0);
    if (w <= 0 || h <= 0)
        return;
    const dsp_picture* v = in.video && in.video->w >= 2 && in.video->h >= 2 ? in.video : nullptr;
    // Source columns of the video and of each OSD plane, nearest pixel.
    std::vector<int> vx(size_t(w), 0);
    if (v)
        for (int x = 0; x < w; ++x)
            vx[size_t(x)] = x * v->w / w;
    struct plane_map {
        bool on = false;
        unsigned level = 0;
        std::vector<int> cols;
    };
    std::array<plane_map, 2> planes;
    for (size_t k = 0; k < 2; ++k) {
        const vout_osd_plane& p = in.osd[k];
        plane_map& m = planes[k];
        m.on = in.clut && (p.config & OSD_ENABLE) && p.w > 0 && p.h > 0 && p.pitch >= p.w &&
               p.pixels.size() >= size_t(p.pitch) * size_t(p.h);
        m.level = (p.config >> 8) & 0xf;
        if (m.on) {
            m.cols.resize(size_t(w));
            for (int x = 0; x < w; ++x)
                m.cols[size_t(x)] = x * p.w / w;
        }
    }
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out.rgb.data() + size_t(y) * size_t(w) * 3;
        const int sy = v ? y * v->h / h : 0;
        const uint8_t* vy = v ? v->y.data() + size_t(sy) * size_t(v->w) : nullptr;
        const uint8_t* vu = v ? v->u.data() + size_t(sy / 2) * size_t(v->w / 2) : nullptr;
        const uint8_t* vv = v ? v->v.data() + size_t(sy / 2) * size_t(v->w / 2) : nullptr;
        const uint8_t* osd_row[2] = {nullptr, nullptr};
        for (size_t k = 0; k < 2; ++k)
            if (planes[k].on)
                osd_row[k] = in.osd[k].pixels.data() + size_t(y * in.osd[k].h / h) * size_t(in.osd[k].pitch);
        for (int x = 0; x < w; ++x) {
            ycc p{16, 128, 128};
            if (v) {
                const int sx = vx[size_t(x)];
                p = {vy[sx], vu[sx / 2], vv[sx / 2]};
            }
            for (size_t k = 0; k < 2; ++k)
                if (osd_row[k])
                    p = vout_blend(p, in.clut[osd_row[k][planes[k].cols[size_t(x)]]], planes[k].level);
            to_rgb(p, row + 3 * x);
        }
    }
}

} // namespace sim
