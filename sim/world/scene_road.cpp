// The generated road scene. Each row below the horizon is a slice of road at one distance, so a
// row costs a few spans plus a texture lookup per pixel; the texture is a hash of the ground
// position, which gives the verges and the asphalt the fine detail that focus statistics and the
// encoder need, and it moves with the car.
#include <algorithm>
#include <cmath>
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

inline void put(uint8_t* p, rgb8 c, int jitter)
{
    p[0] = uint8_t(std::clamp(c.r + jitter, 0, 255));
    p[1] = uint8_t(std::clamp(c.g + jitter, 0, 255));
    p[2] = uint8_t(std::clamp(c.b + jitter, 0, 255));
}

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
        if (w <= 0 || h <= 0 || rgb.size() < size_t(w) * size_t(h) * 3)
            return;
        const double travelled = speed_ * double(t) / double(SEC);
        const int horizon = h * 42 / 100;
        const double f = w * 0.9; // focal length in pixels
        const double cx = w / 2.0;
        // Hills on the horizon, fixed in the distance.
        if (int(hills_.size()) != w) {
            hills_.resize(size_t(w));
            for (int x = 0; x < w; ++x) {
                const double u = double(x) / w;
                hills_[size_t(x)] = int(h * (0.035 + 0.025 * std::sin(u * 9.0) + 0.015 * std::sin(u * 23.0 + 1.0)));
            }
        }
        for (int y = 0; y < h; ++y) {
            uint8_t* row = rgb.data() + size_t(y) * size_t(w) * 3;
            if (y < horizon) {
                const int k = y * 60 / std::max(horizon, 1);
                const rgb8 sky{uint8_t(120 + k), uint8_t(160 + k), uint8_t(225 - k / 4)};
                const rgb8 hill{70, 95, 70};
                for (int x = 0; x < w; ++x)
                    put(row + 3 * x, horizon - y <= hills_[size_t(x)] ? hill : sky,
                        horizon - y <= hills_[size_t(x)] ? int(hash2(x / 3, y / 3) & 7) - 4 : 0);
                continue;
            }
            const double z = CAMERA_HEIGHT * f / (y - horizon + 0.5); // distance of this row
            const double d = z + travelled;                            // ground position along the road
            const double m_per_px = z / f;
            const int32_t di = int32_t(std::floor(d / 0.15));
            const bool dash = std::fmod(d, DASH_PERIOD) < DASH;
            const rgb8 asphalt{92, 92, 92}, grass{70, 120, 50}, paint{235, 235, 230};
            for (int x = 0; x < w; ++x) {
                const double lateral = (x - cx) * m_per_px; // metres from the road's centre
                const double a = std::fabs(lateral);
                const int32_t xi = int32_t(std::floor(lateral / 0.15));
                const int jitter = int(hash2(xi, di) & 31) - 16;
                rgb8 c;
                if (a > ROAD_HALF)
                    c = grass;
                else if ((a < LINE_HALF && dash) || std::fabs(a - EDGE_AT) < LINE_HALF)
                    c = paint;
                else
                    c = asphalt;
                put(row + 3 * x, c, c.r == paint.r ? jitter / 4 : jitter);
            }
        }
        // Posts on both verges, every POST_PERIOD metres, passing by.
        const double first = std::ceil(travelled / POST_PERIOD) * POST_PERIOD;
        for (double p = first + 200.0; p >= first; p -= POST_PERIOD) {
            const double z = p - travelled;
            if (z < 2.0)
                continue;
            const int base = horizon + int(CAMERA_HEIGHT * f / z);
            const int top = horizon + int((CAMERA_HEIGHT - POST_HEIGHT) * f / z);
            for (int side = -1; side <= 1; side += 2) {
                const int x0 = int(cx + side * (POST_AT - POST_HALF) * f / z);
                const int x1 = int(cx + side * (POST_AT + POST_HALF) * f / z);
                for (int y = std::max(top, 0); y < std::min(base, h); ++y)
                    for (int x = std::max(std::min(x0, x1), 0); x <= std::min(std::max(x0, x1), w - 1); ++x)
                        put(rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3,
                            y - top < (base - top) / 5 ? rgb8{220, 40, 30} : rgb8{235, 235, 235}, 0);
            }
        }
    }

private:
    double start_hour_, speed_;
    std::vector<int> hills_;
};

} // namespace

std::unique_ptr<scene> scene_road(double start_hour, double speed_kmh)
{
    return std::make_unique<road_scene>(start_hour, speed_kmh);
}

} // namespace sim
