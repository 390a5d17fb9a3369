// The 3A statistics see the whole picture: at 1080p a scene that changes only outside the upper
// left 768 x 512 pixels (all that twelve by eight tiles of 64 pixels from the corner would
// measure) moves the exposure, and a cast there moves the white balance. The grid is the one the
// pipeline lays when the video starts; nothing here sets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/mw/image/img_api.h"

namespace {

using grid_rgb = std::array<uint8_t, 3>;

// A flat card of one reflectance in the upper left 768 x 512 pixels, another everywhere else.
class grid_corner_scene final : public sim::scene {
public:
    grid_corner_scene(grid_rgb corner, grid_rgb rest) : corner_(corner), rest_(rest) {}
    void render(sim::sim_time, int w, int h, std::span<uint8_t> out) override
    {
        const size_t line = size_t(w) * 3;
        std::vector<uint8_t> upper(line), lower(line);
        for (int x = 0; x < w; ++x) {
            std::copy(rest_.begin(), rest_.end(), lower.begin() + ptrdiff_t(x) * 3);
            const grid_rgb& c = x < CORNER_W ? corner_ : rest_;
            std::copy(c.begin(), c.end(), upper.begin() + ptrdiff_t(x) * 3);
        }
        for (int y = 0; y < h; ++y)
            std::memcpy(out.data() + size_t(y) * line, (y < CORNER_H ? upper : lower).data(), line);
    }
    sim::scene_light light(sim::sim_time) const override { return {}; }

private:
    static constexpr int CORNER_W = 768, CORNER_H = 512;
    grid_rgb corner_, rest_;
};

constexpr grid_rgb GRID_GREY{60, 60, 60};

std::unique_ptr<sim::scene> grid_scene(grid_rgb rest) { return std::make_unique<grid_corner_scene>(GRID_GREY, rest); }

struct grid_settled {
    double exposure = 0;           // the mean exposure of the last 30 frames (shutter x gain, probe)
    double r_gain = 0, b_gain = 0; // the video white-balance gains of the last control step
};

// After n more frames.
grid_settled grid_settle(int n)
{
    grid_settled s;
    const std::vector<aaa_loop::frame> f = aaa_loop::run_frames(n);
    const std::vector<sim::probe_record>& p = aaa_loop::probe();
    if (f.empty() || p.size() < 30)
        return s;
    for (size_t i = p.size() - 30; i < p.size(); ++i)
        s.exposure += p[i].exposure / 30;
    s.r_gain = f.back().wb.r;
    s.b_gain = f.back().wb.b;
    return s;
}

TEST(aaa_grid_loop, a_change_outside_the_upper_left_corner_moves_exposure_and_white_balance)
{
    struct Case {
        const char* what;
        grid_rgb rest;
        int frames;                      // for AE and AWB to settle from the case before
        double exposure_lo, exposure_hi; // the exposure against the flat card's
        double r_lo, r_hi, b_lo, b_hi;   // the gains against the flat card's
    };
    // The warm card reads under daylight as a grey under the A lamp reads (R x 1750 / 1000,
    // B x 1400 / 2175): taken for white, it pulls the gains towards that lamp's.
    const Case cases[] = {
        {"white around the corner: less exposure", {250, 250, 250}, 120, 0, 0.6, 0.98, 1.02, 0.98, 1.02},
        {"black around the corner: more exposure", {4, 4, 4}, 120, 1.5, 100, 0.98, 1.02, 0.98, 1.02},
        {"warm grey around the corner: gains towards the lamp's", {105, 60, 39}, 300, 0.8, 1.25, 0, 0.9, 1.1, 100},
    };
    aaa_loop::options opt;
    opt.width = 1920;
    opt.height = 1080;
    opt.scene = [] { return grid_scene(GRID_GREY); };
    aaa_loop::run(
        [&] {
            // The grid the video's start laid: over the whole picture.
            const img_aaa_tile_t& t = img_state().ae_tile_video;
            EXPECT_EQ(t.tile_width, 1920 / 12);
            EXPECT_EQ(t.tile_height, 1080 / 8);
            const grid_settled flat = grid_settle(240);
            ASSERT_GT(flat.exposure, 0);
            ASSERT_GT(flat.r_gain, 0);
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                sim::harness_dsp().stage().show(grid_scene(c.rest));
                const grid_settled s = grid_settle(c.frames);
                const double e = s.exposure / flat.exposure, r = s.r_gain / flat.r_gain, b = s.b_gain / flat.b_gain;
                std::printf("[ grid ] %s: exposure x %.3f, R gain x %.3f, B gain x %.3f\n", c.what, e, r, b);
                EXPECT_GE(e, c.exposure_lo);
                EXPECT_LE(e, c.exposure_hi);
                EXPECT_GE(r, c.r_lo);
                EXPECT_LE(r, c.r_hi);
                EXPECT_GE(b, c.b_lo);
                EXPECT_LE(b, c.b_hi);
            }
            uint32_t saturated = 0;
            for (const sim::probe_record& r : aaa_loop::probe())
                saturated += r.saturated;
            EXPECT_EQ(saturated, 0u) << "every tile's sums fit their fields, white ones too";
        },
        opt);
}

} // namespace
