// The TS muxer on three minutes of 1080p30 H.264 and 48 kHz stereo AAC, the encoders bypassed:
// pre-coded frames go into the encoder objects as the DSP and the sound encoder leave them, and
// the muxer writes them to a simulated card. In the same run and in CPU time, ffmpeg muxes the same
// streams (`-c copy -f mpegts`). Prints one BENCH line: the recording (open, process and close).
// ENV: TS_BENCH_SECONDS, the movie's length (a multiple of 10).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "src/mw/bench/bench_streams.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace fx = fmt_fixture;
using namespace bench_streams;

namespace {

constexpr double TARGET = 1.5;
constexpr uint32_t FPS = 30, GOP = 30, CHUNK_SECONDS = 10;
constexpr uint32_t VIDEO_LEAD = 60, PROCESS_COUNT = 20;

} // namespace

int main()
{
    const char* env = std::getenv("TS_BENCH_SECONDS");
    const uint32_t seconds =
        env && std::atoi(env) >= int(CHUNK_SECONDS) ? uint32_t(std::atoi(env)) / CHUNK_SECONDS * CHUNK_SECONDS : 180;
    const std::string dir = "/tmp/ts_bench_" + std::to_string(getpid());
    const streams st = make_streams(dir, seconds, CHUNK_SECONDS, FPS, GOP, "8M");
    if (!st.ok) {
        std::printf("ts_bench: could not make the streams\n");
        return 1;
    }
    mux_result mux;
    fx::options o;
    o.card_sectors = 2u << 20; // 1 GiB, FAT32
    fx::run("ts_bench", [&] {
        const movie_plan plan{&fmt_tsmux,    "MUX.TS",     0x9000, seconds, FPS, GOP, VIDEO_LEAD,
                              PROCESS_COUNT, 8000000 + 128000, true};
        mux = record_movie(plan, st.chunk, st.aac, "");
    }, o);
    const std::string card = fx::card_image();
    const double c0 = children_cpu();
    const bool ff_mux = std::system(("ffmpeg -nostdin -v error -y -framerate " + std::to_string(FPS) + " -i " + st.v264 +
                                     " -i " + st.aac_path + " -c copy -f mpegts " + dir + "/ff.ts")
                                        .c_str()) == 0;
    const double ff_mux_cpu = children_cpu() - c0;
    const std::string movie = dir + "/mux.ts";
    const bool got = mux.ok && fx::sh("mcopy -n -i " + card + " ::MUX.TS " + movie).empty();
    const bool clean = got && fx::sh("ffmpeg -nostdin -v error -xerror -i " + movie + " -map 0:v -map 0:a -c copy -f null - 2>&1").empty();
    line("ts_mux", "-c copy -f mpegts", mux.cpu + mux.close_cpu, ff_mux_cpu, mux.ok && ff_mux && clean, TARGET);
    std::printf("ts_bench: %u frames muxed in %u s of movie\n", unsigned(mux.frames), unsigned(seconds));
    std::system(("rm -rf " + dir).c_str());
    std::remove(card.c_str());
    return mux.ok && ff_mux && clean ? 0 : 1;
}
