// What a 1080p measuring frame costs the DSP model (the scene painted, developed and measured for
// the AAA statistics, as an idle camera's live view has it) in front of a still scene whose light
// and exposure have settled, against the same frame of the road seen from a moving car, which
// must be worked out anew every time. Processor time of this process, each side's best of three
// rounds, so a loaded host slows both alike.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr int W = 1920, H = 1080, FRAMES = 30, ROUNDS = 3;
constexpr uint32_t FIFO = 0x06000000;

// 12 x 8 AE/AWB tiles over most of the picture with the histograms, 8 x 5 AF tiles in the middle.
void send_stats_setup(sim::dsp_media& m)
{
    uint8_t c[64] = {};
    auto put16 = [&](unsigned off, unsigned v) { c[off] = uint8_t(v), c[off + 1] = uint8_t(v >> 8); };
    c[4] = c[5] = c[6] = 1;
    sim::ucode::put32(c + 8, FIFO);
    sim::ucode::put32(c + 12, FIFO + 2 * sim::STAT_BLOCK_SIZE - 1);
    put16(16, 12), put16(18, 8), put16(20, 96), put16(22, 108), put16(24, 144), put16(26, 108);
    sim::ucode::put32(c + 32, 16300);
    put16(36, 14), put16(38, 6);
    put16(42, 8), put16(44, 5), put16(46, 240), put16(48, 135), put16(50, 180), put16(52, 162);
    put16(58, 7), put16(60, 12);
    m.stats_setup(c);
}

// The best round's processor time of FRAMES measuring frames, after one to settle.
double frames_cost(bool still)
{
    double best = 1e9;
    sim::run_in_task([&] {
        std::vector<std::string> log;
        sim::dsp_media m{[&](const std::string& l) { log.push_back(l); }};
        m.enc_w = W, m.enc_h = H;
        m.exposure_source = [] { return 1.0; };
        if (still)
            m.world->show(sim::scene_chart());
        else
            m.world->show(sim::scene_road(12.0, 60));
        m.world->set_lux(50000);
        send_stats_setup(m);
        int k = 0;
        m.frame(sim::sim_time(++k) * sim::DSP_FRAME_PERIOD, 0);
        for (int round = 0; round < ROUNDS; ++round) {
            const double t0 = cpu_now();
            for (int f = 0; f < FRAMES; ++f) {
                m.frame_count = uint64_t(++k);
                m.frame(sim::sim_time(k) * sim::DSP_FRAME_PERIOD, 0);
            }
            best = std::min(best, cpu_now() - t0);
        }
    });
    return best;
}

} // namespace

int main()
{
    const double moving = frames_cost(false), still = frames_cost(true);
    const double a = still * 1000 / FRAMES, b = moving * 1000 / FRAMES, ratio = a / b;
    std::printf("BENCH dsp_still_scene_frame: %.3f ms/frame vs %.2f ms/frame (moving road) = ratio %.3f, target <= "
                "0.05: %s\n",
                a, b, ratio, ratio <= 0.05 ? "held" : "missed");
    return 0;
}
