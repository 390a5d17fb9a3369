// The DSP's developed pictures and AAA statistics of a few road frames, pinned by digest: the
// picture development and the statistics are tuned for speed, and a change that moves a single
// pixel or a single sum shows here. Each case runs the media side's own frame (render, develop in
// row bands, statistics into the 3A FIFO) under one set of colour commands, on one and on three
// host threads (the same result whatever their number). A digest that moves with a deliberate
// change of the development is pinned anew from this test's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"

namespace dsp_develop_digest_test {

// A size whose rows do not split evenly into the bands, and tiles that leave a margin.
constexpr int W = 656, H = 370;
constexpr uint32_t FIFO = 0x06000000, TABLES = 0x06100000;
constexpr int FRAMES = 4;

void put16(uint8_t* c, unsigned off, unsigned v) { c[off] = uint8_t(v), c[off + 1] = uint8_t(v >> 8); }

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Bars of pure colours (black, white, the primaries) over the road's lower half, moving a
// pixel a frame: colours that sit on the tables' ends, and many pixels of one colour.
class bars_scene final : public sim::scene {
public:
    void render(sim::sim_time t, int w, int h, std::span<uint8_t> rgb) override
    {
        road_->render(t, w, h, rgb);
        static constexpr uint8_t BARS[][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
        const int shift = int(t / sim::DSP_FRAME_PERIOD);
        for (int y = h / 2; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((x + shift) / 23 % 2 == 0)
                    std::memcpy(&rgb[(size_t(y) * size_t(w) + size_t(x)) * 3], BARS[(x + shift) / 46 % 6], 3);
    }
    sim::scene_light light(sim::sim_time t) const override { return road_->light(t); }

private:
    std::unique_ptr<sim::scene> road_ = sim::scene_road(10.0, 90);
};

// The colour commands a case sends before its frames.
// STEPS: the exposure alternates between two values from frame to frame, so the development
// changes while the scene's colours stay.
enum colour_cmd : unsigned {
    NONE = 0, TONE = 1, MATRIX = 2, YUV = 4, SHADING = 8, OFFSETS = 16, WB = 32, BARS = 64, STEPS = 128
};

struct digest_case {
    const char* what;
    double hour;     // the road's time of day
    double exposure; // the sensor's exposure (1.0 = mid)
    unsigned cmds;
    uint64_t pinned;
};

void send_commands(sim::dsp_media& m, unsigned cmds)
{
    uint8_t c[128] = {};
    if (cmds & TONE) { // a gentle S-curve, each channel its own
        for (int k = 0; k < 3; ++k) {
            uint8_t* t = sim::dsp_dram(TABLES + 512 * uint32_t(k), 512);
            for (int i = 0; i < 256; ++i) {
                const int v = std::min(1023, (i * 4 * (260 - i) / 130) + 8 * k);
                put16(t, unsigned(2 * i), unsigned(v));
            }
            sim::ucode::put32(c + 4 + 4 * k, TABLES + 512 * uint32_t(k));
        }
        m.gamma_curve(c);
    }
    if (cmds & MATRIX) { // a saturation boost whose negative terms clip
        const int16_t mx[9] = {1400, -250, -126, -200, 1350, -126, -60, -300, 1384};
        for (int i = 0; i < 9; ++i)
            put16(c, unsigned(4 + 2 * i), uint16_t(mx[i]));
        m.rgb_to_rgb(c);
    }
    if (cmds & YUV) { // full-range BT.601 with a lifted black
        const int16_t k[9] = {306, 601, 117, -173, -339, 512, 512, -429, -83};
        for (int i = 0; i < 9; ++i)
            put16(c, unsigned(4 + 2 * i), uint16_t(k[i]) & 0x1fff);
        put16(c, 22, 6), put16(c, 24, 128), put16(c, 26, 128);
        m.rgb_to_yuv(c);
    }
    if (cmds & SHADING) { // 64-pixel cells, corners brighter than the middle
        std::memset(c, 0, sizeof c);
        constexpr uint8_t COLS = 12, ROWS = 7;
        c[4] = 1, c[5] = 0, c[6] = COLS, c[7] = ROWS, c[24] = 1;
        for (int k = 0; k < 4; ++k) {
            uint8_t* t = sim::dsp_dram(TABLES + 0x1000 + 2048 * uint32_t(k), 2048);
            for (int j = 0; j < ROWS; ++j)
                for (int i = 0; i < COLS; ++i)
                    t[j * COLS + i] = uint8_t(64 + 6 * (std::abs(2 * i - COLS) + std::abs(2 * j - ROWS)) + 3 * k);
            sim::ucode::put32(c + 8 + 4 * k, TABLES + 0x1000 + 2048 * uint32_t(k));
        }
        m.vignette(c);
    }
}

// The statistics set-up of a video frame: 12 x 8 AE/AWB tiles over most of the picture, 8 x 5
// AF tiles in the middle, the histograms, two blocks in the FIFO.
void send_stats_setup(sim::dsp_media& m)
{
    uint8_t c[64] = {};
    sim::ucode::put32(c + 4, 0x010101u);
    sim::ucode::put32(c + 8, FIFO);
    sim::ucode::put32(c + 12, FIFO + 2 * sim::STAT_BLOCK_SIZE - 1);
    put16(c, 16, 12), put16(c, 18, 8), put16(c, 20, 8), put16(c, 22, 5), put16(c, 24, 52), put16(c, 26, 44);
    sim::ucode::put32(c + 28, 300);
    sim::ucode::put32(c + 32, 16000);
    put16(c, 36, 7), put16(c, 38, 5), put16(c, 40, 2);
    put16(c, 42, 8), put16(c, 44, 5), put16(c, 46, 72), put16(c, 48, 40), put16(c, 50, 62), put16(c, 52, 56);
    put16(c, 58, 6), put16(c, 60, 8);
    m.stats_setup(c);
}

// The digest of FRAMES frames' pictures, statistics blocks and chart-free probe values.
uint64_t run_case(const digest_case& dc, int threads)
{
    uint64_t h = 0xcbf29ce484222325ull;
    sim::run_in_task([&] {
        std::vector<std::string> log;
        sim::dsp_media m{[&](const std::string& l) { log.push_back(l); }};
        m.enc_w = W, m.enc_h = H;
        m.encoder_threads = threads;
        m.exposure_source = [&] { return dc.exposure * (dc.cmds & STEPS && m.frame_count % 2 ? 1.5 : 1.0); };
        if (dc.cmds & OFFSETS) {
            m.pedestal_source = [] { return 800.0; };
            m.vin_offsets = [] { return std::array<uint32_t, 4>{0x7f00, 0x7e80, 0x7d00, 0x7f40}; }; // -256 .. -192
        }
        if (dc.cmds & WB) {
            m.no_delay_mask = 0x4;
            m.no_delay_base = TABLES + 0x3000;
            uint8_t* slot = sim::dsp_dram(m.no_delay_base + 64, 16);
            sim::ucode::put32(slot, 2300), sim::ucode::put32(slot + 4, 1100), sim::ucode::put32(slot + 8, 1060);
            sim::ucode::put32(slot + 12, 1500);
        }
        if (dc.cmds & BARS)
            m.world->show(std::make_unique<bars_scene>());
        else
            m.world->show(sim::scene_road(dc.hour, 90));
        send_stats_setup(m);
        send_commands(m, dc.cmds);
        EXPECT_TRUE(log.empty()) << log.front(); // every command taken
        EXPECT_EQ(m.shading.prepare(W, H), (dc.cmds & SHADING) != 0);
        for (int f = 1; f <= FRAMES; ++f) {
            m.frame_count = uint64_t(f);
            m.frame(sim::sim_time(f) * sim::DSP_FRAME_PERIOD, 0);
            const sim::dsp_picture& p = m.picture();
            ASSERT_EQ(p.w, W);
            h = fnv(h, p.y.data(), p.y.size());
            h = fnv(h, p.u.data(), p.u.size());
            h = fnv(h, p.v.data(), p.v.size());
            const uint8_t* block = sim::dsp_dram(m.report().aaa_addr, sim::STAT_BLOCK_SIZE);
            ASSERT_NE(block, nullptr);
            h = fnv(h, block, sim::STAT_BLOCK_SIZE);
            const uint32_t sat = m.exposure_trace.back().saturated;
            h = fnv(h, reinterpret_cast<const uint8_t*>(&sat), sizeof sat);
            const std::array<double, 3> mean = sim::linear_mean(m.rgb, m.tables, W, sim::chart_rect{100, 150, 300, 330});
            h = fnv(h, reinterpret_cast<const uint8_t*>(mean.data()), sizeof mean);
        }
    });
    return h;
}

const digest_case CASES[] = {
    {"noon, display gamma", 12.0, 1.0, NONE, 0x8ebc9d88fe09ed94ull},
    {"dusk under-exposed, tone curve", 18.6, 0.3, TONE, 0x1891d6bbf92072e2ull},
    {"morning over-exposed, white balance by the firmware", 8.0, 3.5, WB, 0x5cd31dcf578b20c8ull},
    {"noon, matrix, YUV and tone", 12.0, 1.2, MATRIX | YUV | TONE, 0x6ba728b9b1ccb53aull},
    {"afternoon, matrix alone", 15.0, 1.0, MATRIX, 0x5f16d92c02a136a9ull},
    {"noon, YUV command alone", 12.5, 0.8, YUV, 0x599b41ac11fcfed1ull},
    {"morning, white balance by the firmware, matrix and YUV", 8.5, 1.4, WB | MATRIX | YUV, 0xe293b9dbf3c02ba4ull},
    {"bars of pure colours, white balance, matrix and tone", 10.0, 1.0, BARS | WB | MATRIX | TONE, 0x110820b6230873e3ull},
    {"bars of pure colours, display gamma", 10.0, 2.0, BARS, 0xb9a49091ab0405c1ull},
    {"bars of pure colours, matrix, exposure stepping every frame", 10.0, 1.0, BARS | MATRIX | STEPS, 0x7ebc11edb6d9f192ull},
    {"noon, pedestal, offsets and lens shading", 13.0, 1.1, OFFSETS | SHADING, 0x8e0d165700474d1cull},
    {"night, everything", 23.0, 8.0, TONE | MATRIX | YUV | SHADING | OFFSETS | WB, 0x49fcc5cae811c5a2ull},
};

TEST(dsp_develop_digest, pictures_and_statistics_stay_what_they_were)
{
    for (const digest_case& dc : CASES) {
        SCOPED_TRACE(dc.what);
        const uint64_t one = run_case(dc, 1), three = run_case(dc, 3);
        EXPECT_EQ(one, three) << "the result depends on the number of threads";
        EXPECT_EQ(one, dc.pinned) << "digest now 0x" << std::hex << one;
    }
}

} // namespace dsp_develop_digest_test
