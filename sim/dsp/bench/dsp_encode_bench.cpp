// Encoding 1080p at 29.97 with the DSP model on the machine (scene, development, libx264 on two
// threads, the bitstream FIFO and its descriptors), against ffmpeg's libx264 with the same
// settings on the same pictures (the ones the model hands its encoder, taken in a first untimed
// run). Prints simulated seconds a wall second for both and the
// model's cost relative to ffmpeg's, each side's best of two alternating rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/dsp_ucode.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/iav.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace {

constexpr int PIC_W = 1920, PIC_H = 1080;
constexpr int SECONDS = 3;
constexpr int ROUNDS = 2;
constexpr uint32_t BITS = 0x07000000u, BITS_SIZE = 8u << 20, DESC = 0x07c00000u;

void send(uint8_t (&b)[128]) { dsp_cmd_ring_put(0, b, sizeof b, 0); }
void put16(uint8_t* b, unsigned off, uint16_t v) { b[off] = uint8_t(v), b[off + 1] = uint8_t(v >> 8); }

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// tap: given every picture the model hands its encoder (the untimed run that records them).
double model_once(const std::function<void(const sim::dsp_picture&)>& tap = nullptr)
{
    double model_wall = 0;
    sim::run_in_task([&] {
        iav_fixture::start_interface();
        if (dsp_boot(0) != 0)
            return;
        sim::harness_dsp().set_encoder_threads(2);
        sim::harness_dsp().set_encode_tap(tap);
        uint8_t pre[128] = {0x01, 0x30};
        put16(pre, 8, PIC_W), put16(pre, 10, PIC_H), put16(pre, 12, PIC_W), put16(pre, 14, PIC_H), put16(pre, 16, PIC_W), put16(pre, 18, PIC_H);
        send(pre);
        uint8_t setup[128] = {0x02, 0x10};
        setup[4] = 1, setup[5] = 1, setup[6] = 15, setup[41] = 1, setup[42] = 1;
        sim::ucode::put32(setup + 8, 8000000);
        sim::ucode::put32(setup + 24, BITS), sim::ucode::put32(setup + 28, BITS + BITS_SIZE - 1);
        sim::ucode::put32(setup + 32, DESC), sim::ucode::put32(setup + 36, DESC + 256 * 16 - 1);
        sim::ucode::put32(setup + 48, 1);
        send(setup);
        dly_tsk(100);
        uint8_t start[128] = {0x04, 0x30};
        send(start);
        const auto t0 = std::chrono::steady_clock::now();
        dly_tsk(SECONDS * 1000);
        uint8_t stop[128] = {0x07, 0x30};
        send(stop);
        dly_tsk(100);
        model_wall = seconds_since(t0);
    });
    return model_wall;
}

int main()
{
    iav_fixture::load_partition();

    // The same pictures for ffmpeg: the ones the model codes, written raw.
    const std::string raw = "/tmp/dsp_encode_bench.yuv";
    {
        FILE* f = std::fopen(raw.c_str(), "wb");
        if (!f)
            return 1;
        bool written = true;
        const double m = model_once([&](const sim::dsp_picture& pic) {
            written = written && std::fwrite(pic.y.data(), 1, pic.y.size(), f) == pic.y.size() &&
                      std::fwrite(pic.u.data(), 1, pic.u.size(), f) == pic.u.size() &&
                      std::fwrite(pic.v.data(), 1, pic.v.size(), f) == pic.v.size();
        });
        if (std::fclose(f) != 0 || !written || m <= 0) {
            std::remove(raw.c_str());
            return 1;
        }
    }
    const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30000/1001 -i " + raw +
                            " -c:v libx264 -preset ultrafast -threads 2 -g 15 -keyint_min 15 -sc_threshold 0 -bf 0"
                            " -b:v 8M -f null -";
    // The host is shared: each side's best of a few alternating rounds.
    double model_wall = 1e9, ffmpeg_wall = 1e9;
    int rc = 0;
    for (int round = 0; round < ROUNDS && rc == 0; ++round) {
        const double m = model_once();
        if (m <= 0) { // the DSP did not boot: no figure to give
            std::remove(raw.c_str());
            return 1;
        }
        model_wall = std::min(model_wall, m);
        const auto t0 = std::chrono::steady_clock::now();
        rc = std::system(cmd.c_str());
        ffmpeg_wall = std::min(ffmpeg_wall, seconds_since(t0));
    }
    std::remove(raw.c_str());
    if (rc != 0 || model_wall <= 0)
        return 1;
    const double model_rate = SECONDS / model_wall, ffmpeg_rate = SECONDS / ffmpeg_wall;
    const double ratio = model_wall / ffmpeg_wall;
    std::printf("dsp_encode_bench: model %.2f, ffmpeg %.2f simulated s per wall s\n", model_rate, ffmpeg_rate);
    std::printf("BENCH dsp_encode_1080p30_cost: %.3f s vs %.3f s (ffmpeg libx264) = ratio %.2f, target <= 1.2: %s\n",
                model_wall, ffmpeg_wall, ratio, ratio <= 1.2 ? "held" : "missed");
    return 0;
}
