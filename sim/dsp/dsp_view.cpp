#include "sim/dsp/dsp_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

dsp_view dsp_view_tracker::view(const sensor_readout& r, const vin_window& v)
{
    // A window that does not lie in the output (not programmed yet, or still the last mode's
    // while a new one starts) passes no picture the model could place: the whole scene.
    if (r.out_w == 0 || r.out_h == 0 || r.read_w == 0 || r.read_h == 0 || v.x1 <= v.x0 || v.y1 <= v.y0 ||
        v.x1 >= r.out_w || v.y1 >= r.out_h)
        return {};
    const double sx = double(r.read_w) / r.out_w, sy = double(r.read_h) / r.out_h;
    const double vw = v.x1 - v.x0 + 1.0, vh = v.y1 - v.y0 + 1.0;
    // The readout is centred on the array.
    const field f{(v.x0 + vw / 2 - r.out_w / 2.0) * sx, (v.y0 + vh / 2 - r.out_h / 2.0) * sy, vw * sx, vh * sy};
    // The widest field read out so far is the lens's whole scene: a zoom, a sensor started again
    // in a zoomed state, or a mode that reads out less of the array all show a part of it.
    if (!ref_ || f.w * f.h > ref_->w * ref_->h)
        ref_ = f;
    dsp_view out;
    out.w = std::clamp(f.w / ref_->w, DSP_VIEW_MIN, 1.0);
    out.h = std::clamp(f.h / ref_->h, DSP_VIEW_MIN, 1.0);
    out.x = std::clamp(0.5 + (f.cx - ref_->cx) / ref_->w - out.w / 2, 0.0, 1.0 - out.w);
    out.y = std::clamp(0.5 + (f.cy - ref_->cy) / ref_->h - out.h / 2, 0.0, 1.0 - out.h);
    // Rounding of the windows' even sizes is no zoom.
    if (out.w > 0.998 && out.h > 0.998)
        return {};
    return out;
}

dsp_view_tracker::size dsp_view_tracker::field_in_output(const sensor_readout& r) const
{
    if (!ref_ || r.read_w == 0 || r.read_h == 0 || r.out_w == 0 || r.out_h == 0)
        return {};
    return {ref_->w * r.out_w / r.read_w, ref_->h * r.out_h / r.read_h};
}

dsp_view dsp_view_moved(const dsp_view& v, double dx, double dy)
{
    dsp_view out = v;
    out.x += dx;
    out.y += dy;
    return out;
}

void dsp_view_scene_size(const dsp_view& view, int w, int h, int& scene_w, int& scene_h)
{
    scene_w = (int(std::lround(w / view.w)) + 1) & ~1;
    scene_h = (int(std::lround(h / view.h)) + 1) & ~1;
}

void dsp_view_crop(std::span<const uint8_t> scene, int scene_w, int scene_h, const dsp_view& view, int w, int h,
                   std::span<uint8_t> out)
{
    if (w <= 0 || h <= 0 || scene_w <= 0 || scene_h <= 0 || scene.size() < size_t(scene_w) * scene_h * 3 ||
        out.size() < size_t(w) * h * 3)
        return;
    const double x0 = view.x * scene_w, kx = view.w * scene_w / w;
    const double y0 = view.y * scene_h, ky = view.h * scene_h / h;
    // The scene painted at the view's own scale: whole rows of it copied.
    if (kx == 1.0 && ky == 1.0 && x0 == std::floor(x0) && y0 == std::floor(y0) && x0 >= 0 && y0 >= 0 &&
        int(x0) + w <= scene_w &&
        int(y0) + h <= scene_h) {
        for (int y = 0; y < h; ++y)
            std::memcpy(out.data() + size_t(y) * size_t(w) * 3,
                        scene.data() + (size_t(int(y0) + y) * size_t(scene_w) + size_t(x0)) * 3, size_t(w) * 3);
        return;
    }
    std::vector<int> col(size_t(w), 0);
    for (int x = 0; x < w; ++x)
        col[size_t(x)] = std::clamp(int(std::floor(x0 + (x + 0.5) * kx)), 0, scene_w - 1) * 3;
    for (int y = 0; y < h; ++y) {
        const int sy = std::clamp(int(std::floor(y0 + (y + 0.5) * ky)), 0, scene_h - 1);
        const uint8_t* src = scene.data() + size_t(sy) * scene_w * 3;
        uint8_t* dst = out.data() + size_t(y) * w * 3;
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = src + col[size_t(x)];
            dst[3 * x] = p[0];
            dst[3 * x + 1] = p[1];
            dst[3 * x + 2] = p[2];
        }
    }
}

namespace {
// One line of n values `stride` apart, box-averaged in place (tmp: n + 1 prefix sums).
void blur_line(uint8_t* p, int n, size_t stride, double r, std::vector<double>& prefix)
{
    prefix.assign(size_t(n) + 1, 0);
    for (int i = 0; i < n; ++i)
        prefix[size_t(i) + 1] = prefix[size_t(i)] + p[size_t(i) * stride];
    // The sum of the line (edges repeated) over [a, b), a and b real.
    auto sum_to = [&](double x) {
        if (x <= 0)
            return x * p[0];
        if (x >= n)
            return prefix[size_t(n)] + (x - n) * p[size_t(n - 1) * stride];
        const int i = int(x);
        return prefix[size_t(i)] + (x - i) * p[size_t(i) * stride];
    };
    std::vector<uint8_t> out(static_cast<size_t>(n));
    const double width = 2 * r + 1;
    for (int i = 0; i < n; ++i) {
        const double v = (sum_to(i + 0.5 + r + 0.5) - sum_to(i + 0.5 - r - 0.5)) / width;
        out[size_t(i)] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
    }
    for (int i = 0; i < n; ++i)
        p[size_t(i) * stride] = out[size_t(i)];
}
} // namespace

void dsp_blur_rgb(std::span<uint8_t> rgb, int w, int h, double radius)
{
    if (radius <= 0 || w <= 0 || h <= 0 || rgb.size() < size_t(w) * size_t(h) * 3)
        return;
    std::vector<double> prefix;
    for (int y = 0; y < h; ++y)
        for (int c = 0; c < 3; ++c)
            blur_line(rgb.data() + size_t(y) * size_t(w) * 3 + size_t(c), w, 3, radius, prefix);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
            blur_line(rgb.data() + size_t(x) * 3 + size_t(c), h, size_t(w) * 3, radius, prefix);
}

} // namespace sim
