// 100 photos at the largest photo size through the photo pipeline, from the capture request to
// the file on the simulated card, in wall time per picture; beside it, in the same run, cjpeg
// -quality 95 codes a frame of the same scene (the first photo decoded to PPM) as many times.
// Prints one BENCH line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "src/mw/rec/rec_photo_test_util.h"

namespace {

using namespace photo_test;

constexpr int SHOTS = 100;
constexpr uint32_t WIDTH = 2560, HEIGHT = 1440;
constexpr double TARGET = 2.0;
constexpr const char* NAME = "photo_capture";

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(photo_capture_bench, key_to_file_beside_cjpeg)
{
    double ours = 0;
    int written = 0;
    rec_e2e::options opt;
    opt.card_sectors = 4u * 1024 * 1024; // 2 GB: a hundred photos of some hundreds of KB
    rec_e2e::run("photo_bench", [&] {
        ASSERT_TRUE(photo_files());
        ASSERT_TRUE(still_size(WIDTH, HEIGHT));
        rec_e2e::set_size();
        ASSERT_EQ(photo_go(REC_REQ_PREVIEW), 0);
        for (int i = 0; i < SHOTS; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!shoot())
                break;
            ours += seconds_since(t0);
            ++written;
        }
        photo_go(REC_REQ_IDLE);
    }, opt);
    const std::string image = rec_e2e::card_image();
    const std::vector<std::string> jpg = card_jpegs(image);
    if (written != SHOTS || jpg.empty()) {
        std::printf("BENCH %s: failed (%d of %d photos): missed\n", NAME, written, SHOTS);
        std::remove(image.c_str());
        FAIL();
    }
    const std::string frame = rec_e2e::host_copy(image, jpg.front(), "photo_bench.jpg");
    std::remove(image.c_str());
    const std::string ppm = frame + ".ppm", out = frame + ".cjpeg.jpg";
    ASSERT_EQ(rec_e2e::sh("djpeg -pnm -outfile " + ppm + " " + frame), "");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < SHOTS; ++i)
        rec_e2e::sh("cjpeg -quality 95 -outfile " + out + " " + ppm);
    const double theirs = seconds_since(t0);
    for (const std::string& f : {frame, ppm, out})
        std::remove(f.c_str());
    const double ours_ms = ours * 1000 / SHOTS, theirs_ms = theirs * 1000 / SHOTS;
    const double ratio = ours_ms / theirs_ms;
    std::printf("BENCH %s: %.1f ms vs cjpeg %.1f ms per picture = ratio %.2f, target <= %.1f: %s\n", NAME, ours_ms,
                theirs_ms, ratio, TARGET, ratio <= TARGET ? "held" : "missed");
}
