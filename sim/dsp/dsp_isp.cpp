#include "sim/dsp/dsp_isp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {
namespace {

// BT.601 limited range in 8-bit fixed point; the chroma weights are taken on four pixels' sums.
constexpr int KY[3] = {66, 129, 25}, KU[3] = {-38, -74, 112}, KV[3] = {112, -94, -18};
constexpr int U_SHIFT = 21, V_SHIFT = 42;
constexpr uint64_t FIELD = (1u << 21) - 1;
// Each negative weight is lifted by its weight x 255 so a field never borrows from the next;
// four pixels' lifts are taken off again after the sum.
constexpr int lift(int k) { return k < 0 ? -k * 255 : 0; }
constexpr int U_LIFT = 4 * (lift(KU[0]) + lift(KU[1]) + lift(KU[2]));
constexpr int V_LIFT = 4 * (lift(KV[0]) + lift(KV[1]) + lift(KV[2]));
// Four pixels' fields at most: Y 4 x 220 x 255, U and V twice their lift; all within 21 bits.
static_assert(4 * (66 + 129 + 25) * 255 <= int(FIELD) && 2 * U_LIFT <= int(FIELD) && 2 * V_LIFT <= int(FIELD));

constexpr uint64_t pack(int c, int v)
{
    return uint64_t(KY[c] * v) | uint64_t(KU[c] * v + lift(KU[c])) << U_SHIFT |
           uint64_t(KV[c] * v + lift(KV[c])) << V_SHIFT;
}

} // namespace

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
            t.yuv[c][v] = pack(c, t.display[c][v]);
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
    const uint64_t* tr = t.yuv[0];
    const uint64_t* tg = t.yuv[1];
    const uint64_t* tb = t.yuv[2];
    auto luma = [](uint64_t f) { return uint8_t((((f & FIELD) + 128) >> 8) + 16); };
    for (int y = y0; y + 1 < y1; y += 2) {
        const uint8_t* s0 = rgb.data() + size_t(y) * size_t(w) * 3;
        const uint8_t* s1 = s0 + size_t(w) * 3;
        uint8_t* l0 = out.y.data() + size_t(y) * size_t(w);
        uint8_t* l1 = l0 + w;
        uint8_t* u = out.u.data() + size_t(y / 2) * size_t(cw);
        uint8_t* v = out.v.data() + size_t(y / 2) * size_t(cw);
        for (int x = 0; x < cw; ++x, s0 += 6, s1 += 6) {
            const uint64_t a = tr[s0[0]] + tg[s0[1]] + tb[s0[2]], b = tr[s0[3]] + tg[s0[4]] + tb[s0[5]];
            const uint64_t c = tr[s1[0]] + tg[s1[1]] + tb[s1[2]], d = tr[s1[3]] + tg[s1[4]] + tb[s1[5]];
            l0[2 * x] = luma(a), l0[2 * x + 1] = luma(b);
            l1[2 * x] = luma(c), l1[2 * x + 1] = luma(d);
            const uint64_t sum = a + b + c + d;
            const int us = int(sum >> U_SHIFT & FIELD) - U_LIFT, vs = int(sum >> V_SHIFT & FIELD) - V_LIFT;
            u[x] = uint8_t(((us + 512) >> 10) + 128);
            v[x] = uint8_t(((vs + 512) >> 10) + 128);
        }
    }
}

void isp_memo_begin(isp_memo& m, const isp_tables& t, const dsp_picture& out)
{
    const size_t bytes = size_t(out.w) * size_t(out.h) * 3;
    ++m.round;
    const bool same_tables = std::memcmp(m.display, t.display, sizeof m.display) == 0;
    if (m.valid && m.w == out.w && m.h == out.h && m.rgb.size() == bytes && same_tables)
        return;
    m.valid = false;
    m.w = out.w, m.h = out.h;
    m.rgb.resize(bytes);
    m.kept.assign(size_t(out.h / 2), 0);
    std::memcpy(m.display, t.display, sizeof m.display);
}

void isp_develop_changed_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                              isp_memo& m)
{
    constexpr uint32_t KEEP_EVERY = 8;
    const size_t row = size_t(out.w) * 3;
    y0 = std::max(0, y0 & ~1);
    y1 = std::min(out.h, y1);
    if (rgb.size() < row * size_t(out.h) || m.rgb.size() != row * size_t(out.h) || m.kept.size() != size_t(out.h / 2))
        return isp_develop_rows(rgb, t, out, y0, y1);
    // Runs of changed pairs are developed together.
    int start = -1;
    for (int y = y0; y + 1 < y1; y += 2) {
        const size_t at = size_t(y) * row, pair = size_t(y / 2);
        const bool known = m.valid && m.kept[pair];
        const bool same = known && std::memcmp(rgb.data() + at, m.rgb.data() + at, 2 * row) == 0;
        if (!same) {
            // Kept when nothing was known of it, else only on its turn.
            const bool keep = !m.valid || (!known && (m.round + pair) % KEEP_EVERY == 0);
            if (keep)
                std::memcpy(m.rgb.data() + at, rgb.data() + at, 2 * row);
            m.kept[pair] = keep;
            if (start < 0)
                start = y;
        } else if (start >= 0) {
            isp_develop_rows(rgb, t, out, start, y);
            start = -1;
        }
    }
    if (start >= 0)
        isp_develop_rows(rgb, t, out, start, y1);
}

} // namespace sim
