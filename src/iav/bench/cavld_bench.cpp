// CAVLC decoding of 1080p pictures into the DSP's decode-side records on one core, beside
// ffmpeg decoding the same stream with one thread.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/iav/cavld.h"

namespace {

constexpr int kFrames = 60;
constexpr int kPasses = 3;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Access units with four-byte start codes, as a demuxer hands them over.
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& d) {
    std::vector<std::vector<uint8_t>> aus;
    std::vector<uint8_t> au;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (e > starts[k] && d[e - 1] == 0) --e;
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), d.begin() + static_cast<long>(starts[k]), d.begin() + static_cast<long>(e));
        const int type = d[starts[k]] & 0x1f;
        if (type == 1 || type == 5) {
            aus.push_back(au);
            au.clear();
        }
    }
    return aus;
}

} // namespace

int main() {
    const std::string path = "/tmp/cavld_bench_" + std::to_string(getpid()) + ".h264";
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                             std::to_string(kFrames) +
                             " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params "
                             "cabac=0:ref=2:partitions=i4x4:keyint=30:threads=1:crf=20 -f h264 " + path;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "cavld_bench: ffmpeg could not make the stream\n");
        return 1;
    }
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto aus = access_units(data);

    // The reference: ffmpeg decoding the same stream on one thread.
    const std::string ref = "ffmpeg -v error -threads 1 -i " + path + " -f null - ";
    double ref_best = 1e9;
    for (int p = 0; p < kPasses; ++p) {
        const auto t = std::chrono::steady_clock::now();
        if (std::system(ref.c_str()) != 0) return 1;
        ref_best = std::min(ref_best, seconds_since(t));
    }

    constexpr uint32_t kMaxMbs = 120 * 68;
    std::vector<uint64_t> work((cavld_work_need(kMaxMbs) + 7) / 8);
    std::vector<uint32_t> out(4u << 20);
    cavld_ctx_t ctx{};
    ctx.work = reinterpret_cast<uint8_t*>(work.data());
    ctx.work_size = static_cast<uint32_t>(work.size() * 8);
    ctx.max_mbs = kMaxMbs;
    ctx.out_buf = out.data();
    ctx.out_buf_size = static_cast<uint32_t>(out.size() * 4);
    cavld_setup_work(ctx);
    double best = 1e9;
    std::vector<uint8_t> au;
    for (int p = 0; p < kPasses; ++p) {
        cavld_init(ctx);
        const auto t = std::chrono::steady_clock::now();
        for (const auto& a : aus) {
            au = a;  // decoding works in place
            ctx.au_start = au.data();
            ctx.au_end = au.data() + au.size() - 1;
            ctx.read = au.data();
            ctx.out = out.data();
            if (cavld_decode(ctx) != 0) {
                std::fprintf(stderr, "cavld_bench: picture refused, flags 0x%x\n", ctx.errors);
                return 1;
            }
        }
        best = std::min(best, seconds_since(t));
        cavld_close(ctx);
    }
    std::remove(path.c_str());
    const double ours = static_cast<double>(aus.size()) / best;
    const double theirs = static_cast<double>(aus.size()) / ref_best;
    const double ratio = ours / theirs;
    std::printf("BENCH cavld_decode_1080p: %.1f pictures/s vs ffmpeg -threads 1 %.1f pictures/s = ratio %.2f, "
                "target >= 0.5: %s\n",
                ours, theirs, ratio, ratio >= 0.5 ? "held" : "missed");
    return 0;
}
