// A page of six thumbnails in the thumbnail browser: the wall time from the key that changes to
// the Photo tab (the browser opens on the empty Video tab, its tab row focused) to the drawn page
// of six photos (their EXIF thumbnails decoded and tiled by the camera's
// thumbnail pipe), as the camera's core log tells them, beside ffmpeg decoding the same six
// thumbnails and tiling them three by two in the same run and on the same cores. Prints one BENCH
// line, last.
//
//   thumb_page_bench [CORES]    (default: the first two cores this program may run on)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/bench_cores.h"
#include "tests/support/bench_shell.h"
#include "tests/support/card_partition.h"

namespace {

constexpr double TARGET = 2.0;
constexpr const char* NAME = "thumb_page_6";
constexpr const char* ASKED = "application receives user command 0xFFFE0002";
constexpr const char* DRAWN = "Thumbnail Movie: page 1 of 1 drawn";
constexpr const char* BOOT_OPTIONS = "mmc8=disable demoapp=cardv_type demoapp=dcf_type_cardv webcam=uvc";
constexpr int PHOTOS = 6;
const std::string GUARD = "timeout 600 ";

using namespace bench_shell;

} // namespace

int main(int argc, char** argv)
{
    const std::string cores = argc >= 2 ? argv[1] : bench_cores::own().timed;
    if (argc > 2 || cores.find_first_not_of("0123456789,-") != std::string::npos) {
        std::fprintf(stderr, "usage: thumb_page_bench [CORES]\n");
        return 2;
    }
    const char* tmp = std::getenv("TEST_TMPDIR");
    const std::string dir = std::string(tmp ? tmp : "/tmp") + "/thumb_page_bench_" + std::to_string(getpid());
    const std::string run_dir = dir + "/run", log = dir + "/core.log";
    const auto fail = [&](const std::string& why) {
        if (!std::getenv("THUMB_PAGE_BENCH_KEEP"))
            run("rm -rf " + dir);
        std::printf("BENCH %s: failed (%s): missed\n", NAME, why.c_str());
        return 1;
    };
    if (!run("mkdir -p " + run_dir))
        return fail("no work folder");
    // The first start writes the flash and makes the card: untimed.
    if (!run(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for 2 --run-dir " + run_dir + " --cmdline '" +
             BOOT_OPTIONS + "' --console file:" + dir + "/first_console.txt --log file:" + dir + "/first_core.log"))
        return fail("the camera's first start did not end cleanly");
    // Six photos with EXIF thumbnails of their own on the card.
    const std::string image = test_support::card_mtools_image(run_dir + "/sd.img");
    // The folder the camera's first recording would make.
    run("MTOOLS_SKIP_CHECK=1 mmd -i " + image + " ::DCIM ::DCIM/100MEDIA 2>/dev/null");
    std::string thumbs;
    for (int i = 1; i <= PHOTOS; ++i) {
        const std::string n = std::to_string(i), pic = dir + "/p" + n + ".jpg", thm = dir + "/t" + n + ".jpg";
        if (!run("ffmpeg -v error -y -f lavfi -i smptebars=size=1280x960 -frames:v 1 -q:v 3 " + pic +
                 " && ffmpeg -v error -y -f lavfi -i smptebars=size=160x120 -vf hue=h=" + std::to_string(i * 50) +
                 " -frames:v 1 " + thm + " && exiftool -q -overwrite_original '-ThumbnailImage<=" + thm + "' " + pic +
                 " && MTOOLS_SKIP_CHECK=1 mcopy -o -i " + image + " " + pic + " ::DCIM/100MEDIA/1216090" + n + "_000" + n +
                 ".JPG"))
            return fail("no photos on the card");
        thumbs += " -i " + thm;
    }
    {
        std::ofstream(dir + "/keys.txt") << "6 type \"t app hmi 0xfffeff0a\\r\"\n16 ir 0x00100080\n";
    }
    std::atomic<bool> ended{false};
    std::thread camera([&] {
        run(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for 22 --script " + dir + "/keys.txt --run-dir " +
            run_dir + " --cmdline '" + BOOT_OPTIONS + "' --console file:" + dir + "/console.txt --log file:" + log);
        ended = true;
    });
    clock_type::time_point asked{}, drawn{};
    bool seen_ask = false, seen_page = false;
    while (!ended && !seen_page) {
        const auto now = clock_type::now();
        if (!seen_ask && log_has(log, ASKED)) {
            seen_ask = true;
            asked = now;
        }
        if (seen_ask && log_has(log, DRAWN)) {
            seen_page = true;
            drawn = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    camera.join();
    if (!seen_ask || !seen_page)
        return fail("the camera drew no page of six");
    const double ours = std::chrono::duration<double>(drawn - asked).count();
    const double ref = timed("taskset -c " + cores + " ffmpeg -v error -y" + thumbs +
                             " -filter_complex '[0][1][2][3][4][5]concat=n=6,scale=160:120,tile=3x2' -frames:v 1 " +
                             dir + "/page.png");
    run("rm -rf " + dir);
    if (ref <= 0)
        return fail("ffmpeg failed");
    const double ratio = ours / ref;
    std::printf("thumb_page: camera %.3f s wall from the request to the drawn page, ffmpeg %.3f s\n", ours, ref);
    std::printf("BENCH %s: %.0f ms vs ffmpeg %.0f ms = ratio %.2f, target <= %.1f: %s\n", NAME, ours * 1000, ref * 1000,
                ratio, TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
