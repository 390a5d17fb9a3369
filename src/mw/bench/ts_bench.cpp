// The TS and AVCHD (M2TS) muxers on three minutes of 1080p30 H.264 and 48 kHz stereo AC-3, the
// encoders bypassed: pre-coded frames go into the encoder objects as the DSP and the sound encoder
// leave them, and each muxer writes them to a simulated card. In the same run and in CPU time,
// ffmpeg muxes the same streams (`-c copy -f mpegts`, and with `-mpegts_m2ts_mode 1`). Prints two
// BENCH lines: each recording (open, process and close).
// ENV: TS_BENCH_SECONDS, the movie's length (a multiple of 10).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "src/mw/bench/bench_streams.h"
#include "src/mw/fmt/ts/avchd_clpi.h"
#include "src/mw/fmt/ts/tsmux.h"

namespace fx = fmt_fixture;
using namespace bench_streams;

namespace {

constexpr double TARGET = 1.5;
constexpr uint32_t FPS = 30, GOP = 30, CHUNK_SECONDS = 10;
constexpr uint32_t VIDEO_LEAD = 60, PROCESS_COUNT = 20;

struct run_result {
    mux_result mux;
    double ff_cpu = 0;
    bool ff_ok = false, clean = false;
};

// One muxer recording name on a fresh card, then ffmpeg muxing the same streams with ff_args.
run_result run_one(const streams& st, const std::vector<bytes>& ac3, const std::string& ac3_path, const movie_plan& plan, uint32_t idx_buf_size, const std::string& dir, const std::string& ff_args)
{
    run_result res;
    fx::options o;
    o.card_sectors = 2u << 20; // 1 GiB, FAT32
    fx::run(std::string("ts_bench_") + plan.name, [&] {
        movie_plan p = plan;
        p.idx_buf_size = idx_buf_size;
        res.mux = record_movie(p, st.chunk, ac3, "");
    }, o);
    const std::string card = fx::card_image();
    const double c0 = children_cpu();
    res.ff_ok = std::system(("ffmpeg -nostdin -v error -y -framerate " + std::to_string(FPS) + " -i " + st.v264 + " -i " +
                             ac3_path + " -c copy " + ff_args + " " + dir + "/ff.out")
                                .c_str()) == 0;
    res.ff_cpu = children_cpu() - c0;
    const std::string movie = dir + "/" + plan.name;
    const bool got = res.mux.ok && fx::sh("mcopy -o -n -i " + card + " ::" + plan.name + " " + movie).empty();
    const std::string said =
        got ? fx::sh("ffmpeg -nostdin -v error -xerror -i " + movie + " -map 0:v -map 0:a -c copy -f null - 2>&1") : "";
    res.clean = got && said.empty();
    if (!res.mux.ok || !res.ff_ok || !res.clean)
        std::printf("ts_bench: %s: muxed %d, ffmpeg %d, copied %d: %s\n", plan.name, int(res.mux.ok), int(res.ff_ok),
                    int(got), said.c_str());
    std::remove(movie.c_str());
    std::remove((dir + "/ff.out").c_str());
    std::remove(card.c_str());
    return res;
}

} // namespace

int main()
{
    const uint32_t seconds = bench_seconds("TS_BENCH_SECONDS", CHUNK_SECONDS, 180);
    const std::string dir = "/tmp/ts_bench_" + std::to_string(getpid());
    const streams st = make_streams(dir, seconds, CHUNK_SECONDS, FPS, GOP, "8M");
    std::string ac3_path;
    const std::vector<bytes> ac3 = st.ok ? make_ac3(dir, seconds + 1, ac3_path) : std::vector<bytes>{};
    if (!st.ok || ac3.empty()) {
        std::printf("ts_bench: could not make the streams\n");
        std::system(("rm -rf " + dir).c_str());
        return 1;
    }
    movie_plan ts{&fmt_tsmux, "MUX.TS", 0, seconds, FPS, GOP, VIDEO_LEAD, PROCESS_COUNT, 8000000 + 192000, true};
    ts.ac3 = true;
    const run_result t = run_one(st, ac3, ac3_path, ts, 0x9000, dir, "-f mpegts");
    line("ts_mux", "-c copy -f mpegts", t.mux.cpu + t.mux.close_cpu, t.ff_cpu, t.mux.ok && t.ff_ok && t.clean, TARGET);
    // AVCHD carries AC-3 (or LPCM), not AAC.
    movie_plan m2{&fmt_avchdmux, "MUX.MTS", 0, seconds, FPS, GOP, VIDEO_LEAD, PROCESS_COUNT, 8000000 + 192000, true};
    m2.ac3 = true;
    m2.tmp_name = "MUX.TMP";
    const run_result m = run_one(st, ac3, ac3_path, m2, AVCHD_EP_BUF_BYTES, dir, "-f mpegts -mpegts_m2ts_mode 1");
    line("m2ts_mux", "-f mpegts -mpegts_m2ts_mode 1", m.mux.cpu + m.mux.close_cpu, m.ff_cpu, m.mux.ok && m.ff_ok && m.clean,
         TARGET);
    std::printf("ts_bench: %u and %u frames muxed in %u s of movie\n", unsigned(t.mux.frames), unsigned(m.mux.frames),
                unsigned(seconds));
    std::system(("rm -rf " + dir).c_str());
    return t.mux.ok && t.ff_ok && t.clean && m.mux.ok && m.ff_ok && m.clean ? 0 : 1;
}
