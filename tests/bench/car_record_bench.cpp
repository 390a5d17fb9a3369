// The whole camera recording by itself: `dashcam --fast` on a road scene for a simulated minute
// and the switch-off the power key then asks for (`make bench-long` records five minutes: two
// clips closed at their 2-minute splits and a third at the switch-off), on a run folder a brief
// first start made (flash written, card formatted; untimed), the car recorder starting its loop
// clips (1080p30 H.264 with AAC, the date stamp and the GPS text track) once the card is ready.
// The figure is simulated seconds per wall second. Beside it, in the same run and on the same
// cores, ffmpeg codes the same scene and a tone into MP4 with libx264 (ultrafast) and its AAC
// encoder for as long; its figure is the recording's length per wall second. A run that leaves
// no playable clip on the card fails: a camera that only idles would be fast for nothing. The
// line holds when the camera's figure is at least TARGET of ffmpeg's: a ratio of two runs side by
// side on the same cores, so that it holds or misses alike on a fast machine and a slow or loaded
// one. The first clip's coded video is told by its MD5 (the camera's clock starts from the
// host's, so the date stamp, and with it the stream, differs from run to run; it tells streams
// apart only between runs whose clocks were set alike). Prints one BENCH line, last.
//
//   car_record_bench [SECONDS [CORES]]    (default 60 on the first two cores this program may
//                                          run on; CORES as taskset -c takes them)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/machine/run_card.h"
#include "tests/support/bench_cores.h"
#include "tests/support/bench_shell.h"

namespace {

// The camera's simulated seconds per wall second against ffmpeg's recording seconds per wall second.
constexpr double TARGET = 0.8;
constexpr unsigned SECONDS = 60;
// The simulated seconds a switch-off may take at most, the clip's close included.
constexpr unsigned SHUTDOWN_MAX = 60;
constexpr const char* NAME = "car_record_1080p30";
// A run that hangs ends here, not in `make bench`.
const std::string GUARD = "timeout 1200 ";

using namespace bench_shell;

std::string first_line(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, p))
            out = line;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned seconds = argc >= 2 ? unsigned(std::atoi(argv[1])) : SECONDS;
    const std::string cores = argc >= 3 ? argv[2] : bench_cores::own().timed;
    if (seconds == 0 || argc > 3 || cores.find_first_not_of("0123456789,-") != std::string::npos) {
        std::fprintf(stderr, "usage: car_record_bench [SECONDS [CORES]]\n");
        return 2;
    }
    const std::string dir = "/tmp/car_record_bench_" + std::to_string(getpid());
    const std::string scene = dir + "/road.y4m", run_dir = dir + "/run";
    // The run folder's card holds its volume in a partition; mtools reach it at its offset.
    const std::string card = run_dir + "/sd.img@@" + std::to_string(sim::RUN_CARD_PARTITION_OFFSET);
    const auto fail = [&](const std::string& why) {
        run("rm -rf " + dir);
        std::printf("BENCH %s: failed (%s): missed\n", NAME, why.c_str());
        return 1;
    };
    if (!run("mkdir -p " + run_dir))
        return fail("no work folder");

    // Two seconds of a moving test picture; the camera's scene plays it in a loop, and so does
    // ffmpeg's input, so both code the same pictures.
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 2 -pix_fmt yuv420p " + scene))
        return fail("ffmpeg made no scene");

    // A camera that records has been started before: the first start of a run folder writes the
    // internal flash with the flash programmer and formats the card, which is no recording. Two
    // simulated seconds of it, untimed, leave both made and nothing recorded yet.
    if (!run(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for 2 --scene " + scene + " --run-dir " +
             run_dir + " --console file:" + dir + "/first_console.txt --log file:" + dir + "/first_core.log"))
        return fail("the camera's first start did not end cleanly (" + dir + " removed)");

    // The camera works on every core it is given (its default DSP threads follow them), as ffmpeg
    // does beside it. At `seconds` the power key switches it off, the way a driver ends a drive:
    // the recorder closes its clip and the camera its power; the run's span is the simulated time
    // of that switch-off, as the camera tells it.
    const std::string script = dir + "/power_off.txt", said = dir + "/camera_stderr.txt";
    if (!run("printf '" + std::to_string(seconds) + " power off\\n' > " + script))
        return fail("no scenario");
    const double ours = timed(GUARD + "taskset -c " + cores + " " DASHCAM_EXE " --fast --for " +
                              std::to_string(seconds + SHUTDOWN_MAX) + " --script " + script +
                              " --scene " + scene + " --run-dir " + run_dir +
                              " --console file:" + dir + "/console.txt --log file:" + dir + "/core.log 2> " + said);
    if (ours <= 0)
        return fail("the camera did not end cleanly (" + dir + " removed)");
    double span = 0;
    if (std::sscanf(first_line("grep -o 'switched its power off at [0-9.]*' " + said).c_str(),
                    "switched its power off at %lf", &span) != 1 || span < seconds)
        return fail("the camera did not switch itself off (" + dir + " removed)");

    // The recording must be there and play: the first clip on the card, closed by its split or the
    // switch-off, decoded whole.
    const std::string clip = first_line("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + card + " ::/ 2>/dev/null | grep -i '\\.MP4$' | head -1");
    if (clip.empty())
        return fail("no clip on the card");
    if (!run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + card + " '" + clip + "' " + dir + "/clip.mp4") ||
        !run("ffmpeg -nostdin -v error -xerror -i " + dir + "/clip.mp4 -f null - 2>/dev/null"))
        return fail("the clip " + clip + " does not play");
    const std::string video =
        first_line("ffmpeg -nostdin -v error -i " + dir + "/clip.mp4 -map 0:v -c copy -f md5 - 2>/dev/null");
    const std::string clips = first_line("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + card + " ::/ 2>/dev/null | grep -ci '\\.MP4$'");

    const double ref = timed(GUARD + "taskset -c " + cores + " ffmpeg -nostdin -v error -y -stream_loop -1 -i " + scene +
                             " -f lavfi -i 'sine=frequency=1000:sample_rate=48000' -t " + std::to_string(span) +
                             " -c:v libx264 -preset ultrafast -c:a aac -ac 2 " + dir + "/ffmpeg.mp4");
    run("rm -rf " + dir);
    if (ref <= 0)
        return fail("ffmpeg failed");

    const double x = span / ours, y = span / ref;
    std::printf("car_record: %s clips in %.1f simulated s, camera %.1f s wall, ffmpeg %.1f s wall, first clip's video %s\n",
                clips.c_str(), span, ours, ref, video.c_str());
    const double ratio = x / y;
    std::printf("BENCH %s: %.2f vs ffmpeg %.2f = ratio %.2f, target >= %.1f: %s\n", NAME, x, y, ratio, TARGET,
                ratio >= TARGET ? "held" : "missed");
    return 0;
}
