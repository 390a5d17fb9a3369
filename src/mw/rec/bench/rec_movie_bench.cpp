// Half a minute of simulated 1080p at 29.97 with AAC sound through the recorder: the DSP model's
// encoder on two threads, the audio pipeline's AAC encoder on the microphone's tone, the mux
// manager writing MP4 files onto a simulated card, in wall time. Beside it, in the same run,
// ffmpeg codes the same pictures (taken from the model's encode tap in an untimed run) and the
// same tone as PCM into an MP4 file with libx264 and its AAC encoder. Both sides run on the first
// two cores this program may run on (`taskset`), each in a process of its own; the untimed run
// shares the time of ours on the other cores. Prints one BENCH line, last. 30 s are 900 pictures
// a side, beside which either side's start is small: 30 s and 150 s gave the same ratio within
// 0.03 (`make bench-long` records five minutes: `rec_movie_bench 300`).
//
// Minutes of raw 1080p pictures are gigabytes (five are 28 GB), more than the host keeps, so the tap's
// pictures are kept compressed by lz4, and unpacked for ffmpeg by an lz4 process on the other
// cores: ffmpeg reads them from a pipe as it would read a raw file.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "src/mw/rec/bench/movie_session.h"
#include "tests/support/bench_cores.h"

namespace {

constexpr double TARGET = 1.3;
constexpr uint32_t SECONDS = 30;
constexpr const char* NAME = "movie_record_1080p30";
// A run that hangs ends here, not in `make bench`.
const std::string GUARD = "timeout 900 ";

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string self_path()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// ---- the children ------------------------------------------------------------------------------

// The recording's options; REC_BENCH_TRACE prints its progress. REC_BENCH_SOUND=0 leaves the
// sound out on both sides (pictures only), to tell the two costs apart.
rec_bench::session_options options(uint32_t seconds)
{
    rec_bench::session_options opt;
    opt.seconds = seconds;
    opt.trace = std::getenv("REC_BENCH_TRACE") != nullptr;
    const char* sound = std::getenv("REC_BENCH_SOUND");
    opt.sound = !sound || std::string(sound) != "0";
    return opt;
}

// A recording of `seconds`; prints "RESULT wall files bytes pictures" on success.
int child_record(uint32_t seconds)
{
    const rec_bench::session_options opt = options(seconds);
    const rec_bench::session_result r = rec_bench::record("rec_movie_bench", opt);
    std::remove(r.card_image.c_str());
    if (!r.ok) {
        std::fprintf(stderr, "rec_movie_bench: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("RESULT %.3f %u %llu %u\n", r.wall_s, r.files, static_cast<unsigned long long>(r.bytes), r.pictures);
    return 0;
}

// The same recording, every coded picture written raw into the command `sink` reads.
int child_tap(uint32_t seconds, const std::string& sink)
{
    FILE* out = popen(sink.c_str(), "w");
    if (!out)
        return 1;
    bool written = true;
    rec_bench::session_options opt = options(seconds);
    // Untimed: the encoder may use the whole host (the pictures do not depend on it).
    opt.encoder_threads = 6;
    opt.tap = [&](std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v) {
        for (std::span<const uint8_t> p : {y, u, v})
            written = written && std::fwrite(p.data(), 1, p.size(), out) == p.size();
    };
    const rec_bench::session_result r = rec_bench::record("rec_movie_bench_tap", opt);
    std::remove(r.card_image.c_str());
    const bool closed = pclose(out) == 0;
    if (!r.ok || !written || !closed) {
        std::fprintf(stderr, "rec_movie_bench: tap run: %s\n", r.ok ? "pictures not kept" : r.error.c_str());
        return 1;
    }
    std::printf("RESULT %.3f %u %llu %u\n", r.wall_s, r.files, static_cast<unsigned long long>(r.bytes), r.pictures);
    return 0;
}

struct child_out {
    bool ok = false;
    double wall = 0;
    unsigned files = 0, pictures = 0;
    unsigned long long bytes = 0;
};

child_out run_child(const std::string& cmd)
{
    child_out c;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return c;
    char line[512];
    while (std::fgets(line, sizeof line, p))
        if (std::sscanf(line, "RESULT %lf %u %llu %u", &c.wall, &c.files, &c.bytes, &c.pictures) == 4)
            c.ok = true;
    c.ok = pclose(p) == 0 && c.ok;
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--record") == 0)
        return child_record(uint32_t(std::atoi(argv[2])));
    if (argc == 4 && std::strcmp(argv[1], "--tap") == 0)
        return child_tap(uint32_t(std::atoi(argv[2])), argv[3]);

    uint32_t seconds = SECONDS;
    if (argc == 2)
        seconds = uint32_t(std::atoi(argv[1]));
    const std::string self = self_path();
    const std::string dir = "/tmp/rec_movie_bench_" + std::to_string(getpid());
    const std::string pics = dir + "/pictures.lz4", pcm = dir + "/tone.s16", mp4 = dir + "/ffmpeg.mp4";
    const auto fail = [&](const char* why) {
        run("rm -rf " + dir);
        std::printf("BENCH %s: failed (%s): missed\n", NAME, why);
        return 1;
    };
    if (self.empty() || !run("mkdir -p " + dir))
        return fail("no work folder");

    // The microphone's tone (1 kHz, peak -20 dBFS, both channels) as PCM.
    const rec_bench::movie_settings s = rec_bench::settings_of({});
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=0.1*sin(2*PI*1000*t)|0.1*sin(2*PI*1000*t):s=48000:d=" +
             std::to_string(seconds) + "' -f s16le -c:a pcm_s16le " + pcm))
        return fail("ffmpeg made no PCM");

    // The untimed run keeps the pictures the model codes, on the other cores while our side runs on
    // two (sharing the host's memory with it can only slow ours); then ffmpeg's on the same two.
    // Given only two cores, the untimed run goes first, alone, and lz4 shares ffmpeg's two.
    const bench_cores::split cores = bench_cores::own();
    const std::string others = cores.rest.empty() ? cores.timed : cores.rest;
    child_out tap;
    const auto tap_run = [&] {
        tap = run_child(GUARD + "taskset -c " + others + " " + self + " --tap " + std::to_string(seconds) +
                        " 'lz4 -1 -q -z - " + pics + "'");
    };
    std::thread taps;
    if (cores.rest.empty())
        tap_run();
    else
        taps = std::thread(tap_run);
    const child_out ours = run_child(GUARD + "taskset -c " + cores.timed + " " + self + " --record " + std::to_string(seconds));
    if (taps.joinable())
        taps.join();
    if (!tap.ok)
        return fail("the tap run did not finish");
    if (!ours.ok)
        return fail("the recording did not finish");
    const uint32_t keyint = s.N * s.idr_interval;
    const bool sound = options(seconds).sound;
    const std::string sound_in = sound ? " -f s16le -ar 48000 -ac 2 -i " + pcm : std::string();
    const std::string sound_out = sound ? " -c:a aac -b:a 128k -shortest" : std::string();
    const std::string ffmpeg =
        "lz4 -d -q -c " + pics + " | taskset -c " + cores.timed + " ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r " +
        std::to_string(s.fps_num) + "/" + std::to_string(s.fps_den) + " -i -" + sound_in +
        " -c:v libx264 -preset ultrafast -threads 2 -g " + std::to_string(keyint) + " -keyint_min " +
        std::to_string(keyint) + " -sc_threshold 0 -bf " + std::to_string(s.M - 1) +
        " -b_strategy 0 -b:v 8M" + sound_out + " " + mp4;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ff_ok = run("taskset -c " + others + " sh -c '" + ffmpeg + "'");
    const double theirs = seconds_since(t0);
    run("rm -rf " + dir);
    if (!ff_ok)
        return fail("ffmpeg failed");
    const double ratio = ours.wall / theirs;
    std::printf("rec_movie_bench: %u s simulated, %u pictures coded, %u files of %llu bytes%s\n", seconds, ours.pictures,
                ours.files, ours.bytes, sound ? "" : ", pictures only (REC_BENCH_SOUND=0)");
    std::printf("BENCH %s: %.3f s vs ffmpeg %.3f s = ratio %.2f, target <= %.1f: %s\n", NAME, ours.wall, theirs, ratio,
                TARGET, ratio <= TARGET ? "held" : "missed");
    return 0;
}
