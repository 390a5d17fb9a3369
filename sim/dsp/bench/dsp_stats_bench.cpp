// The DSP model's AAA statistics of 1080p preview frames (AE/AWB tiles of a 12 x 8 grid sized from
// the picture, 8 x 5 AF tiles, the four histograms) against ffmpeg's signalstats filter over the
// same developed frames, written raw and read by ffmpeg in the same run. Both sides are timed as
// processor time (this process's for the model, the finished child's for ffmpeg), so a loaded host
// slows neither side's figure; each side's best of three alternating rounds, as milliseconds a frame.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/world/scene.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr int W = 1920, H = 1080, FRAMES = 60, ROUNDS = 3;

// The 0x2004 set-up a 1080p preview gets: 12 x 8 tiles over 90 % x 80 % of the picture, the
// shift from the tile's area, 8 x 5 AF tiles over the middle.
sim::stat_setup setup()
{
    uint8_t c[64] = {};
    auto put16 = [&](unsigned off, unsigned v) { c[off] = uint8_t(v), c[off + 1] = uint8_t(v >> 8); };
    sim::ucode::put32(c + 4, 0x010101u);
    const int tw = W * 9 / 10 / 12, th = H * 8 / 10 / 8;
    int shift = 0;
    while ((2 << shift) <= tw * th)
        ++shift;
    put16(16, 12), put16(18, 8), put16(20, (W - 12 * tw) / 2), put16(22, (H - 8 * th) / 2), put16(24, tw), put16(26, th);
    sim::ucode::put32(c + 28, 100);
    sim::ucode::put32(c + 32, 16300);
    put16(36, unsigned(shift)), put16(38, 6);
    put16(42, 8), put16(44, 5), put16(46, 240), put16(48, 135), put16(50, 180), put16(52, 162);
    put16(58, 7), put16(60, 12);
    return sim::stat_setup_from_block(c);
}

} // namespace

// Renders and develops frame k (untimed).
struct frame_maker {
    std::unique_ptr<sim::scene> road = sim::scene_road();
    std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t(W) * H * 3);
    sim::dsp_picture pic;
    sim::isp_tables tables{};
    void make(int k)
    {
        const sim::sim_time t = sim::sim_time(k) * 33366667 * sim::NS;
        road->render(t, W, H, rgb);
        sim::isp_make_tables(road->light(t), {}, tables);
        pic.resize(W, H);
        sim::isp_develop(rgb, tables, pic);
    }
};

int main()
{
    // The frames for ffmpeg: the road as the model develops its preview, written raw.
    auto maker = std::make_unique<frame_maker>();
    const std::string raw = "/tmp/dsp_stats_bench.yuv";
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f)
        return 1;
    bool written = true;
    for (int k = 0; k < FRAMES; ++k) {
        maker->make(k);
        const sim::dsp_picture& p = maker->pic;
        written = written && std::fwrite(p.y.data(), 1, p.y.size(), f) == p.y.size() &&
                  std::fwrite(p.u.data(), 1, p.u.size(), f) == p.u.size() &&
                  std::fwrite(p.v.data(), 1, p.v.size(), f) == p.v.size();
    }
    if (std::fclose(f) != 0 || !written) {
        std::remove(raw.c_str());
        return 1;
    }
    const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30000/1001 -i " + raw +
                            " -vf signalstats -f null -";
    const sim::stat_setup s = setup();
    std::array<uint8_t, sim::STAT_BLOCK_SIZE> block{};
    double model = 1e9, ffmpeg = 1e9;
    uint64_t check = 0;
    int rc = 0;
    for (int round = 0; round < ROUNDS && rc == 0; ++round) {
        double spent = 0;
        for (int k = 0; k < FRAMES; ++k) {
            maker->make(k);
            const double t0 = cpu_now();
            sim::stats_compute(s, maker->rgb, maker->tables, maker->pic, block);
            spent += cpu_now() - t0;
            check += block[4];
        }
        model = std::min(model, spent);
        const double c0 = children_cpu();
        rc = std::system(cmd.c_str());
        ffmpeg = std::min(ffmpeg, children_cpu() - c0);
    }
    std::remove(raw.c_str());
    if (rc != 0)
        return 1;
    const double m = model * 1000 / FRAMES, g = ffmpeg * 1000 / FRAMES, ratio = m / g;
    std::printf("BENCH dsp_stats_1080p: %.2f ms/frame vs ffmpeg signalstats %.2f ms/frame = ratio %.2f, target <= 1.0: "
                "%s\n",
                m, g, ratio, ratio <= 1.0 ? "held" : "missed");
    return check == 0xffffffffffffffffull; // keeps the sums from being optimised away
}
