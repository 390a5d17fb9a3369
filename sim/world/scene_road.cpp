// The generated road scene. Each row below the horizon is a slice of road at one distance, so a
// row costs a few spans plus a texture lookup per pixel; the texture is a hash of the ground
// position, which gives the verges and the asphalt the fine detail that focus statistics and the
// encoder need, and it moves with the car.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "sim/world/scene.h"

namespace sim {

scene_light scene_light_for_gains(double level, unsigned r_gain, unsigned b_gain)
{
    return scene_light{level, 1024.0 / r_gain, 1.0, 1024.0 / b_gain};
}

namespace {

constexpr double CAMERA_HEIGHT = 1.3; // metres above the road
constexpr double ROAD_HALF = 3.6;
constexpr double LINE_HALF = 0.08;
constexpr double EDGE_AT = 3.3;
constexpr double DASH = 3.0, DASH_PERIOD = 12.0;
constexpr double POST_PERIOD = 25.0, POST_AT = 5.0, POST_HEIGHT = 1.1, POST_HALF = 0.08;

inline uint32_t hash2(int32_t a, int32_t b)
{
    uint32_t h = uint32_t(a) * 0x9e3779b1u ^ uint32_t(b) * 0x85ebca77u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return h;
}

struct rgb8 {
    uint8_t r, g, b;
};

constexpr void put(uint8_t* p, rgb8 c, int jitter)
{
    p[0] = uint8_t(std::clamp(c.r + jitter, 0, 255));
    p[1] = uint8_t(std::clamp(c.g + jitter, 0, 255));
    p[2] = uint8_t(std::clamp(c.b + jitter, 0, 255));
}

// The road's colour in a texture cell: each class's base (grass, paint, asphalt) plus one of 32
// jitters from the cell's hash (a quarter of it on paint). Each comes with its bytes repeated in
// three words: eight pixels' 24 bytes, as stored little-endian.
struct shade {
    uint8_t px[3];
    uint64_t word[3];
};

constexpr auto SHADES = [] {
    constexpr rgb8 base[3] = {{70, 120, 50}, {235, 235, 230}, {92, 92, 92}};
    std::array<std::array<shade, 32>, 3> shades{};
    for (size_t k = 0; k < 3; ++k)
        for (size_t j = 0; j < 32; ++j) {
            shade& sh = shades[k][j];
            const int jitter = int(j) - 16;
            put(sh.px, base[k], k == 1 ? jitter / 4 : jitter);
            for (int w = 0; w < 3; ++w)
                for (int b = 0; b < 8; ++b)
                    sh.word[w] |= uint64_t(sh.px[(8 * w + b) % 3]) << (8 * b);
        }
    return shades;
}();

class road_scene final : public scene {
public:
    road_scene(double start_hour, double speed_kmh) : start_hour_(start_hour), speed_(speed_kmh / 3.6) {}

    scene_light light(sim_time t) const override
    {
        const double hour = std::fmod(start_hour_ + double(t) / double(SEC) / 3600.0, 24.0);
        const double sun = std::sin(std::numbers::pi * (hour - 6.0) / 12.0); // elevation share
        if (sun <= 0.0)
            return scene_light_for_gains(0.01, 1000, 2175); // street lamps
        // Low sun is warm: the dawn and dusk preset, turning into daylight as the sun climbs.
        const double k = std::clamp((sun - 0.1) / 0.4, 0.0, 1.0);
        const double rg = 1250 + k * (1750 - 1250), bg = 1825 + k * (1400 - 1825);
        return scene_light_for_gains(std::max(0.01, sun), unsigned(rg), unsigned(bg));
    }

    void render(sim_time t, int w, int h, std::span<uint8_t> rgb) override
    {
        prepare(w, h);
        render_rows(t, w, h, 0, h, rgb);
    }

    bool banded() const override { return true; }
    // Standing, the road paints the same picture whatever the time: only the light moves on.
    bool still() const override { return speed_ == 0; }
    // The sky and the hills; the posts stand below the horizon.
    int fixed_rows(int w, int h) const override
    {
        return int(hills_.size()) == w && hills_h_ == h && w > 0 ? horizon_of(h) : 0;
    }

    // Hills on the horizon, fixed in the distance: the sky and the hills never change, so their
    // rows are painted once a picture size and copied from then on.
    void prepare(int w, int h) override
    {
        if (w <= 0 || h <= 0 || (int(hills_.size()) == w && hills_h_ == h))
            return;
        hills_.resize(size_t(w));
        hills_h_ = h;
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w;
            hills_[size_t(x)] = int(h * (0.035 + 0.025 * std::sin(u * 9.0) + 0.015 * std::sin(u * 23.0 + 1.0)));
        }
        const int horizon = horizon_of(h);
        sky_.assign(size_t(w) * size_t(horizon) * 3, 0);
        for (int y = 0; y < horizon; ++y)
            sky_row(sky_.data() + size_t(y) * size_t(w) * 3, w, y, horizon);
    }

    void render_rows(sim_time t, int w, int h, int y0, int y1, std::span<uint8_t> rgb) override
    {
        if (w <= 0 || h <= 0 || rgb.size() < size_t(w) * size_t(h) * 3 || int(hills_.size()) != w || hills_h_ != h)
            return;
        y0 = std::max(y0, 0);
        y1 = std::min(y1, h);
        const double travelled = speed_ * double(t) / double(SEC);
        const int horizon = horizon_of(h);
        const double f = w * 0.9; // focal length in pixels
        const double cx = w / 2.0;
        const size_t stride = size_t(w) * 3;
        if (const int sky_end = std::min(y1, horizon); y0 < sky_end)
            std::memcpy(rgb.data() + size_t(y0) * stride, sky_.data() + size_t(y0) * stride,
                        size_t(sky_end - y0) * stride);
        for (int y = std::max(y0, horizon); y < y1; ++y)
            road_row(rgb.data() + size_t(y) * stride, w, y - horizon, f, cx, travelled);
        posts(rgb, w, h, y0, y1, horizon, f, cx, travelled);
    }

private:
    static int horizon_of(int h) { return h * 42 / 100; }

    void sky_row(uint8_t* row, int w, int y, int horizon) const
    {
        const int k = y * 60 / std::max(horizon, 1);
        const rgb8 sky{uint8_t(120 + k), uint8_t(160 + k), uint8_t(225 - k / 4)};
        const rgb8 hill{70, 95, 70};
        for (int x = 0; x < w; ++x) {
            if (horizon - y <= hills_[size_t(x)])
                put(row + 3 * x, hill, int(hash2(x / 3, y / 3) & 7) - 4);
            else
                put(row + 3 * x, sky, 0);
        }
    }

    // A row of road at one distance: spans of grass, asphalt and paint found from where the
    // row's lateral position crosses each edge, and the texture cell (0.15 m) walked in 32.32
    // fixed point, its hash taken once a cell.
    static void road_row(uint8_t* row, int w, int dy, double f, double cx, double travelled)
    {
        const double z = CAMERA_HEIGHT * f / (dy + 0.5); // distance of this row
        const double d = z + travelled;                   // ground position along the road
        const double m_per_px = z / f;
        const int32_t di = int32_t(std::floor(d / 0.15));
        const bool dash = std::fmod(d, DASH_PERIOD) < DASH;
        constexpr double CELL = 0.15;
        const double k = m_per_px / CELL;
        int64_t cell = std::llround((0 - cx) * k * 4294967296.0);
        const int64_t step = std::llround(k * 4294967296.0);
        const double per_step = step > 0 ? 1.0 / double(step) : 0.0;
        // A cell's length in steps: whole, with rest left over (cells wider than a pixel).
        constexpr int64_t ONE_CELL = int64_t(1) << 32;
        const int64_t whole = step > 0 ? ONE_CELL / step : 0, rest = step > 0 ? ONE_CELL % step : 0;
        // Edges as distances from the centre in half pixels (|2x - 2cx|), so a pixel's class is
        // a few integer compares.
        const int icx2 = int(std::lround(2 * cx));
        auto half_px = [&](double metres) { return metres * 2 / m_per_px; };
        const double road = half_px(ROAD_HALF), line = half_px(LINE_HALF);
        const double edge_lo = half_px(EDGE_AT - LINE_HALF), edge_hi = half_px(EDGE_AT + LINE_HALF);
        auto bound = [](double v) { return int64_t(std::min(v, 1e9)); };
        const int64_t road_i = bound(road), line_i = bound(line), edge_lo_i = bound(edge_lo), edge_hi_i = bound(edge_hi);
        auto class_at = [&](int x) {
            const int64_t a = std::abs(2 * int64_t(x) - icx2);
            return a > road_i ? 0 : (dash && a < line_i) || (a > edge_lo_i && a < edge_hi_i) ? 1 : 2;
        };
        // The class changes only where |2x - 2cx| crosses an edge: those places (a pixel either
        // side, so rounding cannot miss one) cut the row into spans of one class each.
        int cuts[4 * 2 * 4 + 2];
        int n_cuts = 0;
        cuts[n_cuts++] = w;
        for (const int64_t edge : {road_i, line_i, edge_lo_i, edge_hi_i}) {
            for (const int64_t at : {int64_t(icx2) - edge, int64_t(icx2) + edge}) {
                const int64_t x0 = at >> 1; // floor, for negatives too
                for (int64_t x = x0 - 1; x <= x0 + 2; ++x)
                    if (x > 0 && x < w)
                        cuts[n_cuts++] = int(x);
            }
        }
        std::sort(cuts, cuts + n_cuts);
        // Within a span a pixel's colour is the class's base plus its cell's jitter, the same for
        // all the cell's pixels. Where a cell is a pixel wide or less, each pixel takes its own;
        // elsewhere the cell walks in steps of exactly `step`, so the pixels it covers follow from
        // where it starts and are laid down at once.
        int x = 0;
        for (int c = 0; c < n_cuts; ++c) {
            const int end = cuts[c];
            if (end <= x)
                continue;
            const auto& shades = SHADES[size_t(class_at(x))];
            if (step >= ONE_CELL) {
                for (; x < end; ++x, cell += step) {
                    const shade& sh = shades[hash2(int32_t(cell >> 32), di) & 31];
                    uint8_t* p = row + 3 * x;
                    p[0] = sh.px[0], p[1] = sh.px[1], p[2] = sh.px[2];
                }
                continue;
            }
            if (step <= 0) { // the whole span in one cell
                fill(row + 3 * x, end - x, shades[hash2(int32_t(cell >> 32), di) & 31]);
                x = end;
                continue;
            }
            // The first cell's pixels left: the fewest steps that reach the next cell, by a
            // multiply made exact by a step either way. Past it each cell is `whole` pixels or
            // one more, as the step's overshoot into the next cell (`over`) carries.
            const int x_start = x;
            int32_t xi = int32_t(cell >> 32);
            const int64_t left = (int64_t(xi) + 1) * ONE_CELL - cell;
            int64_t n = int64_t(double(left) * per_step);
            while (n * step < left)
                ++n;
            while (n > 1 && (n - 1) * step >= left)
                --n;
            int64_t over = n * step - left;
            for (;;) {
                const int k = int(std::min<int64_t>(n, end - x));
                fill(row + 3 * x, k, shades[hash2(xi, di) & 31]);
                x += k;
                if (x == end)
                    break;
                ++xi;
                if (over < rest)
                    n = whole + 1, over += step - rest;
                else
                    n = whole, over -= rest;
            }
            cell += int64_t(x - x_start) * step;
        }
    }

    // n pixels of one shade from p, whole words where the bytes are stored little-endian: eight
    // pixels (three words) at a time, and the last few by words overlapping those before them
    // rather than reaching past the n pixels (the next row may be another thread's).
    static void fill(uint8_t* p, int n, const shade& sh)
    {
        if constexpr (std::endian::native == std::endian::little) {
            const auto eight = [&](uint8_t* at) {
                std::memcpy(at, &sh.word[0], 8), std::memcpy(at + 8, &sh.word[1], 8), std::memcpy(at + 16, &sh.word[2], 8);
            };
            if (n >= 8) {
                int i = 0;
                for (; i + 8 <= n; i += 8)
                    eight(p + 3 * i);
                if (i < n)
                    eight(p + 3 * (n - 8));
                return;
            }
            if (n >= 3) {
                // The word ending the run starts one byte into a pixel: the third word's phase.
                std::memcpy(p, &sh.word[0], 8);
                if (n >= 6)
                    std::memcpy(p + 8, &sh.word[1], 8);
                std::memcpy(p + 3 * n - 8, &sh.word[2], 8);
                return;
            }
        }
        for (int i = 0; i < n; ++i, p += 3)
            p[0] = sh.px[0], p[1] = sh.px[1], p[2] = sh.px[2];
    }

    // Posts on both verges, every POST_PERIOD metres, passing by; only the band's rows.
    void posts(std::span<uint8_t> rgb, int w, int h, int y0, int y1, int horizon, double f, double cx,
               double travelled) const
    {
        const double first = std::ceil(travelled / POST_PERIOD) * POST_PERIOD;
        for (double p = first + 200.0; p >= first; p -= POST_PERIOD) {
            const double z = p - travelled;
            if (z < 2.0)
                continue;
            const int base = horizon + int(CAMERA_HEIGHT * f / z);
            const int top = horizon + int((CAMERA_HEIGHT - POST_HEIGHT) * f / z);
            for (int side = -1; side <= 1; side += 2) {
                const int xa = int(cx + side * (POST_AT - POST_HALF) * f / z);
                const int xb = int(cx + side * (POST_AT + POST_HALF) * f / z);
                for (int y = std::max({top, 0, y0}); y < std::min({base, h, y1}); ++y)
                    for (int x = std::max(std::min(xa, xb), 0); x <= std::min(std::max(xa, xb), w - 1); ++x)
                        put(rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3,
                            y - top < (base - top) / 5 ? rgb8{220, 40, 30} : rgb8{235, 235, 235}, 0);
            }
        }
    }

    double start_hour_, speed_;
    int hills_h_ = 0;
    std::vector<int> hills_;
    std::vector<uint8_t> sky_; // the rows above the horizon, as painted at this size
};

} // namespace

std::unique_ptr<scene> scene_road(double start_hour, double speed_kmh)
{
    return std::make_unique<road_scene>(start_hour, speed_kmh);
}

} // namespace sim
