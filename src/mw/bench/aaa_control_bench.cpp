// The per-frame 3A control on the board: 600 frames of the chart at 1080p30 under a light that
// ramps from daylight to dusk, every algorithm on. Its cost is the host CPU time of the image
// manager's task a frame (the control step, the pipeline applying its result, the statistics
// read), beside ffmpeg measuring the same pictures with signalstats in the same run (as a child,
// in CPU time). Prints one BENCH line.
#include <cstdio>
#include <string>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr double TARGET = 0.05;
constexpr int FRAMES = 600;
constexpr double LUX_FROM = 100000, LUX_TO = 500;

} // namespace

int main()
{
    FILE* ff = nullptr;
    int written = 0;
    aaa_loop::options opt;
    opt.lux = LUX_FROM;
    aaa_loop::run([&] {
        aaa_loop::ramp_lux(LUX_FROM, LUX_TO, FRAMES / 30.0);
        uint64_t last = 0;
        for (int i = 0; i < FRAMES; ++i) {
            aaa_loop::run_frames(1);
            const sim::dsp_picture& pic = sim::harness_dsp().picture();
            const uint64_t n = sim::harness_dsp().frames();
            if (pic.w <= 0 || n == last)
                continue;
            last = n;
            if (!ff) {
                const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s " + std::to_string(pic.w) +
                                        "x" + std::to_string(pic.h) + " -r 30 -i - -vf signalstats -f null -";
                ff = ::popen(cmd.c_str(), "w");
                if (!ff)
                    return;
            }
            std::fwrite(pic.y.data(), 1, pic.y.size(), ff);
            std::fwrite(pic.u.data(), 1, pic.u.size(), ff);
            std::fwrite(pic.v.data(), 1, pic.v.size(), ff);
            written++;
        }
    }, opt);
    const int ff_status = ff ? ::pclose(ff) : -1;
    const aaa_loop::cpu_use use = aaa_loop::cpu();
    if (ff_status != 0 || written == 0 || use.task_frames == 0) {
        std::printf("aaa_control_bench: no measurement (ffmpeg %d, %d pictures, %u frames)\n", ff_status, written,
                    unsigned(use.task_frames));
        return 1;
    }
    const double ours = use.task_s / use.task_frames * 1e6;
    const double theirs = children_cpu() / written * 1e6;
    const double ratio = ours / theirs;
    std::printf("aaa_control_bench: %u control steps (%.1f us each), %d pictures to ffmpeg\n",
                unsigned(use.control_steps), use.control_s / use.control_steps * 1e6, written);
    std::printf("BENCH aaa_control_1080p30: %.1f us/frame vs ffmpeg signalstats %.1f us/frame = ratio %.3f, "
                "target <= %.2f: %s\n",
                ours, theirs, ratio, TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
