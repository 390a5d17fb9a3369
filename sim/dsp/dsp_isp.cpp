#include "sim/dsp/dsp_isp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/dsp/colour_runs.h"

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

// A 13-bit coefficient times an 8-bit value is within +-UV_LIFT; twelve lifted terms stay below
// 2^32, and the matrix's three terms a row (16-bit coefficients on 14-bit values) within int32.
constexpr int32_t UV_LIFT = 4096 * 255;
static_assert(12ll * 2 * UV_LIFT < (1ll << 32));
static_assert(3ll * 32768 * ISP_FULL_SCALE + 512 < (1ll << 31));

uint64_t hash_bytes(uint64_t h, const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

} // namespace

double isp_vignette::lens_falloff(int x, int y, int width, int height) const
{
    if (lens_corner >= 1.0 || lens_corner <= 0.0)
        return 1.0;
    // cos^4 of the angle off the axis is 1 / (1 + (r / f)^2)^2; f is chosen so the corner (half
    // the diagonal away) gets lens_corner.
    const double dx = x + 0.5 - width / 2.0, dy = y + 0.5 - height / 2.0;
    const double rc2 = (width / 2.0) * (width / 2.0) + (height / 2.0) * (height / 2.0);
    const double a = 1.0 / std::sqrt(lens_corner) - 1.0;
    const double q = 1.0 + a * (dx * dx + dy * dy) / rc2;
    return 1.0 / (q * q);
}

bool isp_vignette::prepare(int width, int height)
{
    const bool lens = lens_corner < 1.0 && lens_corner > 0.0;
    if (!on && !lens) {
        for (auto& g : gain)
            g.clear();
        return false;
    }
    if (built == generation && built_corner == lens_corner && w == width && h == height)
        return !gain[0].empty();
    built = generation, built_corner = lens_corner, w = width, h = height;
    const bool cells_on = on && cols >= 1 && rows >= 1;
    bool unity = !cells_on || shift == 0;
    for (const auto& c : cells)
        unity = unity && (!cells_on || std::all_of(c.begin(), c.end(), [](uint8_t v) { return v == 128; }));
    for (auto& g : gain)
        g.clear();
    if (unity && !lens)
        return false;
    std::vector<double> falloff;
    if (lens) {
        falloff.resize(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                falloff[size_t(y) * size_t(w) + size_t(x)] = lens_falloff(x, y, w, h);
    }
    for (int c = 0; c < 3; ++c) {
        gain[c].resize(size_t(w) * size_t(h));
        auto cell = [&](int i, int j) {
            return int(cells[c][size_t(std::min(j, rows - 1)) * cols + size_t(std::min(i, cols - 1))]);
        };
        for (int y = 0; y < h; ++y) {
            const int j = y / cell_h, fy = (y - j * cell_h) * 64 / cell_h;
            for (int x = 0; x < w; ++x) {
                const size_t at = size_t(y) * size_t(w) + size_t(x);
                int g = 128;
                if (!unity) {
                    const int i = x / cell_w, fx = (x - i * cell_w) * 64 / cell_w;
                    // Past the last cell the gain holds.
                    const int i1 = i + 1 < cols ? i + 1 : i, j1 = j + 1 < rows ? j + 1 : j;
                    const int top = cell(i, j) * (64 - fx) + cell(i1, j) * fx;
                    const int bottom = cell(i, j1) * (64 - fx) + cell(i1, j1) * fx;
                    g = ((top * (64 - fy) + bottom * fy + 2048) >> 12) << shift;
                }
                gain[c][at] = lens ? uint16_t(std::min(65535L, std::lround(g * falloff[at]))) : uint16_t(g);
            }
        }
    }
    return true;
}

void isp_make_tables(const scene_light& light, const isp_gains& g, isp_tables& t, const isp_colour& colour,
                     const isp_vignette* vig, const isp_row_gains* rows)
{
    // A white card in full daylight at exposure 1.0 reaches 40 % of full scale: mid-grey (18 %)
    // then lands where a metering loop aims, with headroom for highlights. The pedestal rides
    // under the signal into the sensor's clip; the video input's offsets come off before the
    // white balance.
    const double illum[3] = {light.r, light.g, light.b}, wb[3] = {g.r, g.g, g.b};
    constexpr double FS = ISP_FULL_SCALE;
    const double from[16] = {light.level, light.r,      light.g,      light.b,         double(light.display_coded),
                             g.exposure,  g.r,          g.g,          g.b,             g.pedestal,
                             g.offset[0], g.offset[1],  g.offset[2],  double(colour.tone)};
    const bool same_channels =
        t.channels_built && std::memcmp(t.channels_from, from, sizeof from) == 0 &&
        (!colour.tone || std::memcmp(t.channels_curve, colour.curve, sizeof t.channels_curve) == 0);
    if (!same_channels) {
        std::memcpy(t.channels_from, from, sizeof from);
        std::memcpy(t.channels_curve, colour.curve, sizeof t.channels_curve);
        t.channels_built = true;
    }
    for (int c = 0; c < 3 && !same_channels; ++c) {
        for (int v = 0; v < 256; ++v) {
            const double reflectance = light.display_coded ? std::pow(v / 255.0, 2.2) : v / 255.0;
            const double signal = reflectance * 0.4 * light.level * g.exposure * illum[c];
            const double raw = std::min(1.0, g.pedestal / FS + signal);
            const double offset = std::max(0.0, raw + g.offset[c] / FS);
            const double lin = std::min(1.0, offset * wb[c]);
            t.linear[c][v] = uint16_t(std::lround(lin * FS));
            t.unclipped[c][v] = uint32_t(std::lround(std::min(offset * wb[c], 4096.0) * FS));
            t.display[c][v] = colour.tone ? tone_at(colour.curve[c], t.linear[c][v]) : gamma_at(lin);
            t.yuv[c][v] = pack(c, t.display[c][v]);
            t.hist_bin[c][v] = uint16_t(64 * (1 + c) + (t.display[c][v] >> 2));
        }
    }
    t.ccm = colour.ccm;
    const bool vignetted = vig && !vig->gain[0].empty();
    for (int c = 0; c < 3; ++c)
        t.vgain[c] = vignetted ? vig->gain[c].data() : nullptr;
    // Rows with gains of their own go the lens shading's way: each pixel through the curve.
    const bool rowed = rows && rows->w > 0 && !rows->gain.empty();
    t.row_gain = rowed ? rows->gain.data() : nullptr;
    t.row_w = rowed ? size_t(rows->w) : 1;
    const bool shaded = vignetted || rowed;
    const isp_vignette* vig_in = vignetted ? vig : nullptr;
    if (same_channels && !rowed && t.rest_built && t.rest_colour == colour && t.rest_vig == vig_in &&
        (!vig_in || (vig_in->generation == t.rest_vig_generation && vig_in->built_corner == t.rest_vig_corner &&
                     vig_in->w == t.rest_vig_w)))
        return;
    t.rest_built = !rowed;
    t.rest_colour = colour;
    t.rest_vig = vig_in;
    t.rest_vig_generation = vig_in ? vig_in->generation : 0;
    t.rest_vig_corner = vig_in ? vig_in->built_corner : 1.0;
    t.rest_vig_w = vig_in ? vig_in->w : 0;
    t.general = colour.ccm || colour.yuv || shaded;
    uint64_t key = hash_bytes(0xcbf29ce484222325ull, t.display, sizeof t.display);
    if (t.ccm || shaded) {
        for (int i = 0; i < 9; ++i)
            t.matrix[i] = colour.ccm ? colour.matrix[i] : (i % 4 == 0 ? 1024 : 0);
        const bool same_curve = t.curve_built && t.curve_tone == colour.tone &&
                                (!colour.tone || std::memcmp(t.curve_from, colour.curve, sizeof t.curve_from) == 0);
        if (!same_curve) {
            for (int c = 0; c < 3; ++c)
                for (int x = 0; x <= ISP_FULL_SCALE; ++x)
                    t.curve[c][x] = colour.tone ? tone_at(colour.curve[c], x) : gamma_at(x / FS);
            t.curve_built = true, t.curve_tone = colour.tone;
            std::memcpy(t.curve_from, colour.curve, sizeof t.curve_from);
        }
        key = hash_bytes(key, t.linear, sizeof t.linear);
        key = hash_bytes(key, t.unclipped, sizeof t.unclipped);
        key = hash_bytes(key, t.matrix, sizeof t.matrix);
        // The curve follows from what it was built from, a thirty-second of its size.
        key = hash_bytes(key, &t.curve_tone, sizeof t.curve_tone);
        if (t.curve_tone)
            key = hash_bytes(key, t.curve_from, sizeof t.curve_from);
    }
    if (vignetted) {
        key = hash_bytes(key, &vig->generation, sizeof vig->generation);
        key = hash_bytes(key, &vig->built_corner, sizeof vig->built_corner);
        key = hash_bytes(key, &vig->w, sizeof vig->w);
    }
    if (rowed) {
        key = hash_bytes(key, rows->gain.data(), rows->gain.size() * sizeof rows->gain[0]);
        key = hash_bytes(key, &rows->w, sizeof rows->w);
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
            for (int d = 0; d < 256; ++d) {
                t.ky[c][d] = k[c] * d, t.ku[c][d] = k[3 + c] * d, t.kv[c][d] = k[6 + c] * d;
                t.kuv[c][d] = uint64_t(t.ku[c][d] + UV_LIFT) | uint64_t(t.kv[c][d] + UV_LIFT) << 32;
            }
        if (t.ccm && !shaded)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    for (int v = 0; v < 256; ++v)
                        t.row_term[r][c][v] = t.matrix[3 * r + c] * int32_t(t.linear[c][v]);
        key = hash_bytes(key, k, sizeof k);
        const int offsets[3] = {t.y_offset, t.u_offset, t.v_offset};
        key = hash_bytes(key, offsets, sizeof offsets);
        key = hash_bytes(key, &t.ccm, sizeof t.ccm);
    }
    t.key = key;
}

namespace {

uint8_t clip8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// A row pair's histograms are counted in four sets, one for each pixel of a 2 x 2 block, so that
// neighbours of one colour do not wait on each other's count; the sets are added up at the end.
struct pair_counts {
    uint32_t set[4][ISP_HIST_BINS];
    void clear() { std::memset(set, 0, sizeof set); }
    void store(uint32_t* out) const
    {
        for (int b = 0; b < ISP_HIST_BINS; ++b)
            out[b] = set[0][b] + set[1][b] + set[2][b] + set[3][b];
    }
};

// A row pair's two source rows (RGB), its two luma lines and its chroma lines.
struct row_pair {
    const uint8_t* s0;
    const uint8_t* s1;
    uint8_t* l0;
    uint8_t* l1;
    uint8_t* u;
    uint8_t* v;
};

row_pair pair_at(std::span<const uint8_t> rgb, dsp_picture& out, int y)
{
    const size_t w = size_t(out.w), cw = w / 2;
    const uint8_t* s0 = rgb.data() + size_t(y) * w * 3;
    uint8_t* l0 = out.y.data() + size_t(y) * w;
    return {s0, s0 + w * 3, l0, l0 + w, out.u.data() + size_t(y / 2) * cw, out.v.data() + size_t(y / 2) * cw};
}

// How a colour's developed R, G, B are found on the per-pixel path without lens shading.
enum class via {
    matrix,  // the matrix on the scene values' row terms, then the tone curve
    display, // no matrix: one table a channel
};

// With lens shading each pixel has gains of its own: each goes through isp_developed_rgb.
template <bool COUNT>
void develop_rows_shaded(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                         uint32_t* hist)
{
    const int w = out.w, cw = w / 2;
    pair_counts counts;
    for (int y = y0; y + 1 < y1; y += 2) {
        auto [s0, s1, l0, l1, u, v] = pair_at(rgb, out, y);
        if constexpr (COUNT)
            counts.clear();
        for (int x = 0; x < cw; ++x) {
            const uint8_t* px[4] = {s0 + 6 * x, s0 + 6 * x + 3, s1 + 6 * x, s1 + 6 * x + 3};
            uint8_t* ly[4] = {l0 + 2 * x, l0 + 2 * x + 1, l1 + 2 * x, l1 + 2 * x + 1};
            uint64_t uv = 0;
            for (int k = 0; k < 4; ++k) {
                int d[3];
                isp_developed_rgb(t, px[k], size_t(px[k] - rgb.data()) / 3, d);
                const uint8_t luma = clip8(((t.ky[0][d[0]] + t.ky[1][d[1]] + t.ky[2][d[2]] + 512) >> 10) + t.y_offset);
                *ly[k] = luma;
                uv += t.kuv[0][d[0]] + t.kuv[1][d[1]] + t.kuv[2][d[2]];
                if constexpr (COUNT) {
                    uint32_t* c = counts.set[k];
                    ++c[luma >> 2], ++c[64 + (d[0] >> 2)], ++c[128 + (d[1] >> 2)], ++c[192 + (d[2] >> 2)];
                }
            }
            const int us = int(int64_t(uv & 0xffffffffu) - 12 * UV_LIFT), vs = int(int64_t(uv >> 32) - 12 * UV_LIFT);
            u[x] = clip8(((us + 2048) >> 12) + t.u_offset);
            v[x] = clip8(((vs + 2048) >> 12) + t.v_offset);
        }
        if constexpr (COUNT)
            counts.store(hist + size_t(y / 2) * ISP_HIST_BINS);
    }
}

// Through the matrix a picture holds far fewer colours than pixels: the colours met lately are
// kept (scene colour as the tag, the developed R, G, B and luma and the U and V terms as the
// value), so most runs of a colour skip the matrix too. Each thread keeps its own, for as long
// as the development stays the same (the tables' key).
struct colour_cache {
    struct entry {
        uint32_t tag = 0; // the colour with bit 24 set; 0: empty
        uint32_t rgbl = 0;
        uint64_t uv = 0;
    };
    static constexpr int BITS = 12;
    uint64_t key = 0;
    std::vector<entry> entries;
};

// n bytes of one value from p: a word at a time, the last word overlapping the one before it
// rather than reaching past the n bytes (the next row may be another thread's).
void fill_bytes(uint8_t* p, uint8_t value, int n)
{
    if (n < 8) {
        for (int i = 0; i < n; ++i)
            p[i] = value;
        return;
    }
    const uint64_t word = 0x0101010101010101ull * value;
    for (int i = 0; i + 8 <= n; i += 8)
        std::memcpy(p + i, &word, 8);
    std::memcpy(p + n - 8, &word, 8);
}

// n bytes of one value from p in whole words, reaching up to seven bytes past them: for a row laid
// down left to right, where what lies past is written again later, and the row ends at `stop`.
void fill_ahead(uint8_t* p, uint8_t value, int n, const uint8_t* stop)
{
    if (p + ((n + 7) & ~7) > stop)
        return fill_bytes(p, value, n);
    const uint64_t word = 0x0101010101010101ull * value;
    for (int i = 0; i < n; i += 8)
        std::memcpy(p + i, &word, 8);
}

// A run [x, end) of one colour's lifted U and V terms into a row pair's chroma samples (each two
// pixels of both rows): the first row's runs set them, the second row's add to them. A sample
// astride a change of colour takes its left pixel from the run before.
template <bool ADD>
void sample_terms(uint64_t* samples, int x, int end, uint64_t uv)
{
    if (x & 1)
        samples[x++ / 2] += uv;
    const uint64_t two = 2 * uv;
    for (int i = x / 2; i < end / 2; ++i) {
        if constexpr (ADD)
            samples[i] += two;
        else
            samples[i] = two;
    }
    if (end & 1) {
        if constexpr (ADD)
            samples[end / 2] += uv;
        else
            samples[end / 2] = uv;
    }
}

// A row pair's U and V from its samples' terms. Built for AVX2 as well as for the baseline, the
// one the processor takes chosen as the program starts.
[[gnu::target_clones("avx2", "default")]] void chroma_row(const uint64_t* samples, uint8_t* u, uint8_t* v, int cw,
                                                            int u_offset, int v_offset)
{
    for (int x = 0; x < cw; ++x) {
        const uint64_t sum = samples[x];
        const int us = int(int64_t(sum & 0xffffffffu) - 12 * UV_LIFT), vs = int(int64_t(sum >> 32) - 12 * UV_LIFT);
        u[x] = uint8_t(std::clamp(((us + 2048) >> 12) + u_offset, 0, 255));
        v[x] = uint8_t(std::clamp(((vs + 2048) >> 12) + v_offset, 0, 255));
    }
}

// Where a pixel's development depends on its scene colour alone (no lens shading), a row is
// mostly runs of one colour (a sky, a bar, a cell of road): each run is found whole, its colour
// developed once (through the cache of colours met lately when the matrix is in force) and
// counted in the histograms by its length; its luma is laid down over all its pixels at once, and
// its U and V terms go into the pair's chroma samples a run at a time (sample_terms).
// A row's sums in the tile columns (isp_tile_cols), its runs added left to right: the column the
// runs are in is summed at hand and stored once they pass its end (or the row ends).
class tile_row {
public:
    tile_row(const isp_tile_cols& c, isp_tile_sum* row) : c_(c), row_(row), next_(c.start + c.width) {}
    ~tile_row()
    {
        if (col_ < c_.cols)
            row_[col_] = acc_;
    }
    tile_row(const tile_row&) = delete;
    tile_row& operator=(const tile_row&) = delete;

    // A run of one colour [x, end) and its luma: its values once, times the pixels it has in each
    // column.
    void add(const isp_tables& t, const uint8_t* px, uint8_t luma, int x, int end)
    {
        x = std::max(x, c_.start);
        if (x >= end || col_ >= c_.cols)
            return;
        const uint32_t R = t.linear[0][px[0]], G = t.linear[1][px[1]], B = t.linear[2][px[2]];
        const uint32_t hi = std::max({R, G, B}) >= c_.pix_max, lo = std::min({R, G, B}) <= c_.pix_min;
        for (;;) {
            const int to = std::min(end, next_);
            const uint32_t n = uint32_t(to - x);
            acc_.r += n * R, acc_.g += n * G, acc_.b += n * B, acc_.y += n * luma;
            acc_.hi += hi * n, acc_.lo += lo * n;
            if (to < next_)
                return;
            row_[col_] = acc_;
            acc_ = isp_tile_sum{};
            x = next_, next_ += c_.width;
            if (++col_ >= c_.cols || x >= end)
                return;
        }
    }

private:
    const isp_tile_cols& c_;
    isp_tile_sum* row_;
    int col_ = 0;
    int next_; // where the column after col_ starts
    isp_tile_sum acc_{};
};

template <via WAY, bool COUNT>
void develop_rows_by_colour(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                            uint32_t* hist, isp_tile_sum* tiles, const isp_tile_cols* cols)
{
    const int w = out.w, cw = w / 2, end = 2 * cw;
    // A colour's result: developed R, G, B and luma in one word, and its lifted U and V terms.
    struct result {
        uint32_t rgbl = 0;
        uint64_t uv = 0;
    };
    const auto develop_colour = [&](const uint8_t* px) {
        int d[3];
        if constexpr (WAY == via::matrix) {
            for (int r = 0; r < 3; ++r) {
                const int32_t m =
                    (t.row_term[r][0][px[0]] + t.row_term[r][1][px[1]] + t.row_term[r][2][px[2]] + 512) >> 10;
                d[r] = t.curve[r][m < 0 ? 0 : m > ISP_FULL_SCALE ? ISP_FULL_SCALE : m];
            }
        } else {
            d[0] = t.display[0][px[0]], d[1] = t.display[1][px[1]], d[2] = t.display[2][px[2]];
        }
        const uint8_t luma = clip8(((t.ky[0][d[0]] + t.ky[1][d[1]] + t.ky[2][d[2]] + 512) >> 10) + t.y_offset);
        return result{uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(luma) << 24,
                      t.kuv[0][d[0]] + t.kuv[1][d[1]] + t.kuv[2][d[2]]};
    };
    colour_cache::entry* cached = nullptr;
    if constexpr (WAY == via::matrix) {
        thread_local colour_cache cache;
        if (cache.entries.empty() || cache.key != t.key) {
            cache.entries.assign(size_t(1) << colour_cache::BITS, {});
            cache.key = t.key;
        }
        cached = cache.entries.data();
    }
    const auto lookup = [&](const uint8_t* px) -> result {
        if constexpr (WAY == via::matrix) {
            const uint32_t colour = uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16;
            colour_cache::entry& e = cached[(colour * 0x9e3779b1u) >> (32 - colour_cache::BITS)];
            if (e.tag != (colour | 1u << 24)) {
                const result r = develop_colour(px);
                e.tag = colour | 1u << 24, e.rgbl = r.rgbl, e.uv = r.uv;
            }
            return result{e.rgbl, e.uv};
        } else {
            return develop_colour(px);
        }
    };
    // A run of one colour in a row: its colour's result and the pixel past its end.
    struct run {
        result r;
        int end = 0;
    };
    uint32_t counts[ISP_HIST_BINS];
    // The run that starts at pixel x of a row: found, developed and counted.
    const auto next = [&](run& k, const uint8_t* row, int x) {
        k.end = colour_run_end(row, x, end);
        k.r = lookup(row + 3 * x);
        if constexpr (COUNT) {
            const uint32_t n = uint32_t(k.end - x);
            counts[(k.r.rgbl >> 24) >> 2] += n;
            counts[64 + ((k.r.rgbl & 0xff) >> 2)] += n;
            counts[128 + ((k.r.rgbl >> 8 & 0xff) >> 2)] += n;
            counts[192 + ((k.r.rgbl >> 16 & 0xff) >> 2)] += n;
        }
    };
    // The pair's lifted U and V terms, a chroma sample at a time.
    std::vector<uint64_t> samples(static_cast<size_t>(cw));
    const bool summing = tiles && cols && cols->cols > 0 && cols->width > 0;
    // A row's runs: luma laid down, U and V terms into the samples, summed into the tile columns.
    const auto row_runs = [&]<bool SECOND>(const uint8_t* s, uint8_t* l, isp_tile_sum* sums) {
        std::optional<tile_row> tiled;
        if (summing)
            tiled.emplace(*cols, sums);
        const uint8_t* const stop = l + end;
        run k;
        for (int x = 0; x < end; x = k.end) {
            next(k, s, x);
            fill_ahead(l + x, uint8_t(k.r.rgbl >> 24), k.end - x, stop);
            sample_terms<SECOND>(samples.data(), x, k.end, k.r.uv);
            if (tiled)
                tiled->add(t, s + 3 * x, uint8_t(k.r.rgbl >> 24), x, k.end);
        }
    };
    for (int y = y0; y + 1 < y1 && end > 0; y += 2) {
        auto [s0, s1, l0, l1, u, v] = pair_at(rgb, out, y);
        if constexpr (COUNT)
            std::memset(counts, 0, sizeof counts);
        isp_tile_sum* t0 = summing ? tiles + size_t(y) * size_t(cols->cols) : nullptr;
        isp_tile_sum* t1 = summing ? t0 + cols->cols : nullptr;
        if (summing)
            std::fill(t0, t0 + 2 * cols->cols, isp_tile_sum{});
        row_runs.template operator()<false>(s0, l0, t0);
        row_runs.template operator()<true>(s1, l1, t1);
        chroma_row(samples.data(), u, v, cw, t.u_offset, t.v_offset);
        if constexpr (COUNT)
            std::memcpy(hist + size_t(y / 2) * ISP_HIST_BINS, counts, sizeof counts);
    }
}

template <via WAY>
void develop_rows_by_colour(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                            uint32_t* hist, isp_tile_sum* tiles, const isp_tile_cols* cols)
{
    if (hist)
        develop_rows_by_colour<WAY, true>(rgb, t, out, y0, y1, hist, tiles, cols);
    else
        develop_rows_by_colour<WAY, false>(rgb, t, out, y0, y1, nullptr, tiles, cols);
}

uint8_t luma_of(uint64_t f) { return uint8_t((((f & FIELD) + 128) >> 8) + 16); }

// The fast path: one packed table a channel.
template <bool COUNT>
void develop_rows_fast(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                       uint32_t* hist)
{
    const int w = out.w, cw = w / 2;
    const uint64_t* tr = t.yuv[0];
    const uint64_t* tg = t.yuv[1];
    const uint64_t* tb = t.yuv[2];
    const uint16_t* br = t.hist_bin[0];
    const uint16_t* bg = t.hist_bin[1];
    const uint16_t* bb = t.hist_bin[2];
    pair_counts counts;
    for (int y = y0; y + 1 < y1; y += 2) {
        auto [s0, s1, l0, l1, u, v] = pair_at(rgb, out, y);
        if constexpr (COUNT)
            counts.clear();
        for (int x = 0; x < cw; ++x, s0 += 6, s1 += 6) {
            const uint64_t a = tr[s0[0]] + tg[s0[1]] + tb[s0[2]], b = tr[s0[3]] + tg[s0[4]] + tb[s0[5]];
            const uint64_t c = tr[s1[0]] + tg[s1[1]] + tb[s1[2]], d = tr[s1[3]] + tg[s1[4]] + tb[s1[5]];
            const uint8_t la = luma_of(a), lb = luma_of(b), lc = luma_of(c), ld = luma_of(d);
            l0[2 * x] = la, l0[2 * x + 1] = lb;
            l1[2 * x] = lc, l1[2 * x + 1] = ld;
            const uint64_t sum = a + b + c + d;
            const int us = int(sum >> U_SHIFT & FIELD) - U_LIFT, vs = int(sum >> V_SHIFT & FIELD) - V_LIFT;
            u[x] = uint8_t(((us + 512) >> 10) + 128);
            v[x] = uint8_t(((vs + 512) >> 10) + 128);
            if constexpr (COUNT) {
                uint32_t* c0 = counts.set[0];
                uint32_t* c1 = counts.set[1];
                uint32_t* c2 = counts.set[2];
                uint32_t* c3 = counts.set[3];
                ++c0[la >> 2], ++c0[br[s0[0]]], ++c0[bg[s0[1]]], ++c0[bb[s0[2]]];
                ++c1[lb >> 2], ++c1[br[s0[3]]], ++c1[bg[s0[4]]], ++c1[bb[s0[5]]];
                ++c2[lc >> 2], ++c2[br[s1[0]]], ++c2[bg[s1[1]]], ++c2[bb[s1[2]]];
                ++c3[ld >> 2], ++c3[br[s1[3]]], ++c3[bg[s1[4]]], ++c3[bb[s1[5]]];
            }
        }
        if constexpr (COUNT)
            counts.store(hist + size_t(y / 2) * ISP_HIST_BINS);
    }
}

} // namespace

void isp_develop(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out)
{
    isp_develop_rows(rgb, t, out, 0, out.h);
}

bool isp_sums_tiles(const isp_tables& t)
{
    return t.general && !t.vgain[0] && !t.vgain[1] && !t.vgain[2] && !t.row_gain;
}

void isp_develop_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                      uint32_t* hist, isp_tile_sum* tiles, const isp_tile_cols* cols)
{
    y0 = std::max(0, y0 & ~1);
    y1 = std::min(out.h, y1);
    if (rgb.size() < size_t(out.w) * size_t(out.h) * 3)
        return;
    if (t.general && (t.vgain[0] || t.row_gain))
        return hist ? develop_rows_shaded<true>(rgb, t, out, y0, y1, hist)
                    : develop_rows_shaded<false>(rgb, t, out, y0, y1, nullptr);
    if (t.general && t.ccm)
        return develop_rows_by_colour<via::matrix>(rgb, t, out, y0, y1, hist, tiles, cols);
    if (t.general)
        return develop_rows_by_colour<via::display>(rgb, t, out, y0, y1, hist, tiles, cols);
    return hist ? develop_rows_fast<true>(rgb, t, out, y0, y1, hist)
                : develop_rows_fast<false>(rgb, t, out, y0, y1, nullptr);
}

void isp_memo_begin(isp_memo& m, const isp_tables& t, const dsp_picture& out, bool count, const isp_tile_cols* cols)
{
    const size_t bytes = size_t(out.w) * size_t(out.h) * 3;
    ++m.round;
    const bool same_tables = m.key == t.key;
    const bool summing = cols && cols->cols > 0 && cols->width > 0 && isp_sums_tiles(t);
    const isp_tile_cols tile_cols = summing ? *cols : isp_tile_cols{};
    if (m.valid && m.w == out.w && m.h == out.h && m.rgb.size() == bytes && same_tables && m.counting == count &&
        m.summing == summing && m.tile_cols == tile_cols)
        return;
    m.valid = false;
    m.w = out.w, m.h = out.h;
    m.rgb.resize(bytes);
    m.kept.assign(size_t(out.h / 2), 0);
    m.key = t.key;
    m.counting = count;
    if (count)
        m.hist.assign(size_t(out.h / 2) * ISP_HIST_BINS, 0);
    else
        m.hist.clear();
    m.summing = summing;
    m.tile_cols = tile_cols;
    if (summing)
        m.tiles.assign(size_t(out.h) * size_t(tile_cols.cols), isp_tile_sum{});
    else
        m.tiles.clear();
}

void isp_develop_changed_rows(std::span<const uint8_t> rgb, const isp_tables& t, dsp_picture& out, int y0, int y1,
                              isp_memo& m)
{
    constexpr uint32_t KEEP_EVERY = 8;
    const size_t row = size_t(out.w) * 3;
    y0 = std::max(0, y0 & ~1);
    y1 = std::min(out.h, y1);
    uint32_t* hist = m.counting && m.hist.size() == size_t(out.h / 2) * ISP_HIST_BINS ? m.hist.data() : nullptr;
    isp_tile_sum* tiles =
        m.summing && m.tiles.size() == size_t(out.h) * size_t(m.tile_cols.cols) ? m.tiles.data() : nullptr;
    const isp_tile_cols* cols = tiles ? &m.tile_cols : nullptr;
    if (rgb.size() < row * size_t(out.h) || m.rgb.size() != row * size_t(out.h) || m.kept.size() != size_t(out.h / 2))
        return isp_develop_rows(rgb, t, out, y0, y1, hist, tiles, cols);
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
            isp_develop_rows(rgb, t, out, start, y, hist, tiles, cols);
            start = -1;
        }
    }
    if (start >= 0)
        isp_develop_rows(rgb, t, out, start, y1, hist, tiles, cols);
}

} // namespace sim
