#include "sim/dsp/dsp_stats.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/dsp/colour_runs.h"
#include "sim/dsp/dsp_ucode.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim {
namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Returns 1 when the sum did not fit.
uint32_t put16(uint8_t* p, uint64_t v)
{
    const uint16_t s = uint16_t(std::min<uint64_t>(v, 0xffff));
    p[0] = uint8_t(s);
    p[1] = uint8_t(s >> 8);
    return v > 0xffff;
}

} // namespace

stat_setup stat_setup_from_block(const uint8_t* c)
{
    stat_setup s;
    s.ae_awb = c[4] != 0;
    s.hist = c[5] != 0;
    s.af = c[6] != 0;
    s.ae_cols = get16(c + 16), s.ae_rows = get16(c + 18), s.ae_col_start = get16(c + 20);
    s.ae_row_start = get16(c + 22), s.ae_w = get16(c + 24), s.ae_h = get16(c + 26);
    s.pix_min = ucode::get32(c + 28), s.pix_max = ucode::get32(c + 32);
    s.rgb_shift = std::min<uint16_t>(get16(c + 36), 31), s.y_shift = std::min<uint16_t>(get16(c + 38), 31);
    s.min_max_shift = std::min<uint16_t>(get16(c + 40), 31);
    s.af_cols = get16(c + 42), s.af_rows = get16(c + 44), s.af_col_start = get16(c + 46);
    s.af_row_start = get16(c + 48), s.af_w = get16(c + 50), s.af_h = get16(c + 52);
    s.focus_shift = std::min<uint16_t>(get16(c + 58), 31), s.af_y_shift = std::min<uint16_t>(get16(c + 60), 31);
    // Grids larger than the block holds are cut to what fits.
    while (unsigned(s.ae_cols) * s.ae_rows > STAT_AE_TILES_MAX && s.ae_rows)
        --s.ae_rows;
    while (unsigned(s.af_cols) * s.af_rows > STAT_AF_TILES_MAX && s.af_rows)
        --s.af_rows;
    return s;
}

std::array<double, 3> linear_mean(std::span<const uint8_t> rgb, const isp_tables& t, int w, const chart_rect& r)
{
    uint64_t sum[3] = {};
    const uint64_t n = uint64_t(std::max(0, r.x1 - r.x0)) * uint64_t(std::max(0, r.y1 - r.y0));
    if (n == 0 || rgb.size() < size_t(r.y1) * size_t(w) * 3)
        return {0, 0, 0};
    for (int y = r.y0; y < r.y1; ++y) {
        const uint8_t* px = rgb.data() + size_t(y) * size_t(w) * 3;
        for (int x = r.x0; x < r.x1; ++x)
            for (int c = 0; c < 3; ++c)
                sum[c] += isp_linear(t, c, px[3 * x + c], size_t(y) * size_t(w) + size_t(x));
    }
    return {double(sum[0]) / double(n), double(sum[1]) / double(n), double(sum[2]) / double(n)};
}

namespace {

// fn(k) for every k in [0, n): on the bands' threads when there are several.
void spread(dsp_bands* bands, int n, const std::function<void(int)>& fn)
{
    if (bands && bands->threads() > 1 && n > 1) {
        bands->run(n, fn);
        return;
    }
    for (int k = 0; k < n; ++k)
        fn(k);
}

constexpr int HIST_BANDS = 16;

// Sums over a row of luma, sixteen bytes at a time where the x86-64 baseline's vectors are there
// (a sum of absolute differences against zero, or against the row one, two or a line on, is one
// instruction): every metered pixel of every frame goes through them.
uint64_t sum_bytes(const uint8_t* p, int n)
{
    uint64_t sum = 0;
    int i = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                              _mm_setzero_si128()));
    sum = uint64_t(_mm_cvtsi128_si64(acc)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
    for (; i < n; ++i)
        sum += p[i];
    return sum;
}

// A focus tile row's sums from x to end: the differences to the next pixel, to the one after it
// (less the coring level) and to the pixel below (`line` bytes on), and the luma. The pixels read all lie before end + 2
// and, below, within the next line.
struct focus_sums {
    uint64_t fh = 0, fv = 0, fh2 = 0, ys = 0;
    void add(const uint8_t* yl, int x, int end, size_t line)
    {
#if defined(__SSE2__)
        __m128i h = _mm_setzero_si128(), h2 = h, v = h, y = h;
        const __m128i core = _mm_set1_epi8(char(STAT_AF_CORING));
        const auto at = [&](size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(yl + i)); };
        for (; x + 16 <= end; x += 16) {
            const __m128i a = at(size_t(x));
            h = _mm_add_epi64(h, _mm_sad_epu8(at(size_t(x) + 1), a));
            const __m128i b = at(size_t(x) + 2);
            const __m128i cored = _mm_subs_epu8(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)), core);
            h2 = _mm_add_epi64(h2, _mm_sad_epu8(cored, _mm_setzero_si128()));
            v = _mm_add_epi64(v, _mm_sad_epu8(at(size_t(x) + line), a));
            y = _mm_add_epi64(y, _mm_sad_epu8(a, _mm_setzero_si128()));
        }
        const auto total = [](__m128i s) {
            return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
        };
        fh += total(h), fh2 += total(h2), fv += total(v), ys += total(y);
#endif
        for (; x < end; ++x) {
            fh += uint32_t(std::abs(yl[x + 1] - yl[x]));
            fh2 += uint32_t(std::max(std::abs(yl[x + 2] - yl[x]) - int(STAT_AF_CORING), 0));
            fv += uint32_t(std::abs(yl[size_t(x) + line] - yl[x]));
            ys += yl[x];
        }
    }
};

} // namespace

isp_tile_cols stat_tile_cols(const stat_setup& s)
{
    if (!s.ae_awb || !s.ae_cols || !s.ae_rows || !s.ae_w)
        return {};
    return isp_tile_cols{s.ae_col_start, s.ae_w, s.ae_cols, s.pix_min, s.pix_max};
}

uint32_t stats_compute(const stat_setup& s, std::span<const uint8_t> rgb, const isp_tables& t,
                       const dsp_picture& pic, std::span<uint8_t, STAT_BLOCK_SIZE> out, dsp_bands* bands,
                       std::span<const uint32_t> row_hist, std::span<const isp_tile_sum> row_tiles)
{
    std::memset(out.data(), 0, out.size());
    const int w = pic.w, h = pic.h;
    // Each tile row writes its own tiles and counts its own saturated sums.
    std::vector<uint32_t> saturated(s.ae_awb ? s.ae_rows : 0, 0);
    const bool shaded = t.vgain[0] || t.vgain[1] || t.vgain[2] || t.row_gain;
    // The rows' sums as the development left them, where it summed these columns.
    const bool summed = !shaded && row_tiles.size() == size_t(h) * s.ae_cols;
    if (s.ae_awb) {
        spread(bands, int(s.ae_rows), [&](int r) {
            for (unsigned c = 0; c < s.ae_cols; ++c) {
                const int x0 = s.ae_col_start + int(c) * s.ae_w, y0 = s.ae_row_start + r * s.ae_h;
                uint64_t rs = 0, gs = 0, bs = 0, ys = 0, hi = 0, lo = 0;
                for (int y = y0; y < std::min(y0 + int(s.ae_h), h); ++y) {
                    const uint8_t* px = rgb.data() + (size_t(y) * size_t(w)) * 3;
                    const uint8_t* yl = pic.y.data() + size_t(y) * size_t(w);
                    const int x1 = std::min(x0 + int(s.ae_w), w);
                    if (summed) {
                        const isp_tile_sum& sum = row_tiles[size_t(y) * s.ae_cols + c];
                        rs += sum.r, gs += sum.g, bs += sum.b, ys += sum.y, hi += sum.hi, lo += sum.lo;
                        continue;
                    }
                    if (shaded) {
                        for (int x = x0; x < x1; ++x) {
                            const size_t i = size_t(y) * size_t(w) + size_t(x);
                            const uint32_t R = isp_linear(t, 0, px[3 * x], i), G = isp_linear(t, 1, px[3 * x + 1], i),
                                           B = isp_linear(t, 2, px[3 * x + 2], i);
                            rs += R, gs += G, bs += B;
                            hi += std::max({R, G, B}) >= s.pix_max;
                            lo += std::min({R, G, B}) <= s.pix_min;
                        }
                    } else {
                        // Without shading a pixel's values follow from its colour: a run of one
                        // colour looks them up once and adds them as many times as it is long.
                        for (int x = x0; x < x1;) {
                            const uint8_t* p = px + 3 * x;
                            const int end = colour_run_end(px, x, x1);
                            const uint64_t n = uint64_t(end - x);
                            const uint32_t R = t.linear[0][p[0]], G = t.linear[1][p[1]], B = t.linear[2][p[2]];
                            rs += n * R, gs += n * G, bs += n * B;
                            hi += std::max({R, G, B}) >= s.pix_max ? n : 0;
                            lo += std::min({R, G, B}) <= s.pix_min ? n : 0;
                            x = end;
                        }
                    }
                    ys += sum_bytes(yl + x0, x1 - x0);
                }
                uint8_t* o = out.data() + 12 * (unsigned(r) * s.ae_cols + c);
                uint32_t& sat = saturated[size_t(r)];
                sat += put16(o + 0, gs >> s.rgb_shift);
                sat += put16(o + 2, rs >> s.rgb_shift);
                sat += put16(o + 4, ys >> s.y_shift);
                sat += put16(o + 6, bs >> s.rgb_shift);
                put16(o + 8, hi >> s.min_max_shift);
                put16(o + 10, lo >> s.min_max_shift);
            }
        });
    }
    if (s.af) {
        spread(bands, int(s.af_rows), [&](int r) {
            for (unsigned c = 0; c < s.af_cols; ++c) {
                const int x0 = s.af_col_start + int(c) * s.af_w, y0 = s.af_row_start + r * s.af_h;
                focus_sums f;
                for (int y = y0; y < std::min(y0 + int(s.af_h), h - 1); ++y)
                    f.add(pic.y.data() + size_t(y) * size_t(w), x0, std::min(x0 + int(s.af_w), w - 2), size_t(w));
                uint8_t* o = out.data() + STAT_AF_OFFSET + 8 * (unsigned(r) * s.af_cols + c);
                put16(o + 0, f.fh >> s.focus_shift);
                put16(o + 2, f.fv >> s.focus_shift);
                put16(o + 4, f.fh2 >> s.focus_shift);
                put16(o + 6, f.ys >> s.af_y_shift);
            }
        });
    }
    if (s.hist && row_hist.size() == size_t(h / 2) * ISP_HIST_BINS) {
        // Pair by pair, so that the counts are read in the order they lie.
        std::array<uint32_t, ISP_HIST_BINS> sum{};
        for (size_t pair = 0; pair < size_t(h / 2); ++pair) {
            const uint32_t* counts = row_hist.data() + pair * ISP_HIST_BINS;
            for (int b = 0; b < ISP_HIST_BINS; ++b)
                sum[size_t(b)] += counts[b];
        }
        for (int b = 0; b < ISP_HIST_BINS; ++b)
            ucode::put32(out.data() + STAT_HIST_OFFSET + 4 * b, sum[size_t(b)]);
    } else if (s.hist) {
        // Each band counts its own pixels; the counts add up to the picture's.
        using counts = std::array<std::array<uint32_t, 64>, 4>;
        std::vector<counts> part(HIST_BANDS, counts{});
        const size_t n = pic.y.size(), per = (n + HIST_BANDS - 1) / HIST_BANDS;
        spread(bands, HIST_BANDS, [&](int k) {
            counts& hist = part[size_t(k)];
            for (size_t i = size_t(k) * per; i < std::min(n, size_t(k + 1) * per); ++i) {
                ++hist[0][pic.y[i] >> 2];
                int d[3];
                isp_developed_rgb(t, &rgb[3 * i], i, d);
                for (int c = 0; c < 3; ++c)
                    ++hist[1 + size_t(c)][d[c] >> 2];
            }
        });
        for (int k = 0; k < 4; ++k)
            for (int b = 0; b < 64; ++b) {
                uint32_t sum = 0;
                for (const counts& c : part)
                    sum += c[size_t(k)][size_t(b)];
                ucode::put32(out.data() + STAT_HIST_OFFSET + 4 * (64 * k + b), sum);
            }
    }
    uint32_t total = 0;
    for (uint32_t v : saturated)
        total += v;
    return total;
}

} // namespace sim
