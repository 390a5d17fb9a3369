// A still scene (the chart, a road seen from a standing car) is painted once and a picture
// developed from it with the same tables is kept, with its statistics and chart means: an idle
// camera in front of it costs next to nothing. Each case lets one thing change between frames and
// holds the next frame of a media side that took the short cuts against a fresh one that works
// the same frame out from nothing: picture, statistics block, clipped sums and patch means agree,
// and the scene was painted as often as the case says it must be.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"

namespace dsp_still_scene_test {

constexpr int W = 192, H = 108;
constexpr uint32_t FIFO = 0x06200000;

void put16(uint8_t* c, unsigned off, unsigned v) { c[off] = uint8_t(v), c[off + 1] = uint8_t(v >> 8); }

// 6 x 4 AE/AWB tiles of 32 x 27 with the histograms, 3 x 2 AF tiles; two blocks in the FIFO.
void send_stats_setup(sim::dsp_media& m, bool hist, uint16_t rgb_shift = 4)
{
    uint8_t c[64] = {};
    c[4] = 1, c[5] = hist ? 1 : 0, c[6] = 1;
    sim::ucode::put32(c + 8, FIFO);
    sim::ucode::put32(c + 12, FIFO + 2 * sim::STAT_BLOCK_SIZE - 1);
    put16(c, 16, 6), put16(c, 18, 4), put16(c, 24, 32), put16(c, 26, 27);
    sim::ucode::put32(c + 28, 200);
    sim::ucode::put32(c + 32, 15000);
    put16(c, 36, rgb_shift), put16(c, 38, 3);
    put16(c, 42, 3), put16(c, 44, 2), put16(c, 46, 16), put16(c, 48, 8), put16(c, 50, 48), put16(c, 52, 40);
    put16(c, 58, 4), put16(c, 60, 6);
    m.stats_setup(c);
}

struct frame_out {
    std::vector<uint8_t> y, u, v, block;
    uint32_t saturated = 0;
    std::vector<std::array<double, 3>> patches;
};

// Two frames the same picture: the planes and the statistics block, byte for byte.
void expect_same_frame(const frame_out& a, const frame_out& b)
{
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.v, b.v);
    EXPECT_EQ(a.block, b.block);
}

frame_out run_frame(sim::dsp_media& m, int k)
{
    m.frame_count = uint64_t(k);
    m.frame(sim::sim_time(k) * sim::DSP_FRAME_PERIOD, 0);
    const sim::dsp_picture& p = m.picture();
    const uint8_t* block = sim::dsp_dram(m.report().aaa_addr, sim::STAT_BLOCK_SIZE);
    frame_out o{p.y, p.u, p.v, {}, m.exposure_trace.back().saturated, m.exposure_trace.back().patches};
    if (block)
        o.block.assign(block, block + sim::STAT_BLOCK_SIZE);
    return o;
}

struct camera {
    double exposure = 1.0;
    std::vector<std::string> log;
    sim::dsp_media m{[this](const std::string& l) { log.push_back(l); }};
    camera()
    {
        m.enc_w = W, m.enc_h = H;
        m.exposure_source = [this] { return exposure; };
        m.world->show_word("chart");
        send_stats_setup(m, true);
    }
};

struct still_case {
    const char* what;
    std::function<void(camera&)> change; // between frame 2 and frame 3
    uint64_t paintings;                  // how often three frames paint the scene
};

const still_case CASES[] = {
    {"nothing changes: painted once, kept since", [](camera&) {}, 1},
    {"the exposure moves: developed again from the same painting", [](camera& c) { c.exposure = 1.7; }, 1},
    {"the light's level moves", [](camera& c) { c.m.world->set_lux(30000); }, 1},
    {"the illuminant's colour moves", [](camera& c) { c.m.world->set_source(sim::LIGHT_SOURCES[1]); }, 1},
    {"another still scene: a road seen from a standing car",
     [](camera& c) { c.m.world->show(sim::scene_road(9.0, 0)); }, 2},
    {"the same scene shown anew", [](camera& c) { c.m.world->show_word("chart"); }, 2},
    {"the picture's size", [](camera& c) { c.m.enc_w = W + 32, c.m.enc_h = H - 20; }, 2},
    {"the statistics' shift", [](camera& c) { send_stats_setup(c.m, true, 9); }, 1},
    {"the histograms switched off", [](camera& c) { send_stats_setup(c.m, false); }, 1},
    {"a road that moves is painted every frame", [](camera& c) { c.m.world->show(sim::scene_road(9.0, 90)); }, 2},
};

TEST(dsp_still_scene, a_kept_picture_reads_as_the_frame_worked_out_anew)
{
    for (const still_case& sc : CASES) {
        SCOPED_TRACE(sc.what);
        sim::run_in_task([&] {
            camera kept;
            run_frame(kept.m, 1);
            run_frame(kept.m, 2);
            sc.change(kept);
            const frame_out a = run_frame(kept.m, 3);
            camera fresh;
            sc.change(fresh);
            const frame_out b = run_frame(fresh.m, 3);
            EXPECT_TRUE(kept.log.empty() && fresh.log.empty());
            ASSERT_EQ(a.block.size(), sim::STAT_BLOCK_SIZE);
            expect_same_frame(a, b);
            EXPECT_EQ(a.saturated, b.saturated);
            EXPECT_EQ(a.patches, b.patches);
            EXPECT_EQ(kept.m.painting, sc.paintings);
        });
    }
}

// The road of a moving car changes every frame: its third frame is not its second.
TEST(dsp_still_scene, a_moving_road_is_not_kept)
{
    sim::run_in_task([] {
        camera c;
        c.m.world->show(sim::scene_road(12.0, 60));
        const frame_out second = (run_frame(c.m, 1), run_frame(c.m, 2)), third = run_frame(c.m, 3);
        EXPECT_NE(second.y, third.y);
        EXPECT_NE(second.block, third.block);
        EXPECT_EQ(c.m.painting, 3u);
    });
}

// A moving road's sky and hills are painted once a size and not compared again while the
// picture's tables stay: whatever comes between, its third frame is the one worked out anew.
struct road_case {
    const char* what;
    std::function<void(camera&)> before2, before3;
};

const road_case ROAD_CASES[] = {
    {"nothing changes", [](camera&) {}, [](camera&) {}},
    {"the exposure moves", [](camera&) {}, [](camera& c) { c.exposure = 1.7; }},
    {"the picture's size", [](camera&) {}, [](camera& c) { c.m.enc_w = W + 32, c.m.enc_h = H - 20; }},
    {"a blurred frame between paints the whole scene over",
     [](camera& c) { c.m.blur_source = [] { return 2.0; }; }, [](camera& c) { c.m.blur_source = nullptr; }},
    {"a zoomed frame between paints the view over",
     [](camera& c) { c.m.view_source = [] { return sim::dsp_view{0.25, 0.25, 0.5, 0.5}; }; },
     [](camera& c) { c.m.view_source = nullptr; }},
};

TEST(dsp_still_scene, a_moving_roads_fixed_rows_read_as_painted_anew)
{
    for (const road_case& rc : ROAD_CASES) {
        SCOPED_TRACE(rc.what);
        sim::run_in_task([&] {
            camera kept;
            kept.m.world->show(sim::scene_road(9.0, 90));
            run_frame(kept.m, 1);
            rc.before2(kept);
            run_frame(kept.m, 2);
            rc.before3(kept);
            const frame_out a = run_frame(kept.m, 3);
            camera fresh;
            fresh.m.world->show(sim::scene_road(9.0, 90));
            rc.before3(fresh);
            const frame_out b = run_frame(fresh.m, 3);
            EXPECT_TRUE(kept.log.empty() && fresh.log.empty());
            expect_same_frame(a, b);
        });
    }
}

} // namespace dsp_still_scene_test
