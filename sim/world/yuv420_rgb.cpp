#include "sim/world/yuv420_rgb.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr int ONE = 256; // a tap's weights

inline uint8_t clip8(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Row `out` of `n` luma samples blended from rows a and b (b's weight in 1/256); a weight of 0
// reads a alone, so a picture of its own height costs no blending.
const uint8_t* blend_row(const uint8_t* a, const uint8_t* b, int weight, int n, uint8_t* out)
{
    if (weight == 0)
        return a;
    const int wa = ONE - weight;
    for (int i = 0; i < n; ++i)
        out[i] = uint8_t((a[i] * wa + b[i] * weight + ONE / 2) >> 8);
    return out;
}

// The same for chroma, kept in 1/256 of a level: chroma is blended twice (down, then across), and
// rounding it to whole levels in between would cost the blue (twice the chroma) a level or two.
void blend_chroma_row(const uint8_t* a, const uint8_t* b, int weight, int n, uint16_t* out)
{
    const int wa = ONE - weight;
    for (int i = 0; i < n; ++i)
        out[i] = uint16_t(a[i] * wa + b[i] * weight);
}

// Chroma of the picture's width from chroma of half of it: each even column stands on a sample,
// each odd one between two (the last on the last). `in` holds n + 1 samples, the last repeated.
void double_chroma(const uint16_t* in, int w, uint16_t* out)
{
    for (int i = 0; i < w / 2; ++i) {
        out[2 * i] = in[i];
        out[2 * i + 1] = uint16_t((in[i] + in[i + 1] + 1) >> 1);
    }
    if (w & 1)
        out[w - 1] = in[w / 2];
}

// Kr and Kb of the two matrices.
struct matrix_weights {
    double kr, kb;
};
constexpr matrix_weights weights_of(yuv_matrix m)
{
    return m == yuv_matrix::bt709 ? matrix_weights{0.2126, 0.0722} : matrix_weights{0.299, 0.114};
}

void upsample_chroma(const uint16_t* in, std::span<const yuv420_to_rgb::tap> taps, uint16_t* out)
{
    for (size_t x = 0; x < taps.size(); ++x) {
        const yuv420_to_rgb::tap t = taps[x];
        const int b = t.weight ? t.at + 1 : t.at;
        out[x] = uint16_t((in[t.at] * (ONE - t.weight) + in[b] * t.weight + ONE / 2) >> 8);
    }
}

// What one conversion's rows are made from.
struct row_plan {
    std::span<const yuv420_to_rgb::tap> luma_x, luma_y, chroma_x, chroma_y;
    int src_w, w;
    int32_t black, luma_scale, r_v, g_u, g_v, b_u;
};

// Built for AVX2 as well as for the baseline, the one the processor takes chosen as the program
// starts: the loops run three times faster in 256-bit vectors.
[[gnu::target_clones("avx2", "default")]] void convert_rows(const row_plan& p, const yuv420_view& src, int y0, int y1,
                                                            uint8_t* rgb)
{
    const int sw = p.src_w, w = p.w, cw = (sw + 1) / 2;
    // Each output row passes through rows of the source's width and of its own, in loops the
    // compiler turns into vector code: luma blended down (and across), chroma blended down and
    // across in 1/256 of a level, the three colours in planes, then interleaved.
    std::vector<uint8_t> luma(size_t(sw) + size_t(w) + 3 * size_t(w));
    std::vector<uint16_t> chroma(2 * (size_t(cw) + 1) + 2 * size_t(w));
    uint8_t* const y_blend = luma.data();
    uint8_t* const y_out = y_blend + sw;
    uint8_t* const r_row = y_out + w;
    uint8_t* const g_row = r_row + w;
    uint8_t* const b_row = g_row + w;
    uint16_t* const u_blend = chroma.data();
    uint16_t* const v_blend = u_blend + cw + 1;
    uint16_t* const u_out = v_blend + cw + 1;
    uint16_t* const v_out = u_out + w;
    const auto row_of = [&](int plane, int y) { return src.planes[size_t(plane)] + ptrdiff_t(y) * src.strides[size_t(plane)]; };
    const auto second = [](yuv420_to_rgb::tap t) { return t.weight ? t.at + 1 : t.at; };
    const int32_t black = p.black, luma_scale = p.luma_scale;
    const int32_t r_v = p.r_v, g_u = p.g_u, g_v = p.g_v, b_u = p.b_u;

    for (int y = y0; y < y1; ++y) {
        const yuv420_to_rgb::tap ly = p.luma_y[size_t(y)], cy = p.chroma_y[size_t(y)];
        const uint8_t* yl = blend_row(row_of(0, ly.at), row_of(0, second(ly)), ly.weight, sw, y_blend);
        blend_chroma_row(row_of(1, cy.at), row_of(1, second(cy)), cy.weight, cw, u_blend);
        blend_chroma_row(row_of(2, cy.at), row_of(2, second(cy)), cy.weight, cw, v_blend);
        if (w != sw) {
            for (int x = 0; x < w; ++x) {
                const yuv420_to_rgb::tap t = p.luma_x[size_t(x)];
                y_out[x] = uint8_t((yl[t.at] * (ONE - t.weight) + yl[second(t)] * t.weight + ONE / 2) >> 8);
            }
            yl = y_out;
            upsample_chroma(u_blend, p.chroma_x, u_out);
            upsample_chroma(v_blend, p.chroma_x, v_out);
        } else {
            u_blend[cw] = u_blend[cw - 1];
            v_blend[cw] = v_blend[cw - 1];
            double_chroma(u_blend, w, u_out);
            double_chroma(v_blend, w, v_out);
        }
        for (int x = 0; x < w; ++x) {
            // Chroma in 1/256 times terms in 1/4096 gives 1/2^20; luma is in 1/2^16.
            const int32_t l = (int32_t(yl[x]) - black) * luma_scale + 32768;
            const int32_t u = int32_t(u_out[x]) - 128 * ONE, v = int32_t(v_out[x]) - 128 * ONE;
            r_row[x] = clip8((l + ((r_v * v) >> 4)) >> 16);
            g_row[x] = clip8((l + ((g_u * u + g_v * v) >> 4)) >> 16);
            b_row[x] = clip8((l + ((b_u * u) >> 4)) >> 16);
        }
        uint8_t* out = rgb + size_t(y) * size_t(w) * 3;
        for (int x = 0; x < w; ++x) {
            out[3 * x] = r_row[x];
            out[3 * x + 1] = g_row[x];
            out[3 * x + 2] = b_row[x];
        }
    }
}

} // namespace

std::vector<yuv420_to_rgb::tap> yuv420_to_rgb::taps(int out, int in, bool chroma, bool vertical)
{
    // Chroma sample j of a 4:2:0 picture stands at luma column 2j and between luma rows 2j and
    // 2j + 1.
    const int n = chroma ? (in + 1) / 2 : in;
    const double offset = chroma && vertical ? 0.5 : 0.0;
    std::vector<tap> t(size_t(std::max(out, 0)));
    for (int i = 0; i < out; ++i) {
        const double luma = (i + 0.5) * in / out - 0.5;
        double at = chroma ? (luma - offset) / 2 : luma;
        at = std::clamp(at, 0.0, double(n - 1));
        int first = int(std::floor(at));
        int weight = int(std::lround((at - first) * ONE));
        if (weight == ONE)
            ++first, weight = 0;
        if (first >= n - 1)
            first = n - 1, weight = 0;
        t[size_t(i)] = {first, weight};
    }
    return t;
}

yuv420_to_rgb::yuv420_to_rgb(int src_w, int src_h, int w, int h, yuv_matrix matrix, bool full_range)
    : src_w_(src_w), src_h_(src_h), w_(w), h_(h), matrix_(matrix), full_range_(full_range),
      luma_x_(taps(w, src_w, false, false)), luma_y_(taps(h, src_h, false, true)),
      chroma_x_(taps(w, src_w, true, false)), chroma_y_(taps(h, src_h, true, true))
{
    const auto [kr, kb] = weights_of(matrix);
    const double kg = 1 - kr - kb;
    const double luma_scale = full_range ? 1.0 : 255.0 / 219.0;
    const double chroma_scale = full_range ? 1.0 : 255.0 / 224.0;
    luma_scale_ = int32_t(std::lround(luma_scale * 65536));
    const auto fixed = [&](double v) { return int32_t(std::lround(v * chroma_scale * 4096)); };
    r_v_ = fixed(2 * (1 - kr));
    b_u_ = fixed(2 * (1 - kb));
    g_u_ = fixed(-2 * kb * (1 - kb) / kg);
    g_v_ = fixed(-2 * kr * (1 - kr) / kg);
}

bool yuv420_to_rgb::fits(int src_w, int src_h, int w, int h, yuv_matrix matrix, bool full_range) const
{
    return src_w == src_w_ && src_h == src_h_ && w == w_ && h == h_ && matrix == matrix_ && full_range == full_range_;
}

void yuv420_to_rgb::rows(const yuv420_view& src, int y0, int y1, std::span<uint8_t> rgb) const
{
    y0 = std::max(y0, 0);
    y1 = std::min(y1, h_);
    if (src.w != src_w_ || src.h != src_h_ || w_ <= 0 || y0 >= y1 || rgb.size() < size_t(w_) * size_t(h_) * 3)
        return;
    const row_plan plan{luma_x_, luma_y_, chroma_x_, chroma_y_, src_w_, w_, full_range_ ? 0 : 16,
                        luma_scale_, r_v_, g_u_, g_v_, b_u_};
    convert_rows(plan, src, y0, y1, rgb.data());
}

} // namespace sim
