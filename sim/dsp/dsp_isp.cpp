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

namespace {

// The tone curve at a 14-bit linear value, as the developed 8-bit value.
uint8_t tone_at(const uint16_t* curve, int x)
{
    const int i = x >> 6, f = x & 63;
    const int a = std::min<int>(curve[i], 1023), b = std::min<int>(curve[std::min(i + 1, 255)], 1023);
    const int v10 = (a * (64 - f) + b * f + 32) >> 6;
    return uint8_t(std::min(255, (v10 + 2) >> 2));
}

uint8_t gamma_at(double lin) { return uint8_t(std::lround(255.0 * std::pow(std::clamp(lin, 0.0, 1.0), 1 / 2.2))); }

// 13-, 12- and 10-bit two's complement fields.
int signed_field(int v, int bits)
{
    const int m = (1 << bits) - 1;
    v &= m;
    return v & (1 << (bits - 1)) ? v - (1 << bits) : v;
}

uint64_t hash_bytes(uint64_t h, const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

} // namespace

void isp_make_tables(const scene_light& light, const isp_gains& g, isp_tables& t, const isp_colour& colour)
{
    // A white card in full daylight at exposure 1.0 reaches 40 % of full scale: mid-grey (18 %)
    // then lands where a metering loop aims, with headroom for highlights. The pedestal rides
    // under the signal into the sensor's clip; the video input's offsets come off before the
    // white balance.
    const double illum[3] = {light.r, light.g, light.b}, wb[3] = {g.r, g.g, g.b};
    constexpr double FS = ISP_FULL_SCALE;
    for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
            const double signal = v / 255.0 * 0.4 * light.level * g.exposure * illum[c];
            const double raw = std::min(1.0, g.pedestal / FS + signal);
            const double offset = std::max(0.0, raw + g.offset[c] / FS);
            const double lin = std::min(1.0, offset * wb[c]);
            t.linear[c][v] = uint16_t(std::lround(lin * FS));
            t.display[c][v] = colour.tone ? tone_at(colour.curve[c], t.linear[c][v]) : gamma_at(lin);
            t.yuv[c][v] = pack(c, t.display[c][v]);
        }
    }
    t.ccm = colour.ccm;
    t.general = colour.ccm || colour.yuv;
    uint64_t key = hash_bytes(0xcbf29ce484222325ull, t.display, sizeof t.display);
    if (t.ccm) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                for (int v = 0; v < 256; ++v)
                    t.mix[r][c][v] = int32_t(colour.matrix[3 * r + c]) * t.linear[c][v];
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x <= ISP_FULL_SCALE; ++x)
                t.curve[c][x] = colour.tone ? tone_at(colour.curve[c], x) : gamma_at(x / FS);
        key = hash_bytes(key, t.linear, sizeof t.linear);
        key = hash_bytes(key, colour.matrix, sizeof colour.matrix);
        key = hash_bytes(key, t.curve, sizeof t.curve);
    }
    if (t.general) {
        // Without the command, BT.601 limited range (the fast path's weights at 1024 = 1.0).
        int k[9];
        for (int i = 0; i < 3; ++i)
            k[i] = 4 * KY[i], k[3 + i] = 4 * KU[i], k[6 + i] = 4 * KV[i];
        t.y_offset = 16, t.u_offset = 128, t.v_offset = 128;
        if (colour.yuv) {
            for (int i = 0; i < 9; ++i)
                k[i] = signed_field(colour.k[i], 13);
            t.y_offset = signed_field(colour.y_offset, 12);
            t.u_offset = signed_field(colour.u_offset, 10);
            t.v_offset = signed_field(colour.v_offset, 10);
        }
        for (int c = 0; c < 3; ++c)
            for (int d = 0; d < 256; ++d)
                t.ky[c][d] = k[c] * d, t.ku[c][d] = k[3 + c] * d, t.kv[c][d] = k[6 + c] * d;
        key = hash_bytes(key, k, sizeof k);
        const int offsets[3] = {t.y_offset, t.u_offset, t.v_offset};
        key = hash_bytes(key, offsets, sizeof offsets);
        key = hash_bytes(key, &t.ccm, sizeof t.ccm);
    }
    t.key = key;
}

namespace {

uint8_t clip8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Each pixel through the matrix and the YUV coefficients.
void develop_rows_general(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1)
{
    const int w = out.w, cw = w / 2;
    for (int y = y0; y + 1 < y1; y += 2) {
        const uint8_t* s0 = rgb.data() + size_t(y) * size_t(w) * 3;
        const uint8_t* s1 = s0 + size_t(w) * 3;
        uint8_t* l0 = out.y.data() + size_t(y) * size_t(w);
        uint8_t* l1 = l0 + w;
        uint8_t* u = out.u.data() + size_t(y / 2) * size_t(cw);
        uint8_t* v = out.v.data() + size_t(y / 2) * size_t(cw);
        for (int x = 0; x < cw; ++x) {
            const uint8_t* px[4] = {s0 + 6 * x, s0 + 6 * x + 3, s1 + 6 * x, s1 + 6 * x + 3};
            uint8_t* ly[4] = {l0 + 2 * x, l0 + 2 * x + 1, l1 + 2 * x, l1 + 2 * x + 1};
            int us = 0, vs = 0;
            for (int k = 0; k < 4; ++k) {
                int d[3];
                isp_developed_rgb(t, px[k], d);
                *ly[k] = clip8(((t.ky[0][d[0]] + t.ky[1][d[1]] + t.ky[2][d[2]] + 512) >> 10) + t.y_offset);
                us += t.ku[0][d[0]] + t.ku[1][d[1]] + t.ku[2][d[2]];
                vs += t.kv[0][d[0]] + t.kv[1][d[1]] + t.kv[2][d[2]];
            }
            u[x] = clip8(((us + 2048) >> 12) + t.u_offset);
            v[x] = clip8(((vs + 2048) >> 12) + t.v_offset);
        }
    }
}

} // namespace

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
    if (t.general)
        return develop_rows_general(rgb, t, out, y0, y1);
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
    const bool same_tables = m.key == t.key;
    if (m.valid && m.w == out.w && m.h == out.h && m.rgb.size() == bytes && same_tables)
        return;
    m.valid = false;
    m.w = out.w, m.h = out.h;
    m.rgb.resize(bytes);
    m.kept.assign(size_t(out.h / 2), 0);
    m.key = t.key;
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
