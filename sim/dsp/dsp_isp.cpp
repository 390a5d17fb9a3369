#include "sim/dsp/dsp_isp.h"

#include <algorithm>
#include <cmath>

namespace sim {

void isp_make_tables(const scene_light& light, const isp_gains& g, isp_tables& t)
{
    // A white card in full daylight at exposure 1.0 reaches 40 % of full scale: mid-grey (18 %)
    // then lands where a metering loop aims, with headroom for highlights.
    const double illum[3] = {light.r * g.r, light.g * g.g, light.b * g.b};
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
            const double lin = std::min(1.0, v / 255.0 * 0.4 * light.level * g.exposure * illum[c]);
            t.linear[c][v] = uint16_t(std::lround(lin * 16383));
            t.display[c][v] = uint8_t(std::lround(255.0 * std::pow(lin, 1 / 2.2)));
        }
    }
}

void isp_develop(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out)
{
    isp_develop_rows(rgb, t, out, 0, out.h);
}

void isp_develop_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1)
{
    const int w = out.w, cw = w / 2;
    y0 = std::max(0, y0 & ~1);
    y1 = std::min(out.h, y1);
    if (rgb.size() < size_t(w) * size_t(out.h) * 3)
        return;
    for (int y = y0; y + 1 < y1; y += 2) {
        const uint8_t* s0 = rgb.data() + size_t(y) * size_t(w) * 3;
        const uint8_t* s1 = s0 + size_t(w) * 3;
        uint8_t* y0 = out.y.data() + size_t(y) * size_t(w);
        uint8_t* y1 = y0 + w;
        uint8_t* u = out.u.data() + size_t(y / 2) * size_t(cw);
        uint8_t* v = out.v.data() + size_t(y / 2) * size_t(cw);
        for (int x = 0; x < w; x += 2) {
            int rs = 0, gs = 0, bs = 0;
            const uint8_t* px[4] = {s0 + 3 * x, s0 + 3 * x + 3, s1 + 3 * x, s1 + 3 * x + 3};
            uint8_t* yo[4] = {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1};
            for (int k = 0; k < 4; ++k) {
                const uint8_t* p = px[k];
                const int r = t.display[0][p[0]], g = t.display[1][p[1]], b = t.display[2][p[2]];
                *yo[k] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
                rs += r;
                gs += g;
                bs += b;
            }
            u[x / 2] = uint8_t(((-38 * rs - 74 * gs + 112 * bs + 512) >> 10) + 128);
            v[x / 2] = uint8_t(((112 * rs - 94 * gs - 18 * bs + 512) >> 10) + 128);
        }
    }
}

} // namespace sim
