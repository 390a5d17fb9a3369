// BENCH bpc_detect_1080p_x16: bad-pixel detection over 16 dark 1920 x 1080 raw captures (summed
// in 32 bits, averaged, then every pixel checked against its block's mean, hot and dead), against
// ffmpeg's 16-frame temporal mix (tmix) of the same raws in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/mw/image/img_bpc.h"

namespace {

constexpr uint32_t RAW_W = 1920, RAW_H = 1080, CAPTURES = 16, DEFECTS = 2000;

double now_ms()
{
    // The steady clock ignores wall-clock changes; its epoch is arbitrary, so only differences
    // between two calls mean anything.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Captures of a dark frame: a level with noise, the same hot and dead sites in each.
std::vector<uint16_t> captures()
{
    std::vector<uint16_t> all(size_t(RAW_W) * RAW_H * CAPTURES);
    uint32_t seed = 69;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped. The 24 bits left still exceed the 2073600 pixels, and the fixed seed gives each run
    // the same data.
    auto rnd = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    std::vector<std::pair<uint32_t, uint16_t>> sites;
    for (uint32_t i = 0; i < DEFECTS; ++i)
        sites.push_back({rnd() % (RAW_W * RAW_H), uint16_t(i % 2 ? 4095 : 0)});
    for (uint32_t n = 0; n < CAPTURES; ++n) {
        uint16_t* f = all.data() + size_t(n) * RAW_W * RAW_H;
        for (uint32_t i = 0; i < RAW_W * RAW_H; ++i)
            f[i] = uint16_t(200 + rnd() % 16);
        // Written after the noise, which would otherwise overwrite the defects. If a site was
        // drawn twice, the later value stays.
        for (const auto& [at, v] : sites)
            f[at] = v;
    }
    return all;
}

} // namespace

int main()
{
    const std::vector<uint16_t> raws = captures();
    double ours = 0;
    int marked = 0;
    sim::run_in_task([&] {
        // Starts at zero because the captures are added onto it; allocated before t0, so its cost
        // is not timed.
        std::vector<uint32_t> sum(size_t(RAW_W) * RAW_H);
        const uint32_t pitch = img_bpc_pitch(RAW_W);
        std::vector<uint8_t> map(size_t(pitch) * RAW_H);
        bpc_detect_cfg_t cfg{};
        // Noise of 200 to 215 puts block means near 207, so a dead pixel at 0 lies only slightly
        // further off than 200, while a hot one is almost 3900 away.
        cfg.captures = CAPTURES, cfg.mode = 2, cfg.upper = 200, cfg.lower = 200, cfg.block_w = 64, cfg.block_h = 48;
        const double t0 = now_ms();
        for (uint32_t n = 0; n < CAPTURES; ++n)
            img_bpc_accumulate(sum, {raws.data() + size_t(n) * RAW_W * RAW_H, size_t(RAW_W) * RAW_H});
        const std::span<const uint16_t> avg = img_bpc_average(sum, CAPTURES);
        marked = img_bad_pixel_detect_core(avg.data(), RAW_W, RAW_H, RAW_W, cfg, map.data(), pitch);
        ours = now_ms() - t0;
    });
    // The process id keeps parallel runs from sharing a file.
    const std::string in = "/tmp/bpc_detect_bench_" + std::to_string(getpid()) + ".raw";
    FILE* f = std::fopen(in.c_str(), "wb");
    const size_t bytes = raws.size() * sizeof(uint16_t);
    if (!f || std::fwrite(raws.data(), 1, bytes, f) != bytes) {
        std::fprintf(stderr, "bpc_detect_bench: cannot write %s\n", in.c_str());
        if (f)
            std::fclose(f);
        std::remove(in.c_str());
        return 1;
    }
    // Closing flushes the buffered tail before ffmpeg opens the file.
    std::fclose(f);
    // Frame size and count are literals here and must follow RAW_W, RAW_H and CAPTURES.
    const std::string cmd = "ffmpeg -v error -threads 1 -f rawvideo -pix_fmt gray16le -s 1920x1080 -i " + in +
                            " -vf tmix=frames=16 -f rawvideo -pix_fmt gray16le -y /dev/null";
    // This span includes starting ffmpeg and reading the file.
    const double t0 = now_ms();
    const int rc = std::system(cmd.c_str());
    const double theirs = now_ms() - t0;
    std::remove(in.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "bpc_detect_bench: ffmpeg failed\n");
        return 1;
    }
    // At least 1800 of 2000 must be marked, so a fast run that finds little fails.
    if (marked < int(DEFECTS) * 9 / 10) {
        std::fprintf(stderr, "bpc_detect_bench: %d of %u defects marked\n", marked, DEFECTS);
        return 1;
    }
    // A missed target is only printed; the exit status stays 0.
    const double ratio = ours / theirs;
    std::printf("BENCH bpc_detect_1080p_x16: %.1f ms vs ffmpeg tmix %.1f ms = ratio %.2f, target <= 2.0: %s\n", ours,
                theirs, ratio, ratio <= 2.0 ? "held" : "missed");
    return 0;
}
