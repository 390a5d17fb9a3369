// What the deepest digital zoom adds to a 1080p frame of the DSP model (the readout's window
// painted at the picture's size and developed, against the unzoomed frame), beside ffmpeg cropping
// the same window out of the same unzoomed frames and scaling it back to 1080p. Processor time:
// the model's in this process (each side's best of two rounds), ffmpeg's as a child.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/dsp/dsp_media.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr int PIC_W = 1920, PIC_H = 1080, FRAMES = 300, ROUNDS = 2;
// The deepest entry of the 1080p table: half the width and height, centred.
constexpr sim::dsp_view DEEPEST{0.25, 0.25, 0.5, 0.5};

// The best round's processor time of FRAMES frames of the moving road, with or without the zoom;
// raw (when given) gets the unzoomed pictures as planar YUV 4:2:0.
double frames_cost(bool zoomed, FILE* raw)
{
    double best = 1e9;
    sim::run_in_task([&] {
        std::vector<std::string> log;
        sim::dsp_media m{[&](const std::string& l) { log.push_back(l); }};
        m.enc_w = PIC_W, m.enc_h = PIC_H;
        m.exposure_source = [] { return 1.0; };
        if (zoomed)
            m.view_source = [] { return DEEPEST; };
        m.world->show(sim::scene_road(12.0, 60));
        m.world->set_lux(50000);
        int k = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            const double t0 = cpu_now();
            for (int f = 0; f < FRAMES; ++f)
                m.preview(sim::sim_time(++k) * sim::DSP_FRAME_PERIOD);
            best = std::min(best, cpu_now() - t0);
        }
        if (raw) // the last round's pictures again, untimed, for ffmpeg
            for (int f = 0; f < FRAMES; ++f) {
                const sim::dsp_picture& p = m.preview(sim::sim_time(++k) * sim::DSP_FRAME_PERIOD);
                std::fwrite(p.y.data(), 1, p.y.size(), raw);
                std::fwrite(p.u.data(), 1, p.u.size(), raw);
                std::fwrite(p.v.data(), 1, p.v.size(), raw);
            }
    });
    return best;
}

} // namespace

int main()
{
    const std::string crop = "crop=" + std::to_string(PIC_W / 2) + ":" + std::to_string(PIC_H / 2) + ":" + std::to_string(PIC_W / 4) +
                             ":" + std::to_string(PIC_H / 4) + ",scale=" + std::to_string(PIC_W) + ":" + std::to_string(PIC_H);
    const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s " + std::to_string(PIC_W) + "x" +
                            std::to_string(PIC_H) + " -i - -vf " + crop + " -f null -";
    const double plain = frames_cost(false, nullptr);
    const double zoomed = frames_cost(true, nullptr);
    // ffmpeg reads the pictures from a pipe: no file of them on the disk.
    const double before = children_cpu();
    FILE* pipe = popen(cmd.c_str(), "w");
    if (!pipe) {
        std::printf("dsp_dzoom_bench: ffmpeg did not start\n");
        return 1;
    }
    frames_cost(false, pipe);
    if (pclose(pipe) != 0) {
        std::printf("dsp_dzoom_bench: ffmpeg failed\n");
        return 1;
    }
    const double ffmpeg = children_cpu() - before;
    const double a = std::max(zoomed - plain, 0.0) * 1000 / FRAMES, b = ffmpeg * 1000 / FRAMES, ratio = a / b;
    std::printf("dsp_dzoom_bench: %.2f ms/frame unzoomed, %.2f ms/frame at the deepest zoom\n", plain * 1000 / FRAMES,
                zoomed * 1000 / FRAMES);
    std::printf("BENCH dzoom_develop_1080p: %.2f ms/frame vs ffmpeg crop+scale %.2f ms/frame = ratio %.2f, target "
                "<= 1.5: %s\n",
                a, b, ratio, ratio <= 1.5 ? "held" : "missed");
    return 0;
}
