// The print viewer showing a 12-megapixel photo: the wall time from the key that asks for the next
// photo to the photo on the screen (decoded and scaled by the camera's photo pipe), as the camera's
// core log tells them, beside ffmpeg decoding the same JPEG and scaling it to the 960 x 480 screen
// in the same run and on the same cores. A still camera set to print from playback starts on
// battery with the printer on its cable and opens the viewer by itself. Prints one BENCH line, last.
//
//   print_viewer_bench [CORES]    (default: the first two cores this program may run on)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/bench_cores.h"
#include "tests/support/bench_shell.h"
#include "tests/support/card_partition.h"

namespace {

constexpr double TARGET = 2.0;
constexpr const char* NAME = "print_viewer_photo";
constexpr const char* ASKED = "application receives user command 0xFFFE0003";
constexpr const char* SHOWN = "PICTB_PRE: photo shown, 4000x3000";
// The flash's boot line with the still camera's type and DCF naming (photos TAVOnnnn).
constexpr const char* BOOT_OPTIONS = "mmc8=disable demoapp=dsc_type demoapp=dcf_type2 demoapp=advthm webcam=uvc";
// System mode 3 (playback) and USB mode 1 (printing), saved; then the printer on the cable.
constexpr const char* SET_UP = "15 type \"t app nvd wr pref 0x05 3\\r\"\n"
                               "15.3 type \"t app nvd wr pref 0x4e 1\\r\"\n"
                               "15.6 type \"t app nvd save pref 0\\r\"\n";
constexpr const char* VIEW = "0 dc unplug\n0 usb plug printer\n8 ir 0x00100040\n";
const std::string GUARD = "timeout 600 ";

using namespace bench_shell;

// What the log says so far: the key seen, and the photo shown after it.
struct seen_t {
    bool asked = false, shown = false;
};
seen_t look(const std::string& path)
{
    const std::string s = file_text(path);
    const size_t at = s.find(ASKED);
    return {at != std::string::npos, at != std::string::npos && s.find(SHOWN, at) != std::string::npos};
}

} // namespace

int main(int argc, char** argv)
{
    const std::string cores = argc >= 2 ? argv[1] : bench_cores::own().timed;
    if (argc > 2 || cores.find_first_not_of("0123456789,-") != std::string::npos) {
        std::fprintf(stderr, "usage: print_viewer_bench [CORES]\n");
        return 2;
    }
    const char* tmp = std::getenv("TEST_TMPDIR");
    const std::string dir = std::string(tmp ? tmp : "/tmp") + "/print_viewer_bench_" + std::to_string(getpid());
    const std::string run_dir = dir + "/run", log = dir + "/core.log";
    const auto fail = [&](const std::string& why) {
        if (!std::getenv("PRINT_VIEWER_BENCH_KEEP"))
            run("rm -rf " + dir);
        std::printf("BENCH %s: failed (%s): missed\n", NAME, why.c_str());
        return 1;
    };
    if (!run("mkdir -p " + run_dir))
        return fail("no work folder");
    {
        std::ofstream(dir + "/set_up.txt") << SET_UP;
        std::ofstream(dir + "/view.txt") << VIEW;
    }
    // The first start writes the flash, makes the card and keeps the preferences: untimed.
    if (!run(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for 16.5 --scene chart --run-dir " + run_dir +
             " --cmdline '" + BOOT_OPTIONS + "' --script " + dir + "/set_up.txt --console file:" + dir +
             "/first_console.txt --log file:" + dir + "/first_core.log"))
        return fail("the camera's first start did not end cleanly");
    // Two 12-megapixel photos as a PC puts them on the card; the viewer opens on the newer, the
    // key brings the other.
    const std::string image = test_support::card_mtools_image(run_dir + "/sd.img");
    run("MTOOLS_SKIP_CHECK=1 mmd -i " + image + " ::DCIM ::DCIM/100MEDIA 2>/dev/null");
    const std::string photo = dir + "/p1.jpg";
    for (int i = 1; i <= 2; ++i) {
        const std::string pic = dir + "/p" + std::to_string(i) + ".jpg";
        if (!run("ffmpeg -v error -y -f lavfi -i testsrc2=size=4000x3000 -vf hue=h=" + std::to_string(i * 90) +
                 " -frames:v 1 -q:v 3 " + pic + " && MTOOLS_SKIP_CHECK=1 mcopy -o -i " + image + " " + pic +
                 " ::DCIM/100MEDIA/TAVO000" + std::to_string(i) + ".JPG"))
            return fail("no photos on the card");
    }
    std::atomic<bool> ended{false};
    std::thread camera([&] {
        run(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for 14 --scene chart --script " + dir +
            "/view.txt --run-dir " + run_dir + " --cmdline '" + BOOT_OPTIONS + "' --console file:" + dir +
            "/console.txt --log file:" + log);
        ended = true;
    });
    clock_type::time_point asked{}, shown{};
    seen_t seen;
    while (!ended && !seen.shown) {
        const auto now = clock_type::now();
        const seen_t was = seen;
        seen = look(log);
        if (seen.asked && !was.asked)
            asked = now;
        if (seen.shown)
            shown = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    camera.join();
    if (!seen.asked || !seen.shown)
        return fail("the viewer showed no photo after the key");
    const double ours = std::chrono::duration<double>(shown - asked).count();
    const double ref = timed("taskset -c " + cores + " ffmpeg -v error -y -i " + photo +
                             " -vf scale=960:480 -frames:v 1 -f rawvideo -pix_fmt yuv420p " + dir + "/shown.yuv");
    if (!std::getenv("PRINT_VIEWER_BENCH_KEEP"))
        run("rm -rf " + dir);
    if (ref <= 0)
        return fail("ffmpeg failed");
    const double ratio = ours / ref;
    std::printf("print_viewer: camera %.3f s wall from the key to the shown photo, ffmpeg %.3f s\n", ours, ref);
    std::printf("BENCH %s: %.0f ms vs ffmpeg %.0f ms = ratio %.2f, target <= %.1f: %s\n", NAME, ours * 1000, ref * 1000,
                ratio, TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
