// The Huffman re-coder on one 12-megapixel `cjpeg -optimize` picture, beside `jpegtran -copy all`
// doing the same job (the picture's coefficients written again with the standard tables) on the
// same file, both in CPU time. Prints one BENCH line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/mw/fmt/exif/jpeg_recode.h"
#include "src/mw/fmt/exif/jpeg_recode_testutil.h"
#include "tests/support/bench_cpu.h"

namespace {

constexpr double TARGET = 2.0;
constexpr int W = 4000, H = 3000;

} // namespace

int main()
{
    const std::string dir = "/tmp/jpeg_recode_bench_" + std::to_string(getpid());
    const std::string pic = dir + "/pic.jpg";
    // A picture with detail everywhere, as a road scene has: the encoder's test pattern, noise.
    const std::string make = "mkdir -p " + dir + " && ffmpeg -v error -y -f lavfi -i testsrc2=size=" +
                             std::to_string(W) + "x" + std::to_string(H) +
                             " -vf noise=alls=12:allf=t -frames:v 1 -f image2 -c:v ppm " + dir +
                             "/pic.ppm && cjpeg -quality 92 -optimize -outfile " + pic + " " + dir + "/pic.ppm";
    if (std::system(make.c_str()) != 0)
        return 1;
    std::ifstream f(pic, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(f), {}};
    jpeg_recode_testutil::picture p;
    if (!jpeg_recode_testutil::load(file.data(), file.size(), p))
        return 1;
    const std::vector<uint8_t> original = p.bytes;
    std::vector<uint8_t> work(JPEG_RECODE_WORK_SIZE);
    const uint32_t room = uint32_t(original.size() * 2);

    constexpr int RUNS = 5;
    jpeg_recode_build_std_tables();
    double ours = 0;
    int32_t n = 0;
    for (int i = 0; i < RUNS; ++i) {
        p.bytes = original;
        p.bytes.resize(room);
        const double t0 = cpu_now();
        n = jpeg_recode(p.bytes.data(), work.data(), uint32_t(work.size()), room, p.info, p.segs);
        ours += cpu_now() - t0;
    }
    const double c0 = children_cpu();
    for (int i = 0; i < RUNS; ++i)
        if (std::system(("jpegtran -copy all -outfile " + dir + "/out.jpg " + pic).c_str()) != 0)
            return 1;
    const double theirs = children_cpu() - c0;
    std::system(("rm -rf " + dir).c_str());
    if (n <= 0)
        return 1;
    ours /= RUNS;
    const double ref = theirs / RUNS;
    const double ratio = ours / ref;
    std::printf("BENCH jpeg_recode: %.3f s vs jpegtran -copy all %.3f s = ratio %.2f, target <= %.0f: %s\n", ours,
                ref, ratio, TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
