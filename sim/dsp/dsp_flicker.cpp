#include "sim/dsp/dsp_flicker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {
namespace {

bool rippling(const scene_light& l) { return l.ripple_hz > 0 && l.ripple_depth > 0; }

// Below this the window is an instant: the ripple's value rather than its mean.
constexpr double INSTANT_RAD = 1e-9;

} // namespace

double flicker_window_gain(const scene_light& light, double end_s, double exposure_s)
{
    if (!rippling(light))
        return 1.0;
    const double w = 2 * std::numbers::pi * light.ripple_hz;
    // The phase within a period keeps the sines exact over long runs.
    const double period = 1.0 / light.ripple_hz;
    const double e = std::fmod(end_s, period);
    const double wt = w * std::max(0.0, exposure_s);
    if (wt < INSTANT_RAD)
        return 1.0 + light.ripple_depth * std::cos(w * e);
    return 1.0 + light.ripple_depth * (std::sin(w * e) - std::sin(w * e - wt)) / wt;
}

bool flicker_row_gains(const scene_light& light, const sensor_row_timing& t, int w, int h, isp_row_gains& out)
{
    out.gain.clear();
    out.w = 0;
    if (!rippling(light) || t.rows <= 0 || t.line_s <= 0 || w <= 0 || h <= 0)
        return false;
    out.gain.resize(size_t(h));
    out.w = w;
    const double start = double(t.start) / double(SEC);
    for (int y = 0; y < h; ++y) {
        const double row = (y + 0.5) * t.rows / h;
        const double g = flicker_window_gain(light, start + row * t.line_s, t.exposure_s);
        // Within a millionth of 1.0 it is 1.0: a whole number of periods, up to rounding.
        const double q = std::abs(g - 1.0) < 1e-6 ? 1.0 : std::max(0.0, g);
        out.gain[size_t(y)] = uint32_t(std::lround(q * ISP_ROW_UNITY));
    }
    // A shutter of whole periods leaves the picture as a steady light does, bit for bit.
    if (std::all_of(out.gain.begin(), out.gain.end(), [](uint32_t g) { return g == ISP_ROW_UNITY; })) {
        out.gain.clear();
        out.w = 0;
        return false;
    }
    return true;
}

} // namespace sim
