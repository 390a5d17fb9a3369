// The AVI muxer on a 30-minute 1080p30 movie of H.264 and 48 kHz stereo AAC, the encoders
// bypassed: pre-coded frames go into the encoder objects as the DSP and the sound encoder leave
// them, and the muxer writes them to a simulated card, its header placed at close. In the same run
// and in CPU time, ffmpeg muxes the same streams (`-c copy -f avi`) and copies the finished movie
// (`-i F -c copy`). Prints two BENCH lines: the recording (open and process) and the close.
// ENV: AVI_BENCH_SECONDS, the movie's length (a multiple of 10).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "src/mw/bench/bench_streams.h"
#include "src/mw/fmt/avi/avi_layout.h"

namespace fx = fmt_fixture;
using namespace bench_streams;

namespace {

constexpr double TARGET = 1.5;
constexpr uint32_t FPS = 30, GOP = 30, CHUNK_SECONDS = 10;
constexpr uint32_t VIDEO_LEAD = 60, PROCESS_COUNT = 20;

} // namespace

int main()
{
    const uint32_t seconds = bench_seconds("AVI_BENCH_SECONDS", CHUNK_SECONDS, 1800);
    const std::string dir = "/tmp/avi_bench_" + std::to_string(getpid());
    // 2 Mbit/s keeps half an hour of pictures under half a gigabyte: what the muxer costs goes with
    // the frames it indexes, not with their bytes.
    const streams st = make_streams(dir, seconds, CHUNK_SECONDS, FPS, GOP, "2M");
    if (!st.ok) {
        std::printf("avi_bench: could not make the streams\n");
        return 1;
    }
    mux_result mux;
    fx::options o;
    o.card_sectors = 2u << 20; // 1 GiB, FAT32
    fx::run("avi_bench", [&] {
        fmt_avimux.set(nullptr, MW_FMT_SET_AVI_HDR_AT_CLOSE, 1);
        const movie_plan plan{&fmt_avimux,   "MUX.AVI",     AVI_IDX_BUF_SIZE, seconds, FPS, GOP, VIDEO_LEAD,
                              PROCESS_COUNT, 2000000 + 128000, true};
        mux = record_movie(plan, st.chunk, st.aac, "");
    }, o);
    const std::string card = fx::card_image();

    double c0 = children_cpu();
    const bool ff_mux = std::system(("ffmpeg -nostdin -v error -y -framerate " + std::to_string(FPS) + " -i " + st.v264 +
                                     " -i " + st.aac_path + " -c copy -f avi " + dir + "/ff.avi")
                                        .c_str()) == 0;
    const double ff_mux_cpu = children_cpu() - c0;
    const std::string movie = dir + "/mux.avi";
    const bool got = mux.ok && fx::sh("mcopy -n -i " + card + " ::MUX.AVI " + movie).empty();
    const bool clean = got && fx::sh("ffmpeg -nostdin -v error -xerror -i " + movie + " -map 0 -c copy -f null - 2>&1").empty();
    c0 = children_cpu();
    const bool ff_copy =
        got && std::system(("ffmpeg -nostdin -v error -y -i " + movie + " -c copy -f avi " + dir + "/ff2.avi").c_str()) == 0;
    const double ff_copy_cpu = children_cpu() - c0;

    line("avi_mux", "-c copy -f avi", mux.cpu, ff_mux_cpu, mux.ok && ff_mux && clean, TARGET);
    line("avi_close", "-i F -c copy", mux.close_cpu, ff_copy_cpu, mux.ok && ff_copy && clean, TARGET);
    std::printf("avi_bench: %u frames muxed in %u s of movie\n", unsigned(mux.frames), unsigned(seconds));
    std::system(("rm -rf " + dir).c_str());
    std::remove(card.c_str());
    return mux.ok && ff_mux && ff_copy && clean ? 0 : 1;
}
