// Format SD Card from the setup menu on the run folder's 8 GB card: the wall time from the second
// "Yes" (the operation manager's start of the format) to the page's result, as the camera's core
// log tells them, beside mkfs.fat -F 32 on an 8 GB sparse image in the same run and on the same
// cores. The camera runs --fast, so its figure is the format's cost on this host with the rest of
// the camera (preview, OSD) running as it does under the dialog. A format that does not end in
// "done", or leaves a card fsck.fat finds fault with, fails. Prints one BENCH line, last.
//
//   format_page_bench [CORES]    (default: the first two cores this program may run on)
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

constexpr double TARGET = 5.0;
constexpr const char* NAME = "format_page_8G";
constexpr const char* STARTED = "mw_async_format() start formating";
constexpr const char* ENDED = "Format page: the format is done";
const std::string GUARD = "timeout 600 ";

using namespace bench_shell;

// The keys of a driver: the recording stopped, the menu's setup tab, Format SD Card, "Yes" twice,
// "OK" on the result some seconds later, then the switch-off.
std::string script()
{
    std::string s = "10 ir 0x00100028\n";
    double t = 12;
    const auto key = [&](const char* k) {
        s += std::to_string(t) + " key press " + k + "\n" + std::to_string(t + 0.2) + " key release " + k + "\n";
        t += 0.6;
    };
    const auto ok = [&] {
        s += std::to_string(t) + " ir 0x001000f0\n";
        t += 0.8;
    };
    for (int i = 0; i < 3; ++i) {
        t += 0.6;
        key("MENU");
        t += 0.8;
    }
    key("DOWN");
    key("DOWN");
    ok();
    key("UP");
    ok();
    key("UP");
    ok();
    t += 8;
    ok();
    s += std::to_string(t + 1) + " power off\n";
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string cores = argc >= 2 ? argv[1] : bench_cores::own().timed;
    if (argc > 2 || cores.find_first_not_of("0123456789,-") != std::string::npos) {
        std::fprintf(stderr, "usage: format_page_bench [CORES]\n");
        return 2;
    }
    const std::string dir = "/tmp/format_page_bench_" + std::to_string(getpid());
    const std::string run_dir = dir + "/run", log = dir + "/core.log";
    const auto fail = [&](const std::string& why) {
        run("rm -rf " + dir);
        std::printf("BENCH %s: failed (%s): missed\n", NAME, why.c_str());
        return 1;
    };
    if (!run("mkdir -p " + run_dir))
        return fail("no work folder");
    // The first start writes the flash and makes the card as a shop sells it: untimed.
    if (!run(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for 2 --run-dir " + run_dir +
             " --console file:" + dir + "/first_console.txt --log file:" + dir + "/first_core.log"))
        return fail("the camera's first start did not end cleanly");
    {
        std::ofstream(dir + "/keys.txt") << script();
    }

    // The camera in the background; this thread watches its log for the format's start and end.
    std::atomic<bool> ended{false};
    std::thread camera([&] {
        run(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for 40 --script " + dir + "/keys.txt --run-dir " +
            run_dir + " --console file:" + dir + "/console.txt --log file:" + log);
        ended = true;
    });
    clock_type::time_point started{}, done{};
    bool seen_start = false, seen_end = false;
    while (!ended && !seen_end) {
        const auto now = clock_type::now();
        if (!seen_start && log_has(log, STARTED)) {
            seen_start = true;
            started = now;
        }
        if (seen_start && log_has(log, ENDED)) {
            seen_end = true;
            done = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    camera.join();
    if (!seen_start || !seen_end)
        return fail("the camera's format did not end in \"done\"");
    const double ours = std::chrono::duration<double>(done - started).count();
    const std::string part = dir + "/partition.img";
    if (!test_support::card_partition_copy(run_dir + "/sd.img", part) || !run("fsck.fat -n " + part + " > /dev/null 2>&1"))
        return fail("fsck.fat finds fault with the formatted card");
    run("rm -f " + part);

    const std::string img = dir + "/mkfs.img";
    if (!run("truncate -s 8G " + img))
        return fail("no image for mkfs.fat");
    const double ref = timed("taskset -c " + cores + " mkfs.fat -F 32 " + img + " > /dev/null");
    run("rm -rf " + dir);
    if (ref <= 0)
        return fail("mkfs.fat failed");
    const double ratio = ours / ref;
    std::printf("format_page: camera %.3f s wall from the second Yes to the result, mkfs.fat %.3f s\n", ours, ref);
    std::printf("BENCH %s: %.3f s vs mkfs.fat %.3f s = ratio %.2f, target <= %.1f: %s\n", NAME, ours, ref, ratio,
                TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
